#include "internal/errors/system_error.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

namespace {

TEST(SystemError, LowercasePhraseAfterTheOperation) {
  const boost::system::error_code refused = boost::asio::error::connection_refused;
  EXPECT_EQ(ErrorText(refused), "connection refused");
  EXPECT_EQ(SystemError("dial tcp 10.0.0.2:4001", refused).Text(), "dial tcp 10.0.0.2:4001: connection refused");
  // Each call makes an error of its own: equal texts, different identities.
  EXPECT_FALSE(SystemError("read", refused) == SystemError("read", refused));
  const boost::system::error_code none;
  EXPECT_EQ(ErrorText(none), "success");
}

}  // namespace

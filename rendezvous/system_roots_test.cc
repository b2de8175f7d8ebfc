#include "rendezvous/system_roots.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

namespace rendezvous {
namespace {

#ifdef _WIN32
// The Windows store's authorities end up in the context's verify store,
// which starts out empty: without them every wss connection would fail.
TEST(SystemRoots, WindowsRootStoreIsTrusted) {
  boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
  X509_STORE* store = SSL_CTX_get_cert_store(tls.native_handle());
  ASSERT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 0);
  const std::size_t added = TrustSystemRoots(tls);
  EXPECT_GT(added, 0u);
  EXPECT_EQ(static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store))), added);
}
#endif

}  // namespace
}  // namespace rendezvous

// Library error codes (Asio, Beast, the system's) turned into this system's
// error texts, in one place: the library's message with its first letter
// lowered, since our texts are lowercase phrases ("read: connection reset by
// peer", "dial tcp 10.0.0.2:4001: connection refused").
#ifndef ZW_INTERNAL_ERRORS_SYSTEM_ERROR_H_
#define ZW_INTERNAL_ERRORS_SYSTEM_ERROR_H_

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

// The library's message for ec, first letter lowered.
std::string ErrorText(const boost::system::error_code& ec);

// A new error "<op>: <ErrorText(ec)>".
[[nodiscard]] Error SystemError(std::string_view op, const boost::system::error_code& ec);

#endif  // ZW_INTERNAL_ERRORS_SYSTEM_ERROR_H_

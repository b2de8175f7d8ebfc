/*
 * Builds error texts from Boost error codes; SystemError gives its result the network kind
 * whatever the code.
 */
#include "internal/errors/system_error.h"

#include <cctype>

std::string ErrorText(const boost::system::error_code& ec) {
  std::string t = ec.message();
  // tolower is undefined for negative char values, hence the cast.
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

Error SystemError(std::string_view op, const boost::system::error_code& ec) {
  std::string t(op);
  t += ": ";
  t += ErrorText(ec);
  return Error(std::move(t), ErrorKind::network);
}

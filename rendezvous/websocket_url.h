// The URL of a rendezvous server, "ws://host[:port]/path" or "wss://...",
// split into what dialling it needs.
#ifndef ZW_RENDEZVOUS_WEBSOCKET_URL_H_
#define ZW_RENDEZVOUS_WEBSOCKET_URL_H_

#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace rendezvous {

struct Url {
  bool secure = false;
  std::string host;        // without brackets
  std::string port;        // decimal
  std::string hostHeader;  // host[:port] as written
  std::string target;      // path and query, at least "/"
};

// The scheme (either case) picks plain or TLS; user information before
// "@" and a "#" fragment are dropped; the port defaults to 80 or 443 and
// must be 1 to 65535. Errors: "missing scheme in URL", "unsupported URL
// scheme", "malformed host in URL", "missing host in URL", "invalid port".
[[nodiscard]] Result<Url> ParseUrl(std::string_view url);

}  // namespace rendezvous

#endif  // ZW_RENDEZVOUS_WEBSOCKET_URL_H_

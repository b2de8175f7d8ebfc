// The one line a client sends to the relay before anything else:
//   "please relay <token> for side <side>\n"
// with a token of 64 and a side of 16 lowercase hexadecimal digits.
#ifndef ZW_DEVSERVER_RELAY_REQUEST_H_
#define ZW_DEVSERVER_RELAY_REQUEST_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace devrelay {

// Longest request line read before the connection is given up.
inline constexpr std::size_t kMaxRequestLine = 1024;

struct RelayRequest {
  std::string token;
  std::string side;
};

// Parses one line including its final line feed; empty when it is not a
// well-formed request.
std::optional<RelayRequest> ParseRelayRequest(std::string_view line);

}  // namespace devrelay

#endif  // ZW_DEVSERVER_RELAY_REQUEST_H_

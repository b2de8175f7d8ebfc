// host:port text, split and joined as the standard syntax has it (an IPv6
// host in square brackets), and the one reading of its port.
#ifndef ZW_WORMHOLE_TRANSIT_HOST_PORT_H_
#define ZW_WORMHOLE_TRANSIT_HOST_PORT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/error.h"

namespace wormhole::transit {

// Splits "host:port" (IPv6 host in brackets) as the standard syntax does.
// Errors: "address %s: missing port in address", "address %s: too many
// colons in address", "address %s: missing ']' in address", ...
[[nodiscard]] Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// host:port, with brackets around a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A number that names a port, as an address to dial and a hint carry it:
// 1 to 65535.
[[nodiscard]] constexpr bool IsPortNumber(long long n) { return n >= 1 && n <= 65535; }
// The port of a host:port text: decimal digits only (no sign, no spaces)
// whose value IsPortNumber. Empty for any other text.
[[nodiscard]] std::optional<std::uint16_t> ParsePort(std::string_view text);

}  // namespace wormhole::transit

#endif  // ZW_WORMHOLE_TRANSIT_HOST_PORT_H_

// host:port text, split and joined as the standard syntax has it (an IPv6
// host in square brackets).
#ifndef ZW_WORMHOLE_TRANSIT_HOST_PORT_H_
#define ZW_WORMHOLE_TRANSIT_HOST_PORT_H_

#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/error.h"

namespace wormhole {

// Splits "host:port" (IPv6 host in brackets) as the standard syntax does.
// Errors: "address %s: missing port in address", "address %s: too many
// colons in address", "address %s: missing ']' in address", ...
[[nodiscard]] Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);
// host:port, with brackets around a host that contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace wormhole

#endif  // ZW_WORMHOLE_TRANSIT_HOST_PORT_H_

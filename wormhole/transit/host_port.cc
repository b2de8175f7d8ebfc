/*
 * Splits host:port text, joins it again and reads the port as a number. SplitHostPort takes the
 * last colon as the separator, then checks that brackets and other colons agree with that choice.
 * It leaves the port as text, so a caller that needs a number passes it on to ParsePort.
 */
#include "wormhole/transit/host_port.h"

namespace wormhole::transit {

namespace {
// Empty input gets the bare reason, without the "address ...: " prefix.
std::unexpected<Error> addrError(std::string_view addr, std::string_view why) {
  std::string s;
  if (!addr.empty()) {
    s = "address ";
    s += addr;
    s += ": ";
  }
  s += why;
  return Fail(std::move(s));
}
}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  constexpr auto kNpos = std::string_view::npos;

  // The port starts after the last colon.
  std::size_t i = hostport.rfind(':');
  if (i == kNpos) return addrError(hostport, kMissingPort);

  std::string_view host;
  std::size_t j = 0, k = 0;  // no '[' before j and no ']' before k may occur
  // A colon was found above, so the text has a first character.
  if (hostport[0] == '[') {
    // The first ']' must sit just before the last ':'.
    std::size_t end = hostport.find(']');
    if (end == kNpos) return addrError(hostport, "missing ']' in address");
    // "[::1]" ends at its bracket: its last colon belongs to the host. Returning here also ensures
    // that index end + 1 exists below.
    if (end + 1 == hostport.size()) return addrError(hostport, kMissingPort);
    if (end + 1 != i) {
      // In "[::1]:80:90" a colon follows the bracket but is not the last one; in "[::1]x:80"
      // something else follows.
      if (hostport[end + 1] == ':') return addrError(hostport, kTooManyColons);
      return addrError(hostport, kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    // Both searches below skip the enclosing pair, so only stray brackets are reported.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != kNpos) return addrError(hostport, kTooManyColons);
  }
  if (hostport.find('[', j) != kNpos) return addrError(hostport, "unexpected '[' in address");
  if (hostport.find(']', k) != kNpos) return addrError(hostport, "unexpected ']' in address");
  return std::pair<std::string, std::string>(std::string(host), std::string(hostport.substr(i + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string s;
  bool bracket = host.find(':') != std::string_view::npos;
  if (bracket) s += '[';
  s += host;
  if (bracket) s += ']';
  s += ':';
  s += port;
  return s;
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  long long n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + (ch - '0');
    // Stopping inside the loop keeps n at 655359 or less, so no length of digits can overflow it.
    // Leading zeros don't count against the limit.
    if (n > 65535) return std::nullopt;
  }
  // The loop has already bounded n above, so this turns away zero, however many digits spell it.
  if (!IsPortNumber(n)) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

}  // namespace wormhole::transit

/*
 * Cuts a URL string from left to right into scheme, authority and request target, then splits the
 * authority into host and port, returning an error at the first part that fails.
 */
#include "rendezvous/websocket_url.h"

#include <cctype>

namespace rendezvous {

Result<Url> ParseUrl(std::string_view url) {
  Url u;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return Fail("missing scheme in URL");
  std::string scheme(url.substr(0, sep));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "wss") {
    u.secure = true;
  } else if (scheme != "ws") {
    return Fail("unsupported URL scheme \"" + scheme + "\"");
  }
  std::string_view rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  tail = tail.substr(0, tail.find('#'));
  u.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);

  // Runs before hostHeader is set, so that user information does not end up in it.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  u.hostHeader = std::string(authority);
  std::string_view portText;
  // An IPv6 address has colons of its own, so the port is looked for only after the closing
  // bracket.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail("malformed host in URL");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail("malformed host in URL");
      portText = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (u.host.empty()) return Fail("missing host in URL");
  if (portText.empty()) {
    u.port = u.secure ? "443" : "80";
  } else {
    // Checked here: the resolver would take "99999" modulo 65536.
    unsigned long value = 0;
    bool valid = true;
    for (char c : portText) {
      if (c < '0' || c > '9') {
        valid = false;
        break;
      }
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Stopping inside the loop keeps value from overflowing: 18446744073709551617 ends at
      // 184467, where a 64-bit value would wrap round to 1.
      if (value > 65535) {
        valid = false;
        break;
      }
    }
    if (!valid || value == 0) {
      return Fail("invalid port \"" + std::string(portText) + "\" in URL \"" + std::string(url) + "\"");
    }
    // Rewritten from the number, so "00001" becomes "1", while hostHeader keeps the zeros.
    u.port = std::to_string(value);
  }
  return u;
}

}  // namespace rendezvous

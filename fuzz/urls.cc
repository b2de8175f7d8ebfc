// The addresses a host hands the sidecar: the rendezvous URL (ParseUrl, as
// WebSocket::Dial reads it) and host:port texts (SplitHostPort, as the
// relay address and peers' hints are read).
//
// Checks: an accepted URL has a host, a port from 1 to 65535 in plain
// decimal and a target that starts with "/" and has no fragment; the URL
// rebuilt from its parts parses to the same parts. A host:port that splits
// is joined (JoinHostPort) into text that splits to the same pair.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "rendezvous/websocket_url.h"
#include "wormhole/transit/host_port.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto u = rendezvous::ParseUrl(text)) {
    CHECK(!u->host.empty());
    CHECK(!u->port.empty() && u->port.size() <= 5 && u->port[0] != '0' &&
          u->port.find_first_not_of("0123456789") == std::string::npos && std::stoi(u->port) <= 65535);
    CHECK(u->target.starts_with("/") && u->target.find('#') == std::string::npos);
    CHECK(u->hostHeader.find_first_of("/?#@") == std::string::npos);
    auto again = rendezvous::ParseUrl((u->secure ? "wss://" : "ws://") + u->hostHeader + u->target);
    CHECK(again.has_value());
    CHECK(again->secure == u->secure && again->host == u->host && again->port == u->port &&
          again->hostHeader == u->hostHeader && again->target == u->target);
  } else {
    CHECK(!u.error().Text().empty());
  }

  if (auto hp = wormhole::transit::SplitHostPort(text)) {
    CHECK(hp->second.find(':') == std::string::npos);
    const std::string joined = wormhole::transit::JoinHostPort(hp->first, hp->second);
    auto again = wormhole::transit::SplitHostPort(joined);
    CHECK(again.has_value() && *again == *hp);
  } else {
    CHECK(hp.error().Text().find(" in address") != std::string::npos);
  }
  return 0;
}

// Transit hints: the addresses named by a peer's transit message
// (DirectAddresses, RelayAddresses, read from the JSON the peer sends) and
// the message a side builds from its own addresses (BuildTransitMsg).
//
// The first input byte picks the part; the rest is the peer's JSON, or the
// listener port, local addresses and relay address of BuildTransitMsg.
//
// Checks: one address per hint of the right type, in hint order, whose
// text splits back into its host and port; a built message names each
// local address at most once, at most kMaxDirectHints of them, with the
// listener's port, and the relay as its one relay address; and it reads
// back unchanged from the JSON it is written as.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "wormhole/session/app_messages.h"
#include "wormhole/transit/handshake.h"
#include "wormhole/transit/host_port.h"

namespace {

using namespace wormhole;
using namespace wormhole::session;
using namespace wormhole::transit;

// A host with no brackets of its own comes back from its text.
void checkText(const PeerAddress& a) {
  if (a.host.find_first_of("[]") != std::string::npos) return;
  auto hp = SplitHostPort(a.text);
  CHECK(hp.has_value());
  CHECK(hp->first == a.host && hp->second == std::to_string(a.port));
}

void peerMessage(std::string_view json) {
  auto m = GenericMessageFromJSON(json);
  if (!m || !m->Transit) return;
  const transitMsg& t = *m->Transit;
  const auto direct = DirectAddresses(t);
  const auto relay = RelayAddresses(t);
  std::vector<PeerAddress> wantDirect, wantRelay;
  if (t.HintsV1) {
    for (const auto& h : *t.HintsV1) {
      if (h.Type == kDirectHintType) wantDirect.push_back({h.Hostname, h.Port, {}});
      if (h.Type == kRelayHintType && h.Hints) {
        for (const auto& inner : *h.Hints) {
          if (inner.Type == kDirectHintType) wantRelay.push_back({inner.Hostname, inner.Port, {}});
        }
      }
    }
  }
  CHECK(direct.size() == wantDirect.size() && relay.size() == wantRelay.size());
  for (std::size_t i = 0; i < direct.size(); ++i) {
    CHECK(direct[i].host == wantDirect[i].host && direct[i].port == wantDirect[i].port);
    checkText(direct[i]);
  }
  for (std::size_t i = 0; i < relay.size(); ++i) {
    CHECK(relay[i].host == wantRelay[i].host && relay[i].port == wantRelay[i].port);
    checkText(relay[i]);
  }
}

void ownMessage(FuzzedDataProvider& in) {
  std::optional<int> port;
  if (in.ConsumeBool()) port = in.ConsumeIntegral<int>();
  std::optional<std::string> relay;
  if (in.ConsumeBool()) relay = in.ConsumeRandomLengthString(64);
  std::vector<std::string> local;
  while (in.remaining_bytes() > 0 && local.size() < 200) local.push_back(in.ConsumeRandomLengthString(48));

  auto m = BuildTransitMsg(port, local, relay ? std::optional<std::string_view>(*relay) : std::nullopt);
  if (!m) {
    CHECK(relay.has_value());
    return;
  }
  const auto direct = DirectAddresses(*m);
  std::set<std::string> distinct(local.begin(), local.end());
  CHECK(direct.size() == (port ? std::min(distinct.size(), kMaxDirectHints) : 0));
  std::set<std::string> seen;
  for (const auto& a : direct) {
    CHECK(seen.insert(a.host).second);
    CHECK(distinct.contains(a.host));
    CHECK(a.port == *port);
  }
  const auto relays = RelayAddresses(*m);
  CHECK(relays.size() == (relay ? 1u : 0u));
  if (relay) {
    auto hp = SplitHostPort(*relay);
    CHECK(hp.has_value() && relays[0].host == hp->first && ParsePort(hp->second) == relays[0].port);
  }

  genericMessage g;
  g.Transit = *m;
  const std::string json = ToJSON(g);
  auto back = GenericMessageFromJSON(json);
  CHECK(back && back->Transit && ToJSON(*back) == json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    peerMessage(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  } else {
    FuzzedDataProvider in(data + 1, size - 1);
    ownMessage(in);
  }
  return 0;
}

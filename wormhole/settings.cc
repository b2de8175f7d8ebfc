#include "wormhole/settings.h"

#include "wormhole/client.h"
#include "wormhole/transit/host_port.h"

#include <string_view>
#include <utility>

namespace wormhole {

// Every public service name hangs off one domain of ours, so that a move
// of the service changes this block only. Scheme, ports and path are fixed
// by the protocol; a host overrides the servers with its own flags.
namespace {
constexpr std::string_view kServiceDomain = "wormhole.zelk.app";

std::string under(std::string_view prefix, std::string_view suffix) {
  std::string s(prefix);
  s += kServiceDomain;
  s += suffix;
  return s;
}
}  // namespace

std::string WormholeCLIAppID = under("", "/wormhole/text-or-file-xfer");
std::string DefaultRendezvousURL = under("ws://relay.", ":4000/v1");
std::string DefaultTransitRelayAddress = under("transit.", ":4001");

std::string String(TransferType t) {
  switch (t) {
    case TransferType::TransferFile:
      return "TransferFile";
    case TransferType::TransferDirectory:
      return "TransferDirectory";
    case TransferType::TransferText:
      return "TransferText";
  }
  return "TransferTypeUnknown<" + std::to_string(static_cast<int>(t)) + ">";
}

SendOption WithCode(std::string code) {
  return [code = std::move(code)](sendOptions& o) -> Status {
    o.code = code;
    return {};
  };
}

SendOption WithProgress(progressFunc f) {
  return [f = std::move(f)](sendOptions& o) -> Status {
    o.progressFunc = f;
    return {};
  };
}

SendOption WithoutResume() {
  return [](sendOptions& o) -> Status {
    o.withoutResume = true;
    return {};
  };
}

Result<sendOptions> ApplySendOptions(const std::vector<SendOption>& opts) {
  sendOptions o;
  for (const auto& opt : opts) {
    if (auto st = opt(o); !st) return std::unexpected(st.error());
  }
  return o;
}

std::string Client::appID() const { return AppID.empty() ? WormholeCLIAppID : AppID; }

std::string Client::url() const { return RendezvousURL.empty() ? DefaultRendezvousURL : RendezvousURL; }

std::string Client::relayAddr() const {
  return TransitRelayAddress.empty() ? DefaultTransitRelayAddress : TransitRelayAddress;
}

int Client::wordCount() const { return PassPhraseComponentLength > 1 ? PassPhraseComponentLength : 2; }

Status Client::validateRelayAddr() const {
  std::string addr = relayAddr();
  if (addr.empty()) return {};
  auto hp = transit::SplitHostPort(addr);
  if (!hp) return std::unexpected(hp.error());
  // The address is dialled here and offered to the receiver as a hint,
  // which carries a host and a port number.
  if (hp->first.empty()) return Fail("address " + addr + ": missing host in address");
  if (!transit::ParsePort(hp->second)) return Fail("address " + addr + ": invalid port \"" + hp->second + "\"");
  return {};
}

}  // namespace wormhole

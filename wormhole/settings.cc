#include "wormhole/settings.h"

#include <string_view>
#include <utility>

namespace wormhole {

// Every public service name hangs off one domain of ours, so that a move
// of the service changes this block only. Scheme, ports and path are fixed
// by the protocol; a host overrides the servers with its own flags.
namespace {
constexpr std::string_view serviceDomain = "wormhole.zelk.app";

std::string under(std::string_view prefix, std::string_view suffix) {
  std::string s(prefix);
  s += serviceDomain;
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

Result<sendOptions> applySendOptions(const std::vector<SendOption>& opts) {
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
  auto hp = splitHostPort(addr);
  if (!hp) return std::unexpected(hp.error());
  return {};
}

namespace {
std::unexpected<Error> addrError(std::string_view addr, std::string_view why) {
  std::string s;
  if (!addr.empty()) {
    s = "address ";
    s += addr;
    s += ": ";
  }
  s += why;
  return fail(std::move(s));
}
}  // namespace

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";
  constexpr auto npos = std::string_view::npos;

  // The port starts after the last colon.
  std::size_t i = hostport.rfind(':');
  if (i == npos) return addrError(hostport, missingPort);

  std::string_view host;
  std::size_t j = 0, k = 0;  // no '[' before j and no ']' before k may occur
  if (hostport[0] == '[') {
    // The first ']' must sit just before the last ':'.
    std::size_t end = hostport.find(']');
    if (end == npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, missingPort);
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addrError(hostport, tooManyColons);
      return addrError(hostport, missingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != npos) return addrError(hostport, tooManyColons);
  }
  if (hostport.find('[', j) != npos) return addrError(hostport, "unexpected '[' in address");
  if (hostport.find(']', k) != npos) return addrError(hostport, "unexpected ']' in address");
  return std::pair<std::string, std::string>(std::string(host), std::string(hostport.substr(i + 1)));
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string s;
  bool bracket = host.find(':') != std::string_view::npos;
  if (bracket) s += '[';
  s += host;
  if (bracket) s += ']';
  s += ':';
  s += port;
  return s;
}

}  // namespace wormhole

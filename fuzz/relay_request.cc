// The transit relay's request line ("please relay <token> for side
// <side>\n"), as the local relay parses it from what a client sends, and
// the request our client writes.
//
// Checks: a line the relay accepts is exactly the request rebuilt from its
// token and side, both lowercase hexadecimal of the fixed lengths; a line
// cut short or extended by a byte is refused; the request our client
// builds from a key and side in the input is accepted, with that side.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "devserver/relay/request.h"
#include "fuzz/check.h"
#include "internal/crypto/hex.h"
#include "wormhole/transit/handshake.h"

namespace {

bool lowerHex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  if (auto r = devrelay::ParseRelayRequest(line)) {
    CHECK(r->token.size() == 64 && r->side.size() == 16 && lowerHex(r->token) && lowerHex(r->side));
    CHECK("please relay " + r->token + " for side " + r->side + "\n" == line);
    CHECK(!devrelay::ParseRelayRequest(line.substr(0, line.size() - 1)));
    CHECK(!devrelay::ParseRelayRequest(std::string(line) + "\n"));
  }

  if (size >= 40) {
    std::array<std::uint8_t, 32> key;
    std::memcpy(key.data(), data, key.size());
    const std::string side = crypto::HexEncode(std::span<const std::uint8_t>(data + 32, 8));
    const std::string request = wormhole::transit::relayHandshakeHeader(key, side);
    CHECK(request.size() <= devrelay::kMaxRequestLine);
    auto r = devrelay::ParseRelayRequest(request);
    CHECK(r && r->side == side);
    // Both peers of a transfer present the same token.
    auto other = devrelay::ParseRelayRequest(wormhole::transit::relayHandshakeHeader(key));
    CHECK(other && other->token == r->token);
  }
  return 0;
}

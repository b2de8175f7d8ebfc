/*
 * Stateless derivations from one shared key: each function builds its own HKDF info label and
 * expands it to 32 bytes, so calls may come in any order and equal inputs give equal results.
 */
#include "wormhole/session/key_derivation.h"

#include <algorithm>
#include <string>

#include "internal/crypto/hkdf.h"
#include "internal/crypto/sha256.h"

namespace wormhole::session {

crypto::Key derivePhaseKey(std::span<const std::uint8_t> key, std::string_view side, std::string_view phase) {
  // The side and the phase enter as digests, so the label has a fixed
  // length whatever text they hold.
  static constexpr std::string_view kPrefix = "wormhole:phase:";
  // 79 bytes: the 15-byte prefix at 0, the side digest at 15, the phase digest at 47.
  std::array<std::uint8_t, kPrefix.size() + 32 + 32> info{};
  std::copy(kPrefix.begin(), kPrefix.end(), info.begin());
  auto sideDigest = crypto::Sha256Of(side);
  auto phaseDigest = crypto::Sha256Of(phase);
  std::copy(sideDigest.begin(), sideDigest.end(), info.begin() + kPrefix.size());
  std::copy(phaseDigest.begin(), phaseDigest.end(), info.begin() + kPrefix.size() + 32);
  return crypto::Hkdf32(key, info);
}

crypto::Key deriveTransitKey(std::span<const std::uint8_t> key, std::string_view appID) {
  // The AppID enters unhashed; with a constant suffix, different AppIDs still give different
  // labels.
  std::string info(appID);
  info += "/transit-key";
  return crypto::Hkdf32(key, info);
}

std::array<std::uint8_t, 32> deriveVerifier(std::span<const std::uint8_t> key) {
  const crypto::Key v = crypto::Hkdf32(key, "wormhole:verifier");
  std::array<std::uint8_t, 32> out{};
  // The copy checks no bounds, so Bytes() must not exceed the 32 bytes of out.
  std::ranges::copy(v.Bytes(), out.begin());
  return out;
}

}  // namespace wormhole::session

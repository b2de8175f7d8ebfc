#include "wormhole/session/key_derivation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/crypto/hex.h"
#include "testing/key_exchange_vectors.h"

namespace wormhole::session {
namespace {

// Values computed by an independent implementation (see its "about").
using testsupport::KeyExchangeVector;
using testsupport::KeyExchangeVectors;

std::vector<std::uint8_t> sharedKey() { return crypto::HexDecode(KeyExchangeVector("shared_key_hex")).value(); }

TEST(KeyDerivation, KeysFromTheSharedKeyMatchKnownAnswers) {
  const auto key = sharedKey();
  const auto& phase = KeyExchangeVectors().at("phase_key");
  EXPECT_EQ(crypto::HexEncode(
                derivePhaseKey(key, phase.at("side").get<std::string>(), phase.at("phase").get<std::string>()).Bytes()),
            phase.at("key_hex").get<std::string>());
  EXPECT_EQ(crypto::HexEncode(deriveTransitKey(key, KeyExchangeVector("appid")).Bytes()),
            KeyExchangeVector("transit_key_hex"));
  EXPECT_EQ(crypto::HexEncode(deriveVerifier(key)), KeyExchangeVector("verifier_hex"));
}

// Every input selects its own key: the writer's side, the phase, the
// AppID, and the shared key itself.
TEST(KeyDerivation, EachInputSelectsTheKey) {
  const auto key = sharedKey();
  auto otherKey = key;
  otherKey[31] ^= 0x01;
  const auto& phase = KeyExchangeVectors().at("phase_key");
  const std::string side = phase.at("side").get<std::string>(), name = phase.at("phase").get<std::string>();
  const std::string want = phase.at("key_hex").get<std::string>();
  auto phaseKey = [](std::span<const std::uint8_t> k, std::string_view s, std::string_view p) {
    return crypto::HexEncode(derivePhaseKey(k, s, p).Bytes());
  };
  EXPECT_NE(phaseKey(key, "fedcba9876543210", name), want);
  EXPECT_NE(phaseKey(key, side, "0"), want);
  // The side and the phase are hashed apart: moving text across them
  // changes the key.
  EXPECT_NE(phaseKey(key, side + "v", "ersion"), want);
  EXPECT_NE(phaseKey(otherKey, side, name), want);
  EXPECT_NE(crypto::HexEncode(deriveTransitKey(key, "vectors.example/other").Bytes()),
            KeyExchangeVector("transit_key_hex"));
  EXPECT_NE(crypto::HexEncode(deriveVerifier(otherKey)), KeyExchangeVector("verifier_hex"));
}

}  // namespace
}  // namespace wormhole::session

/*
 * Checks the derived keys by computing each one a second time with plain HKDF-SHA256 from a label
 * spelled out in the test. A change to a label, or to the order of its parts, therefore fails
 * here, although two peers running the same changed code would still agree with each other. Values
 * are compared as hex so that a failure prints readably.
 */
#include "wormhole/key_derivation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/crypto/hex.h"
#include "internal/crypto/hkdf.h"
#include "internal/crypto/sha256.h"

namespace wormhole {
namespace {

// The result only points into s, so the text must outlive it; the string literals passed below do.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const std::vector<std::uint8_t> kShared = crypto::hexDecode(
                                              "000102030405060708090a0b0c0d0e0f"
                                              "101112131415161718191a1b1c1d1e1f")
                                              .value();

TEST(KeyDerivation, PhaseKeyLabelIsPrefixThenSideAndPhaseDigests) {
  struct Case {
    // The cases include a two-digit phase and an empty side and phase, whose digests are still 32
    // bytes each.
    std::string side, phase;
  } cases[] = {{"0123456789", "version"}, {"abcdef0123", "0"}, {"abcdef0123", "10"}, {"", ""}};
  for (const auto& c : cases) {
    // 15 + 32 + 32 bytes, built here from its parts.
    std::vector<std::uint8_t> info;
    for (char ch : std::string("wormhole:phase:")) info.push_back(static_cast<std::uint8_t>(ch));
    // Hashing gives both parts a fixed length, so side "a" with phase "bc" can't produce the same
    // label as "ab" with "c".
    for (auto b : crypto::sha256(c.side)) info.push_back(b);
    for (auto b : crypto::sha256(c.phase)) info.push_back(b);
    ASSERT_EQ(info.size(), 79u);
    auto want = crypto::hkdfSha256(kShared, {}, info, 32);
    auto got = derivePhaseKey(kShared, c.side, c.phase);
    EXPECT_EQ(crypto::hexEncode(got.bytes()), crypto::hexEncode(want)) << c.side << "/" << c.phase;
  }
  // The writer's side and the phase both select the key.
  auto a = derivePhaseKey(kShared, "aaaaaaaaaa", "0");
  // Each of these two checks changes one input and keeps the other, so a derivation that ignored
  // either would fail.
  EXPECT_NE(crypto::hexEncode(a.bytes()), crypto::hexEncode(derivePhaseKey(kShared, "bbbbbbbbbb", "0").bytes()));
  EXPECT_NE(crypto::hexEncode(a.bytes()), crypto::hexEncode(derivePhaseKey(kShared, "aaaaaaaaaa", "1").bytes()));
}

TEST(KeyDerivation, VerifierAndTransitKeyLabels) {
  auto verifier = deriveVerifier(kShared);
  EXPECT_EQ(crypto::hexEncode(verifier),
            crypto::hexEncode(crypto::hkdfSha256(kShared, {}, bytes("wormhole:verifier"), 32)));

  auto transit = deriveTransitKey(kShared, "example.com/app");
  EXPECT_EQ(crypto::hexEncode(transit),
            crypto::hexEncode(crypto::hkdfSha256(kShared, {}, bytes("example.com/app/transit-key"), 32)));
  // The application name is part of the label, so the same shared key gives another transit key
  // for another application.
  EXPECT_NE(transit, deriveTransitKey(kShared, "example.com/other"));
}

}  // namespace
}  // namespace wormhole

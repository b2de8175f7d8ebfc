/*
 * Checks the SPAKE2 exchange by working out its results a second way, with OpenSSL big numbers for
 * scalars and libsodium's raw Ed25519 calls for group elements. The helpers rebuild the password
 * scalar, the outgoing message and the transcript, and the tests with fixed secrets compare the
 * exchange's bytes with those. The remaining tests run exchanges from start() and compare keys,
 * either with a rebuilt transcript or with each other. Tests that do group arithmetic themselves
 * call sodium_init() first.
 */
#include "wormhole/spake2.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <vector>

#include "internal/crypto/hex.h"
#include "internal/crypto/hkdf.h"
#include "internal/crypto/sha256.h"

namespace wormhole {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Element = std::array<std::uint8_t, 32>;

Bytes h(std::string_view s) { return crypto::hexDecode(s).value(); }

// The group order, big-endian.
const char* kOrderHex = "1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed";

// Reduces a big-endian integer modulo the group order with OpenSSL's big
// numbers, independently of the code under test, and returns the
// little-endian scalar libsodium takes.
std::array<std::uint8_t, 32> reduceWithBignum(std::span<const std::uint8_t> bigEndian) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* n = BN_bin2bn(bigEndian.data(), static_cast<int>(bigEndian.size()), nullptr);
  BIGNUM* order = nullptr;
  // BN_hex2bn allocates the number because order is null; any other value would be taken for an
  // existing BIGNUM to overwrite.
  BN_hex2bn(&order, kOrderHex);
  BIGNUM* r = BN_new();
  BN_mod(r, n, order, ctx);
  std::array<std::uint8_t, 32> out{};
  // Pads with zeros at the high end, so a small remainder still fills all 32 bytes. The remainder
  // is below the 253-bit order and thus always fits.
  BN_bn2lebinpad(r, out.data(), static_cast<int>(out.size()));
  BN_free(r);
  BN_free(order);
  BN_free(n);
  BN_CTX_free(ctx);
  return out;
}

// Stretches the password to 48 bytes, well beyond the 253-bit order, so the reduction leaves
// almost no bias. The 9 counts the label's characters without its terminating zero.
std::array<std::uint8_t, 32> passwordScalar(std::string_view password) {
  auto okm = crypto::hkdfSha256({reinterpret_cast<const std::uint8_t*>(password.data()), password.size()}, {},
                                {reinterpret_cast<const std::uint8_t*>("SPAKE2 pw"), 9}, 48);
  return reduceWithBignum(okm);
}

// The noclamp variant multiplies by the scalar as given; clamping would change its bits and break
// the sums built from it. libsodium also reports failure when the product is the identity, so that
// element can't be computed here. EXPECT is used since gtest's ASSERT macros need a function
// returning void.
Element times(const std::array<std::uint8_t, 32>& scalar, const Element& point) {
  Element out{};
  EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(out.data(), scalar.data(), point.data()), 0);
  return out;
}

Element timesBase(const std::array<std::uint8_t, 32>& scalar) {
  Element out{};
  EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(out.data(), scalar.data()), 0);
  return out;
}

Element plus(const Element& a, const Element& b) {
  Element out{};
  EXPECT_EQ(crypto_core_ed25519_add(out.data(), a.data(), b.data()), 0);
  return out;
}

Bytes messageOf(std::uint8_t side, const Element& e) {
  // Braces make a vector holding the one byte side; parentheses would make side zero bytes. The
  // message comes to 33 bytes.
  Bytes m{side};
  m.insert(m.end(), e.begin(), e.end());
  return m;
}

TEST(Spake2, ElementSIsInThePrimeOrderGroup) {
  ASSERT_EQ(sodium_init() >= 0, true);
  // Other tests take S from spake2ElementS() for their expected values too, so a changed constant
  // would go unnoticed there; the literal below pins it.
  const auto& s = spake2ElementS();
  EXPECT_EQ(crypto::hexEncode(s), "6f00dae87c1be1a73b5922ef431cd8f57879569c222d22b1cd71e8546ab8e6f1");
  // Canonical, on the curve, not of small order, and L*S is the identity.
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(s.data()), 1);
}

// X = x*B + p*S, with x and p read as big-endian integers reduced modulo L.
TEST(Spake2, OutgoingMessageFromFixedSecrets) {
  ASSERT_EQ(sodium_init() >= 0, true);
  Bytes one(64, 0);
  one[63] = 1;
  // L + 1 as 64 big-endian bytes reduces to 1 as well.
  Bytes orderPlusOne(32, 0);
  auto order = h(kOrderHex);
  orderPlusOne.insert(orderPlusOne.end(), order.begin(), order.end());
  // The order ends in 0xed, so adding one gives 0xee with no carry into the next byte.
  orderPlusOne[63] += 1;
  Bytes all(64, 0xff);
  Bytes mixed(64);
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<std::uint8_t>(i * 37 + 11);

  struct Case {
    const char* name;
    std::string password, identity;
    Bytes secret;
  } cases[] = {
      {"one", "3-oxford-tempest", "example.org/chat", one},
      {"order plus one", "3-oxford-tempest", "example.org/chat", orderPlusOne},
      {"all ones", "12-armistice-bravado", "appid", all},
      {"mixed", "", "", mixed},
  };
  for (const auto& c : cases) {
    // A span of fixed extent requires exactly 64 bytes in the vector, so every secret in the table
    // must have that size.
    auto s = spake2::startWithSecretBytes(c.password, c.identity, std::span<const std::uint8_t, 64>(c.secret));
    // The identity takes no part in the expected message; it enters only the transcript.
    Element x = plus(timesBase(reduceWithBignum(c.secret)), times(passwordScalar(c.password), spake2ElementS()));
    const auto& m = s->message();
    EXPECT_EQ(crypto::hexEncode(m), crypto::hexEncode(messageOf(0x53, x))) << c.name;
  }
}

// Joins five 32-byte fields: both digests, the lower element, the higher one and K. Arrays compare
// byte by byte from the front, so swapping own and peer gives the same transcript and both sides
// can share one expected key.
Bytes transcriptOf(std::string_view password, std::string_view identity, const Element& own, const Element& peer,
                   const Element& k) {
  Bytes t;
  for (auto b : crypto::sha256(password)) t.push_back(b);
  for (auto b : crypto::sha256(identity)) t.push_back(b);
  const Element& lo = std::min(own, peer);
  const Element& hi = std::max(own, peer);
  t.insert(t.end(), lo.begin(), lo.end());
  t.insert(t.end(), hi.begin(), hi.end());
  t.insert(t.end(), k.begin(), k.end());
  return t;
}

// The key is the digest of the 160-byte transcript, K recomputed here from
// the two secrets: K = (x*y)*B.
TEST(Spake2, SharedKeyFromFixedSecretsOnBothSides) {
  ASSERT_EQ(sodium_init() >= 0, true);
  const std::string password = "8-tolerance-uproar", identity = "example.org/app";
  Bytes secretA(64), secretB(64);
  for (std::size_t i = 0; i < 64; ++i) {
    secretA[i] = static_cast<std::uint8_t>(i);
    // Runs from 255 down to 66 without wrapping, so the two secrets differ.
    secretB[i] = static_cast<std::uint8_t>(255 - 3 * i);
  }
  auto a = spake2::startWithSecretBytes(password, identity, std::span<const std::uint8_t, 64>(secretA));
  auto b = spake2::startWithSecretBytes(password, identity, std::span<const std::uint8_t, 64>(secretB));
  Element x{}, y{};
  // Skips the side byte, leaving the 32 bytes of the element.
  std::copy(a->message().begin() + 1, a->message().end(), x.begin());
  std::copy(b->message().begin() + 1, b->message().end(), y.begin());

  std::array<std::uint8_t, 32> xy{};
  auto sa = reduceWithBignum(secretA), sb = reduceWithBignum(secretB);
  // Multiplies modulo the order, which is enough because B has that order: the reduced product
  // gives the same K.
  crypto_core_ed25519_scalar_mul(xy.data(), sa.data(), sb.data());
  Element k = timesBase(xy);
  auto want = crypto::hexEncode(crypto::sha256(transcriptOf(password, identity, x, y, k)));

  auto ka = a->finish(b->message());
  auto kb = b->finish(a->message());
  ASSERT_TRUE(ka.has_value() && kb.has_value());
  EXPECT_EQ(crypto::hexEncode(ka->bytes()), want);
  EXPECT_EQ(crypto::hexEncode(kb->bytes()), want);
}

// A peer that sends p*S makes K the identity, 01 and 31 zero bytes, all of
// which enter the transcript.
TEST(Spake2, SharedKeyWhenTheSharedElementIsTheIdentity) {
  ASSERT_EQ(sodium_init() >= 0, true);
  const std::string password = "2-nebula-tactics", identity = "example.org/app";
  Element peer = times(passwordScalar(password), spake2ElementS());
  // Sets the first byte to 1 and the rest to zero. It is written out because timesBase would
  // record a failure for a zero scalar.
  Element identityElement{1};

  for (int round = 0; round < 4; ++round) {  // own element sometimes below, sometimes above the peer's
    auto s = spake2::start(password, identity);
    Element own{};
    std::copy(s->message().begin() + 1, s->message().end(), own.begin());
    // The peer's message amounts to a secret of zero, and finish() is expected to return a key for
    // it, not an error.
    auto key = s->finish(messageOf(0x53, peer));
    ASSERT_TRUE(key.has_value()) << key.error().text();
    EXPECT_EQ(crypto::hexEncode(key->bytes()),
              crypto::hexEncode(crypto::sha256(transcriptOf(password, identity, own, peer, identityElement))));
  }
}

// A mismatch is no error: finish() succeeds on both sides and only the keys differ. A different
// identity changes just its digest in the transcript, while a different password changes its
// digest and the password scalar.
TEST(Spake2, BothSidesAgreeOnlyWithTheSamePasswordAndIdentity) {
  struct Case {
    std::string pw1, id1, pw2, id2;
    bool same;
  } cases[] = {
      {"3-apple-banana", "app", "3-apple-banana", "app", true},
      {"3-apple-banana", "app", "3-apple-bananas", "app", false},
      {"3-apple-banana", "app", "3-apple-banana", "other", false},
      // No normalisation of the code.
      {"3-apple-banana", "app", "3-Apple-banana", "app", false},
  };
  for (const auto& c : cases) {
    auto a = spake2::start(c.pw1, c.id1);
    auto b = spake2::start(c.pw2, c.id2);
    auto ka = a->finish(b->message());
    auto kb = b->finish(a->message());
    ASSERT_TRUE(ka.has_value() && kb.has_value());
    EXPECT_EQ(crypto::hexEncode(ka->bytes()) == crypto::hexEncode(kb->bytes()), c.same) << c.pw2 << " " << c.id2;
  }
}

TEST(Spake2, AnySideByteButAOrBIsAccepted) {
  auto a = spake2::start("5-x-y", "app");
  auto b = spake2::start("5-x-y", "app");
  auto want = a->finish(b->message());
  ASSERT_TRUE(want.has_value());
  for (std::uint8_t side : {std::uint8_t{0x00}, std::uint8_t{'C'}, std::uint8_t{'s'}, std::uint8_t{0xff}}) {
    Bytes m(b->message().begin(), b->message().end());
    m[0] = side;
    // Calls finish() on the same exchange again for each side byte, so it has to stay usable after
    // the first key. Equal keys show that the side byte is not part of the transcript.
    auto got = a->finish(m);
    // The cast prints the byte as a number; a uint8_t would be streamed as a character.
    ASSERT_TRUE(got.has_value()) << int(side);
    EXPECT_EQ(crypto::hexEncode(got->bytes()), crypto::hexEncode(want->bytes()));
  }
}

}  // namespace
}  // namespace wormhole

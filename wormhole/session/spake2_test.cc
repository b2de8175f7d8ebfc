#include "wormhole/session/spake2.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <sodium.h>

#include <vector>

#include "internal/crypto/hex.h"
#include "testing/key_exchange_vectors.h"

namespace wormhole::session {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Secret = std::array<std::uint8_t, 64>;

Bytes h(std::string_view s) { return crypto::HexDecode(s).value(); }

// Values computed by an independent implementation (see its "about").
using testsupport::KeyExchangeVector;

// The 64 secret bytes that read, big-endian, as the integer n (hexadecimal).
Secret secretOf(const std::string& hexInteger) {
  BIGNUM* n = nullptr;
  EXPECT_GT(BN_hex2bn(&n, hexInteger.c_str()), 0);
  Secret out{};
  EXPECT_EQ(BN_bn2binpad(n, out.data(), static_cast<int>(out.size())), 64);
  BN_free(n);
  return out;
}

// n plus a multiple of the group order L, as hexadecimal: n + L, or, when
// widest, n + k*L for the largest k that keeps the sum below 2^512 (a
// secret that fills all 64 bytes). Either reduces to n.
std::string plusMultipleOfOrder(const std::string& hexInteger, bool widest) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *n = nullptr, *order = nullptr;
  BN_hex2bn(&n, hexInteger.c_str());
  BN_hex2bn(&order, "1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed");
  BIGNUM* add = BN_dup(order);
  if (widest) {
    BIGNUM* room = BN_new();  // 2^512 - 1 - n
    BN_set_bit(room, 512);
    BN_sub_word(room, 1);
    BN_sub(room, room, n);
    BN_div(add, nullptr, room, order, ctx);
    BN_mul(add, add, order, ctx);
    BN_free(room);
  }
  BN_add(n, n, add);
  char* text = BN_bn2hex(n);
  std::string out = text;
  OPENSSL_free(text);
  BN_free(add);
  BN_free(order);
  BN_free(n);
  BN_CTX_free(ctx);
  return out;
}

std::unique_ptr<Spake2> fixed(const Secret& secret) {
  return Spake2::StartWithSecretBytes(KeyExchangeVector("code"), KeyExchangeVector("appid"), secret);
}

TEST(Spake2, ElementSIsInThePrimeOrderGroup) {
  ASSERT_GE(sodium_init(), 0);
  // Canonical, on the curve, neither of small nor of mixed order.
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(Spake2ElementS().data()), 1);
}

// The outgoing message of each side from its fixed secret scalar. The
// random source gives 64 bytes that are reduced modulo L: a secret of any
// width that reduces to the same scalar gives the same message.
TEST(Spake2, MessagesFromFixedScalarsMatchKnownAnswers) {
  const std::string one = KeyExchangeVector("x_side_one_hex"), two = KeyExchangeVector("x_side_two_hex");
  struct Case {
    const char* name;
    std::string secret;  // hexadecimal integer
    std::string want;
  } cases[] = {
      {"side one", one, KeyExchangeVector("pake_message_side_one_hex")},
      {"side two", two, KeyExchangeVector("pake_message_side_two_hex")},
      {"side one plus L", plusMultipleOfOrder(one, false), KeyExchangeVector("pake_message_side_one_hex")},
      {"side one plus a 64-byte multiple of L", plusMultipleOfOrder(one, true),
       KeyExchangeVector("pake_message_side_one_hex")},
  };
  for (const auto& c : cases) {
    auto s = fixed(secretOf(c.secret));
    EXPECT_EQ(crypto::HexEncode(s->Message()), c.want) << c.name;
  }
}

TEST(Spake2, SharedKeyFromFixedScalarsMatchesOnBothSides) {
  auto one = fixed(secretOf(KeyExchangeVector("x_side_one_hex")));
  auto two = fixed(secretOf(KeyExchangeVector("x_side_two_hex")));
  // Each side finishes with the other's message as the independent
  // implementation wrote it.
  auto k1 = one->Finish(h(KeyExchangeVector("pake_message_side_two_hex")));
  auto k2 = two->Finish(h(KeyExchangeVector("pake_message_side_one_hex")));
  ASSERT_TRUE(k1.has_value()) << k1.error().Text();
  ASSERT_TRUE(k2.has_value()) << k2.error().Text();
  EXPECT_EQ(crypto::HexEncode(k1->Bytes()), KeyExchangeVector("shared_key_hex"));
  EXPECT_EQ(crypto::HexEncode(k2->Bytes()), KeyExchangeVector("shared_key_hex"));
}

// A peer that sends p*S makes K the neutral element, which libsodium will
// not multiply: its full 32-byte encoding (01, then zeros) still enters the
// transcript. Side one's element sorts below p*S, side two's above it. The
// keys were computed outside this code base with plain big-integer curve
// arithmetic, for the code and AppID of the known-answer file.
TEST(Spake2, SharedKeyWhenTheSharedElementIsNeutral) {
  const Bytes pS = h("53e409bfb6cc08ea7291d24e4a9d0e6c7a5497b1bdea144a84ae68c75a5ee6a945");
  struct Case {
    const char* name;
    std::string secret;
    const char* want;
  } cases[] = {
      {"own element below", KeyExchangeVector("x_side_one_hex"),
       "0692ffe5b2217b52fe1d2ad06336c9cd6b99266cf807732259f557da9d8090a4"},
      {"own element above", KeyExchangeVector("x_side_two_hex"),
       "3d4ec77a8bf0385f1fb3e38e1857c8f806ab105bb2e6c5b65351be7a58aa7979"},
  };
  for (const auto& c : cases) {
    auto key = fixed(secretOf(c.secret))->Finish(pS);
    ASSERT_TRUE(key.has_value()) << c.name << ": " << key.error().Text();
    EXPECT_EQ(crypto::HexEncode(key->Bytes()), c.want) << c.name;
  }
}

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
    auto a = Spake2::Start(c.pw1, c.id1);
    auto b = Spake2::Start(c.pw2, c.id2);
    auto ka = a->Finish(b->Message());
    auto kb = b->Finish(a->Message());
    ASSERT_TRUE(ka.has_value() && kb.has_value());
    EXPECT_EQ(crypto::HexEncode(ka->Bytes()) == crypto::HexEncode(kb->Bytes()), c.same) << c.pw2 << " " << c.id2;
  }
}

TEST(Spake2, AnySideByteButAOrBIsAccepted) {
  auto a = Spake2::Start("5-x-y", "app");
  auto b = Spake2::Start("5-x-y", "app");
  auto want = a->Finish(b->Message());
  ASSERT_TRUE(want.has_value());
  for (std::uint8_t side : {std::uint8_t{0x00}, std::uint8_t{'C'}, std::uint8_t{'s'}, std::uint8_t{0xff}}) {
    Bytes m(b->Message().begin(), b->Message().end());
    m[0] = side;
    auto got = a->Finish(m);
    ASSERT_TRUE(got.has_value()) << int(side);
    EXPECT_EQ(crypto::HexEncode(got->Bytes()), crypto::HexEncode(want->Bytes()));
  }
}

}  // namespace
}  // namespace wormhole::session

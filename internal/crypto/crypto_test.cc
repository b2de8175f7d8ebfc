/*
 * Checks the crypto helpers in three ways: against published answers (HKDF, SHA-256), by round
 * trips and rejected input (hex, sealed boxes), and by looking at raw storage (Key). The Key tests
 * depend on the pattern and allZero helpers: one supplies bytes that are all nonzero, the other
 * detects whether any are left. Random identifiers have no fixed answer, so only their length,
 * alphabet and difference are tested.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <type_traits>
#include <vector>

#include "internal/crypto/hex.h"
#include "internal/crypto/hkdf.h"
#include "internal/crypto/identifiers.h"
#include "internal/crypto/secretbox.h"
#include "internal/crypto/sha256.h"

namespace crypto {
namespace {

std::vector<std::uint8_t> h(std::string_view s) { return HexDecode(s).value(); }

// RFC 5869 appendix A, cases 1 to 3 (SHA-256).
TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    const char *ikm, *salt, *info, *okm;
    std::size_t len;
  } cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865", 42},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435"
       "363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f90919293949596"
       "9798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6"
       "e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b"
       "8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87",
       82},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8", 42},
  };
  // The lengths cover output that is no multiple of the 32-byte hash: 42 bytes take two HMAC
  // blocks, the last cut to 10 bytes, and 82 take three, the last cut to 18.
  for (const auto& c : cases) {
    std::vector<std::uint8_t> okm(c.len);
    HkdfSha256Into(okm, h(c.ikm), h(c.salt), h(c.info));
    EXPECT_EQ(HexEncode(okm), c.okm);
  }
}

// The 32-byte form that fills a Key gives the first 32 bytes of RFC 5869
// case 3 (no salt, no info).
TEST(Hkdf, KeyFormMatchesTheGeneralForm) {
  const auto ikm = h("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  // The explicit string_view selects the text-label overload, which forwards to the span one, so
  // both are exercised.
  const Key key = Hkdf32(ikm, std::string_view());
  EXPECT_EQ(HexEncode(key.Bytes()), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
}

TEST(Sha256, KnownAnswersAndIncremental) {
  EXPECT_EQ(HexEncode(Sha256Of("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(Sha256Of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 s;
  // The lengths are given by hand so that the terminating NUL of each literal is not hashed.
  s.Update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("ab"), 2));
  s.Update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("c"), 1));
  EXPECT_EQ(s.Finish(), Sha256Of("abc"));
}

TEST(Hex, DecodeAcceptsBothCasesAndRejectsBadInput) {
  EXPECT_EQ(HexEncode(h("00ABff")), "00abff");
  // Both complete pairs and the leftover digit are checked before the length: "ab" and "c" are
  // valid here, so the odd length is what gets reported.
  EXPECT_EQ(HexDecode("abc").error().Text(), "encoding/hex: odd length hex string");
  EXPECT_FALSE(HexDecode("zz").has_value());
  EXPECT_TRUE(HexDecode("").value().empty());
}

TEST(Secretbox, RoundTripTamperAndShortBox) {
  std::array<std::uint8_t, 32> kb{};
  kb[0] = 1;
  Key key(kb);
  Nonce nonce{};
  for (std::size_t n : {0u, 1u, 100u}) {
    std::vector<std::uint8_t> msg(n, 0x5a);
    auto box = Seal(msg, nonce, key);
    ASSERT_EQ(box.size(), n + kMacBytes);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(Open(out, box, nonce, key));
    EXPECT_EQ(out, msg);
    // One flipped bit must make Open fail. With n = 0 the box is just kMacBytes long, so this also
    // covers a box that carries no message bytes.
    box[box.size() - 1] ^= 1;
    EXPECT_FALSE(Open(out, box, nonce, key));
  }
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> shortBox(15);
  EXPECT_FALSE(Open(out, shortBox, nonce, key));
}

// Gives 0xa0 up to 0xbf. No byte is zero, so a single byte that escaped a wipe is visible to
// allZero.
std::array<std::uint8_t, 32> pattern() {
  std::array<std::uint8_t, 32> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0xa0 + i);
  return b;
}

bool allZero(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// Checked at compile time: a key can be duplicated only by an explicit Clone, never by an
// accidental copy.
static_assert(!std::is_copy_constructible_v<Key> && !std::is_copy_assignable_v<Key>);
static_assert(std::is_nothrow_move_constructible_v<Key> && std::is_nothrow_move_assignable_v<Key>);

// A move hands the bytes over and leaves the source all zero; a clone is
// an equal, independent holder.
TEST(SecretBytes, MoveLeavesTheSourceZeroAndCloneIsIndependent) {
  const auto want = HexEncode(pattern());
  Key a(pattern());
  Key b(std::move(a));
  EXPECT_TRUE(allZero(a.Bytes()));
  EXPECT_EQ(HexEncode(b.Bytes()), want);

  Key c(pattern());
  // Makes c differ from b first (0xa0 becomes 0x5f); otherwise the comparison below would pass
  // even if the assignment did nothing.
  c.Writable()[0] ^= 0xff;
  c = std::move(b);  // the old bytes of c are replaced, b is wiped
  EXPECT_TRUE(allZero(b.Bytes()));
  EXPECT_EQ(HexEncode(c.Bytes()), want);

  Key d = c.Clone();
  // If the clone shared storage with c, this change would show up in c.
  d.Writable()[0] ^= 0xff;
  EXPECT_EQ(HexEncode(c.Bytes()), want);
  // An assignment that copies and then wipes its source without checking for itself would erase
  // the key here.
  c = std::move(c);  // a self-move keeps the bytes
  EXPECT_EQ(HexEncode(c.Bytes()), want);
}

// The destructor wipes: a Key built inside a buffer we own leaves no byte of
// itself behind once it is destroyed, whether it got its bytes by
// construction, by a move or by filling.
TEST(SecretBytes, DestructionWipesTheStorage) {
  enum class How { constructed, movedInto, filled };
  for (How h : {How::constructed, How::movedInto, How::filled}) {
    // The buffer outlives the Key placed in it, so its bytes can still be read after the
    // destructor has run. Placement new needs the alignment of Key.
    alignas(Key) unsigned char storage[sizeof(Key)];
    Key* k = nullptr;
    if (h == How::constructed) {
      k = new (storage) Key(pattern());
    } else if (h == How::movedInto) {
      // The source lives in its own storage and is destroyed at the end of this block; only the
      // Key in the buffer is examined.
      Key source(pattern());
      k = new (storage) Key(std::move(source));
    } else {
      k = new (storage) Key();
      HkdfSha256Into(k->Writable(), pattern(), {}, {});
    }
    // Without this check, a Key that never received its bytes would pass the wipe test below.
    ASSERT_FALSE(allZero(k->Bytes()));
    // The key bytes must lie inside the object itself. If they were held elsewhere, a zeroed
    // buffer would prove nothing about them.
    ASSERT_EQ(static_cast<const void*>(k->Bytes().data()), static_cast<const void*>(storage));
    k->~Key();
    // Covers the whole object, not only the span from Bytes(). The number printed on failure tells
    // the case: 0 constructed, 1 movedInto, 2 filled.
    EXPECT_TRUE(allZero({reinterpret_cast<const std::uint8_t*>(storage), sizeof storage})) << static_cast<int>(h);
  }
}

TEST(Identifiers, LengthsAndAlphabet) {
  struct Case {
    std::string id;
    std::size_t len;
  } cases[] = {{RandSideID(), 10}, {RandHex(2), 4}, {RandHex(8), 16}, {RandHex(0), 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.id.size(), c.len);
    EXPECT_EQ(c.id.find_first_not_of("0123456789abcdef"), std::string::npos) << c.id;
  }
  // Two 24-byte nonces match by chance once in 2^192 draws, so equality here means the source is
  // not random.
  EXPECT_NE(RandNonce(), RandNonce());
}

}  // namespace
}  // namespace crypto

#include "internal/crypto/resumable_sha256.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/crypto/hex.h"
#include "internal/crypto/sha256.h"

namespace crypto {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 131 + 7) ^ (i >> 8));
  return v;
}

TEST(ResumableSha256, KnownAnswerAndSumLeavesTheHasherGoingOn) {
  ResumableSha256 h;
  EXPECT_EQ(HexEncode(h.Sum()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abc";
  h.Update(AsBytes(abc));
  EXPECT_EQ(HexEncode(h.Sum()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  h.Update(AsBytes(abc));
  EXPECT_EQ(h.Sum(), Sha256Of("abcabc"));
}

// Taken up at any point, through the encoded form (as a later process
// reads it), the digest is that of the whole input; a state's tail holds
// exactly the unfinished block.
TEST(ResumableSha256, GoesOnFromAStateTakenAnywhere) {
  const auto data = pattern(5000);
  const Digest whole = Sha256Of(data);
  for (std::size_t at : {0u, 1u, 55u, 63u, 64u, 65u, 128u, 1000u, 4999u, 5000u}) {
    SCOPED_TRACE(at);
    ResumableSha256 first;
    first.Update(std::span(data).first(at));
    const Sha256State st = first.State();
    EXPECT_EQ(st.bytes, at);
    auto decoded = Sha256State::Decode(st.Encode());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, st);
    ResumableSha256 later(*decoded);
    EXPECT_EQ(later.State(), st);
    later.Update(std::span(data).subspan(at));
    EXPECT_EQ(later.Sum(), whole);
    // The hasher the state came from is unchanged by all this.
    first.Update(std::span(data).subspan(at));
    EXPECT_EQ(first.Sum(), whole);
  }
}

TEST(ResumableSha256, CountsPastFourGigabitsAndRefusesAStrayTail) {
  Sha256State big;
  big.bytes = (std::uint64_t{1} << 33) + 3;
  big.tail[0] = 1;
  big.tail[2] = 9;
  EXPECT_EQ(ResumableSha256(big).State(), big);

  auto bytes = big.Encode();
  bytes[40 + 3] = 1;  // past the 3 bytes of the unfinished block
  EXPECT_FALSE(Sha256State::Decode(bytes));
}

}  // namespace
}  // namespace crypto

/*
 * Checks the UTF-8 decoder against a table of well-formed and malformed sequences, and the encoder
 * by decoding what it wrote.
 */
#include "internal/encoding/utf8.h"

#include <gtest/gtest.h>

namespace encoding {
namespace {

TEST(Utf8, DecodesWellFormedSequencesOnly) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t size;  // 0: not well-formed
  } cases[] = {
      {"a", 'a', 1},
      {std::string("\0", 1), 0, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbfz", 0x10FFFF, 4},
      {"\x80", 0, 0},              // a continuation byte alone
      {"\xc0\xaf", 0, 0},          // overlong "/"
      {"\xc1\xbf", 0, 0},          // overlong
      {"\xe0\x9f\xbf", 0, 0},      // overlong three-byte form
      {"\xed\xa0\x80", 0, 0},      // a surrogate
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong four-byte form
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xe2\x82", 0, 0},  // cut short
      {"\xe2\x28\xa1", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    const auto got = DecodeUtf8(c.in);
    EXPECT_EQ(got.size, c.size);
    if (c.size > 0) {
      EXPECT_EQ(got.rune, c.rune);
    }
    // Cuts the input to the one sequence under test: the four-byte case loses its trailing z. For
    // a malformed case the max keeps one byte, since an empty prefix would count as well-formed.
    EXPECT_EQ(IsUtf8(c.in.substr(0, std::max<std::size_t>(c.size, 1))), c.size > 0);
  }
  EXPECT_TRUE(IsUtf8(""));
  // A good start is not enough; the bad last byte must be reached.
  EXPECT_FALSE(IsUtf8("ok\xff"));
}

TEST(Utf8, AppendsWhatDecodeReadsBack) {
  // The first and last code points of each encoded length: one byte up to 0x7F, two up to 0x7FF,
  // three up to 0xFFFF, then four.
  for (char32_t r : {char32_t{0}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFF},
                     char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string s;
    AppendUtf8(s, r);
    const auto got = DecodeUtf8(s);
    EXPECT_EQ(got.rune, r);
    EXPECT_EQ(got.size, s.size());
  }
}

}  // namespace
}  // namespace encoding

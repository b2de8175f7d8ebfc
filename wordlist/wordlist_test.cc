#include "wordlist/wordlist.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace wordlist {
namespace {

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dash = s.find('-', start);
    out.push_back(s.substr(start, dash - start));
    if (dash == std::string::npos) return out;
    start = dash + 1;
  }
}

bool inColumn(const std::string& w, std::string_view WordPair::*column) {
  for (const auto& p : RawWords) {
    if (p.*column == w) return true;
  }
  return false;
}

TEST(RawWords, TableFacts) {
  ASSERT_EQ(RawWords.size(), 256u);
  EXPECT_EQ(RawWords[0].Even, "aardvark");
  EXPECT_EQ(RawWords[0].Odd, "adroitness");
  EXPECT_EQ(RawWords[255].Even, "zulu");
  EXPECT_EQ(RawWords[255].Odd, "yucatan");

  std::set<std::string_view> all;
  for (const auto& p : RawWords) {
    for (std::string_view w : {p.Even, p.Odd}) {
      all.insert(w);
      EXPECT_GE(w.size(), 4u) << w;
      EXPECT_LE(w.size(), 11u) << w;
      for (char c : w) EXPECT_TRUE(c >= 'a' && c <= 'z') << w;
    }
  }
  // Distinct across both columns: no word is shared by two bytes or by
  // the two columns.
  EXPECT_EQ(all.size(), 512u);
}

TEST(WordsFromBytes, ColumnsAlternateByPosition) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{0x00}, "adroitness"},
      {{0x00, 0x00}, "adroitness-aardvark"},
      {{0xff, 0xff}, "yucatan-zulu"},
      {{0x01, 0x02}, "adviser-accrue"},
      {{0x02, 0x01, 0x00}, "aftermath-absurd-adroitness"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WordsFromBytes(c.bytes), c.want);
  }
}

TEST(ChooseWords, CountAndColumns) {
  EXPECT_EQ(ChooseWords(0), "");
  EXPECT_EQ(ChooseWords(-1), "");
  for (int count : {1, 2, 3}) {
    // Several draws, so that a fixed or wrong column shows up.
    for (int round = 0; round < 20; ++round) {
      auto words = split(ChooseWords(count));
      ASSERT_EQ(words.size(), static_cast<std::size_t>(count));
      for (std::size_t i = 0; i < words.size(); ++i) {
        auto column = (i % 2 == 0) ? &WordPair::Odd : &WordPair::Even;
        EXPECT_TRUE(inColumn(words[i], column)) << "word " << i << ": " << words[i];
      }
    }
  }
}

TEST(ChooseWords, Varies) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) seen.insert(ChooseWords(2));
  // 20 draws from 65536 codes: all equal only with a broken random source.
  EXPECT_GT(seen.size(), 1u);
}

TEST(NameplateFromCode, Accepted) {
  struct Case {
    std::string code, want;
  };
  const Case cases[] = {
      {"41-galveston-spaniel", "41"},
      {"123", "123"},
      {"0042-word-word", "0042"},
      {"+5-word", "+5"},
      {"9223372036854775807-x", "9223372036854775807"},
      {"0-", "0"},
  };
  for (const auto& c : cases) {
    auto r = nameplateFromCode(c.code);
    ASSERT_TRUE(r.has_value()) << c.code << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.code;
  }
}

TEST(NameplateFromCode, Rejected) {
  const std::string codes[] = {
      "",
      "-5-word",                 // leading dash: empty nameplate
      "abc-word",                // letters
      "12a-word",                // digits then a letter
      "1 2-word",                // space inside
      " 12-word",                // leading space
      "+-word",                  // sign alone
      "++5-word",                // two signs
      "9223372036854775808-x",   // just above the 64-bit range
      "99999999999999999999-x",  // far above it
      "wordsonly",               // no dash and not a number
  };
  for (const auto& code : codes) {
    auto r = nameplateFromCode(code);
    ASSERT_FALSE(r.has_value()) << "accepted " << code;
    EXPECT_EQ(r.error().Text(), "non-numeric nameplate") << code;
  }
}

}  // namespace
}  // namespace wordlist

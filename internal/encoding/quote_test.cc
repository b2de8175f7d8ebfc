#include "internal/encoding/quote.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "internal/encoding/utf8.h"

namespace encoding {
namespace {

TEST(Quote, EscapesLikeAStringLiteral) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Recv", "\"Recv\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},  // printable text stays
      {"\xff", "\"\\xff\""},
      {"a\xc3", "\"a\\xc3\""},                  // truncated sequence
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // an encoded surrogate is three bad bytes
      {"\xc0\xaf", "\"\\xc0\\xaf\""},           // overlong
      {"\u00a0\u00ad\u200b\u2028\ufeff", "\"\\u00a0\\u00ad\\u200b\\u2028\\ufeff\""},
      {"\u0085", "\"\\u0085\""},
      {"\U0010FFFD", "\"\\U0010fffd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

// What an escape of the quoted form stands for; empty when it is not one.
std::optional<char32_t> unescapeQuoted(std::string_view e) {
  static constexpr std::pair<std::string_view, char32_t> kNamed[] = {
      {"\\a", '\a'}, {"\\b", '\b'}, {"\\f", '\f'}, {"\\n", '\n'},  {"\\r", '\r'},
      {"\\t", '\t'}, {"\\v", '\v'}, {"\\\"", '"'}, {"\\\\", '\\'},
  };
  for (const auto& [text, r] : kNamed) {
    if (e == text) return r;
  }
  for (auto [prefix, digits] : {std::pair{"\\x", 2}, std::pair{"\\u", 4}, std::pair{"\\U", 8}}) {
    if (!e.starts_with(prefix) || e.size() != 2 + static_cast<std::size_t>(digits)) continue;
    std::uint32_t v = 0;
    for (char c : e.substr(2)) {
      const auto at = std::string_view("0123456789abcdef").find(c);
      if (at == std::string_view::npos) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(at);
    }
    return v;
  }
  return std::nullopt;
}

// Both forms share one table of escapes: over the code points, each form
// must read back to the text (the JSON form with a standard reader, the
// quoted form escape by escape), and the JSON form must escape exactly
// what event lines promise, so a slip made for one form shows. Every code
// point of the first plane, every seventh above it, and the last one.
TEST(Literal, CodePointsReadBackInBothForms) {
  int failures = 0;
  for (char32_t r = 0; r <= 0x10FFFF && failures < 5; ++r) {
    if ((r >= 0xD800 && r <= 0xDFFF) || (r >= 0x10000 && r % 7 != 0 && r != 0x10FFFF)) continue;
    std::string s;
    AppendUtf8(s, r);
    const std::string plain = "\"" + s + "\"";

    std::string json;
    AppendLiteral(json, s, TextForm::json);
    const auto back = nlohmann::json::parse(json, nullptr, false);
    const bool jsonEscapes =
        r < 0x20 || r == '"' || r == '\\' || r == '<' || r == '>' || r == '&' || r == 0x2028 || r == 0x2029;
    const bool jsonOK = back.is_string() && back.get<std::string>() == s && (json != plain) == jsonEscapes;

    const std::string q = Quote(s);
    const bool quotedOK = q == plain ? r >= 0x20 && r != 0x7F && r != '"' && r != '\\'
                                     : unescapeQuoted(std::string_view(q).substr(1, q.size() - 2)) == r;
    if (!jsonOK || !quotedOK) {
      ++failures;
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(r) << ": " << json << " " << q;
    }
  }
}

}  // namespace
}  // namespace encoding

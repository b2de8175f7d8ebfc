/*
 * Checks quote() against a table of plain text, control characters, malformed UTF-8 and invisible
 * code points.
 */
#include "sidecars/zelk-wormhole/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace flags {
namespace {

TEST(Quote, EscapesLikeAStringLiteral) {
  struct Case {
    // A std::string, as one input starts with a NUL byte and needs its explicit length of 4; a C
    // string would end there.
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
  // The expected text labels a failure, since the raw input may hold control or invalid bytes.
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace flags

/*
 * Runs a table of texts through ParseObject under both ways of reading null. A success must equal
 * the expected object. A failure is of one of two kinds: malformed JSON gives a message in syntax,
 * while valid JSON that is no object leaves syntax empty and hands back the value read.
 */
#include "internal/json/object_reader.h"

#include <gtest/gtest.h>

namespace jsonread {
namespace {

TEST(ParseObject, ReadsObjectsAndNamesEachProblem) {
  struct Case {
    std::string_view text;
    NullReads null;
    bool ok;
    std::string_view syntaxHas;  // a part of the parser's message; empty: valid JSON
    nlohmann::json value;        // the object read, or the non-object value
  };
  const Case cases[] = {
      {R"({"a":1})", NullReads::asProblem, true, "", {{"a", 1}}},
      {"null", NullReads::asEmptyObject, true, "", nlohmann::json::object()},
      {"null", NullReads::asProblem, false, "", nullptr},
      {"[1,2]", NullReads::asEmptyObject, false, "", {1, 2}},
      {R"("text")", NullReads::asEmptyObject, false, "", "text"},
      {"{", NullReads::asEmptyObject, false, "column 2: syntax error while parsing object key", nullptr},
      {R"({"a":1} x)", NullReads::asEmptyObject, false, "expected end of input", nullptr},
      {"", NullReads::asEmptyObject, false, "unexpected end of input", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto r = ParseObject(c.text, c.null);
    // Ends the whole test on a mismatch, since the lines below read either the value or the error
    // and only one of them exists.
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.value);
      continue;
    }
    // An empty syntaxHas is found in any string, so for non-object rows the emptiness check below
    // does the work.
    EXPECT_NE(r.error().syntax.find(c.syntaxHas), std::string::npos) << r.error().syntax;
    EXPECT_FALSE(r.error().syntax.starts_with("[json.exception.")) << r.error().syntax;
    EXPECT_EQ(r.error().syntax.empty(), c.syntaxHas.empty());
    if (c.syntaxHas.empty()) {
      EXPECT_EQ(r.error().value, c.value);
    }
  }
}

}  // namespace
}  // namespace jsonread

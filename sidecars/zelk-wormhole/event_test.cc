/*
 * Checks the encoder against a table of events and the exact lines they must give. Each line is
 * compared byte for byte, then parsed by an independent JSON reader and compared with the event's
 * fields. Nothing is written to standard output, so the cases share no state.
 */
#include "sidecars/zelk-wormhole/event.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace sidecar {
namespace {

TEST(Event, LinesAsTheHostReadsThem) {
  struct Case {
    event e;
    std::string line;
  } cases[] = {
      // Key order, and what is left out.
      {{.Type = "complete"}, R"({"type":"complete"})"},
      {{.Type = "message"}, R"({"type":"message"})"},  // a text of zero bytes
      {{.Type = "code", .Code = "41-galveston-spaniel"}, R"({"type":"code","code":"41-galveston-spaniel"})"},
      {{.Type = "code", .Code = "3-a-b", .Name = "x.bin", .Path = "/tmp/in/x.bin"},
       R"({"type":"code","code":"3-a-b","name":"x.bin","path":"/tmp/in/x.bin"})"},
      {{.Type = "file", .Name = "a/b/c.txt", .Path = "out/c.txt", .Bytes = 13},
       R"({"type":"file","name":"a/b/c.txt","path":"out/c.txt","bytes":13})"},
      {{.Type = "file", .Name = "empty", .Path = "empty"}, R"({"type":"file","name":"empty","path":"empty"})"},
      {{.Type = "x", .Code = "c", .Message = "m", .Name = "n", .Path = "p", .Bytes = -1, .Error = "e"},
       R"({"type":"x","code":"c","message":"m","name":"n","path":"p","bytes":-1,"error":"e"})"},
      {{.Type = "message", .Message = "big", .Bytes = 9223372036854775807},
       R"({"type":"message","message":"big","bytes":9223372036854775807})"},
      {{.Type = "error", .Error = "unknown command \"Recv\""},
       R"({"type":"error","error":"unknown command \"Recv\""})"},
      // Escapes.
      {{.Type = "message", .Message = "a\\b\"c\nd\re\tf"}, R"({"type":"message","message":"a\\b\"c\nd\re\tf"})"},
      {{.Type = "message", .Message = std::string("\x00\x01\b\f\x1f\x7f", 6)},
       "{\"type\":\"message\",\"message\":\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\"}"},
      {{.Type = "message", .Message = "<b>&amp;</b>"},
       R"({"type":"message","message":"\u003cb\u003e\u0026amp;\u003c/b\u003e"})"},
      {{.Type = "message", .Message = "x\u2028y\u2029z"}, R"({"type":"message","message":"x\u2028y\u2029z"})"},
      // Non-ASCII text is kept as it is; U+FFFD itself too.
      {{.Type = "message", .Message = "gr\u00fc\u00df \u65e5\u672c \U0001F600 \ufffd"},
       "{\"type\":\"message\",\"message\":\"gr\u00fc\u00df \u65e5\u672c \U0001F600 \ufffd\"}"},
      // Each byte outside well-formed UTF-8 becomes one replacement.
      {{.Type = "message", .Message = "a\xffz"}, R"({"type":"message","message":"a\ufffdz"})"},
      {{.Type = "message", .Message = "\xe2\x82z"}, R"({"type":"message","message":"\ufffd\ufffdz"})"},
      {{.Type = "message", .Message = "\xed\xa0\x80"}, R"({"type":"message","message":"\ufffd\ufffd\ufffd"})"},
      {{.Type = "message", .Message = "\xc0\x80"}, R"({"type":"message","message":"\ufffd\ufffd"})"},
      {{.Type = "message", .Message = "\xf4\x90\x80\x80"},
       R"({"type":"message","message":"\ufffd\ufffd\ufffd\ufffd"})"},
      {{.Type = "message", .Message = "\xe2\x82\xac\xe2"}, "{\"type\":\"message\",\"message\":\"\u20ac\\ufffd\"}"},
      {{.Type = "error", .Name = "\xff", .Error = "<"}, R"({"type":"error","name":"\ufffd","error":"\u003c"})"},
  };
  for (const auto& c : cases) {
    // Goes through the encoder alone, so a failed case can show the line it got.
    std::string got = EncodeEvent(c.e);
    EXPECT_EQ(got, c.line + "\n");
    // One line, one JSON object, which a standard reader takes back to
    // the very field values when they were well-formed text.
    ASSERT_EQ(got.find('\n'), got.size() - 1) << got;
    auto j = nlohmann::json::parse(got, nullptr, false);
    // Fatal, since the lookups below throw on anything but an object.
    ASSERT_TRUE(j.is_object()) << got;
    // Replaced bytes cannot be read back: "a", ff, "z" returns with U+FFFD in the middle. The
    // search is for the escaped spelling, so the case whose text holds a real U+FFFD, written raw,
    // is still compared.
    if (got.find("\\ufffd") != std::string::npos) continue;
    // The type must be present, so it is read with at(), which has no default.
    EXPECT_EQ(j.at("type"), c.e.Type);
    // A key left out reads back as the empty string, which is just what the event's field held.
    EXPECT_EQ(j.value("code", ""), c.e.Code);
    EXPECT_EQ(j.value("message", ""), c.e.Message);
    EXPECT_EQ(j.value("name", ""), c.e.Name);
    EXPECT_EQ(j.value("path", ""), c.e.Path);
    // The default's type also sets the type read, so it has to be 64 bits wide for the
    // 9223372036854775807 case to survive.
    EXPECT_EQ(j.value("bytes", std::int64_t{0}), c.e.Bytes);
    EXPECT_EQ(j.value("error", ""), c.e.Error);
  }
}

}  // namespace
}  // namespace sidecar

#include "internal/encoding/quote.h"

#include <cstdint>

#include "internal/encoding/utf8.h"

namespace encoding {

namespace {

void appendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

// The ASCII characters that one form or both write as a named escape; an
// empty column leaves the character to the rules of AppendLiteral. Event
// lines also escape the characters that HTML gives a meaning.
struct NamedEscape {
  char c;
  std::string_view json;
  std::string_view quoted;
};
constexpr NamedEscape kNamedEscapes[] = {
    {'"', "\\\"", "\\\""}, {'\\', "\\\\", "\\\\"}, {'\n', "\\n", "\\n"}, {'\r', "\\r", "\\r"},
    {'\t', "\\t", "\\t"},  {'\a', "", "\\a"},      {'\b', "", "\\b"},    {'\f', "", "\\f"},
    {'\v', "", "\\v"},     {'<', "\\u003c", ""},   {'>', "\\u003e", ""}, {'&', "\\u0026", ""},
};

std::string_view namedEscapeFor(char c, TextForm form) {
  for (const auto& e : kNamedEscapes) {
    if (e.c == c) return form == TextForm::json ? e.json : e.quoted;
  }
  return {};
}

// Code points that print as nothing visible (controls, format characters,
// separators other than the ASCII space, private use, noncharacters); a
// quoted string shows them as escapes so that the reader sees them.
bool invisible(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x0080, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},    {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const auto& g : kRanges) {
    if (r >= g.lo && r <= g.hi) return true;
  }
  return (r & 0xFFFE) == 0xFFFE;  // the noncharacters at the end of every plane
}

// Whether a non-ASCII code point is written as an escape: in event lines
// only the two that end a line in script source, in quoted text every
// invisible one (those two included).
bool escapesCodePoint(char32_t r, TextForm form) {
  return form == TextForm::json ? r == 0x2028 || r == 0x2029 : invisible(r);
}

}  // namespace

void AppendLiteral(std::string& out, std::string_view s, TextForm form) {
  const bool json = form == TextForm::json;
  out += '"';
  while (!s.empty()) {
    auto [r, width] = DecodeUtf8(s);
    if (width == 0) {
      width = 1;
      // A byte outside well-formed UTF-8.
      if (json) {
        out += "\\ufffd";
      } else {
        out += "\\x";
        appendHex(out, static_cast<unsigned char>(s[0]), 2);
      }
    } else if (r < 0x80) {
      const char c = static_cast<char>(r);
      if (auto named = namedEscapeFor(c, form); !named.empty()) {
        out += named;
      } else if (r < 0x20 || (r == 0x7F && !json)) {
        out += json ? "\\u00" : "\\x";
        appendHex(out, r, 2);
      } else {
        out += c;
      }
    } else if (escapesCodePoint(r, form)) {
      out += r < 0x10000 ? "\\u" : "\\U";
      appendHex(out, r, r < 0x10000 ? 4 : 8);
    } else {
      out.append(s.substr(0, width));
    }
    s.remove_prefix(width);
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendLiteral(out, s, TextForm::quoted);
  return out;
}

}  // namespace encoding

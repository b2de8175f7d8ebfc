/*
 * Builds the quoted, escaped form of a string for messages. quote() decodes one code point at a
 * time and either copies its bytes or writes an escape, with invisible() choosing among the
 * non-ASCII ones and appendHex() writing the digits. Bytes that do not decode are escaped one by
 * one, so malformed text still shows exactly what it held.
 */
#include "sidecars/zelk-wormhole/quote.h"

#include <cstdint>

#include "sidecars/zelk-wormhole/utf8.h"

namespace flags {

namespace {

constexpr char lowerHex[] = "0123456789abcdef";

// Writes exactly this many digits, highest first, padded with zeros: 0xA0 with 4 digits gives
// 00a0. Digits above that width are dropped, so the caller picks one that fits.
void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += lowerHex[(v >> (4 * i)) & 0xF];
}

// Code points that print as nothing visible (controls, format characters,
// separators other than the ASCII space, private use, noncharacters); a
// quoted string shows them as escapes so that the reader sees them.
bool invisible(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range ranges[] = {
      {0x0080, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},    {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const auto& g : ranges) {
    if (r >= g.lo && r <= g.hi) return true;
  }
  // The mask ignores the plane and the lowest bit, so 0x1FFFE and 0x1FFFF both match.
  return (r & 0xFFFE) == 0xFFFE;  // the noncharacters at the end of every plane
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    auto [r, width] = utf8::decode(s);
    // The width tells a bad byte from a runeError character properly encoded in the text, which is
    // wider than one byte.
    if (width == 1 && r == utf8::runeError) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r >= 0x20 && r < 0x7F) {
      out += static_cast<char>(r);
    } else if (r >= 0x80 && !invisible(r)) {
      out.append(s.substr(0, width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    // The loop ends only because each decoded width is at least 1.
    s.remove_prefix(width);
  }
  out += '"';
  return out;
}

}  // namespace flags

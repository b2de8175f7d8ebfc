/*
 * Converts between UTF-8 bytes and code points, one at a time. Decode takes the length from the
 * lead byte and checks the following bytes before it assembles any bits, while Append picks the
 * length from the value and checks nothing.
 */
#include "sidecars/zelk-wormhole/utf8.h"

namespace sidecar::utf8 {

namespace {
constexpr bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

Decoded Decode(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  const Decoded bad{kRuneError, 1};
  if (c0 < 0xC2 || c0 > 0xF4) return bad;  // continuation, overlong lead, or too large

  std::size_t n = c0 < 0xE0 ? 2 : c0 < 0xF0 ? 3 : 4;
  // Has to come before b(1) to b(3) are read, since indexing a string_view is not bounds-checked.
  if (s.size() < n) return bad;
  // The second byte's range is narrower after some leads: it rules out
  // overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 == 0xE0) lo = 0xA0;
  if (c0 == 0xED) hi = 0x9F;
  if (c0 == 0xF0) lo = 0x90;
  if (c0 == 0xF4) hi = 0x8F;
  if (b(1) < lo || b(1) > hi) return bad;
  // Byte 1 has passed its narrower check above, so a two-byte form skips this loop.
  for (std::size_t i = 2; i < n; ++i) {
    if (!cont(b(i))) return bad;
  }
  char32_t r;
  if (n == 2) {
    r = (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
  } else if (n == 3) {
    // For E2 82 AC: 0x2 << 12 is 0x2000, 0x02 << 6 is 0x80, and the low bits are 0x2C, giving
    // U+20AC.
    r = (char32_t(c0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  } else {
    r = (char32_t(c0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  return {r, n};
}

void Append(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace sidecar::utf8

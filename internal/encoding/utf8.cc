#include "internal/encoding/utf8.h"

namespace encoding {

Utf8Char DecodeUtf8(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  if (c0 < 0xC2 || c0 > 0xF4) return {};  // a continuation byte, an overlong lead, or too large
  const std::size_t n = c0 < 0xE0 ? 2 : c0 < 0xF0 ? 3 : 4;
  if (s.size() < n) return {};
  // The second byte's range is narrower after some leads: it rules out
  // overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 == 0xE0) lo = 0xA0;
  if (c0 == 0xED) hi = 0x9F;
  if (c0 == 0xF0) lo = 0x90;
  if (c0 == 0xF4) hi = 0x8F;
  if (b(1) < lo || b(1) > hi) return {};
  char32_t r = c0 & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {};
    r = (r << 6) | (b(i) & 0x3F);
  }
  return {r, n};
}

bool IsUtf8(std::string_view s) {
  while (!s.empty()) {
    const auto c = DecodeUtf8(s);
    if (c.size == 0) return false;
    s.remove_prefix(c.size);
  }
  return true;
}

void AppendUtf8(std::string& out, char32_t r) {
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

}  // namespace encoding

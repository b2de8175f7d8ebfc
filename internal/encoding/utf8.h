// UTF-8 as the tree checks and decodes it, in one place: a well-formed
// sequence has no overlong form, no surrogate and nothing past U+10FFFF.
#ifndef ZW_INTERNAL_ENCODING_UTF8_H_
#define ZW_INTERNAL_ENCODING_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace encoding {

struct Utf8Char {
  char32_t rune = 0;
  // The bytes it takes; 0 when s does not start with a well-formed
  // sequence (an overlong form, a surrogate, a value past U+10FFFF, a
  // sequence cut short or a stray continuation byte).
  std::size_t size = 0;
};

// The code point at the start of s (s not empty).
[[nodiscard]] Utf8Char DecodeUtf8(std::string_view s);

// Whether all of s is well-formed UTF-8.
[[nodiscard]] bool IsUtf8(std::string_view s);

// Appends the UTF-8 form of r (a code point, not a surrogate).
void AppendUtf8(std::string& out, char32_t r);

}  // namespace encoding

#endif  // ZW_INTERNAL_ENCODING_UTF8_H_

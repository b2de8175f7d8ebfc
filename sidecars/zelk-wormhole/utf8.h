// UTF-8 decoding for the two text encoders of the front end (event lines
// and quoted flag values), which both treat each byte that does not start
// a well-formed sequence as one replacement character.
#ifndef ZW_SIDECARS_ZELK_WORMHOLE_UTF8_H_
#define ZW_SIDECARS_ZELK_WORMHOLE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace sidecar::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Decoded {
  char32_t rune;
  std::size_t size;  // bytes taken; 1 with kRuneError for an invalid byte
};

// Decodes the first code point of a non-empty s. Overlong forms,
// surrogates, values above U+10FFFF and truncated sequences are invalid:
// the result is {kRuneError, 1}, so the caller moves on by one byte.
Decoded Decode(std::string_view s);

// Appends the UTF-8 form of r (a valid code point).
void Append(std::string& out, char32_t r);

}  // namespace sidecar::utf8

#endif  // ZW_SIDECARS_ZELK_WORMHOLE_UTF8_H_

// Wormhole codes: the word list their words come from, choosing words, and
// taking the nameplate out of a code. See docs/codes.md.
#ifndef ZW_WORDLIST_WORDLIST_H_
#define ZW_WORDLIST_WORDLIST_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace wordlist {

// The two words of one byte value.
struct WordPair {
  std::string_view Even;  // two-syllable column
  std::string_view Odd;   // three-syllable column
};

// The PGP word list in lower case, indexed by byte value. Constant.
extern const std::array<WordPair, 256> RawWords;

// count words joined by "-", one random byte each: the first, third, ...
// word from the Odd column, the second, fourth, ... from the Even column.
// The empty string when count <= 0.
std::string ChooseWords(int count);

// The words ChooseWords makes from the given bytes, one word per byte in
// order. ChooseWords draws the bytes; tests call this directly.
std::string WordsFromBytes(std::span<const std::uint8_t> bytes);

// The nameplate of a code: everything before its first "-" (the whole code
// when it has none), exactly as written. It must be a decimal integer with
// an optional sign that fits in 64 signed bits; otherwise the error is
// "non-numeric nameplate".
[[nodiscard]] Result<std::string> nameplateFromCode(std::string_view code);

}  // namespace wordlist

#endif  // ZW_WORDLIST_WORDLIST_H_

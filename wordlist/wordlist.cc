/*
 * Turns random bytes into code words and cuts the nameplate off a code. ChooseWords only draws the
 * bytes, so WordsFromBytes stays deterministic.
 */
#include "wordlist/wordlist.h"

#include <charconv>
#include <vector>

#include "internal/crypto/random.h"

namespace wordlist {

std::string WordsFromBytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const WordPair& p = RawWords[bytes[i]];
    if (i > 0) out += '-';
    // i starts at 0, so bytes 2, 1, 0 give "aftermath-absurd-adroitness".
    out += (i % 2 == 0) ? p.Odd : p.Even;
  }
  return out;
}

std::string ChooseWords(int count) {
  if (count <= 0) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
  crypto::RandomBytes(bytes);
  return WordsFromBytes(bytes);
}

Result<std::string> nameplateFromCode(std::string_view code) {
  std::string_view nameplate = code.substr(0, code.find('-'));

  // from_chars takes a leading "-" but not a "+"; the rest must be digits
  // only, all of them consumed, and in range.
  std::string_view digits = nameplate;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value, 10);
  // from_chars stops at the first non-digit, so "12a" leaves ptr short of end. The parsed value is
  // only a range check; the text is returned, keeping "0042" intact.
  if (digits.empty() || digits.front() == '+' || ec != std::errc{} || ptr != end) {
    return Fail("non-numeric nameplate", ErrorKind::badCode);
  }
  return std::string(nameplate);
}

}  // namespace wordlist

/*
 * Parses a duration in one pass from left to right: an optional sign, then number and unit groups
 * whose nanoseconds are added up, so "1h1h" is two hours. The sum is kept unsigned and the sign
 * applied at the end, which lets the most negative 64-bit value be parsed as well. Anything that
 * does not fit the pattern gives an empty result.
 */
#include "sidecars/zelk-wormhole/duration.h"

#include <cstdint>
#include <limits>

namespace sidecar::flags {

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  // Magnitudes are summed as unsigned values up to 2^63, which only a
  // negative duration may reach.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero alone may go without a unit; the sign is already gone, so "-0" passes as well.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;

  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;

    // The whole part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying, so that v * 10 plus a digit cannot wrap around; the test after
      // it catches the last digit going over.
      if (v > kLimit / 10) return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return std::nullopt;
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // The fraction: digits past what 63 bits hold are read and dropped.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Keeps counting j so the surplus digits are still removed below, while f and scale stay
        // matched.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return std::nullopt;  // a lone "." has no digits

    // The unit runs up to the next number.
    std::size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || isDigit(s[u]))) ++u;
    if (u == 0) return std::nullopt;  // a unit is required
    // A sign inside the text ends up in the unit, so "1h-5m" is refused for its unit "h-".
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit = 0;
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us" || unitText == "\u00b5s" || unitText == "\u03bcs") {
      unit = 1000;
    } else if (unitText == "ms") {
      unit = 1000 * 1000;
    } else if (unitText == "s") {
      unit = 1000 * 1000 * 1000;
    } else if (unitText == "m") {
      unit = 60ull * 1000 * 1000 * 1000;
    } else if (unitText == "h") {
      unit = 3600ull * 1000 * 1000 * 1000;
    } else {
      return std::nullopt;
    }

    // Dividing avoids an overflowing product: for hours the quotient is 2562047, so "2562048h"
    // stops here.
    if (v > kLimit / unit) return std::nullopt;
    v *= unit;
    if (f > 0) {
      // "1.5us" has f = 5 and scale = 10, so 5 * (1000 / 10) adds 500 to 1000. The cast drops what
      // is below a nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return std::nullopt;
    }
    total += v;
    if (total > kLimit) return std::nullopt;
  }
  if (neg) {
    // 2^63 has no positive signed counterpart to negate, so the minimum is returned directly.
    if (total == kLimit) return std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min());
    return std::chrono::nanoseconds(-static_cast<std::int64_t>(total));
  }
  if (total > kLimit - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace sidecar::flags

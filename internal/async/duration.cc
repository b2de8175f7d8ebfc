#include "internal/async/duration.h"

#include <cstdint>

namespace async {

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Built from the right, as the digits come out of the divisions.
  std::string rev;
  const auto frac = [&rev](std::uint64_t v, int prec) {
    // Trailing zeros of the fraction, and a point with nothing after it,
    // are left out.
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      auto digit = v % 10;
      print = print || digit != 0;
      if (print) rev += static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) rev += '.';
    return v;
  };
  const auto integer = [&rev](std::uint64_t v) {
    do {
      rev += static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
  };

  const std::int64_t n = d.count();
  const bool neg = n < 0;
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  constexpr std::uint64_t kSecond = 1000 * 1000 * 1000;
  if (u < kSecond) {
    if (u == 0) return "0s";
    // Below a second the largest fitting small unit is used: 1.5ms, 20µs.
    int prec;
    rev += 's';
    if (u < 1000) {
      prec = 0;
      rev += 'n';
    } else if (u < 1000 * 1000) {
      prec = 3;
      rev += "\xb5\xc2";  // "µ", reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = frac(u, prec);
    integer(u);
  } else {
    rev += 's';
    u = frac(u, 9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        integer(u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

}  // namespace async

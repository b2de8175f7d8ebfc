/*
 * Pins the parser to exact nanosecond counts and the formatter to exact texts, then feeds each
 * formatted text back through the parser. Both tables reach the two ends of the signed 64-bit
 * range, where the positive and negative limits differ by one.
 */
#include "sidecars/zelk-wormhole/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace sidecar::flags {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The long fraction of an hour has more digits than the parser keeps: it stops after 19, and the
// result is still exact to the nanosecond.
TEST(Duration, ParseExactValues) {
  struct Case {
    const char* in;
    std::int64_t ns;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"0s", 0},
      {"1ns", 1},
      {"1.5us", 1500},
      {"0.000000001s", 1},
      {"1.0000000009s", 1000000000},  // digits past a nanosecond are dropped
      {"0.1234567890123456789012345h", 444444440444},
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
      {"2562047h47m16.854775807s", std::numeric_limits<std::int64_t>::max()},
      {"1h1h", 7200000000000},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    // Must be an ASSERT: the next line dereferences the optional.
    ASSERT_TRUE(d) << c.in;
    EXPECT_EQ(d->count(), c.ns) << c.in;
  }
  // The first four are out of range at different steps: the sign's limit, the sum of the digits,
  // or the unit's multiplication. "1.5.5s" fails because the second dot leaves the first number
  // without a unit.
  for (const char* bad : {"9223372036854775808ns", "-9223372036854775809ns", "2562048h", "99999999999999999999s", "",
                          "+", "5", "1d", "1e3s", "1.5.5s", "1x", "15", "x"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
}

TEST(Duration, Format) {
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {0s, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {300ms, "300ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {90s, "1m30s"},
      {30min, "30m0s"},
      {1h, "1h0m0s"},
      {90min, "1h30m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
    // What the usage shows reads back as the same duration.
    auto back = ParseDuration(c.text);
    // Stops the test before an empty result is dereferenced.
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->count(), c.d.count()) << c.text;
  }
}

}  // namespace
}  // namespace sidecar::flags

#include "sidecars/zelk-wormhole/flags.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace flags {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A set shaped like the send-text command's, writing into a string.
struct testSet {
  FlagSet fs{"send-text"};
  std::string out;
  std::string* appid = fs.String("appid", "zelk.app/messenger/wormhole", "wormhole AppID");
  bool* directOnly = fs.Bool("direct-only", false, "disable transit relay");
  nanoseconds* timeout = fs.Duration("timeout", 30min, "operation timeout");
  std::string* message = fs.String("message", "", "message body");
  testSet() {
    fs.setOutput([this](std::string_view s) { out += s; });
  }
};

const std::string sendTextUsage =
    "Usage of send-text:\n"
    "  -appid string\n"
    "    \twormhole AppID (default \"zelk.app/messenger/wormhole\")\n"
    "  -direct-only\n"
    "    \tdisable transit relay\n"
    "  -message string\n"
    "    \tmessage body\n"
    "  -timeout duration\n"
    "    \toperation timeout (default 30m0s)\n";

TEST(FlagSet, ParsesTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // empty: accepted
    std::string message = "";
    bool directOnly = false;
    nanoseconds timeout = 30min;
    std::vector<std::string> rest = {};
    std::string appid = "zelk.app/messenger/wormhole";
  } cases[] = {
      // Dashes and value forms.
      {{"-message", "hi"}, "", "hi"},
      {{"--message", "hi"}, "", "hi"},
      {{"-message=hi"}, "", "hi"},
      {{"--message=a=b"}, "", "a=b"},
      {{"-message="}, "", ""},
      {{"-message", "-direct-only"}, "", "-direct-only"},  // the next argument is the value, whatever it is
      {{"-message", "--"}, "", "--"},
      {{"-appid", "x/y", "-appid", "z/w"}, "", "", false, 30min, {}, "z/w"},  // the last one wins
      // Booleans: alone means true; a value only after "=".
      {{"-direct-only"}, "", "", true},
      {{"--direct-only"}, "", "", true},
      {{"-direct-only", "-direct-only=false"}, "", "", false},
      {{"-direct-only", "false"}, "", "", true, 30min, {"false"}},
      {{"-direct-only=yes"}, "invalid boolean value \"yes\" for -direct-only: parse error"},
      {{"-direct-only="}, "invalid boolean value \"\" for -direct-only: parse error"},
      {{"-direct-only=tRUE"}, "invalid boolean value \"tRUE\" for -direct-only: parse error"},
      // The end of the flags.
      {{"hello", "-message", "x"}, "", "", false, 30min, {"hello", "-message", "x"}},
      {{"-message", "a", "--", "-direct-only"}, "", "a", false, 30min, {"-direct-only"}},
      {{"--", "--"}, "", "", false, 30min, {"--"}},
      {{"-", "-direct-only"}, "", "", false, 30min, {"-", "-direct-only"}},
      {{"-direct-only", "x", "-nope"}, "", "", true, 30min, {"x", "-nope"}},
      {{}, ""},
      // Rejections.
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Message", "x"}, "flag provided but not defined: -Message"},
      {{"-message"}, "flag needs an argument: -message"},
      {{"-direct-only", "--timeout"}, "flag needs an argument: -timeout"},
      {{"---message", "x"}, "bad flag syntax: ---message"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-message", "ok", "-=x"}, "bad flag syntax: -=x"},
      // Durations.
      {{"-timeout", "90s"}, "", "", false, 90s},
      {{"-timeout=1h30m"}, "", "", false, 90min},
      {{"-timeout", "1.5h"}, "", "", false, 90min},
      {{"-timeout", "300ms"}, "", "", false, 300ms},
      {{"-timeout", "0"}, "", "", false, 0s},
      {{"-timeout", "-2s"}, "", "", false, -2s},
      {{"-timeout", "+5m"}, "", "", false, 5min},
      {{"-timeout", "1h2m3s4ms5us6ns"}, "", "", false, 1h + 2min + 3s + 4ms + 5us + 6ns},
      {{"-timeout", "2\u00b5s"}, "", "", false, 2us},
      {{"-timeout", "2\u03bcs"}, "", "", false, 2us},
      {{"-timeout", ".5s"}, "", "", false, 500ms},
      {{"-timeout", "1.s"}, "", "", false, 1s},
      {{"-timeout", "90"}, "invalid value \"90\" for flag -timeout: parse error"},
      {{"-timeout", "1x"}, "invalid value \"1x\" for flag -timeout: parse error"},
      {{"-timeout="}, "invalid value \"\" for flag -timeout: parse error"},
      {{"-timeout", "1.5"}, "invalid value \"1.5\" for flag -timeout: parse error"},
      {{"-timeout", "h1"}, "invalid value \"h1\" for flag -timeout: parse error"},
      {{"-timeout", ".s"}, "invalid value \".s\" for flag -timeout: parse error"},
      {{"-timeout", "-"}, "invalid value \"-\" for flag -timeout: parse error"},
      {{"-timeout", "1h-2m"}, "invalid value \"1h-2m\" for flag -timeout: parse error"},
      {{"-timeout", "1 s"}, "invalid value \"1 s\" for flag -timeout: parse error"},
      {{"-timeout", "3000000h"}, "invalid value \"3000000h\" for flag -timeout: parse error"},
      {{"-timeout", "30m\n"}, "invalid value \"30m\\n\" for flag -timeout: parse error"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    testSet t;
    auto st = t.fs.Parse(c.args);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(t.out, "") << "nothing is written for an accepted command line";
      EXPECT_EQ(*t.message, c.message);
      EXPECT_EQ(*t.directOnly, c.directOnly);
      EXPECT_EQ(t.timeout->count(), c.timeout.count());
      EXPECT_EQ(*t.appid, c.appid);
      EXPECT_EQ(t.fs.args(), c.rest);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.err);
      EXPECT_EQ(t.out, c.err + "\n" + sendTextUsage);
    }
  }
}

// given() tells a flag on the command line from one left at its default,
// also when the value given is the default's.
TEST(FlagSet, GivenTellsTheCommandLineFromTheDefault) {
  const struct {
    std::vector<std::string> args;
    bool timeout, directOnly;
  } cases[] = {
      {{"-timeout", "30m"}, true, false},
      {{"--timeout=0s", "-direct-only=false"}, true, true},
      {{"-message", "-timeout"}, false, false},     // a value, not a flag
      {{"hello", "-timeout", "1s"}, false, false},  // after the end of the flags
      {{}, false, false},
  };
  for (const auto& c : cases) {
    testSet t;
    ASSERT_TRUE(t.fs.Parse(c.args));
    EXPECT_EQ(t.fs.given("timeout"), c.timeout) << c.args.size();
    EXPECT_EQ(t.fs.given("direct-only"), c.directOnly) << c.args.size();
    EXPECT_FALSE(t.fs.given("no-such-flag"));
  }
}

TEST(FlagSet, BooleanSpellings) {
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) {
    testSet t;
    ASSERT_TRUE(t.fs.Parse({std::string("-direct-only=") + v})) << v;
    EXPECT_TRUE(*t.directOnly) << v;
  }
  for (const char* v : {"0", "f", "F", "FALSE", "false", "False"}) {
    testSet t;
    *t.directOnly = true;
    ASSERT_TRUE(t.fs.Parse({std::string("--direct-only=") + v})) << v;
    EXPECT_FALSE(*t.directOnly) << v;
  }
}

TEST(FlagSet, HelpPrintsUsageAndFails) {
  for (const char* arg : {"-h", "-help", "--help", "--h", "-help=1"}) {
    testSet t;
    auto st = t.fs.Parse({"-message", "x", arg, "-nope"});
    ASSERT_FALSE(st) << arg;
    EXPECT_EQ(st.error().text(), "flag: help requested") << arg;
    EXPECT_TRUE(st.error() == errHelp()) << arg;
    EXPECT_EQ(t.out, sendTextUsage) << arg << ": the usage alone, no error line";
  }
  // A defined flag of that name is an ordinary flag.
  FlagSet fs("x");
  std::string out;
  fs.setOutput([&](std::string_view s) { out += s; });
  bool* h = fs.Bool("h", false, "hours");
  ASSERT_TRUE(fs.Parse({"-h"}));
  EXPECT_TRUE(*h);
  EXPECT_EQ(out, "");
}

TEST(FlagSet, UsageLayout) {
  FlagSet fs("recv");
  std::string out;
  fs.setOutput([&](std::string_view s) { out += s; });
  (void)fs.String("out", ".", "output directory");
  (void)fs.String("quoted", "a\"b\\c\td", "awkward default");
  (void)fs.Bool("v", false, "verbose");
  (void)fs.Bool("yes", true, "on unless turned off");
  (void)fs.Duration("wait", 0s, "no default shown");
  (void)fs.Duration("tick", 1500ms, "a fraction");
  (void)fs.String("multi", "", "first line\nsecond line");
  fs.usage();
  EXPECT_EQ(out,
            "Usage of recv:\n"
            "  -multi string\n"
            "    \tfirst line\n"
            "    \tsecond line\n"
            "  -out string\n"
            "    \toutput directory (default \".\")\n"
            "  -quoted string\n"
            "    \tawkward default (default \"a\\\"b\\\\c\\td\")\n"
            "  -tick duration\n"
            "    \ta fraction (default 1.5s)\n"
            "  -v\tverbose\n"
            "  -wait duration\n"
            "    \tno default shown\n"
            "  -yes\n"
            "    \ton unless turned off (default true)\n");
}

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
    auto d = parseDuration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().text();
    EXPECT_EQ(d->count(), c.ns) << c.in;
  }
  for (const char* bad : {"9223372036854775808ns", "-9223372036854775809ns", "2562048h", "99999999999999999999s", "",
                          "+", "5", "1d", "1e3s", "1.5.5s"}) {
    EXPECT_FALSE(parseDuration(bad)) << bad;
  }
  EXPECT_EQ(parseDuration("1x").error().text(), "time: unknown unit \"x\" in duration \"1x\"");
  EXPECT_EQ(parseDuration("15").error().text(), "time: missing unit in duration \"15\"");
  EXPECT_EQ(parseDuration("x").error().text(), "time: invalid duration \"x\"");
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
    EXPECT_EQ(formatDuration(c.d), c.text) << c.d.count();
    // What the usage shows reads back as the same duration.
    auto back = parseDuration(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->count(), c.d.count()) << c.text;
  }
}

TEST(Quote, EscapesLikeAStringLiteral) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Recv", "\"Recv\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},  // printable text stays
      {"\xff", "\"\\xff\""},
      {"a\xc3", "\"a\\xc3\""},                  // truncated sequence
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // an encoded surrogate is three bad bytes
      {"\xc0\xaf", "\"\\xc0\\xaf\""},           // overlong
      {"\u00a0\u00ad\u200b\u2028\ufeff", "\"\\u00a0\\u00ad\\u200b\\u2028\\ufeff\""},
      {"\u0085", "\"\\u0085\""},
      {"\U0010FFFD", "\"\\U0010fffd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace flags

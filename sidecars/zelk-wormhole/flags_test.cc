/*
 * Feeds command lines to FlagSet and checks what comes back: the values held, the arguments left
 * over, the error text and the written output. TestSet defines four flags and collects the output
 * in a string, and the table tests build a fresh one for each row so that nothing parsed earlier
 * shows up later. Rejected lines and help requests are compared with one shared usage text, while
 * help names and layout are also tried on sets with flags of their own.
 */
#include "sidecars/zelk-wormhole/flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace sidecar::flags {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A set shaped like the send-text command's, writing into a string.
struct TestSet {
  // Must come first: members are initialised in the order they are declared, and the definers
  // below already call fs and keep pointers to values it owns.
  FlagSet fs{"send-text"};
  std::string out;
  std::string* appid = fs.String("appid", "zelk.app/messenger/wormhole", "wormhole AppID");
  bool* directOnly = fs.Bool("direct-only", false, "disable transit relay");
  nanoseconds* timeout = fs.Duration("timeout", 30min, "operation timeout");
  std::string* message = fs.String("message", "", "message body");
  TestSet() {
    // The lambda holds the address of this object, so a TestSet must stay where it was built;
    // FlagSet's deleted copy constructor keeps it from being copied or moved.
    fs.SetOutput([this](std::string_view s) { out += s; });
  }
};

// Sorted by name, so message stands before timeout although TestSet defines it last. The empty
// default of message and the false one of direct-only are not shown, and 30min reads as 30m0s. A
// change to a flag in TestSet needs the same change here.
const std::string kSendTextUsage =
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
  // Rows fill the fields in order and may stop early; what is left out keeps TestSet's defaults.
  // The row for -message hi therefore also checks that direct-only stays false, timeout 30min and
  // rest empty. A rejected row needs just args and err, as its values are not compared.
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
    // Brackets keep the argument boundaries visible in a failure: two arguments appear as
    // [-message][hi], a joined one as [-message=hi].
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    TestSet t;
    auto st = t.fs.Parse(c.args);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(t.out, "") << "nothing is written for an accepted command line";
      EXPECT_EQ(*t.message, c.message);
      EXPECT_EQ(*t.directOnly, c.directOnly);
      EXPECT_EQ(t.timeout->count(), c.timeout.count());
      EXPECT_EQ(*t.appid, c.appid);
      EXPECT_EQ(t.fs.Args(), c.rest);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.err);
      // Exact equality also pins the order, error line before usage, and that each is written
      // once.
      EXPECT_EQ(t.out, c.err + "\n" + kSendTextUsage);
    }
  }
}

// Given() tells a flag on the command line from one left at its default,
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
    TestSet t;
    ASSERT_TRUE(t.fs.Parse(c.args));
    EXPECT_EQ(t.fs.Given("timeout"), c.timeout) << c.args.size();
    EXPECT_EQ(t.fs.Given("direct-only"), c.directOnly) << c.args.size();
    // An undefined name answers false rather than failing, so a misspelt name looks like a flag
    // that was not given.
    EXPECT_FALSE(t.fs.Given("no-such-flag"));
  }
}

TEST(FlagSet, BooleanSpellings) {
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) {
    TestSet t;
    // The spelling has to be joined with "=": as a separate argument it would end the flags and be
    // left in Args(), and the flag would be true whatever it said.
    ASSERT_TRUE(t.fs.Parse({std::string("-direct-only=") + v})) << v;
    EXPECT_TRUE(*t.directOnly) << v;
  }
  for (const char* v : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The value is turned to true before parsing, because the default is already false and the
    // check would pass even if Parse stored nothing.
    TestSet t;
    *t.directOnly = true;
    ASSERT_TRUE(t.fs.Parse({std::string("--direct-only=") + v})) << v;
    EXPECT_FALSE(*t.directOnly) << v;
  }
}

TEST(FlagSet, HelpPrintsUsageAndFails) {
  for (const char* arg : {"-h", "-help", "--help", "--h", "-help=1"}) {
    TestSet t;
    // The undefined -nope comes after the help flag, so an answer of "help requested" shows that
    // parsing stopped there. With -help=1 the value makes no difference.
    auto st = t.fs.Parse({"-message", "x", arg, "-nope"});
    ASSERT_FALSE(st) << arg;
    EXPECT_EQ(st.error().Text(), "flag: help requested") << arg;
    EXPECT_EQ(st.error().Kind(), ErrorKind::usage) << arg;
    EXPECT_EQ(t.out, kSendTextUsage) << arg << ": the usage alone, no error line";
  }
  // A defined flag of that name is an ordinary flag.
  FlagSet fs("x");
  std::string out;
  fs.SetOutput([&](std::string_view s) { out += s; });
  bool* h = fs.Bool("h", false, "hours");
  ASSERT_TRUE(fs.Parse({"-h"}));
  EXPECT_TRUE(*h);
  EXPECT_EQ(out, "");
}

TEST(FlagSet, UsageLayout) {
  FlagSet fs("recv");
  std::string out;
  fs.SetOutput([&](std::string_view s) { out += s; });
  (void)fs.String("out", ".", "output directory");
  (void)fs.String("quoted", "a\"b\\c\td", "awkward default");
  (void)fs.Bool("v", false, "verbose");
  (void)fs.Bool("yes", true, "on unless turned off");
  (void)fs.Duration("wait", 0s, "no default shown");
  (void)fs.Duration("tick", 1500ms, "a fraction");
  (void)fs.String("multi", "", "first line\nsecond line");
  fs.Usage();
  // Flags are defined out of order and come back sorted. The one-letter boolean v has its help on
  // the same line after a tab, while yes, also a boolean, gets a line below. Both lines of multi's
  // help are indented alike. Empty, false and zero defaults are omitted, so wait shows none, but
  // tick shows 1500ms as 1.5s. A string default is quoted, with its quote, backslash and tab
  // escaped.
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

}  // namespace
}  // namespace sidecar::flags

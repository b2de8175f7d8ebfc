/*
 * Checks the rule for whole names, the cutting into parts and the Windows rule for a single part.
 * The tables mix refused names with near misses that must pass, such as "CONSOLE.txt" beside
 * "CON". In the first table an empty expected text means that the name is accepted.
 */
#include "wormhole/directory/entry_name.h"

#include <gtest/gtest.h>

namespace wormhole::directory {
namespace {

#ifdef _WIN32
// Repeated here because the constant in entry_name.cc sits in an unnamed namespace and cannot be
// reached from this test.
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Runs each name under both rules. "\xc0\xae" is an overlong form of ".", so that name must fail
// as bad UTF-8 and not be decoded to "..", while "..a/b..c" passes because neither part is exactly
// "..".
TEST(EntryName, OneRuleForBothSides) {
  struct Case {
    // A std::string so that a name can hold a zero byte: "a\0b" is built with its length, 3, or it
    // would end after "a".
    std::string name;
    std::string everywhere;    // what a sender says
    bool windowsOnly = false;  // and a receiver here passes it unless it runs on Windows
  } cases[] = {
      {"a.txt", ""},
      {"d/", ""},
      {"d/e/f.txt", ""},
      {"caf\u00e9/\u65e5\u672c.txt", ""},
      {"..a/b..c", ""},
      {"", "it is empty"},
      {"/etc/passwd", "it is absolute"},
      {"C:/x", "it has a drive or volume prefix"},
      {"a:b.txt", "it has a drive or volume prefix"},
      {"\xff.txt", "it is not UTF-8 text"},
      {"\xc0\xae\xc0\xae/x", "it is not UTF-8 text"},
      {std::string("a\0b", 3), "it has a control character"},
      {"a\nb", "it has a control character"},
      {"a\x7f", "it has a control character"},
      {"a\u0085", "it has a control character"},
      {"a\\b", "it has a \"\\\""},
      {"../x", "it has a \"..\" part"},
      {"a/../../x", "it has a \"..\" part"},
      {"a//b", "it has an empty or \".\" part"},
      {"./a", "it has an empty or \".\" part"},
      {"d//", "it has an empty or \".\" part"},
      {"ab:c.txt", "\":\" would write an alternate data stream on Windows", true},
      {"d/CON.txt", "\"CON\" is a device name on Windows", true},
      {"nul", "\"nul\" is a device name on Windows", true},
      {"com\u00b9/x", "\"com\u00b9\" is a device name on Windows", true},
      {"LPT9.log", "\"LPT9\" is a device name on Windows", true},
      {"CONSOLE.txt", ""},
      {"COM10", ""},
      {"what?.txt", "\"?\" is not allowed in a Windows file name", true},
      {"a<b", "\"<\" is not allowed in a Windows file name", true},
      {"dots.../x", "Windows drops a final \".\" or \" \" from a file name", true},
      {"x/space ", "Windows drops a final \".\" or \" \" from a file name", true},
  };
  for (const auto& c : cases) {
    // Printed in escaped form, as some names hold control characters or bytes that are not text.
    SCOPED_TRACE(::testing::PrintToString(c.name));
    EXPECT_EQ(EntryNameProblem(c.name, NameRules::everywhere), c.everywhere);
    // For "nul" this expects "" on other systems and the device text on Windows; for "../x" it
    // expects the same refusal on both.
    EXPECT_EQ(EntryNameProblem(c.name, NameRules::here), c.windowsOnly && !kWindows ? "" : c.everywhere);
  }
}

// The empty middle part of "a//b" must be kept, since EntryNameProblem refuses such names by
// finding it.
TEST(EntryName, Parts) {
  EXPECT_EQ(NameParts("a/b/"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(NameParts("a"), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(NameParts("a//b"), (std::vector<std::string_view>{"a", "", "b"}));
}

// Calls the part check directly, so the Windows rules are exercised whatever system the test runs
// on.
TEST(EntryName, WindowsSpecialParts) {
  const struct {
    const char* name;
    bool refused;
  } cases[] = {
      {"report.txt", false},
      {"h\u00e9llo \u2713 \u043f\u0440\u0438\u0432\u0435\u0442 \U0001F642.txt", false},
      {"CONSOLE.txt", false},
      {"COM10", false},
      {"LPT0.txt", false},
      {"nul-and-void", false},
      {".hidden", false},
      {"CON", true},
      {"con", true},
      {"Nul.txt", true},
      {"aux.tar.gz", true},
      {"PRN .log", true},
      {"COM1", true},
      {"lpt9.doc", true},
      {"COM\u00b9", true},
      {"a:b", true},
      {"file.txt:stream", true},
      {"a<b", true},
      {"a>b", true},
      {"say \"hi\"", true},
      {"a|b", true},
      {"what?", true},
      {"*.txt", true},
      {"tab\there", true},
      {"name.", true},
      {"name ", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!WindowsPartProblem(c.name).empty(), c.refused) << c.name;
  }
}

}  // namespace
}  // namespace wormhole::directory

/*
 * Checks the naming rules on plain strings, without touching the disk. One test feeds names from
 * PartialName, and hand-written near misses, to IsPartialName; the other runs one table through
 * both numbering functions, so that their different split points show side by side.
 */
#include "landing/names.h"

#include <gtest/gtest.h>

#include <string>

namespace landing {
namespace {

TEST(PartialNames, WhatTheCleanUpTakes) {
  const std::string made = PartialName("photo.jpg");
  EXPECT_TRUE(made.starts_with(".photo.jpg.zw-partial-")) << made;
  EXPECT_EQ(made.size(), std::string(".photo.jpg.zw-partial-").size() + 16);
  // The random tail makes two calls for one target differ.
  EXPECT_NE(made, PartialName("photo.jpg"));
  const struct {
    std::string name;
    bool partial;
  } cases[] = {
      {made, true},
      {".x.zw-partial-0123456789abcdef", true},
      {"..zw-partial-0123456789abcdef", true},
      {"x.zw-partial-0123456789abcdef", false},   // not hidden
      {".x.zw-partial-0123456789ABCDEF", false},  // upper case
      {".x.zw-partial-0123456789abcde", false},   // too short
      {".x.zw-partial-0123456789abcdef0", false},
      {".x.zw-partial-0123456789abcdef.txt", false},
      {".x.zw-resume-0123456789abcdef", false},
      // Reserved for what is kept on purpose, whatever follows.
      {".zw-resume-00112233445566778899aabbccddeeff", false},
      {".zw-resume-x.zw-partial-0123456789abcdef", false},
  };
  // Matching works back from the end: with 17 digits the last 16 still pass as hexadecimal, but
  // the 12 bytes before them read "zw-partial-0", not the mark. With 15, the tail takes in the
  // mark's final "-" and fails.
  for (const auto& c : cases) EXPECT_EQ(IsPartialName(c.name), c.partial) << c.name;
  // A long name is cut, never inside a character.
  const std::string longName = std::string(199, 'n') + "\u00e9" + std::string(49, 'n');
  // Byte 200 is the second half of the two-byte character, so the cut moves back to 199.
  const std::string cut = PartialName(longName);
  EXPECT_EQ(cut.substr(0, 200), "." + std::string(199, 'n'));
  EXPECT_TRUE(IsPartialName(cut));
}

TEST(NumberedNames, KeepBothAndFolder) {
  struct Case {
    std::string name;
    int n;
    // file is what KeepBothName must give, folder what NumberedFolderName must.
    std::string file, folder;
  } cases[] = {
      {"photo.jpg", 2, "photo (2).jpg", "photo.jpg (2)"},
      {"photo.jpg", 10, "photo (10).jpg", "photo.jpg (10)"},
      {"archive.tar.gz", 2, "archive.tar (2).gz", "archive.tar.gz (2)"},
      {"notes", 3, "notes (3)", "notes (3)"},
      {".bashrc", 2, ".bashrc (2)", ".bashrc (2)"},
      {".config.json", 2, ".config (2).json", ".config.json (2)"},
      {"photo (2).jpg", 2, "photo (2) (2).jpg", "photo (2).jpg (2)"},
      {"\u00e9t\u00e9.txt", 2, "\u00e9t\u00e9 (2).txt", "\u00e9t\u00e9.txt (2)"},
      // At the 255-byte limit the name is cut before the counter, never
      // inside the two-byte character that straddles the cut.
      {std::string(246, 'a') + "\u00e9.txt", 2, std::string(246, 'a') + " (2).txt",
       std::string(246, 'a') + "\u00e9.tx (2)"},
      {std::string(247, 'a') + ".txt", 2, std::string(247, 'a') + " (2).txt", std::string(247, 'a') + ".txt (2)"},
      {std::string(251, 'b'), 2, std::string(251, 'b') + " (2)", std::string(251, 'b') + " (2)"},
      {std::string(252, 'b'), 12, std::string(250, 'b') + " (12)", std::string(250, 'b') + " (12)"},
  };
  for (const auto& c : cases) {
    // The number is traced too, since "photo.jpg" appears twice.
    SCOPED_TRACE(c.name + " " + std::to_string(c.n));
    EXPECT_EQ(KeepBothName(c.name, c.n), c.file);
    EXPECT_EQ(NumberedFolderName(c.name, c.n), c.folder);
    // Bytes count, not characters: the 246-letter row gives 246 + 4 + 4 = 254, one spare because
    // the split character goes whole.
    EXPECT_LE(KeepBothName(c.name, c.n).size(), 255u);
    EXPECT_LE(NumberedFolderName(c.name, c.n).size(), 255u);
  }
}

}  // namespace
}  // namespace landing

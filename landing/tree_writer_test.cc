#include "landing/tree_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "landing/test_scratch.h"

namespace landing {
namespace {

namespace fs = std::filesystem;

class TreeWriterTest : public ScratchTest {
 protected:
  static Status put(TreeWriter& w, const std::string& path, const std::string& content) {
    if (auto st = w.BeginFile(path); !st) return st;
    if (auto st = w.Write({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}); !st) return st;
    return w.EndFile();
  }
};

// A tree lands as its paths say, a folder made before or after what it
// holds; nothing that exists is ever opened: a file or folder on a path the
// writer did not make is refused.
TEST_F(TreeWriterTest, WritesATreeByItsPaths) {
  auto root = Folder::Open(dir_);
  ASSERT_TRUE(root);
  {
    TreeWriter w(*root);
    ASSERT_TRUE(put(w, "a/b/c.txt", "c"));
    ASSERT_TRUE(w.MakeFolder("a/b"));
    ASSERT_TRUE(w.MakeFolder("a/d"));
    ASSERT_TRUE(put(w, "top.txt", "top"));
    ASSERT_TRUE(put(w, "a/b/e.txt", "e"));
    ASSERT_TRUE(w.MakeFolder("empty"));
    w.Close();
  }
  EXPECT_EQ(read(dir_ / "a" / "b" / "c.txt"), "c");
  EXPECT_EQ(read(dir_ / "a" / "b" / "e.txt"), "e");
  EXPECT_EQ(read(dir_ / "top.txt"), "top");
  EXPECT_EQ(names(dir_ / "a"), (std::vector<std::string>{"b", "d"}));
  EXPECT_TRUE(fs::is_empty(dir_ / "empty"));

  TreeWriter again(*root);
  auto file = again.BeginFile("top.txt");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Text(), "open " + at("top.txt") + ": File exists");
  auto folder = again.MakeFolder("a/x");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(), "mkdir " + at("a") + ": File exists");
  EXPECT_EQ(read(dir_ / "top.txt"), "top");
}

#ifndef _WIN32
// A folder on the way swapped for a link: what goes into the folder held
// still lands in it, and the link is never followed when the folder is
// reached again.
TEST_F(TreeWriterTest, AFolderSwappedForALinkIsNotFollowed) {
  fs::create_directories(dir_ / "root");
  fs::create_directories(dir_ / "elsewhere");
  auto root = Folder::Open(dir_ / "root");
  ASSERT_TRUE(root);
  TreeWriter w(*root);
  ASSERT_TRUE(put(w, "a/b/one", "1"));
  fs::rename(dir_ / "root" / "a" / "b", dir_ / "root" / "a" / "b.real");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "root" / "a" / "b");
  ASSERT_TRUE(put(w, "a/b/two", "2"));
  ASSERT_TRUE(put(w, "top", "t"));
  auto three = put(w, "a/b/three", "3");
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().Text(), "open " + files::PathText(dir_ / "root" / "a" / "b") + ": Not a directory");
  EXPECT_EQ(names(dir_ / "root" / "a" / "b.real"), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}
#endif

}  // namespace
}  // namespace landing

/*
 * Tests of path handling and recursive directory creation. BaseName, CleanPath and JoinPath run
 * through tables of literal cases that touch no disk, while MakeDirAll works on a real temporary
 * directory that the fixture empties before a test and removes after it. Expected cleaned and
 * joined paths are written with "/" and pass through native(); for BaseName the platform
 * differences are separate rows.
 */
#include "sidecars/zelk-wormhole/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace sidecar {
namespace {

namespace fs = std::filesystem;

// A cleaned path as written with "/", in the platform's separators.
std::string native(std::string p) {
#ifdef _WIN32
  for (char& c : p) c = c == '/' ? '\\' : c;
#endif
  return p;
}

TEST(Paths, BaseName) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"c.txt", "c.txt"},
      {"a/b/c.txt", "c.txt"},
      {"/abs/c.txt", "c.txt"},
      {"a/b/", "b"},
      {"a//b//", "b"},
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"a/..", ".."},
#ifdef _WIN32
      // Both separators count, and a volume is dropped.
      {"/", "\\"},
      {"C:\\Users\\x\\c.txt", "c.txt"},
      {"a\\b/c\\d", "d"},
      {"C:c.txt", "c.txt"},
      {"\\\\host\\share\\dir\\c.txt", "c.txt"},
      {"C:", "\\"},
#else
      {"/", "/"},
      {"///", "/"},
      // On this platform a backslash is an ordinary character of a name.
      {"C:\\Users\\x\\c.txt", "C:\\Users\\x\\c.txt"},
      {"a\\b/c\\d", "c\\d"},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(BaseName(c.in), c.out) << c.in;
}

TEST(Paths, CleanAndJoin) {
  // A ".." takes away the element before it. With nothing left to take, a relative path keeps it
  // ("a/../.." gives "..") and a rooted one drops it ("/a/b/../../.." gives "/").
  struct Clean {
    const char* in;
    const char* out;
  } cleans[] = {
      {"", "."},
      {".", "."},
      {"./x", "x"},
      {"a//b", "a/b"},
      {"a/./b/", "a/b"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../x", "../../x"},
      {"/..", "/"},
      {"/../x", "/x"},
      {"/a/b/../../..", "/"},
      {"//x//", "/x"},
      {"a/b/../../c/", "c"},
      {"../a/..", ".."},
  };
  for (const auto& c : cleans) EXPECT_EQ(CleanPath(c.in), native(c.out)) << c.in;

  // The joined path is cleaned too, so a name can climb: "a/b" with ".." gives "a". An empty part
  // adds no separator, and two empty parts give "", not the "." that CleanPath makes of an empty
  // path.
  struct Join {
    const char* dir;
    const char* name;
    const char* out;
  } joins[] = {
      {".", "c.txt", "c.txt"},
      {"out", "c.txt", "out/c.txt"},
      {"out/", "c.txt", "out/c.txt"},
      {"/tmp/x/out", "c.txt", "/tmp/x/out/c.txt"},
      {"out", "..", "."},  // a directory: creating the file there fails
      {"out", ".", "out"},
      {"out", "/", "out"},
      {"a/b", "..", "a"},
      {"", "c.txt", "c.txt"},
      {"", "", ""},
      {"out", "", "out"},
  };
  for (const auto& j : joins) EXPECT_EQ(JoinPath(j.dir, j.name), native(j.out)) << j.dir << " + " << j.name;
}

class MakeDirAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("zw-mkdir-" + std::to_string(::getpid()));
    // Ids are reused, so a directory left by an earlier process that never reached TearDown may
    // still be here.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string at(const std::string& rel) const { return (dir_ / rel).string(); }
  fs::path dir_;
};

TEST_F(MakeDirAllTest, CreatesParentsWithMode0755) {
#ifdef _WIN32
  auto st = MakeDirAll(at("a/b/c"));
  ASSERT_TRUE(st) << st.error().Text();
  for (const char* p : {"a", "a/b", "a/b/c"}) EXPECT_TRUE(fs::is_directory(at(p))) << p;
#else
  // With the umask cleared, the modes read below are the ones MakeDirAll set itself; a common
  // umask of 022 would turn 0777 into 0755 and hide the difference. It is restored before the
  // first ASSERT, which may leave the test early.
  mode_t old = ::umask(0);
  auto st = MakeDirAll(at("a/b/c"));
  ::umask(old);
  ASSERT_TRUE(st) << st.error().Text();
  for (const char* p : {"a", "a/b", "a/b/c"}) {
    struct stat s {};
    ASSERT_EQ(::stat(at(p).c_str(), &s), 0) << p;
    EXPECT_TRUE(S_ISDIR(s.st_mode)) << p;
    EXPECT_EQ(s.st_mode & 07777, 0755u) << p;
  }
#endif
  // Existing directories, with or without a trailing separator or dot.
  EXPECT_TRUE(MakeDirAll(at("a/b/c")));
  EXPECT_TRUE(MakeDirAll(at("a/b/")));
  EXPECT_TRUE(MakeDirAll(at("a/b/c/.")));
  EXPECT_TRUE(MakeDirAll("."));
}

TEST_F(MakeDirAllTest, FailsOnAFileInTheWay) {
  { std::ofstream(dir_ / "file") << "x"; }
  auto st = MakeDirAll(at("file"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "mkdir " + at("file") + ": Not a directory");
  EXPECT_EQ(st.error().Kind(), ErrorKind::file);

  auto below = MakeDirAll(at("file/x/y"));
  ASSERT_FALSE(below);
  // The message names "file", the element that blocks the way, and not the path that was asked
  // for.
  EXPECT_EQ(below.error().Text(), "mkdir " + at("file") + ": Not a directory");
  EXPECT_EQ(below.error().Kind(), ErrorKind::file);
}

}  // namespace
}  // namespace sidecar

/*
 * Runs folder listings and later opens against a real tree built under the temporary folder. The
 * fixture makes that tree afresh for each test, with a file outside the listed root whose content
 * must never be read. One test checks order, sizes and the counts of what is left out. Another
 * changes the tree between List and OpenFile and compares the whole error text. The last keeps one
 * FolderTree across several opens, to see that a folder it holds open is used again rather than
 * looked up by name.
 */
#include "internal/files/tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>
#include <functional>

#include "internal/files/os_file.h"

namespace files {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& data) {
  // An ofstream makes no folders, so they must be there first. The stream is a temporary: it is
  // flushed and closed by the end of its statement, so the file has its full size when put
  // returns.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Reads to the end and closes f, so the caller must not use or close it afterwards.
std::string readAll(std::FILE* f) {
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

// A link at `at` to `to`; false where the system makes none (Wine without
// the rights, say).
bool makeLink(const fs::path& to, const fs::path& at) {
  std::error_code ec;
  // Windows tells links to folders from links to files, so the target must exist before the link
  // is made.
  if (fs::is_directory(to)) {
    fs::create_directory_symlink(to, at, ec);
  } else {
    fs::create_symlink(to, at, ec);
  }
  return !ec;
}

class FolderTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder;
    // remove_all then clears what an earlier run or case left there.
    dir_ = fs::temp_directory_path() / ("zw-tree-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    root_ = dir_ / "photos";
    put(root_ / "top.txt", "at the top");
    put(root_ / "a" / "f.txt", "listed");
    put(root_ / "a" / "g.txt", "sibling");
    fs::create_directories(root_ / "a" / "empty");
    put(root_ / "z" / "last.txt", "z");  // listed last: "a" is not held open after the listing
    put(dir_ / "secret.txt", "SECRET");  // as long as a/f.txt, outside the folder
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::size_t indexOf(const FolderTree& t, const std::string& path) {
    const auto& e = t.Entries();
    for (std::size_t i = 0; i < e.size(); ++i) {
      if (e[i].path == path) return i;
    }
    // Marks the test failed but lets it go on with entry 0, so the result of a following OpenFile
    // means nothing then.
    ADD_FAILURE() << path << " is not listed";
    return 0;
  }

  fs::path dir_;
  fs::path root_;
};

TEST_F(FolderTreeTest, ListsFoldersAndFilesAndCountsWhatItLeavesOut) {
  bool links = makeLink(dir_ / "secret.txt", root_ / "a" / "to-file");
  // This link leads to the folder that holds root_, so a listing that followed it would come back
  // to root_ again.
  links = links && makeLink(dir_, root_ / "to-folder");
  std::int64_t special = 0;
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((root_ / "a" / "pipe").c_str(), 0600), 0);
  special = 1;
#endif
  auto t = FolderTree::List(root_);
  ASSERT_TRUE(t) << t.error().Text();
  std::vector<std::string> got;
  // Folders end in a slash and files carry their size, as in "a/" and "a/f.txt 6", so one
  // comparison covers order, kind and size.
  for (const auto& e : (*t)->Entries()) got.push_back(e.path + (e.folder ? "/" : " " + std::to_string(e.size)));
  EXPECT_EQ(got,
            (std::vector<std::string>{"a/", "a/empty/", "a/f.txt 6", "a/g.txt 7", "top.txt 10", "z/", "z/last.txt 1"}));
  EXPECT_EQ((*t)->Skipped().links, links ? 2 : 0);
  EXPECT_EQ((*t)->Skipped().special, special);

  // Unchanged files open, as often as asked, in any order.
  for (const char* p : {"top.txt", "a/g.txt", "a/f.txt", "a/g.txt"}) {
    // The first a/g.txt opens folder a, and the next two opens find it still held.
    auto f = (*t)->OpenFile(indexOf(**t, p));
    ASSERT_TRUE(f) << p << ": " << f.error().Text();
    // In "a/f.txt" and "a/g.txt" the character at index 2 is the f or g that tells them apart.
    EXPECT_EQ(readAll(*f), p == std::string("top.txt") ? "at the top" : p[2] == 'f' ? "listed" : "sibling");
  }

  auto missing = FolderTree::List(dir_ / "nothing");
  ASSERT_FALSE(missing);
  // Only the start is compared, since the rest is the system's own wording.
  EXPECT_TRUE(missing.error().Text().starts_with("open " + PathText(dir_ / "nothing") + ": "))
      << missing.error().Text();
}

// Whatever takes a listed file's place, or its folder's, between the
// listing and the file's turn is refused: nothing but the listed file is
// read.
TEST_F(FolderTreeTest, AFileThatChangedAfterTheListingIsRefused) {
  // The paths stay valid through the loop, because SetUp builds the same root_ again each time.
  const std::string f = PathText(root_ / "a" / "f.txt");
  const std::string a = PathText(root_ / "a");
  struct Case {
    const char* name;
    std::function<bool(const fs::path& root, const fs::path& dir)> change;  // false: cannot on this system
    std::string error;
  } cases[] = {
      {"a link to a file of the same size",
       [](const fs::path& r, const fs::path& d) {
         fs::remove(r / "a" / "f.txt");
         return makeLink(d / "secret.txt", r / "a" / "f.txt");
       },
       "file changed while it was sent: " + f + " was replaced"},
      {"another file of the same size",
       [](const fs::path& r, const fs::path& d) {
         // Both files exist until the rename, so their identities differ. With a delete and a new
         // file, the system might give out the same inode number again. Both hold 6 bytes, so the
         // size could not tell them apart.
         fs::rename(d / "secret.txt", r / "a" / "f.txt");
         return true;
       },
       "file changed while it was sent: " + f + " was replaced"},
      {"a folder",
       [](const fs::path& r, const fs::path&) {
         // A folder can be opened for reading too, so it is the kind read from the open handle
         // that refuses it.
         fs::remove(r / "a" / "f.txt");
         fs::create_directory(r / "a" / "f.txt");
         return true;
       },
       "file changed while it was sent: " + f + " was replaced"},
      {"its folder, by a link to a copy",
       [](const fs::path& r, const fs::path& d) {
         // The error names the folder, not the file: openFolders fails on "a" before f.txt is
         // looked up.
         fs::rename(r / "a", d / "elsewhere");
         put(d / "copy" / "f.txt", "SECRET");
         return makeLink(d / "copy", r / "a");
       },
       "file changed while it was sent: " + a + " was replaced"},
      {"its folder, by another folder",
       [](const fs::path& r, const fs::path& d) {
         // The listed folder lives on under another name, so the new one cannot share its
         // identity.
         fs::rename(r / "a", d / "elsewhere");
         put(r / "a" / "f.txt", "SECRET");
         return true;
       },
       "file changed while it was sent: " + a + " was replaced"},
      {"the same file, grown",
       [](const fs::path& r, const fs::path&) {
         // Appending keeps the identity, so the check reaches the size: 7 bytes against the 6
         // listed.
         std::ofstream(r / "a" / "f.txt", std::ios::binary | std::ios::app) << "!";
         return true;
       },
       "file changed while it was sent: " + f + " grew past 6 bytes"},
      {"the same file, cut short",
       [](const fs::path& r, const fs::path&) {
         fs::resize_file(r / "a" / "f.txt", 2);
         return true;
       },
       "file changed while it was sent: " + f + " ended after 2 of 6 bytes"},
#ifndef _WIN32
      {"a FIFO",
       [](const fs::path& r, const fs::path&) {
         // With no writer, a plain open for reading would hang here; openChild opens without
         // blocking, and the kind check then refuses the FIFO.
         fs::remove(r / "a" / "f.txt");
         return ::mkfifo((r / "a" / "f.txt").c_str(), 0600) == 0;
       },
       "file changed while it was sent: " + f + " was replaced"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an unchanged tree. The previous case's FolderTree is already
    // destroyed, so on Windows no open handle keeps its folders from being removed.
    TearDown();
    SetUp();
    auto t = FolderTree::List(root_);
    ASSERT_TRUE(t) << t.error().Text();
    if (!c.change(root_, dir_)) {
      std::cout << "skipped: " << c.name << " (no links here)\n";
      continue;
    }
    auto opened = (*t)->OpenFile(indexOf(**t, "a/f.txt"));
    if (opened) {
      ADD_FAILURE() << "opened, and read: " << readAll(*opened);
      continue;
    }
    EXPECT_EQ(opened.error().Text(), c.error);
    EXPECT_EQ(opened.error().Kind(), ErrorKind::file);
  }
}

// Once a folder is open its files are read from it, wherever it has gone
// meanwhile, and a file that is gone is an open error.
TEST_F(FolderTreeTest, AnOpenFolderStaysTheListedOne) {
  auto t = FolderTree::List(root_);
  ASSERT_TRUE(t) << t.error().Text();
  auto first = (*t)->OpenFile(indexOf(**t, "a/f.txt"));
  ASSERT_TRUE(first) << first.error().Text();
  // The file is closed here, but the tree still holds folder "a" open, which the rest of the test
  // relies on.
  EXPECT_EQ(readAll(*first), "listed");
#ifndef _WIN32  // where an open folder cannot be renamed
  fs::rename(root_ / "a", dir_ / "moved");
  // Same name and same 7 bytes as the listed g.txt: looking up "a" by path again would find this
  // new folder and fail as replaced.
  put(root_ / "a" / "g.txt", "SECRET!");
  auto second = (*t)->OpenFile(indexOf(**t, "a/g.txt"));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(readAll(*second), "sibling");
  // Removed where the held folder now is, so the open below finds no such name there; the error
  // still shows the path as listed.
  fs::remove(dir_ / "moved" / "f.txt");
#else
  fs::remove(root_ / "a" / "f.txt");
#endif
  auto gone = (*t)->OpenFile(indexOf(**t, "a/f.txt"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Text().starts_with("open " + PathText(root_ / "a" / "f.txt") + ": ")) << gone.error().Text();
}

}  // namespace
}  // namespace files

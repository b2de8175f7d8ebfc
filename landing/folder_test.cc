#include "landing/folder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
// winsock2.h before windows.h: a unity batch may put Asio, which needs it
// first, after this file.
#include <winsock2.h>

#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "landing/test_scratch.h"

namespace landing {
namespace {

namespace fs = std::filesystem;

class FolderTest : public ScratchTest {};

Status writeAll(File& f, const std::string& s) {
  return f.Write({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// An exclusive create never opens what already has the name: a file, a
// folder, a dangling link (whose target it would create), or, on Windows, a
// long name whose 8.3 alias the name is (what _wfopen's "x" let through,
// overwriting the first file).
TEST_F(FolderTest, CreateIsExclusive) {
  auto dir = Folder::Open(dir_);
  ASSERT_TRUE(dir) << dir.error().Text();
  {
    auto first = dir->MakeFile("longfilename.txt");
    ASSERT_TRUE(first) << first.error().Text();
    ASSERT_TRUE(writeAll(*first, "the first file"));
    ASSERT_TRUE(first->Close(Durability::now));
  }
  ASSERT_TRUE(dir->MakeFolder("sub", FolderUse::content));
  std::vector<std::string> taken = {"longfilename.txt", "sub"};
#ifdef _WIN32
  wchar_t alias[MAX_PATH];
  const DWORD n = GetShortPathNameW((dir_ / L"longfilename.txt").c_str(), alias, MAX_PATH);
  ASSERT_GT(n, 0u);
  const std::string shortName = files::PathText(fs::path(std::wstring(alias, n)).filename());
  if (shortName != "longfilename.txt") {
    std::cout << "8.3 alias: " << shortName << "\n";
    taken.push_back(shortName);
  } else {
    std::cout << "no 8.3 names on this volume\n";
  }
#else
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  taken.push_back("dangling");
#endif
  for (const auto& name : taken) {
    SCOPED_TRACE(name);
    auto again = dir->MakeFile(name);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), "open " + at(name) + ": File exists");
    EXPECT_EQ(again.error().Kind(), ErrorKind::file);
  }
  EXPECT_EQ(read(dir_ / "longfilename.txt"), "the first file");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

// Names that would lead out of the folder are refused, whatever the call.
TEST_F(FolderTest, NamesAreOneElement) {
  auto dir = Folder::Open(dir_);
  ASSERT_TRUE(dir);
  fs::create_directories(dir_ / "a");
  for (const std::string name : {"", ".", "..", "a/b", "../x"}) {
    SCOPED_TRACE(name);
    auto f = dir->MakeFile(name);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Text(), "open " + at(name) + ": Invalid argument");
    EXPECT_FALSE(dir->MakeFolder(name, FolderUse::content));
    EXPECT_FALSE(dir->Remove(name));
  }
  EXPECT_EQ(names(), std::vector<std::string>{"a"});
}

// Removing a folder takes everything it holds and nothing a link inside it
// leads to.
TEST_F(FolderTest, RemoveTakesATreeAndNoLinkTarget) {
  fs::create_directories(dir_ / "t" / "a" / "b");
  fs::create_directories(dir_ / "outside");
  write(dir_ / "outside" / "keep.txt", "keep");
  write(dir_ / "t" / "a" / "b" / "f.txt", "x");
  write(dir_ / "t" / "g.txt", "y");
#ifndef _WIN32
  fs::create_directory_symlink(dir_ / "outside", dir_ / "t" / "a" / "link");
#endif
  auto dir = Folder::Open(dir_);
  ASSERT_TRUE(dir);
  auto removed = dir->Remove("t");
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_TRUE(dir->Remove("t")) << "nothing there is no failure";
  EXPECT_EQ(names(), std::vector<std::string>{"outside"});
  EXPECT_EQ(read(dir_ / "outside" / "keep.txt"), "keep");
}

#ifndef _WIN32
// What is made below a held folder lands in it, also once the path to it
// leads elsewhere (a folder on the way swapped for a link), and a link
// below it is never followed.
TEST_F(FolderTest, ASwappedParentLeadsNowhere) {
  fs::create_directories(dir_ / "out");
  fs::create_directories(dir_ / "elsewhere" / "t");
  auto out = Folder::Open(dir_ / "out");
  ASSERT_TRUE(out);
  auto temp = out->MakeFolder("t", FolderUse::temporary);
  ASSERT_TRUE(temp) << temp.error().Text();
  fs::rename(dir_ / "out", dir_ / "out.real");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "out");

  auto f = temp->MakeFile("x.txt");
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_TRUE(writeAll(*f, "data"));
  ASSERT_TRUE(f->Close(Durability::now));
  auto sub = temp->MakeFolder("d", FolderUse::content);
  ASSERT_TRUE(sub) << sub.error().Text();
  auto g = sub->MakeFile("y.txt");
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(read(dir_ / "out.real" / "t" / "x.txt"), "data");
  EXPECT_TRUE(fs::exists(dir_ / "out.real" / "t" / "d" / "y.txt"));
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere" / "t"));

  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "out.real" / "t" / "link");
  auto viaLink = temp->OpenFolder("link");
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().Text(), "open " + files::PathText(dir_ / "out" / "t" / "link") + ": Not a directory");
  EXPECT_FALSE(temp->OpenFile("link"));
  EXPECT_FALSE(temp->MakeFile("link"));
}

// A temporary folder is private (0700) until it is made usual; what it
// holds gets the usual bits from the start.
TEST_F(FolderTest, TemporaryFoldersArePrivate) {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  const auto bits = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  auto dir = Folder::Open(dir_);
  ASSERT_TRUE(dir);
  auto temp = dir->MakeFolder("t", FolderUse::temporary);
  ASSERT_TRUE(temp);
  EXPECT_EQ(bits(dir_ / "t"), 0700u);
  ASSERT_TRUE(temp->MakeFolder("c", FolderUse::content));
  EXPECT_EQ(bits(dir_ / "t" / "c"), 0777u & ~mask);
  ASSERT_TRUE(temp->MakeFile("f"));
  EXPECT_EQ(bits(dir_ / "t" / "f"), 0666u & ~mask);
  ASSERT_TRUE(temp->MakeUsual());
  EXPECT_EQ(bits(dir_ / "t"), 0777u & ~mask);
  ASSERT_TRUE(Folder::MakeAt(dir_ / "o", FolderUse::output));
  EXPECT_EQ(bits(dir_ / "o"), 0755u & ~mask);
}
#else
// A held folder can be neither renamed nor removed by anyone else, so the
// paths through it keep leading to it; once let go, it can.
TEST_F(FolderTest, AHeldFolderStaysWhereItIs) {
  auto dir = Folder::Open(dir_);
  ASSERT_TRUE(dir);
  auto temp = dir->MakeFolder("t", FolderUse::temporary);
  ASSERT_TRUE(temp) << temp.error().Text();
  EXPECT_FALSE(MoveFileExW((dir_ / L"t").c_str(), (dir_ / L"moved").c_str(), 0));
  EXPECT_FALSE(RemoveDirectoryW((dir_ / L"t").c_str()));
  *temp = Folder();
  EXPECT_TRUE(MoveFileExW((dir_ / L"t").c_str(), (dir_ / L"moved").c_str(), 0));
}
#endif

}  // namespace
}  // namespace landing

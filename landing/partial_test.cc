#include "landing/partial.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#ifdef _WIN32
// winsock2.h before windows.h: a unity batch may put Asio, which needs it
// first, after this file.
#include <winsock2.h>

#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "internal/files/os_file.h"
#include "landing/test_scratch.h"

namespace landing {
namespace {

namespace fs = std::filesystem;

class PartialTest : public ScratchTest {
 protected:
  void TearDown() override {
    firstWay = firstWayBefore_;
    directorySync = syncBefore_;
    ScratchTest::TearDown();
  }

  // Saves content as target: the path it ended under, or the error.
  Result<std::string> save(const std::string& target, const std::string& content, ExistingFile mode) {
    auto f = PartialFile::Create(at(target), mode);
    if (!f) return Fail(f.error());
    if (auto st = (*f)->Write({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}); !st) {
      return Fail(st.error());
    }
    if (auto st = (*f)->Flush(); !st) return Fail(st.error());
    if (auto st = (*f)->Place(); !st) return Fail(st.error());
    return (*f)->Path();
  }

  // The ways a file's name is taken on this platform (the file system of
  // the scratch folder has all of them).
  static std::vector<NameWay> fileWays() {
#ifdef _WIN32
    return {firstWay};
#else
    return {NameWay::renameNoReplace, NameWay::hardLink, NameWay::reserve};
#endif
  }

  const NameWay firstWayBefore_ = firstWay;
  Status (*const syncBefore_)(const Folder&) = directorySync;
};

// A file lands under its target, replacing a file or taking the next free
// name as asked, whichever way the file system needs; a folder in the way
// is never replaced: with keepBoth the file takes the next free name, and
// without it the save is refused before anything is made.
TEST_F(PartialTest, AFileTakesItsPlace) {
  for (NameWay way : fileWays()) {
    SCOPED_TRACE(static_cast<int>(way));
    for (const auto& n : names()) fs::remove_all(dir_ / PathOf(n));
    write(dir_ / "photo.jpg", "the earlier file");
    fs::create_directories(dir_ / "photo (3).jpg");
    fs::create_directories(dir_ / "photos");
    firstWay = way;
    const struct {
      std::string target;
      ExistingFile mode;
      std::string content, saved;
    } saves[] = {
        {"photo.jpg", ExistingFile::keepBoth, "second", "photo (2).jpg"},
        {"photo.jpg", ExistingFile::keepBoth, "third", "photo (4).jpg"},
        {"photos", ExistingFile::keepBoth, "a file", "photos (2)"},
        {"new.txt", ExistingFile::keepBoth, "a free name is taken as it is", "new.txt"},
        {"photo.jpg", ExistingFile::replace, "replaced", "photo.jpg"},
    };
    for (const auto& c : saves) {
      SCOPED_TRACE(c.saved);
      auto r = save(c.target, c.content, c.mode);
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, at(c.saved));
      EXPECT_EQ(read(dir_ / PathOf(c.saved)), c.content);
    }
    auto refused = save("photos", "never", ExistingFile::replace);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "open " + at("photos") + ": Is a directory");
    EXPECT_EQ(names(), (std::vector<std::string>{"new.txt", "photo (2).jpg", "photo (3).jpg", "photo (4).jpg",
                                                 "photo.jpg", "photos", "photos (2)"}));
    EXPECT_TRUE(fs::is_empty(dir_ / "photos"));
  }
}

// A folder takes the first free name, never merged into a folder or
// replacing a file of its name, whichever way the file system needs.
TEST_F(PartialTest, AFolderTakesTheFirstFreeName) {
#ifdef _WIN32
  const std::vector<NameWay> ways = {firstWay};
#else
  const std::vector<NameWay> ways = {NameWay::renameNoReplace, NameWay::reserve};
#endif
  for (NameWay way : ways) {
    SCOPED_TRACE(static_cast<int>(way));
    for (const auto& n : names()) fs::remove_all(dir_ / PathOf(n));
    write(dir_ / "album", "a file");
    fs::create_directories(dir_ / "album (2)");
    write(dir_ / "album (2)" / "old.txt", "old");
    firstWay = way;
    for (const std::string want : {"album (3)", "album (4)"}) {
      auto f = PartialFolder::Make(at("album"));
      ASSERT_TRUE(f) << f.error().Text();
      auto inside = (*f)->Root().MakeFile("new.txt");
      ASSERT_TRUE(inside) << inside.error().Text();
      ASSERT_TRUE(inside->Close(Durability::withTree));
      ASSERT_TRUE((*f)->SyncTree());
      ASSERT_TRUE((*f)->Place());
      EXPECT_EQ((*f)->Path(), at(want));
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"album", "album (2)", "album (3)", "album (4)"}));
    EXPECT_EQ(names(dir_ / "album (2)"), std::vector<std::string>{"old.txt"});
    EXPECT_EQ(names(dir_ / "album (3)"), std::vector<std::string>{"new.txt"});
    EXPECT_EQ(read(dir_ / "album"), "a file");
#ifndef _WIN32
    const mode_t mask = ::umask(022);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "album (3)").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u & ~mask) << "a placed folder has the usual bits";
#endif
  }
}

#ifndef _WIN32
// What the folder held when it was synced after a placement, and what the
// sync answered.
std::vector<std::vector<std::string>> syncedNames;
bool syncFails = false;

Status watchedSync(const Folder& dir) {
  std::vector<std::string> n;
  for (const auto& e : fs::directory_iterator(dir.Path())) n.push_back(files::PathText(e.path().filename()));
  std::sort(n.begin(), n.end());
  syncedNames.push_back(n);
  if (syncFails) return Fail(files::OsError("sync", dir.Text(), EIO));
  return {};
}

// The folder is synced once the entry has its final name and the temporary
// one is gone. When that sync fails, the save fails and keeps nothing: the
// placement is undone (a replaced file is back), so the peer is never told
// of a failure while the file or folder stays.
TEST_F(PartialTest, AFailedFolderSyncUndoesThePlacement) {
  directorySync = watchedSync;
  const struct {
    std::string label;
    std::function<Result<std::string>()> save;
    std::vector<std::string> seen;
  } cases[] = {
      {"a new file", [&] { return save("new.txt", "new", ExistingFile::replace); }, {"new.txt", "old.txt"}},
      {"a file replacing another", [&] { return save("old.txt", "new", ExistingFile::replace); }, {}},
      {"a kept-both file", [&] { return save("old.txt", "new", ExistingFile::keepBoth); }, {"old (2).txt", "old.txt"}},
      {"a folder",
       [&]() -> Result<std::string> {
         auto f = PartialFolder::Make(at("folder"));
         if (!f) return Fail(f.error());
         if (auto st = (*f)->Place(); !st) return Fail(st.error());
         return (*f)->Path();
       },
       {"folder", "old.txt"}},
  };
  for (bool fails : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label + (fails ? ", failing" : ""));
      for (const auto& n : names()) fs::remove_all(dir_ / PathOf(n));
      write(dir_ / "old.txt", "old");
      syncedNames.clear();
      syncFails = fails;
      auto r = c.save();
      ASSERT_EQ(syncedNames.size(), 1u);
      if (!c.seen.empty()) {
        EXPECT_EQ(syncedNames[0], c.seen);
      } else {
        // The older file has the temporary name until the save is done.
        ASSERT_EQ(syncedNames[0].size(), 2u);
        EXPECT_TRUE(syncedNames[0][0].starts_with(".old.txt.zw-partial-")) << syncedNames[0][0];
      }
      if (!fails) {
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(read(dir_ / "old.txt"), c.label == "a file replacing another" ? "new" : "old");
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "sync " + dir_.string() + ": Input/output error");
      EXPECT_EQ(r.error().Kind(), ErrorKind::file);
      EXPECT_EQ(names(), std::vector<std::string>{"old.txt"});
      EXPECT_EQ(read(dir_ / "old.txt"), "old");
    }
  }
}

// Several saves of one name into one folder at once, in processes of their
// own as concurrent receives are: each file ends under a name of its own
// and the earlier file stays, whichever way the names are taken.
TEST_F(PartialTest, ConcurrentKeepBothSavesNeverShareAName) {
  constexpr int kSavers = 12;
  for (NameWay way : fileWays()) {
    SCOPED_TRACE(static_cast<int>(way));
    for (const auto& n : names()) fs::remove_all(dir_ / n);
    write(dir_ / "photo.jpg", "the earlier file");
    firstWay = way;
    // Every saver writes its file, says so on `ready`, and places it once
    // `go` is closed: all placements start together.
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> savers;
    for (int i = 0; i < kSavers; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        auto f = PartialFile::Create(at("photo.jpg"), ExistingFile::keepBoth);
        const std::string content = "saver " + std::to_string(i);
        bool ok =
            f && (*f)->Write({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}) && (*f)->Flush();
        char c = 'r';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(go[0], &c, 1);
        ok = ok && (*f)->Place();
        ::_exit(ok ? 0 : 1);
      }
      savers.push_back(pid);
    }
    ::close(go[0]);
    ::close(ready[1]);
    for (int i = 0; i < kSavers; ++i) {
      char c;
      ASSERT_EQ(::read(ready[0], &c, 1), 1);
    }
    ::close(go[1]);
    ::close(ready[0]);
    for (pid_t pid : savers) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    std::vector<std::string> got = names(), contents, want;
    ASSERT_EQ(got.size(), kSavers + 1u);
    EXPECT_EQ(read(dir_ / "photo.jpg"), "the earlier file");
    for (int n = 2; n <= kSavers + 1; ++n) {
      const std::string name = "photo (" + std::to_string(n) + ").jpg";
      EXPECT_TRUE(std::find(got.begin(), got.end(), name) != got.end()) << name;
      contents.push_back(read(dir_ / name));
      want.push_back("saver " + std::to_string(n - 2));
    }
    std::sort(contents.begin(), contents.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(contents, want);
  }
}
#endif

// Whether this process holds the entry at path open.
bool heldHere(const fs::path& path) {
#ifdef _WIN32
  // A handle that does not share deletion stands in the way of a move.
  const fs::path moved = path.string() + ".moved";
  if (!MoveFileExW(path.c_str(), moved.c_str(), 0)) return true;
  MoveFileExW(moved.c_str(), path.c_str(), 0);
  return false;
#else
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == path) return true;
  }
  return false;
#endif
}

// Once in place, a file or folder is the user's at once (to open, move or
// delete), before the saving object is let go.
TEST_F(PartialTest, APlacedEntryIsNotHeld) {
  auto f = PartialFile::Create(at("f.txt"));
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write({reinterpret_cast<const std::uint8_t*>("x"), 1}));
  EXPECT_TRUE(heldHere(fs::path((*f)->TempPath())));
  ASSERT_TRUE((*f)->Place());
  EXPECT_FALSE(heldHere(dir_ / "f.txt"));
  auto d = PartialFolder::Make(at("d"));
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->Place());
  EXPECT_FALSE(heldHere(dir_ / "d"));
}

// A placement undone for a caller that stopped waiting leaves what was
// there before: nothing under a free name, the older file under its own.
TEST_F(PartialTest, UnplaceLeavesWhatWasThere) {
  write(dir_ / "old.txt", "old");
  for (auto mode : {ExistingFile::keepBoth, ExistingFile::replace}) {
    auto f = PartialFile::Create(at("old.txt"), mode);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Write({reinterpret_cast<const std::uint8_t*>("new"), 3}));
    ASSERT_TRUE((*f)->Place());
    (*f)->Unplace();
    f->reset();
#ifdef _WIN32
    // Windows replaces in one step, without an older file to go back to.
    if (mode == ExistingFile::replace) {
      EXPECT_EQ(read(dir_ / "old.txt"), "new");
      continue;
    }
#endif
    EXPECT_EQ(names(), std::vector<std::string>{"old.txt"});
    EXPECT_EQ(read(dir_ / "old.txt"), "old");
  }
  auto folder = PartialFolder::Make(at("f"));
  ASSERT_TRUE(folder);
  ASSERT_TRUE((*folder)->Place());
  EXPECT_TRUE(fs::is_directory(dir_ / "f"));
  (*folder)->Unplace();
  folder->reset();
  EXPECT_FALSE(fs::exists(dir_ / "f"));
}

}  // namespace
}  // namespace landing

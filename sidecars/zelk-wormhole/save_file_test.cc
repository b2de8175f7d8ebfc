#include "sidecars/zelk-wormhole/save_file.h"

#include <gtest/gtest.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal/files/os_file.h"
#include "sidecars/zelk-wormhole/paths.h"
#include "testing/run.h"

#ifdef _WIN32
// windows.h before the headers that use it.
#include <windows.h>
#endif

namespace sidecar {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A stream that serves chunks in order (a chunk larger than the reader's
// buffer over several reads), then ends with `end` (ErrEOF() by default).
// `onRead` runs before each read, to look at the disk mid-way.
struct FakeStream {
  std::vector<std::string> chunks;
  Error end = ErrEOF();
  std::function<void(int)> onRead;
  int reads = 0;
  std::size_t chunk = 0, offset = 0;

  ReadFunc Reader() {
    return [this](std::span<std::uint8_t> out) -> async::Task<Result<std::size_t>> {
      if (onRead) onRead(reads);
      ++reads;
      if (chunk >= chunks.size()) co_return Fail(end);
      const std::string& c = chunks[chunk];
      std::size_t n = std::min(out.size(), c.size() - offset);
      std::memcpy(out.data(), c.data() + offset, n);
      offset += n;
      if (offset == c.size()) {
        ++chunk;
        offset = 0;
      }
      co_return n;
    };
  }
};

[[nodiscard]] Result<SavedStream> save(const std::string& target, FakeStream& s,
                                       ExistingFile mode = ExistingFile::replace) {
  return testsupport::RunTask([&](auto&) { return SaveStream(target, s.Reader(), {}, mode, LandingHooks{}); });
}

class SaveStream : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zw-save-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(files::PathText(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
  }
  // Names are UTF-8 text, as the sidecar has them.
  std::string at(const std::string& name) const { return files::PathText(dir_ / FsPath(name)); }
  fs::path dir_;
};

TEST_F(SaveStream, CompleteStreamReplacesTheTargetOnlyAtTheEnd) {
  { std::ofstream(dir_ / "c.txt") << "the earlier file"; }
  FakeStream s;
  s.chunks = {"hello ", "", "world", std::string(100000, 'z')};
  s.onRead = [&](int i) {
    if (i == 0) return;
    // Mid-way: the old file is intact and the bytes so far sit in one
    // hidden file beside it.
    EXPECT_EQ(readFile(dir_ / "c.txt"), "the earlier file") << "read " << i;
    auto names = entries();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].rfind(".c.txt.zw-partial-", 0), 0u) << names[0];
    EXPECT_EQ(names[1], "c.txt");
  };
  auto r = save(at("c.txt"), s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->bytes, 6 + 5 + 100000);
  EXPECT_EQ(r->path, at("c.txt"));
  EXPECT_TRUE(readFile(dir_ / "c.txt") == "hello world" + std::string(100000, 'z'));
  EXPECT_EQ(entries(), std::vector<std::string>{"c.txt"});
}

// A stream of many megabytes, in pieces of uneven sizes, is saved whole:
// it spans several large writes and write-behind windows.
TEST_F(SaveStream, LargeStreamInUnevenPiecesArrivesWhole) {
  FakeStream s;
  std::string all;
  std::uint32_t x = 12345;
  for (std::size_t total = 0; total < (std::size_t{19} << 20);) {
    x = x * 1103515245u + 12345u;
    std::size_t n = 1 + (x >> 8) % 70000;
    std::string piece(n, '\0');
    for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<char>((total + i) * 2654435761u >> 13);
    all += piece;
    s.chunks.push_back(std::move(piece));
    total += n;
  }
  auto r = save(at("big.bin"), s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->bytes, static_cast<std::int64_t>(all.size()));
  EXPECT_TRUE(readFile(dir_ / "big.bin") == all);
  EXPECT_EQ(entries(), std::vector<std::string>{"big.bin"});
}

TEST_F(SaveStream, EmptyStreamMakesAnEmptyFile) {
  FakeStream s;
  s.chunks = {""};  // an empty offer: one read of nothing, then the end
  auto r = save(at("empty"), s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->bytes, 0);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "empty"));
  EXPECT_EQ(fs::file_size(dir_ / "empty"), 0u);
  EXPECT_EQ(entries(), std::vector<std::string>{"empty"});
}

TEST_F(SaveStream, FailureMidwayKeepsTheOldFileAndLeavesNothingBehind) {
  const Error cut("unexpected EOF");
  for (bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "with an earlier file" : "without one");
    fs::remove(dir_ / "cut.bin");
    if (existed) std::ofstream(dir_ / "cut.bin") << "the earlier file";
    FakeStream s;
    s.chunks = {std::string(70000, 'a'), std::string(70000, 'b')};
    s.end = cut;
    auto r = save(at("cut.bin"), s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == cut) << "the read error travels unchanged: " << r.error().Text();
    if (existed) {
      EXPECT_EQ(readFile(dir_ / "cut.bin"), "the earlier file");
      EXPECT_EQ(entries(), std::vector<std::string>{"cut.bin"});
    } else {
      EXPECT_EQ(entries(), std::vector<std::string>{});
    }
  }
}

// After the last byte the save enters "syncing" and, right before the
// rename, asks whether it still may: a refusal (the peer has gone) fails it
// with that error, in either mode, with every byte already flushed, and
// leaves the earlier file as it was and nothing else behind.
TEST_F(SaveStream, RefusedBeforeTheRenameKeepsTheOldFile) {
  const Error gone("the peer has gone");
  for (auto mode : {ExistingFile::replace, ExistingFile::keepBoth}) {
    SCOPED_TRACE(mode == ExistingFile::replace ? "replace" : "keep both");
    fs::remove(dir_ / "late.bin");
    std::ofstream(dir_ / "late.bin") << "the earlier file";
    FakeStream s;
    s.chunks = {std::string(300000, 'a')};
    std::vector<std::string> seen;
    LandingHooks hooks;
    hooks.step = [&](LandingStep st) { seen.push_back(st == LandingStep::syncing ? "syncing" : "extracting"); };
    hooks.mayCommit = [&]() -> Status {
      seen.push_back("asked");
      auto names = entries();
      EXPECT_EQ(names.size(), 2u);
      if (names.size() == 2) {
        EXPECT_EQ(fs::file_size(dir_ / names[0]), 300000u) << names[0];
      }
      return Fail(gone);
    };
    const std::string target = at("late.bin");
    auto r = testsupport::RunTask([&](auto&) { return sidecar::SaveStream(target, s.Reader(), {}, mode, hooks); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == gone) << r.error().Text();
    EXPECT_EQ(seen, (std::vector<std::string>{"syncing", "asked"}));
    EXPECT_EQ(readFile(dir_ / "late.bin"), "the earlier file");
    EXPECT_EQ(entries(), std::vector<std::string>{"late.bin"});
  }
}

// A file that cannot be created fails the save before the first read, so
// the offer is never accepted, and leaves nothing behind.
TEST_F(SaveStream, FailsBeforeAnyReadWhenTheFileCannotBeCreated) {
  fs::create_directories(dir_ / "sub");
  const struct {
    std::string target;
    std::string error;
    bool readOnlyDir = false;
  } cases[] = {
      {at("sub"), "Is a directory"},
      {dir_.string(), "Is a directory"},
      {at("sub/.."), "Is a directory"},
      {at("nowhere/x.bin"), "No such file or directory"},
#ifndef _WIN32
      {at("x.bin"), "Permission denied", true},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
#ifndef _WIN32
    if (c.readOnlyDir) {
      if (::geteuid() == 0) continue;  // permission bits do not bind root
      fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    }
#endif
    FakeStream s;
    s.chunks = {"never read"};
    auto r = save(c.target, s);
    if (c.readOnlyDir) fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "open " + c.target + ": " + c.error);
    EXPECT_EQ(s.reads, 0) << "the offer must not be accepted";
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"sub"});
}

TEST_F(SaveStream, LongNamesStillGetATemporaryFile) {
  // 250 bytes is a legal name; the temporary name must not exceed the limit.
  // A two-byte character sits right where the name is cut for the
  // temporary name; the cut must not split it.
  std::string name(199, 'n');
  name += "\u00e9";
  name += std::string(49, 'n');
  ASSERT_EQ(name.size(), 250u);
  FakeStream s;
  s.chunks = {"long"};
  auto r = save(at(name), s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(readFile(FsPath(at(name))), "long");
  EXPECT_EQ(entries(), std::vector<std::string>{name});
}

TEST_F(SaveStream, RelativeTargetInTheCurrentDirectory) {
  auto old = fs::current_path();
  fs::current_path(dir_);
  FakeStream s;
  s.chunks = {"here"};
  auto r = save("here.txt", s);
  fs::current_path(old);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(readFile(dir_ / "here.txt"), "here");
  EXPECT_EQ(entries(), std::vector<std::string>{"here.txt"});
}

// With keepBoth a file never replaces another: it takes the first name
// that nothing (a file, a directory) has.
TEST_F(SaveStream, KeepBothTakesTheFirstFreeName) {
  { std::ofstream(dir_ / "photo.jpg") << "the earlier file"; }
  fs::create_directories(dir_ / "photo (3).jpg");
  const struct {
    std::string target, content, saved;
  } saves[] = {
      {"photo.jpg", "second", "photo (2).jpg"},
      {"photo.jpg", "third", "photo (4).jpg"},
      {"new.txt", "a free name is taken as it is", "new.txt"},
  };
  for (const auto& c : saves) {
    FakeStream s;
    s.chunks = {c.content};
    auto r = save(at(c.target), s, ExistingFile::keepBoth);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->path, at(c.saved));
    EXPECT_EQ(readFile(dir_ / c.saved), c.content);
  }
  EXPECT_EQ(readFile(dir_ / "photo.jpg"), "the earlier file");
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"new.txt", "photo (2).jpg", "photo (3).jpg", "photo (4).jpg", "photo.jpg"}));
}

#ifndef _WIN32
// What the directory sync found when it was called.
struct SyncCall {
  std::string file;
  std::string content;
  std::vector<std::string> names;
};
std::vector<SyncCall> syncCalls;
int syncAnswer = 0;

int recordingSync(const fs::path& file) {
  SyncCall c{files::PathText(file), readFile(file), {}};
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    c.names.push_back(files::PathText(e.path().filename()));
  std::sort(c.names.begin(), c.names.end());
  syncCalls.push_back(std::move(c));
  return syncAnswer;
}

// The directory is synced once the file is under its final name (and the
// temporary name is gone), before the save reports success; a failing
// sync fails the save as a file error, with the file left where it is.
TEST_F(SaveStream, DirectoryIsSyncedAfterTheRename) {
  auto* const before = directorySync;
  directorySync = recordingSync;
  syncCalls.clear();
  syncAnswer = 0;
  { std::ofstream(dir_ / "d.txt") << "the earlier file"; }
  const struct {
    ExistingFile mode;
    std::string content, saved;
    std::vector<std::string> names;
  } cases[] = {
      {ExistingFile::replace, "replaced", "d.txt", {"d.txt"}},
      {ExistingFile::keepBoth, "kept both", "d (2).txt", {"d (2).txt", "d.txt"}},
  };
  for (const auto& c : cases) {
    syncCalls.clear();
    FakeStream s;
    s.chunks = {c.content};
    auto r = save(at("d.txt"), s, c.mode);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(syncCalls.size(), 1u) << c.saved;
    EXPECT_EQ(syncCalls[0].file, at(c.saved));
    EXPECT_EQ(syncCalls[0].content, c.content);
    EXPECT_EQ(syncCalls[0].names, c.names);
  }

  syncCalls.clear();
  syncAnswer = EIO;
  FakeStream s;
  s.chunks = {"unsynced"};
  auto r = save(at("e.txt"), s);
  directorySync = before;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "sync " + dir_.string() + ": Input/output error");
  EXPECT_EQ(r.error().Kind(), ErrorKind::file);
  EXPECT_EQ(syncCalls.size(), 1u);
  EXPECT_EQ(readFile(dir_ / "e.txt"), "unsynced");
}

// Several saves of one name into one directory at once, in processes of
// their own as concurrent receives are: each file ends under a name of its
// own and the earlier file stays, whichever way the names are taken.
TEST_F(SaveStream, ConcurrentKeepBothSavesNeverShareAName) {
  constexpr int kSavers = 12;
  const TakeNameWay before = firstWay;
  for (TakeNameWay way : {TakeNameWay::renameNoReplace, TakeNameWay::hardLink, TakeNameWay::reserve}) {
    SCOPED_TRACE(static_cast<int>(way));
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    { std::ofstream(dir_ / "photo.jpg") << "the earlier file"; }
    firstWay = way;
    // Every saver writes its file, says so on `ready`, and commits once
    // `go` is closed: all commits start together.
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
        bool ok = f && (*f)->Write({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
        char c = 'r';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(go[0], &c, 1);
        ok = ok && (*f)->Commit();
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

    std::vector<std::string> names = entries(), contents, want;
    ASSERT_EQ(names.size(), kSavers + 1u);
    EXPECT_EQ(readFile(dir_ / "photo.jpg"), "the earlier file");
    for (int n = 2; n <= kSavers + 1; ++n) {
      const std::string name = "photo (" + std::to_string(n) + ").jpg";
      EXPECT_TRUE(std::find(names.begin(), names.end(), name) != names.end()) << name;
      contents.push_back(readFile(dir_ / name));
      want.push_back("saver " + std::to_string(n - 2));
    }
    std::sort(contents.begin(), contents.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(contents, want);
  }
  firstWay = before;
}
#endif

#ifdef _WIN32
// Another program holds the older file open without sharing it: the run
// ends with a clear error, the older file stays, the temporary one goes.
TEST_F(SaveStream, TargetLockedByAnotherProgramIsLeftAlone) {
  { std::ofstream(dir_ / "locked.txt") << "the earlier file"; }
  HANDLE h = CreateFileW((dir_ / "locked.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FakeStream s;
  s.chunks = {"the new file"};
  auto r = save(at("locked.txt"), s);
  CloseHandle(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "replace " + at("locked.txt") + ": the file is in use by another program");
  EXPECT_EQ(readFile(dir_ / "locked.txt"), "the earlier file");
  EXPECT_EQ(entries(), std::vector<std::string>{"locked.txt"});
}

// A name with characters outside every single-byte code page is created
// under exactly that name (wide-character calls all the way).
TEST_F(SaveStream, NamesOutsideTheCodePage) {
  const std::string name = "h\u00e9llo \u2713 \u043f\u0440\u0438\u0432\u0435\u0442 \U0001F642.txt";
  { std::ofstream(dir_ / FsPath(name)) << "the earlier file"; }
  FakeStream s;
  s.chunks = {"unicode"};
  auto r = save(at(name), s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(
      fs::exists(dir_ / std::wstring(L"h\u00e9llo \u2713 \u043f\u0440\u0438\u0432\u0435\u0442 \U0001F642.txt")));
  EXPECT_EQ(readFile(dir_ / FsPath(name)), "unicode");
  EXPECT_EQ(entries(), std::vector<std::string>{name});
}
#endif

}  // namespace
}  // namespace sidecar

#include "sidecars/zelk-wormhole/save_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal/files/os_file.h"
#include "landing/disk_worker.h"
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

// A save under a context of its own (the coroutine keeps it).
async::Task<Result<SavedStream>> saveIn(async::Context ctx, std::string target, ReadFunc read,
                                        landing::ExistingFile mode, LandingHooks hooks) {
  co_return co_await SaveStream(ctx, target, std::move(read), {}, mode, std::move(hooks));
}

[[nodiscard]] Result<SavedStream> save(const std::string& target, FakeStream& s,
                                       landing::ExistingFile mode = landing::ExistingFile::replace,
                                       LandingHooks hooks = {}) {
  auto r = testsupport::RunTask([&](boost::asio::io_context& io) {
    return saveIn(async::Context::Background(io.get_executor()), target, s.Reader(), mode, hooks);
  });
  // What a failed save leaves is removed on the disk worker, as the
  // program waits for before its last line.
  EXPECT_TRUE(landing::Disk().Settle(std::chrono::seconds(10)));
  return r;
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
  for (auto mode : {landing::ExistingFile::replace, landing::ExistingFile::keepBoth}) {
    SCOPED_TRACE(mode == landing::ExistingFile::replace ? "replace" : "keep both");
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
    auto r = save(at("late.bin"), s, mode, hooks);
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

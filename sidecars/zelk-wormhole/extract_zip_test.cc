#include "sidecars/zelk-wormhole/extract_zip.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#ifdef _WIN32
// winsock2.h before windows.h: Asio, included below, needs it first.
#include <winsock2.h>

#include <windows.h>
#endif

#include "internal/files/os_file.h"
#include "landing/disk_worker.h"
#include "landing/folder.h"
#include "sidecars/zelk-wormhole/paths.h"
#include "testing/run.h"
#include "wormhole/directory/zip_stream.h"

namespace sidecar {
namespace {

namespace fs = std::filesystem;

class StringSource : public wormhole::ReadSeeker {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> out) override {
    if (at_ >= s_.size()) return Fail(ErrEOF());
    const std::size_t n = std::min(out.size(), s_.size() - at_);
    std::memcpy(out.data(), s_.data() + at_, n);
    at_ += n;
    return n;
  }
  Result<std::int64_t> Seek(std::int64_t, wormhole::Whence) override { return Fail("no seeking"); }

 private:
  std::string s_;
  std::size_t at_ = 0;
};

class ExtractZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zw-extract-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "out");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The zip a folder send makes of these entries (files: name to bytes),
  // extracted into a fresh folder.
  Result<std::int64_t> extract(const std::vector<std::string>& folders, const std::map<std::string, std::string>& files,
                               bool zip64, ZipLimits limits = {1 << 30, 1000}) {
    std::vector<wormhole::directory::ZipEntry> entries;
    for (const auto& f : folders) entries.push_back({f, true, 0, 0, 0x21, ""});
    for (const auto& [name, bytes] : files) {
      entries.push_back({name, false, static_cast<std::int64_t>(bytes.size()), 0, 0x21, name});
    }
    wormhole::directory::ZipStream zip(
        std::move(entries),
        [&files](const wormhole::directory::ZipEntry& e) {
          return Result<std::unique_ptr<wormhole::ReadSeeker>>(std::make_unique<StringSource>(files.at(e.name)));
        },
        zip64);
    std::string all;
    std::vector<std::uint8_t> buf(1 << 16);
    while (true) {
      auto n = zip.Read(buf);
      if (!n) break;
      all.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    std::FILE* f = files::OpenFile(dir_ / "in.zip", "wb");
    std::fwrite(all.data(), 1, all.size(), f);
    std::fclose(f);
    auto here = landing::Folder::Open(dir_);
    if (!here) return Fail(here.error());
    auto zipFile = here->OpenFile("in.zip");
    if (!zipFile) return Fail(zipFile.error());
    auto out = landing::Folder::Open(dir_ / "out");
    if (!out) return Fail(out.error());
    // The coroutine's own copies: ExtractZip keeps references to them.
    auto run = [](async::Context ctx, std::shared_ptr<const landing::File> zip,
                  std::shared_ptr<const landing::Folder> out, ZipLimits limits,
                  std::vector<std::pair<std::int64_t, std::int64_t>>* seen) -> async::Task<Result<std::int64_t>> {
      co_return co_await ExtractZip(ctx, zip, out, limits,
                                    [seen](std::int64_t done, std::int64_t total) { seen->emplace_back(done, total); });
    };
    progress_.clear();
    auto r = testsupport::RunTask([&](boost::asio::io_context& io) {
      return run(async::Context::Background(io.get_executor()), std::make_shared<landing::File>(std::move(*zipFile)),
                 std::make_shared<landing::Folder>(std::move(*out)), limits, &progress_);
    });
    EXPECT_TRUE(landing::Disk().Settle(std::chrono::seconds(10)));
    return r;
  }

  std::string contents(const std::string& rel) const {
    std::ifstream in(dir_ / "out" / FsPath(rel), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path dir_;
  // What the last extraction reported of its progress: (done, total).
  std::vector<std::pair<std::int64_t, std::int64_t>> progress_;
};

// What the sender writes, plain and with every ZIP64 form, comes out as it
// went in, non-ASCII names and empty folders included.
TEST_F(ExtractZipTest, ReadsWhatTheSenderWrites) {
  std::string big(300000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 300);
  const std::map<std::string, std::string> files = {
      {"d/h\u00e9llo \u2713 \u043f\u0440\u0438\u0432\u0435\u0442.txt", "\u00fc"}, {"top.bin", big}, {"e", ""}};
  for (bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64);
    fs::remove_all(dir_ / "out");
    fs::create_directories(dir_ / "out");
    auto n = extract({"d/", "d/empty/"}, files, zip64);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, static_cast<std::int64_t>(big.size() + 2));
    for (const auto& [name, bytes] : files) EXPECT_EQ(contents(name), bytes) << name;
    // Progress: the files' bytes against their total, never back, ending at it.
    ASSERT_FALSE(progress_.empty());
    for (std::size_t i = 0; i < progress_.size(); ++i) {
      EXPECT_EQ(progress_[i].second, *n) << i;
      if (i > 0) {
        EXPECT_GE(progress_[i].first, progress_[i - 1].first) << i;
      }
    }
    EXPECT_EQ(progress_.back().first, *n);
    EXPECT_GT(progress_.size(), 2u);  // the large file in pieces, not only the end
    EXPECT_TRUE(fs::is_directory(dir_ / "out" / "d" / "empty"));
  }
}

TEST(ZipEntryNames, Problems) {
  struct Case {
    std::string name;
    std::string problem;
    bool windowsOnly = false;
  } cases[] = {
      {"a/b.txt", ""},
      {"a/", ""},
      {"\u65e5\u672c/\u8a9e.txt", ""},
      {"/etc/passwd", "an absolute name"},
      {"c:x", "a drive or volume prefix"},
      {"a/../b", "a \"..\" part"},
      {"a//b", "an empty or \".\" part"},
      {"./a", "an empty or \".\" part"},
      {"a\\b", "a \"\\\""},
      {"a\x7f", "a control character"},
      {"a\xc2\x85", "a control character"},
      {"a\xff", "not UTF-8 text"},
      {"x/CON.txt", "\"CON\" is a device name on Windows", true},
      {"x/a:b", "\":\" would write an alternate data stream on Windows", true},
      {"dot./x", "Windows drops a final \".\" or \" \" from a file name", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    EXPECT_EQ(ZipEntryProblem(c.name), c.problem);
#else
    EXPECT_EQ(ZipEntryProblem(c.name), c.windowsOnly ? "" : c.problem);
#endif
  }
}

// Two names that differ only in case are one file on Windows.
TEST_F(ExtractZipTest, NamesThatDifferInCase) {
  auto n = extract({}, {{"A.txt", "1"}, {"a.txt", "2"}}, false);
#ifdef _WIN32
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "zip entries \"A.txt\" and \"a.txt\" land on the same path");
#else
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(contents("A.txt") + contents("a.txt"), "12");
#endif
}

// A long name and its 8.3 alias are one file on Windows, which the case
// check cannot see: the second entry is refused, never written over the
// first. Elsewhere they are two names.
TEST_F(ExtractZipTest, ALongNameAndItsShortAlias) {
  std::string alias = "longfi~1.txt";
#ifdef _WIN32
  // The alias this volume gives (Wine makes its own kind).
  fs::create_directories(dir_ / "probe");
  { std::ofstream(dir_ / "probe" / "longfilename.txt") << "probe"; }
  wchar_t got[MAX_PATH];
  const DWORD length = GetShortPathNameW((dir_ / L"probe" / L"longfilename.txt").c_str(), got, MAX_PATH);
  ASSERT_GT(length, 0u);
  alias = files::PathText(fs::path(std::wstring(got, length)).filename());
  if (alias == "longfilename.txt") GTEST_SKIP() << "no 8.3 names on this volume";
  // In lower case, so that the zip (its entries in byte order) holds the
  // long name first.
  for (auto& c : alias) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
#endif
  auto n = extract({}, {{"longfilename.txt", "the first file"}, {alias, "the second"}}, false);
#ifdef _WIN32
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "open " + files::PathText(dir_ / "out" / FsPath(alias)) + ": File exists");
  EXPECT_EQ(contents("longfilename.txt"), "the first file");
#else
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(contents("longfilename.txt") + "|" + contents(alias), "the first file|the second");
#endif
}

}  // namespace
}  // namespace sidecar

#include "sidecars/zelk-wormhole/receive_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal/files/os_file.h"
#include "landing/disk_worker.h"
#include "testing/run.h"
#include "testing/zip_builder.h"

namespace sidecar {
namespace {

namespace fs = std::filesystem;

// A receive of `zip` under a context of its own, served in pieces of 1000
// bytes (the coroutine keeps what it needs).
async::Task<Result<SavedStream>> receiveIn(async::Context ctx, std::string out, ZipLimits limits,
                                           std::shared_ptr<std::string> zip) {
  auto at = std::make_shared<std::size_t>(0);
  ReadFunc read = [zip, at](std::span<std::uint8_t> buf) -> async::Task<Result<std::size_t>> {
    if (*at >= zip->size()) co_return Fail(ErrEOF());
    const std::size_t n = std::min({buf.size(), zip->size() - *at, std::size_t{1000}});
    std::memcpy(buf.data(), zip->data() + *at, n);
    *at += n;
    co_return n;
  };
  co_return co_await ReceiveFolder(ctx, "photos", out, limits, std::move(read), {}, {});
}

// Another writer's zip (no entry size field) takes the two-step way: saved
// whole beside the output, then extracted. That way needs room for the zip
// and its files at once, which is checked again when the stream turns out
// to be such a zip (the offer was checked for the files alone): without
// it, the run fails before the zip is written, and nothing is left.
TEST(ReceiveFolder, AnotherWritersZipNeedsRoomForItselfAndItsFiles) {
  const fs::path dir = fs::temp_directory_path() / ("zw-recv-folder-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto file = testsupport::ZipFile("d/a.txt", std::string(5000, 'a'));
  file.sizeField.reset();
  const auto zip = std::make_shared<std::string>(testsupport::BuildZip({{testsupport::ZipFolder("d/"), file}}));
  const std::int64_t zipBytes = static_cast<std::int64_t>(zip->size());
  const struct {
    std::string what;
    std::int64_t fileBytes;
    std::string error;
  } cases[] = {
      {"room for both", 5000, ""},
      // More than any disk here has: the offer's own check would refuse it
      // first; here the second check is reached alone.
      {"no room for both", std::int64_t{1} << 60, "not enough free space: the folder needs "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const ZipLimits limits{.fileBytes = c.fileBytes, .fileCount = 1, .zipBytes = zipBytes};
    auto r = testsupport::RunTask([&](boost::asio::io_context& io) {
      return receiveIn(async::Context::Background(io.get_executor()), files::PathText(dir), limits, zip);
    });
    EXPECT_TRUE(landing::Disk().Settle(std::chrono::seconds(10)));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(files::PathText(e.path().filename()));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->bytes, 5000);
      std::ifstream in(dir / "photos" / "d" / "a.txt", std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(5000, 'a'));
      EXPECT_EQ(left, std::vector<std::string>{"photos"});
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
      EXPECT_NE(r.error().Text().find(" bytes (its zip and its files), "), std::string::npos) << r.error().Text();
      EXPECT_EQ(r.error().Kind(), ErrorKind::tooLarge);
      EXPECT_TRUE(left.empty()) << left.front();
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sidecar

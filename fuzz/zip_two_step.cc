// Another writer's zip taken the two-step way (sidecars/zelk-wormhole/
// extract_zip.*: libzip's reading and every check before a byte is
// written) on arbitrary bytes, saved as the zip and extracted into an
// empty folder with small limits (64 files, 1 MiB).
//
// Checks: the extraction ends, as a success or as an error of kind file
// or too_large with a text; what it leaves in the folder is only folders
// and regular files (no link, nothing outside it), their bytes within the
// limit and, after a success, exactly the bytes it reports.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/check.h"
#include "internal/async/context.h"
#include "landing/disk_worker.h"
#include "landing/folder.h"
#include "sidecars/zelk-wormhole/extract_zip.h"
#include "testing/run.h"

namespace {

namespace fs = std::filesystem;

async::Task<Result<std::int64_t>> extract(async::Context ctx, std::shared_ptr<const landing::File> zip,
                                          std::shared_ptr<const landing::Folder> out, sidecar::ZipLimits limits) {
  co_return co_await sidecar::ExtractZip(ctx, zip, out, limits, {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path kDir = fs::temp_directory_path() / ("zw-fuzz-two-step-" + std::to_string(::getpid()));
  fs::remove_all(kDir);
  fs::create_directories(kDir / "out");
  { std::ofstream(kDir / "in.zip", std::ios::binary).write(reinterpret_cast<const char*>(data), size); }
  auto here = landing::Folder::Open(kDir);
  CHECK(here.has_value());
  auto zip = here->OpenFile("in.zip");
  CHECK(zip.has_value());
  auto out = landing::Folder::Open(kDir / "out");
  CHECK(out.has_value());
  const sidecar::ZipLimits limits{
      .fileBytes = std::int64_t{1} << 20, .fileCount = 64, .zipBytes = static_cast<std::int64_t>(size)};
  auto r = testsupport::RunTask([&](boost::asio::io_context& io) {
    return extract(async::Context::Background(io.get_executor()), std::make_shared<landing::File>(std::move(*zip)),
                   std::make_shared<landing::Folder>(std::move(*out)), limits);
  });
  CHECK(landing::Disk().Settle(std::chrono::seconds(10)));
  if (!r) {
    CHECK(!r.error().Text().empty());
    CHECK(r.error().Kind() == ErrorKind::file || r.error().Kind() == ErrorKind::tooLarge);
  }
  std::int64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(kDir / "out")) {
    const auto st = fs::symlink_status(e.path());
    CHECK(fs::is_directory(st) || fs::is_regular_file(st));
    if (fs::is_regular_file(st)) bytes += static_cast<std::int64_t>(fs::file_size(e.path()));
  }
  CHECK(bytes <= limits.fileBytes);
  if (r) CHECK(*r == bytes);
  fs::remove_all(kDir);
  return 0;
}

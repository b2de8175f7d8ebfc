// zip-extract: the folder stream's reader (ZipReader) alone, landing files
// with plain POSIX calls, against writing the same stream as one file. The
// stream is made in memory first (ZipStream, bytes from a pseudo-random
// generator), then fed in 64 KiB pieces, as records arrive. Runs alternate
// between the two and the reader into a sink that drops the bytes (its
// checks and CRC-32 alone); prints each run and the medians of wall and
// CPU seconds (user + system, of this process).
//
//   zip-extract DIR FILES FILE_SIZE [RUNS]     e.g. /tmp 64 16777216 5
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "wormhole/directory/entry_sink.h"
#include "wormhole/directory/zip_reader.h"
#include "wormhole/directory/zip_stream.h"

namespace {

namespace fs = std::filesystem;
using wormhole::directory::ZipReader;

// The one-file write and the reader both take the stream in pieces of this size, so their times
// differ by the work done and not by the size of the calls.
constexpr std::size_t kPiece = 64 * 1024;

// A file's bytes: the same pseudo-random block for every file.
class BlockSource : public wormhole::ReadSeeker {
 public:
  BlockSource(const std::vector<std::uint8_t>& block) : block_(block) {}
  Result<std::size_t> Read(std::span<std::uint8_t> out) override {
    // The end is reported as the ErrEOF error, not as a count of zero; an empty block gives it on
    // the first call.
    if (at_ == block_.size()) return Fail(ErrEOF());
    const std::size_t n = std::min(out.size(), block_.size() - at_);
    std::memcpy(out.data(), block_.data() + at_, n);
    at_ += n;
    return n;
  }
  // Every seek fails, so a source can be read only once, from front to back.
  Result<std::int64_t> Seek(std::int64_t, wormhole::Whence) override { return Fail("no seeking"); }

 private:
  // Held by reference: the block must stay alive and unchanged until the stream has been read to
  // its end.
  const std::vector<std::uint8_t>& block_;
  std::size_t at_ = 0;
};

// The reason comes from errno, so this must run before another system call can overwrite it.
Error osError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// Files land below root with open, write and close.
class PosixSink : public wormhole::directory::EntrySink {
 public:
  explicit PosixSink(std::string root) : root_(std::move(root)) {}
  Status BeginFolder(std::string_view path) override {
    const std::string p = root_ + "/" + std::string(path);
    // mkdir makes one level and fails if the folder exists, so a parent has to arrive before its
    // children and the root must start empty.
    if (::mkdir(p.c_str(), 0777) != 0) return Fail(osError("mkdir " + p));
    return {};
  }
  Status BeginFile(std::string_view path, std::uint64_t) override {
    const std::string p = root_ + "/" + std::string(path);
    // O_EXCL turns an existing file into an error instead of overwriting it. One descriptor is
    // held at a time, so each file must be ended before the next begins.
    fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) return Fail(osError("open " + p));
    return {};
  }
  Status Write(std::span<const std::uint8_t> bytes) override {
    // A write may be partial; the span shrinks by what was taken until nothing is left. An empty
    // span makes no system call.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n <= 0) return Fail(osError("write"));
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }
  Status EndFile() override {
    if (::close(fd_) != 0) return Fail(osError("close"));
    // Marks that no file is open, so a later Abort does not close the same descriptor again.
    fd_ = -1;
    return {};
  }
  Status Finish() override { return {}; }
  void Abort() override {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  std::string root_;
  int fd_ = -1;
};

// Takes every call and keeps nothing.
class DropSink : public wormhole::directory::EntrySink {
 public:
  Status BeginFolder(std::string_view) override { return {}; }
  Status BeginFile(std::string_view, std::uint64_t) override { return {}; }
  Status Write(std::span<const std::uint8_t>) override { return {}; }
  Status EndFile() override { return {}; }
  Status Finish() override { return {}; }
  void Abort() override {}
};

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Times {
  double wall = 0;
  double cpu = 0;
};

template <class F>
Times timed(F&& f) {
  // The CPU reading is taken before the wall clock starts and, as braces evaluate left to right,
  // again after it stops. The wall interval thus lies inside the CPU one.
  const double cpu = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), cpuSeconds() - cpu};
}

// Sorts its own copy, so the caller's order is kept. An even count averages the middle two: 1, 2,
// 4, 9 gives 3. v must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: zip-extract DIR FILES FILE_SIZE [RUNS]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int files = std::atoi(argv[2]);
  const auto fileSize = static_cast<std::size_t>(std::atoll(argv[3]));
  const int runs = argc > 4 ? std::atoi(argv[4]) : 5;

  std::vector<std::uint8_t> block(fileSize);
  // The fixed start value gives the same bytes in every execution. It must not be zero, since
  // shifts and xors would then keep x at zero for good.
  std::uint64_t x = 0x9E3779B97F4A7C15;
  for (auto& b : block) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  // Files spread over folders of 100, as a photo folder might be.
  std::vector<wormhole::directory::ZipEntry> entries;
  for (int i = 0; i < files; ++i) {
    std::string folder = "d";
    folder += std::to_string(i / 100);
    folder += '/';
    // The folder entry goes in ahead of its first file, because PosixSink can open a file only in
    // a folder that exists. With 250 files, entries for d0/, d1/ and d2/ are added at i = 0, 100
    // and 200, and d2/ holds the last 50.
    if (i % 100 == 0) entries.push_back({folder, true, 0, 0, 0x21, ""});
    std::string name = folder;
    name += 'f';
    name += std::to_string(i);
    entries.push_back({name, false, static_cast<std::int64_t>(fileSize), 0, 0x21, ""});
  }
  // Each call makes a new source that starts at the block's first byte. The entry is ignored,
  // which works because every file entry declares the block's size.
  wormhole::directory::ZipStream z(std::move(entries), [&block](const wormhole::directory::ZipEntry&) {
    return Result<std::unique_ptr<wormhole::ReadSeeker>>(std::make_unique<BlockSource>(block));
  });
  std::vector<std::uint8_t> zip(static_cast<std::size_t>(z.Size()));
  // Read may return less than the space offered, so this repeats until the size announced by the
  // stream is filled.
  for (std::size_t at = 0; at < zip.size();) {
    auto n = z.Read(std::span(zip).subspan(at));
    if (!n) {
      std::fprintf(stderr, "zip stream: %s\n", n.error().Text().c_str());
      return 1;
    }
    at += *n;
  }
  // The zip now holds its own copy of the bytes. clear alone would keep the capacity, hence the
  // request to shrink. z must not be read after this, as its sources refer to block.
  block.clear();
  block.shrink_to_fit();

  const std::string one = dir + "/zw-bench-one.zip";
  const std::string tree = dir + "/zw-bench-tree";
  std::vector<double> oneWall, oneCpu, readerWall, readerCpu, dropWall, dropCpu;
  // Puts the whole stream through a new reader, since each run starts again from the first byte.
  // The last piece may be short: 150,000 bytes go in as 65,536, 65,536 and 18,928.
  const auto read = [&](wormhole::directory::EntrySink& sink) {
    ZipReader reader(sink, {static_cast<std::int64_t>(zip.size()), files, static_cast<std::int64_t>(zip.size())});
    for (std::size_t at = 0; at < zip.size(); at += kPiece) {
      auto state = reader.Feed(std::span(zip).subspan(at, std::min(kPiece, zip.size() - at)));
      if (!state) {
        std::fprintf(stderr, "reader: %s\n", state.error().Text().c_str());
        std::exit(1);
      }
    }
  };
  for (int r = 0; r < runs; ++r) {
    // A file left by an interrupted run would make the O_EXCL open fail. Removal stays outside
    // timed, here and below, so it is not measured.
    fs::remove(one);
    const Times a = timed([&] {
      const int fd = ::open(one.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      for (std::size_t at = 0; at < zip.size(); at += kPiece) {
        const std::size_t n = std::min(kPiece, zip.size() - at);
        // A short write ends the program, and so does a failed open, because writing to descriptor
        // -1 returns -1.
        if (::write(fd, zip.data() + at, n) != static_cast<ssize_t>(n)) std::abort();
      }
      ::close(fd);
    });
    fs::remove(one);
    fs::remove_all(tree);
    ::mkdir(tree.c_str(), 0777);
    // The tree was made afresh just above, as PosixSink refuses folders and files that already
    // exist.
    const Times b = timed([&] {
      PosixSink sink(tree);
      read(sink);
    });
    fs::remove_all(tree);
    // The same reader work without any file calls, so the gap between b and c is the cost of
    // landing the files.
    const Times c = timed([&] {
      DropSink sink;
      read(sink);
    });
    std::printf("run %d: one file %.2f s (%.2f CPU), reader %.2f s (%.2f CPU), no files %.2f s (%.2f CPU)\n", r + 1,
                a.wall, a.cpu, b.wall, b.cpu, c.wall, c.cpu);
    dropWall.push_back(c.wall);
    dropCpu.push_back(c.cpu);
    oneWall.push_back(a.wall);
    oneCpu.push_back(a.cpu);
    readerWall.push_back(b.wall);
    readerCpu.push_back(b.cpu);
  }
  std::printf("%d files of %zu bytes, %zu-byte stream, %d runs, median wall (CPU) seconds:\n", files, fileSize,
              zip.size(), runs);
  std::printf("  one file  %.2f (%.2f)\n  reader    %.2f (%.2f)\n  no files  %.2f (%.2f)\n", median(oneWall),
              median(oneCpu), median(readerWall), median(readerCpu), median(dropWall), median(dropCpu));
  return 0;
}

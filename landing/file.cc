/*
 * Implements the move-only owner of an open handle, once with Win32 calls and once with POSIX
 * ones. Write loops until the span is used up and counts the bytes in written_; on Linux
 * writeBehind compares that count with writebackStarted_ to push complete windows to the device
 * early, so Truncate resets both. The destructor and move assignment close without a sync and
 * report nothing: a caller that needs durable bytes or the last errors has to call Sync or Close.
 */
#include "landing/file.h"

#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#ifdef _WIN32
// winsock2.h before windows.h: a unity batch may put Asio, which needs it
// first, after this file.
#include <winsock2.h>

#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "landing/disk_error.h"

namespace landing {

namespace {

// Write-behind works in windows of this many bytes: once one is complete
// its writeback starts, and the one before it is waited for and dropped
// from the page cache. Two windows are in memory at most.
constexpr std::int64_t kWriteBehindWindow = std::int64_t{8} << 20;

}  // namespace

std::atomic<int> slowSyncMs{0};

void PauseBeforeSync() {
  if (const int ms = slowSyncMs.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    closeNow();
    // A default File holds the platform's invalid handle; left in o, it keeps o's destructor from
    // closing the handle taken here.
    h_ = std::exchange(o.h_, File().h_);
    label_ = std::move(o.label_);
    written_ = std::exchange(o.written_, 0);
    writebackStarted_ = std::exchange(o.writebackStarted_, 0);
  }
  return *this;
}

File::~File() { closeNow(); }

#ifdef _WIN32

bool File::IsOpen() const { return h_ != INVALID_HANDLE_VALUE; }

void File::closeNow() {
  if (IsOpen()) CloseHandle(h_);
  h_ = INVALID_HANDLE_VALUE;
}

Status File::Write(std::span<const std::uint8_t> data) {
  if (!IsOpen()) return Fail("write " + label_ + ": file already closed", ErrorKind::file);
  while (!data.empty()) {
    // WriteFile takes a 32-bit length. Without the cap a span of exactly 4 GiB would be cast to 0;
    // with it, that span takes four calls of 1 GiB.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), DWORD{1} << 30));
    DWORD done = 0;
    if (!WriteFile(h_, data.data(), want, &done, nullptr)) return Fail(DiskError("write", label_, GetLastError()));
    // A success that wrote nothing would repeat this loop forever, so it is reported as a full
    // disk.
    if (done == 0) return Fail(DiskError("write", label_, ERROR_DISK_FULL));
    data = data.subspan(done);
    written_ += done;
  }
  return {};
}

Result<std::size_t> File::ReadAt(std::int64_t offset, std::span<std::uint8_t> out) const {
  std::size_t got = 0;
  while (got < out.size()) {
    OVERLAPPED at{};
    const auto pos = static_cast<std::uint64_t>(offset) + got;
    // The position goes in as two 32-bit halves: 5 GiB becomes OffsetHigh 1 and Offset 1 GiB.
    at.Offset = static_cast<DWORD>(pos);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - got, DWORD{1} << 30));
    DWORD n = 0;
    if (!ReadFile(h_, out.data() + got, want, &n, &at)) {
      // With an explicit offset, reading at the end fails with this code instead of giving 0
      // bytes; it only ends the loop.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return Fail(DiskError("read", label_, GetLastError()));
    }
    if (n == 0) break;
    got += n;
  }
  return got;
}

Result<std::int64_t> File::Size() const {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h_, &size)) return Fail(DiskError("stat", label_, GetLastError()));
  return static_cast<std::int64_t>(size.QuadPart);
}

Status File::Truncate(std::int64_t size) {
  LARGE_INTEGER at;
  at.QuadPart = size;
  // SetEndOfFile cuts at the file pointer, so the pointer has to move first; it also leaves the
  // next Write at the new end.
  if (!SetFilePointerEx(h_, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h_)) {
    return Fail(DiskError("write", label_, GetLastError()));
  }
  written_ = size;
  writebackStarted_ = size - size % kWriteBehindWindow;
  return {};
}

Status File::Sync() {
  if (!IsOpen()) return Fail("write " + label_ + ": file already closed", ErrorKind::file);
  PauseBeforeSync();
  if (!FlushFileBuffers(h_)) return Fail(DiskError("write", label_, GetLastError()));
  return {};
}

// On a file already closed, Sync gives the error and closeNow does nothing.
Status File::Close(Durability) {
  // Windows has no sync of a whole tree: every file is synced on its own.
  Status st = Sync();
  closeNow();
  return st;
}

void File::writeBehind() {}

#else

bool File::IsOpen() const { return h_ >= 0; }

void File::closeNow() {
  if (IsOpen()) ::close(h_);
  h_ = -1;
}

Status File::Write(std::span<const std::uint8_t> data) {
  if (!IsOpen()) return Fail("write " + label_ + ": file already closed", ErrorKind::file);
  while (!data.empty()) {
    // May take fewer bytes than asked; the loop goes on with the rest. After a failure the part
    // already written stays in the file and in written_.
    const ssize_t n = ::write(h_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(DiskError("write", label_, LastCode()));
    }
    data = data.subspan(static_cast<std::size_t>(n));
    written_ += n;
  }
  writeBehind();
  return {};
}

Result<std::size_t> File::ReadAt(std::int64_t offset, std::span<std::uint8_t> out) const {
  std::size_t got = 0;
  while (got < out.size()) {
    // pread leaves the file offset alone, so reading back does not move where the next Write goes.
    const ssize_t n = ::pread(h_, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(DiskError("read", label_, LastCode()));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<std::int64_t> File::Size() const {
  struct stat st {};
  if (::fstat(h_, &st) != 0) return Fail(DiskError("stat", label_, LastCode()));
  return static_cast<std::int64_t>(st.st_size);
}

Status File::Truncate(std::int64_t size) {
  // ftruncate does not move the offset: without the lseek, a Write after a cut would land at the
  // old position and leave a gap of zeros.
  if (::ftruncate(h_, static_cast<off_t>(size)) != 0 || ::lseek(h_, static_cast<off_t>(size), SEEK_SET) < 0) {
    return Fail(DiskError("write", label_, LastCode()));
  }
  written_ = size;
  // Rounded down to a window's start, as writeBehind steps in whole windows: 20 MiB gives 16 MiB,
  // and the next writeback begins there, covering the partial window again.
  writebackStarted_ = size - size % kWriteBehindWindow;
  return {};
}

Status File::Sync() {
  if (!IsOpen()) return Fail("write " + label_ + ": file already closed", ErrorKind::file);
  PauseBeforeSync();
  if (::fsync(h_) != 0) return Fail(DiskError("write", label_, LastCode()));
  return {};
}

Status File::Close(Durability durability) {
  if (!IsOpen()) return Fail("write " + label_ + ": file already closed", ErrorKind::file);
  // Keeps the first failure: the close below runs even after a failed sync, but its own error
  // counts only while st is still good.
  Status st;
#ifdef __linux__
  // With withTree nothing is synced here, so the bytes are not durable until the caller's
  // Folder::SyncTree has succeeded.
  if (durability == Durability::now) st = Sync();
#else
  (void)durability;
  st = Sync();
#endif
  // A file system that reports a failed write only at the close (NFS).
  if (::close(std::exchange(h_, -1)) != 0 && st && errno != EINTR) st = Fail(DiskError("write", label_, LastCode()));
  return st;
}

// With 20 MiB written and nothing started, the first pass starts 0 to 8 MiB; the second starts 8
// to 16 MiB, then waits for the first window and drops it. The last 4 MiB stay until a later Write
// completes their window or a sync takes them.
void File::writeBehind() {
#ifdef __linux__
  // The results are not checked: a device error stays recorded on the file
  // and is reported by the final sync.
  while (written_ - writebackStarted_ >= kWriteBehindWindow) {
    ::sync_file_range(h_, writebackStarted_, kWriteBehindWindow, SYNC_FILE_RANGE_WRITE);
    // The first window has none before it; its offset would be negative.
    if (writebackStarted_ >= kWriteBehindWindow) {
      // Waited for before the drop, because POSIX_FADV_DONTNEED does not discard pages that are
      // still dirty.
      const off_t done = writebackStarted_ - kWriteBehindWindow;
      ::sync_file_range(h_, done, kWriteBehindWindow,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      ::posix_fadvise(h_, done, kWriteBehindWindow, POSIX_FADV_DONTNEED);
    }
    writebackStarted_ += kWriteBehindWindow;
  }
#endif
}

#endif

}  // namespace landing

#include "sidecars/zelk-wormhole/save_file.h"

#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#ifdef _WIN32
// windows.h before the headers that use it.
#include <windows.h>

#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "internal/crypto/identifiers.h"
#include "internal/files/os_file.h"
#include "sidecars/zelk-wormhole/paths.h"

namespace sidecar {

namespace {

namespace fs = std::filesystem;

// Room for the temporary name's additions within the usual 255-byte limit
// on one path element.
constexpr std::size_t maxNameInTemp = 200;

// The size of one write to the file.
constexpr std::size_t kSaveChunk = std::size_t{256} << 10;

// Write-behind works in windows of this many bytes: once one is complete
// its writeback starts, and the one before it is waited for and dropped
// from the page cache. Two windows are in memory at most.
constexpr std::int64_t kWriteBehindWindow = std::int64_t{8} << 20;

std::string shortened(std::string name) {
  if (name.size() <= maxNameInTemp) return name;
  std::size_t n = maxNameInTemp;
  // Never cut a multi-byte character in two.
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  name.resize(n);
  return name;
}

int syncToDevice(std::FILE* f) {
#ifdef _WIN32
  return _commit(_fileno(f));
#else
  return ::fsync(fileno(f));
#endif
}

#ifdef _WIN32
// Whether another program holds path open without sharing it for deletion
// (which is what replacing it needs). Moving onto such a file fails with
// ERROR_ACCESS_DENIED, as it does for a read-only one; asking for delete
// access while sharing everything tells the two apart.
bool heldOpenElsewhere(const fs::path& path) {
  HANDLE h = CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(h);
  return false;
}
#endif

// The temporary files that exist now (one at most in practice).
std::set<std::string>& livePartials() {
  static std::set<std::string> live;
  return live;
}

}  // namespace

void removePartialFiles() {
  for (const auto& p : livePartials()) {
    std::error_code ec;
    fs::remove(fsPath(p), ec);
  }
  livePartials().clear();
}

Result<std::unique_ptr<partialFile>> partialFile::create(const std::string& target) {
  const fs::path t = fsPath(target);
  std::error_code ec;
  if (fs::is_directory(fs::status(t, ec))) return fail(files::osError("open", target, EISDIR));

  fs::path dir = t.parent_path();
  std::string name = ".";
  name += shortened(files::pathText(t.filename()));
  name += ".zw-partial-";
  name += crypto::RandHex(8);
  const fs::path temp = dir.empty() ? fs::path(fsPath(name)) : dir / fsPath(name);

  errno = 0;
  // "x": never reuse a file that is already there.
  std::FILE* f = files::openFile(temp, "wbx");
  if (f == nullptr) return fail(files::osError("open", target, errno != 0 ? errno : EIO));
  // saveStream hands over large pieces; a stdio buffer would only copy them.
  std::setvbuf(f, nullptr, _IONBF, 0);
  livePartials().insert(files::pathText(temp));
  return std::unique_ptr<partialFile>(new partialFile(f, target, files::pathText(temp)));
}

partialFile::~partialFile() {
  if (!committed_) discard();
}

void partialFile::discard() {
  if (f_ != nullptr) {
    std::fclose(f_);
    f_ = nullptr;
  }
  std::error_code ec;
  fs::remove(fsPath(temp_), ec);
  livePartials().erase(temp_);
}

Status partialFile::write(std::span<const std::uint8_t> data) {
  if (f_ == nullptr) return fail("write " + target_ + ": file already closed", ErrorKind::file);
  if (data.empty()) return {};
  errno = 0;
  if (std::fwrite(data.data(), 1, data.size(), f_) != data.size()) {
    return fail(files::osError("write", target_, errno != 0 ? errno : EIO));
  }
  written_ += static_cast<std::int64_t>(data.size());
  writeBehind();
  return {};
}

void partialFile::writeBehind() {
#ifdef __linux__
  // The results are not checked: a device error stays recorded on the file
  // and is reported by the flush in commit().
  const int fd = fileno(f_);
  while (written_ - writebackStarted_ >= kWriteBehindWindow) {
    ::sync_file_range(fd, writebackStarted_, kWriteBehindWindow, SYNC_FILE_RANGE_WRITE);
    if (writebackStarted_ >= kWriteBehindWindow) {
      const off_t done = writebackStarted_ - kWriteBehindWindow;
      ::sync_file_range(fd, done, kWriteBehindWindow,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      ::posix_fadvise(fd, done, kWriteBehindWindow, POSIX_FADV_DONTNEED);
    }
    writebackStarted_ += kWriteBehindWindow;
  }
#endif
}

Status partialFile::commit() {
  if (f_ == nullptr) return fail("write " + target_ + ": file already closed", ErrorKind::file);
  errno = 0;
  // Durable before it takes the target's place, so that a crash right
  // after the rename cannot leave an empty file where the old one was.
  bool failed = std::fflush(f_) != 0 || syncToDevice(f_) != 0;
  int err = errno;
  if (std::fclose(f_) != 0 && !failed) {
    failed = true;
    err = errno;
  }
  f_ = nullptr;
  if (failed) {
    discard();
    return fail(files::osError("write", target_, err != 0 ? err : EIO));
  }
#ifdef _WIN32
  // std::filesystem::rename fails here when the target exists. The flush
  // above went through FlushFileBuffers (_commit); the move itself is
  // written through before it returns.
  if (!MoveFileExW(fsPath(temp_).c_str(), fsPath(target_).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    discard();
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION ||
        (err == ERROR_ACCESS_DENIED && heldOpenElsewhere(fsPath(target_)))) {
      return fail("replace " + target_ + ": the file is in use by another program", ErrorKind::file);
    }
    std::string text = std::system_category().message(static_cast<int>(err));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    return fail("replace " + target_ + ": " + text, ErrorKind::file);
  }
#else
  std::error_code ec;
  fs::rename(fsPath(temp_), fsPath(target_), ec);
  if (ec) {
    discard();
    return fail("rename " + temp_ + " " + target_ + ": " + ec.message(), ErrorKind::file);
  }
#endif
  committed_ = true;
  livePartials().erase(temp_);
  return {};
}

async::Task<Result<std::int64_t>> saveStream(const std::string& target, readFunc read, writtenFunc written) {
  auto file = partialFile::create(target);
  if (!file) co_return fail(file.error());
  // Reads arrive a record (about 16 KiB) at a time; they are gathered into
  // one large write.
  std::vector<std::uint8_t> buf(kSaveChunk);
  std::int64_t saved = 0;
  bool atEnd = false;
  while (!atEnd) {
    std::size_t filled = 0;
    while (filled < buf.size()) {
      std::span<std::uint8_t> view =
          std::span(buf).subspan(filled);  // named: g++ 12 mishandles temporaries in co_await calls
      auto n = co_await read(view);
      if (!n) {
        if (n.error() != errEOF()) co_return fail(n.error());
        atEnd = true;
        break;
      }
      filled += *n;
    }
    if (auto st = (*file)->write({buf.data(), filled}); !st) co_return fail(st.error());
    saved += static_cast<std::int64_t>(filled);
    if (written) written(saved);
  }
  if (auto st = (*file)->commit(); !st) co_return fail(st.error());
  co_return saved;
}

}  // namespace sidecar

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
#include <stdio.h>  // renameat2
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
constexpr std::size_t kMaxNameInTemp = 200;

// The size of one write to the file.
constexpr std::size_t kSaveChunk = std::size_t{256} << 10;

// Write-behind works in windows of this many bytes: once one is complete
// its writeback starts, and the one before it is waited for and dropped
// from the page cache. Two windows are in memory at most.
constexpr std::int64_t kWriteBehindWindow = std::int64_t{8} << 20;

std::string shortened(std::string name) {
  if (name.size() <= kMaxNameInTemp) return name;
  std::size_t n = kMaxNameInTemp;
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

// How many names keepBoth tries: "NAME" and then up to "NAME (10000).EXT".
constexpr int kKeepBothNames = 10000;

#ifdef _WIN32
// The system's text for a Windows error, without its final line end and
// full stop.
std::string windowsText(DWORD err) {
  std::string text = std::system_category().message(static_cast<int>(err));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return text;
}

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

#ifndef _WIN32
// The file system lacks what was asked for, as opposed to refusing it.
#ifdef __linux__
bool unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }
#endif
bool noHardLinks(int err) { return err == EPERM || err == ENOSYS || err == EOPNOTSUPP; }

// Moves from onto to unless a file (or anything else) of that name exists:
// 0 when moved, EEXIST when the name is taken, else the errno value. `way`
// moves down to the next way when the file system lacks the current one.
int moveNoReplace(const fs::path& from, const fs::path& to, TakeNameWay& way) {
#ifdef __linux__
  if (way == TakeNameWay::renameNoReplace) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (!unsupported(errno)) return errno;
    way = TakeNameWay::hardLink;
  }
#endif
  if (way != TakeNameWay::reserve) {
    if (::link(from.c_str(), to.c_str()) == 0) {
      // Both names are the one file now; only the new one is wanted.
      ::unlink(from.c_str());
      return 0;
    }
    if (!noHardLinks(errno)) return errno;
    way = TakeNameWay::reserve;
  }
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  ::close(fd);
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  const int err = errno;
  ::unlink(to.c_str());
  return err;
}
#endif

// The temporary files that exist now (one at most in practice).
std::set<std::string>& livePartials() {
  static std::set<std::string> live;
  return live;
}

}  // namespace

#ifndef _WIN32
int SyncDirectoryOf(const fs::path& file) {
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES ? 0 : errno;
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err == EINVAL ? 0 : err;
}

int (*directorySync)(const fs::path& file) = SyncDirectoryOf;

#ifdef __linux__
TakeNameWay firstWay = TakeNameWay::renameNoReplace;
#else
TakeNameWay firstWay = TakeNameWay::hardLink;
#endif
#endif

void RemovePartialFiles() {
  for (const auto& p : livePartials()) {
    std::error_code ec;
    fs::remove_all(FsPath(p), ec);
  }
  livePartials().clear();
}

void TrackPartial(const std::string& path) { livePartials().insert(path); }
void UntrackPartial(const std::string& path) { livePartials().erase(path); }

std::string PartialPath(const std::string& target) {
  const fs::path t = FsPath(target);
  fs::path dir = t.parent_path();
  std::string name = ".";
  name += shortened(files::PathText(t.filename()));
  name += ".zw-partial-";
  name += crypto::RandHex(8);
  return files::PathText(dir.empty() ? fs::path(FsPath(name)) : dir / FsPath(name));
}

Result<std::unique_ptr<PartialFile>> PartialFile::Create(const std::string& target, ExistingFile mode) {
  const fs::path t = FsPath(target);
  std::error_code ec;
  if (fs::is_directory(fs::status(t, ec))) return Fail(files::OsError("open", target, EISDIR));
  auto f = Scratch(target);
  if (f) (*f)->mode_ = mode;
  return f;
}

Result<std::unique_ptr<PartialFile>> PartialFile::Scratch(const std::string& target) {
  const fs::path temp = FsPath(PartialPath(target));
  errno = 0;
  // "x": never reuse a file that is already there.
  std::FILE* f = files::OpenFile(temp, "wbx");
  if (f == nullptr) return Fail(files::OsError("open", target, errno != 0 ? errno : EIO));
  // SaveStream hands over large pieces; a stdio buffer would only copy them.
  std::setvbuf(f, nullptr, _IONBF, 0);
  livePartials().insert(files::PathText(temp));
  return std::unique_ptr<PartialFile>(new PartialFile(f, target, files::PathText(temp), ExistingFile::replace));
}

PartialFile::~PartialFile() {
  if (!committed_) discard();
}

void PartialFile::discard() {
  if (f_ != nullptr) {
    std::fclose(f_);
    f_ = nullptr;
  }
  std::error_code ec;
  fs::remove(FsPath(temp_), ec);
  livePartials().erase(temp_);
}

Status PartialFile::Write(std::span<const std::uint8_t> data) {
  if (f_ == nullptr) return Fail("write " + target_ + ": file already closed", ErrorKind::file);
  if (data.empty()) return {};
  errno = 0;
  if (std::fwrite(data.data(), 1, data.size(), f_) != data.size()) {
    return Fail(files::OsError("write", target_, errno != 0 ? errno : EIO));
  }
  written_ += static_cast<std::int64_t>(data.size());
  writeBehind();
  return {};
}

void PartialFile::writeBehind() {
#ifdef __linux__
  // The results are not checked: a device error stays recorded on the file
  // and is reported by the flush in Commit().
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

Status PartialFile::Commit(const std::function<Status()>& mayRename) {
  if (f_ == nullptr) return Fail("write " + target_ + ": file already closed", ErrorKind::file);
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
    return Fail(files::OsError("write", target_, err != 0 ? err : EIO));
  }
  // Asked after the flush, which can take long, and just before the rename.
  if (mayRename) {
    if (auto st = mayRename(); !st) {
      discard();
      return st;
    }
  }
  if (mode_ == ExistingFile::keepBoth) {
    if (auto st = takeFreeName(); !st) {
      discard();
      return st;
    }
  } else {
#ifdef _WIN32
    // std::filesystem::rename fails here when the target exists. The flush
    // above went through FlushFileBuffers (_commit); the move itself is
    // written through before it returns, its directory entry included.
    if (!MoveFileExW(FsPath(temp_).c_str(), FsPath(target_).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      const DWORD err = GetLastError();
      discard();
      if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION ||
          (err == ERROR_ACCESS_DENIED && heldOpenElsewhere(FsPath(target_)))) {
        return Fail("replace " + target_ + ": the file is in use by another program", ErrorKind::file);
      }
      return Fail("replace " + target_ + ": " + windowsText(err), ErrorKind::file);
    }
#else
    std::error_code ec;
    fs::rename(FsPath(temp_), FsPath(target_), ec);
    if (ec) {
      discard();
      return Fail("rename " + temp_ + " " + target_ + ": " + ec.message(), ErrorKind::file);
    }
#endif
  }
  committed_ = true;
  livePartials().erase(temp_);
#ifndef _WIN32
  // The new name reaches the device before the sender hears that the file
  // arrived.
  if (const int err = directorySync(FsPath(final_)); err != 0) {
    const std::string dir = files::PathText(FsPath(final_).parent_path());
    return Fail(files::OsError("sync", dir.empty() ? "." : dir, err));
  }
#endif
  return {};
}

Status PartialFile::Close() {
  if (f_ == nullptr) return Fail("write " + target_ + ": file already closed", ErrorKind::file);
  errno = 0;
  bool failed = std::fflush(f_) != 0;
  int err = errno;
  if (std::fclose(f_) != 0 && !failed) {
    failed = true;
    err = errno;
  }
  f_ = nullptr;
  if (failed) return Fail(files::OsError("write", target_, err != 0 ? err : EIO));
  return {};
}

Status PartialFile::takeFreeName() {
  const fs::path target = FsPath(target_);
  const std::string base = files::PathText(target.filename());
#ifndef _WIN32
  TakeNameWay way = firstWay;
#endif
  for (int n = 1; n <= kKeepBothNames; ++n) {
    const std::string name = n == 1 ? target_ : files::PathText(target.parent_path() / FsPath(KeepBothName(base, n)));
#ifdef _WIN32
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is
    // taken, and it is written through as above.
    if (MoveFileExW(FsPath(temp_).c_str(), FsPath(name).c_str(), MOVEFILE_WRITE_THROUGH)) {
      final_ = name;
      return {};
    }
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) continue;
    return Fail("rename " + temp_ + " " + name + ": " + windowsText(err), ErrorKind::file);
#else
    const int err = moveNoReplace(FsPath(temp_), FsPath(name), way);
    if (err == 0) {
      final_ = name;
      return {};
    }
    if (err == EEXIST) continue;
    return Fail(files::OsError("rename", temp_ + " " + name, err));
#endif
  }
  return Fail(
      "rename " + temp_ + " " + target_ + ": every name up to \"" + KeepBothName(base, kKeepBothNames) + "\" is taken",
      ErrorKind::file);
}

async::Task<Result<SavedStream>> SaveStream(const std::string& target, ReadFunc read, WrittenFunc written,
                                            ExistingFile mode, LandingHooks hooks) {
  auto file = PartialFile::Create(target, mode);
  if (!file) co_return Fail(file.error());
  auto saved = co_await ReceiveStream(**file, std::move(read), std::move(written));
  if (!saved) co_return Fail(saved.error());
  if (hooks.step) hooks.step(LandingStep::syncing);
  if (auto st = (*file)->Commit(hooks.mayCommit); !st) co_return Fail(st.error());
  co_return SavedStream{(*file)->Path(), *saved};
}

async::Task<Result<std::int64_t>> ReceiveStream(PartialFile& file, ReadFunc read, WrittenFunc written) {
  // Reads arrive a record (about 16 KiB) at a time; they are gathered into
  // one large write.
  std::vector<std::uint8_t> buf(kSaveChunk);
  std::int64_t saved = 0;
  bool atEnd = false;
  while (!atEnd) {
    std::size_t filled = 0;
    while (filled < buf.size()) {
      std::span<std::uint8_t> view = std::span(buf).subspan(filled);
      auto n = co_await read(view);
      if (!n) {
        if (n.error() != ErrEOF()) co_return Fail(n.error());
        atEnd = true;
        break;
      }
      filled += *n;
    }
    if (auto st = file.Write({buf.data(), filled}); !st) co_return Fail(st.error());
    saved += static_cast<std::int64_t>(filled);
    if (written) written(saved);
  }
  co_return saved;
}

}  // namespace sidecar

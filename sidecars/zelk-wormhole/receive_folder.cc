#include "sidecars/zelk-wormhole/receive_folder.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "internal/files/os_file.h"
#include "sidecars/zelk-wormhole/paths.h"
#include "sidecars/zelk-wormhole/quote.h"

namespace sidecar {

namespace {

namespace fs = std::filesystem;

// How many names are tried: "NAME" and then up to "NAME (10000)".
constexpr int kFolderNames = 10000;

// The temporary folder: removed with all it holds unless it was renamed
// into place.
class PartialFolder {
 public:
  explicit PartialFolder(std::string path) : path_(std::move(path)) { TrackPartial(path_); }
  ~PartialFolder() {
    if (!kept_) {
      std::error_code ec;
      fs::remove_all(FsPath(path_), ec);
    }
    UntrackPartial(path_);
  }
  PartialFolder(const PartialFolder&) = delete;
  PartialFolder& operator=(const PartialFolder&) = delete;
  [[nodiscard]] const std::string& Path() const { return path_; }
  void Keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

[[nodiscard]] Status makeTempFolder(const std::string& path) {
#ifdef _WIN32
  if (CreateDirectoryW(FsPath(path).c_str(), nullptr)) return {};
  return Fail("mkdir " + path + ": " + std::system_category().message(static_cast<int>(GetLastError())),
              ErrorKind::file);
#else
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  return Fail(files::OsError("mkdir", path, errno));
#endif
}

#ifndef _WIN32
// 0 when moved, EEXIST when the name is taken, else the errno value.
int moveFolderNoReplace(const std::string& from, const std::string& to, FolderNameWay& way) {
#ifdef __linux__
  if (way == FolderNameWay::renameNoReplace) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    way = FolderNameWay::reserve;
  }
#endif
  // A rename replaces an empty folder only: the one made here, which no
  // one else can have made, and which holds nothing unless someone put it
  // there meanwhile (the rename then fails, and it is left to them).
  if (::mkdir(to.c_str(), 0700) != 0) return errno;
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  const int err = errno;
  ::rmdir(to.c_str());
  return err;
}
#endif

// Renames temp onto target, or the first free numbered name beside it.
[[nodiscard]] Result<std::string> takeFreeFolderName(const std::string& temp, const std::string& target) {
  const std::string base = BaseName(target);
  const std::string dir = files::PathText(FsPath(target).parent_path());
#ifndef _WIN32
  FolderNameWay way = firstFolderWay;
#endif
  for (int n = 1; n <= kFolderNames; ++n) {
    const std::string name = n == 1 ? target : JoinPath(dir, NumberedFolderName(base, n));
#ifdef _WIN32
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is
    // taken, by a file or a folder.
    if (MoveFileExW(FsPath(temp).c_str(), FsPath(name).c_str(), MOVEFILE_WRITE_THROUGH)) return name;
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) continue;
    return Fail("rename " + temp + " " + name + ": " + std::system_category().message(static_cast<int>(err)),
                ErrorKind::file);
#else
    const int err = moveFolderNoReplace(temp, name, way);
    if (err == 0) return name;
    if (err == EEXIST || err == ENOTEMPTY) continue;
    return Fail(files::OsError("rename", temp + " " + name, err));
#endif
  }
  return Fail("rename " + temp + " " + target + ": every name up to \"" + NumberedFolderName(base, kFolderNames) +
                  "\" is taken",
              ErrorKind::file);
}

#ifndef _WIN32
// Every file extracted into dir, and dir's entries, on the device: one sync
// of its file system rather than one per file.
[[nodiscard]] Status syncFileSystem(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(files::OsError("sync", dir, errno));
  const int err = ::syncfs(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0) return Fail(files::OsError("sync", dir, err));
  return {};
}
#endif

}  // namespace

#ifndef _WIN32
#ifdef __linux__
FolderNameWay firstFolderWay = FolderNameWay::renameNoReplace;
#else
FolderNameWay firstFolderWay = FolderNameWay::reserve;
#endif
#endif

async::Task<Result<SavedStream>> ReceiveFolder(const async::Context& ctx, const std::string& offered,
                                               const std::string& out, ZipLimits limits, ReadFunc read,
                                               WrittenFunc written, LandingHooks hooks) {
  if (auto st = CheckOfferedName(offered); !st) co_return Fail(st.error());
  const std::string name = BaseName(offered);
  if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
    co_return Fail("offered name " + flags::Quote(offered) + ": no folder can take this name", ErrorKind::file);
  }
  if (auto st = MakeDirAll(out); !st) co_return Fail(st.error());
  const std::string target = JoinPath(out, name);

  // The zip, received as any file is; removed when this function returns.
  auto zip = PartialFile::Scratch(target);
  if (!zip) co_return Fail(zip.error());
  auto received = co_await ReceiveStream(**zip, std::move(read), std::move(written));
  if (!received) co_return Fail(received.error());
  if (auto st = (*zip)->Close(); !st) co_return Fail(st.error());

  if (hooks.step) hooks.step(LandingStep::extracting);
  const std::string tempPath = PartialPath(target);
  if (auto st = makeTempFolder(tempPath); !st) co_return Fail(st.error());
  PartialFolder temp(tempPath);
  auto extracted = co_await ExtractZip(ctx, (*zip)->TempPath(), temp.Path(), limits, hooks.extracted);
  if (!extracted) co_return Fail(extracted.error());
  zip->reset();
  if (hooks.step) hooks.step(LandingStep::syncing);
#ifndef _WIN32
  if (auto st = syncFileSystem(temp.Path()); !st) co_return Fail(st.error());
#endif
  if (ctx.Done()) co_return Fail(*ctx.Err());
  if (hooks.mayCommit) {
    if (auto st = hooks.mayCommit(); !st) co_return Fail(st.error());
  }
  auto final = takeFreeFolderName(temp.Path(), target);
  if (!final) co_return Fail(final.error());
  temp.Keep();
#ifndef _WIN32
  // The new name reaches the device before the sender hears of it.
  if (const int err = directorySync(FsPath(*final)); err != 0) {
    co_return Fail(files::OsError("sync", out, err));
  }
#endif
  co_return SavedStream{*final, *extracted};
}

}  // namespace sidecar

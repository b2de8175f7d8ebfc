#include "landing/folder.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#ifdef _WIN32
// winsock2.h before windows.h: a unity batch may put Asio, which needs it
// first, after this file.
#include <winsock2.h>

#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include "internal/files/os_file.h"
#include "landing/disk_error.h"

namespace landing {

namespace fs = std::filesystem;

namespace {

// One path element, nothing that leads elsewhere.
bool validName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return false;
  }
#ifdef _WIN32
  // A "\" leads into a folder, a ":" into an alternate data stream.
  if (name.find_first_of("\\:") != std::string::npos) return false;
#endif
  return true;
}

Error invalidName(std::string_view op, const std::string& text) { return files::OsError(op, text, EINVAL); }

}  // namespace

fs::path PathOf(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

Folder::Folder(Folder&& o) noexcept : Folder() { *this = std::move(o); }

Folder& Folder::operator=(Folder&& o) noexcept {
  if (this != &o) {
    closeNow();
    h_ = std::exchange(o.h_, Folder().h_);
    path_ = std::move(o.path_);
    readable_ = o.readable_;
  }
  return *this;
}

Folder::~Folder() { closeNow(); }

std::string Folder::Text() const { return path_.empty() ? std::string(".") : files::PathText(path_); }

fs::path Folder::ChildPath(const std::string& name) const {
#ifdef _WIN32
  return path_ / PathOf(name);
#else
  return path_ / name;
#endif
}

std::string Folder::ChildText(const std::string& name) const { return files::PathText(ChildPath(name)); }

#ifdef _WIN32

namespace {

// Folders this process holds: readable, and removable and renamable
// through the handle only; no one else may delete or rename them while
// they are held.
constexpr DWORD kHeldAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE | DELETE;
constexpr DWORD kHeldShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Opens an entry below a held folder as itself and checks it is a folder.
Result<HANDLE> openHeld(const fs::path& path, const std::string& text) {
  HANDLE h = CreateFileW(path.c_str(), kHeldAccess, kHeldShare, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(DiskError("open", text, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    return Fail(DiskError("open", text, err));
  }
  // A link or junction is not a folder here, as on POSIX systems.
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != FILE_ATTRIBUTE_DIRECTORY) {
    CloseHandle(h);
    return Fail(files::OsError("open", text, ENOTDIR));
  }
  return h;
}

// The names in the folder open as h, read through the handle itself (a
// search by path would be refused while a handle without delete sharing is
// open on the folder).
Result<std::vector<std::string>> namesAt(HANDLE h, const std::string& text) {
  std::vector<std::string> out;
  alignas(8) std::byte buf[16 * 1024];
  for (auto kind = FileIdBothDirectoryRestartInfo;; kind = FileIdBothDirectoryInfo) {
    if (!GetFileInformationByHandleEx(h, kind, buf, sizeof buf)) {
      const DWORD err = GetLastError();
      if (err == ERROR_NO_MORE_FILES) return out;
      return Fail(DiskError("read", text, err));
    }
    for (std::size_t at = 0;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf + at);
      const std::wstring name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") out.push_back(files::PathText(fs::path(name)));
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
}

// Removes what path names, as itself; a folder after what it holds.
Status removeTree(const fs::path& path, const std::string& text) {
  HANDLE h = CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return Fail(DiskError("remove", text, err));
  }
  BY_HANDLE_FILE_INFORMATION info;
  Status st;
  if (!GetFileInformationByHandle(h, &info)) {
    st = Fail(DiskError("remove", text, GetLastError()));
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
             (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    auto names = namesAt(h, text);
    if (!names) st = Fail(names.error());
    for (std::size_t i = 0; st && i < names->size(); ++i) {
      const fs::path child = path / PathOf((*names)[i]);
      st = removeTree(child, files::PathText(child));
    }
  }
  if (st) {
    FILE_DISPOSITION_INFO gone{TRUE};
    if (!SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone)) {
      st = Fail(DiskError("remove", text, GetLastError()));
    }
  }
  CloseHandle(h);
  return st;
}

// Opens path as `access`, `share` and `how` say, never through a link,
// and keeps it only when it is a file (not a folder, not a reparse point:
// "open PATH: ..." with ELOOP's text otherwise).
Result<HANDLE> openRegular(const fs::path& path, DWORD access, DWORD share, DWORD how, DWORD attributes,
                           const std::string& text) {
  HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, how, attributes | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(DiskError("open", text, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(h);
    return Fail(files::OsError("open", text, ELOOP));
  }
  return h;
}

}  // namespace

Folder::Folder() : h_(INVALID_HANDLE_VALUE) {}

bool Folder::IsOpen() const { return h_ != INVALID_HANDLE_VALUE; }

void Folder::closeNow() {
  if (IsOpen()) CloseHandle(h_);
  h_ = INVALID_HANDLE_VALUE;
}

Result<Folder> Folder::Open(const fs::path& path, std::string_view shownAs) {
  const std::string text =
      shownAs.empty() ? (path.empty() ? std::string(".") : files::PathText(path)) : std::string(shownAs);
  const fs::path p = path.empty() ? fs::path(L".") : path;
  // What the user named, followed if it is a link, and shared in full:
  // the user's own folder stays theirs to rename meanwhile.
  HANDLE h = CreateFileW(p.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(DiskError("open", text, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    CloseHandle(h);
    return Fail(files::OsError("open", text, ENOTDIR));
  }
  return Folder(h, path, true);
}

Status Folder::MakeAt(const fs::path& path, FolderUse) {
  if (CreateDirectoryW(path.c_str(), nullptr)) return {};
  return Fail(DiskError("mkdir", files::PathText(path), GetLastError()));
}

Result<Folder> Folder::MakeFolder(const std::string& name, FolderUse) const {
  const std::string text = ChildText(name);
  if (!validName(name)) return Fail(invalidName("mkdir", text));
  if (!CreateDirectoryW(ChildPath(name).c_str(), nullptr)) return Fail(DiskError("mkdir", text, GetLastError()));
  return OpenFolder(name);
}

Result<Folder> Folder::OpenFolder(const std::string& name) const {
  const std::string text = ChildText(name);
  if (!validName(name)) return Fail(invalidName("open", text));
  auto h = openHeld(ChildPath(name), text);
  if (!h) return Fail(h.error());
  return Folder(*h, ChildPath(name), true);
}

Result<File> Folder::MakeFile(const std::string& name, std::string_view shownAs) const {
  const std::string text = shownAs.empty() ? ChildText(name) : std::string(shownAs);
  if (!validName(name)) return Fail(invalidName("open", text));
  // CREATE_NEW: created here or not at all, whatever has the name (a file,
  // a folder, a link, or a long name whose 8.3 alias this is).
  HANDLE h = CreateFileW(ChildPath(name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(DiskError("open", text, GetLastError()));
  return File(h, text);
}

Result<File> Folder::OpenFile(const std::string& name) const {
  const std::string text = ChildText(name);
  if (!validName(name)) return Fail(invalidName("open", text));
  auto h = openRegular(ChildPath(name), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, text);
  if (!h) return Fail(h.error());
  return File(*h, text);
}

Result<std::optional<File>> Folder::OpenOrMakeFile(const std::string& name, bool exclusive) const {
  const std::string text = ChildText(name);
  if (!validName(name)) return Fail(invalidName("open", text));
  // Not deleted while it is open; held, with `exclusive`, by a lock on a
  // byte far past its end (as flock holds it elsewhere): its bytes and
  // times stay open to others.
  auto opened = openRegular(ChildPath(name), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, text);
  if (!opened) return Fail(opened.error());
  HANDLE h = *opened;
  if (exclusive) {
    OVERLAPPED past{};
    past.OffsetHigh = 0x40000000;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &past)) {
      const DWORD err = GetLastError();
      CloseHandle(h);
      if (err == ERROR_LOCK_VIOLATION) return std::optional<File>();
      return Fail(DiskError("open", text, err));
    }
  }
  return std::optional<File>(File(h, text));
}

Result<File> Folder::OpenToMove(const std::string& name) const {
  const std::string text = ChildText(name);
  if (!validName(name)) return Fail(invalidName("open", text));
  auto h = openRegular(ChildPath(name), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, OPEN_EXISTING, 0, text);
  if (!h) return Fail(h.error());
  return File(*h, text);
}

Result<EntryKind> Folder::KindOf(const std::string& name) const {
  const std::string text = ChildText(name);
  if (!validName(name)) return Fail(invalidName("stat", text));
  const DWORD a = GetFileAttributesW(ChildPath(name).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return EntryKind::none;
    return Fail(DiskError("stat", text, err));
  }
  if ((a & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryKind::link;
  if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::folder;
  if ((a & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::other;
  return EntryKind::file;
}

Result<std::vector<std::string>> Folder::Names() const { return namesAt(h_, Text()); }

Status Folder::Remove(const std::string& name) const {
  const std::string text = ChildText(name);
  if (!validName(name)) return Fail(invalidName("remove", text));
  return removeTree(ChildPath(name), text);
}

Status Folder::Sync() const { return {}; }

Status Folder::SyncTree() const { return {}; }

Status Folder::MakeUsual() const { return {}; }

#else

namespace {

mode_t modeFor(FolderUse use) {
  switch (use) {
    case FolderUse::temporary:
      return 0700;
    case FolderUse::content:
      return 0777;
    case FolderUse::output:
      return 0755;
  }
  return 0700;
}

// The process's umask, read once. Linux shows it without changing it;
// elsewhere it is set and set back (nothing else in this program changes
// it).
mode_t currentUmask() {
  static const mode_t kMask = [] {
#ifdef __linux__
    if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
      char line[256];
      unsigned int mask = 0;
      bool found = false;
      while (!found && std::fgets(line, sizeof line, f) != nullptr) {
        found = std::sscanf(line, "Umask: %o", &mask) == 1;
      }
      std::fclose(f);
      if (found) return static_cast<mode_t>(mask);
    }
#endif
    const mode_t old = ::umask(022);
    ::umask(old);
    return old;
  }();
  return kMask;
}

// Collects the names of the open folder dir (its position untouched).
int namesOf(int dir, std::vector<std::string>* out) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return err;
  }
  int err = 0;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const std::string name = e->d_name;
    if (name != "." && name != "..") out->push_back(name);
  }
  ::closedir(d);
  return err;
}

// Removes name below dir as itself; a folder after what it holds. text
// names it in errors.
Status removeAt(int dir, const std::string& name, const std::string& text) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Fail(DiskError("remove", text, LastCode()));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return Fail(DiskError("remove", text, LastCode()));
    return {};
  }
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return Fail(DiskError("remove", text, LastCode()));
  }
  std::vector<std::string> names;
  Status result;
  if (const int err = namesOf(fd, &names); err != 0) result = Fail(DiskError("remove", text, err));
  for (std::size_t i = 0; result && i < names.size(); ++i) result = removeAt(fd, names[i], text + "/" + names[i]);
  ::close(fd);
  if (!result) return result;
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(DiskError("remove", text, LastCode()));
  }
  return {};
}

// Opens name below dir with `how` (O_NOFOLLOW and O_NONBLOCK added: a FIFO
// put in its place would hold the open until a writer came), and keeps it
// only when it is a regular file; its reads and writes block again.
Result<int> openRegular(int dir, const std::string& name, int how, const std::string& text) {
  const int fd = ::openat(dir, name.c_str(), how | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) return Fail(DiskError("open", text, LastCode()));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Error("open " + text + ": not a regular file", ErrorKind::file));
  }
  // O_NONBLOCK is the only status flag set above.
  ::fcntl(fd, F_SETFL, 0);
  return fd;
}

}  // namespace

Folder::Folder() : h_(-1) {}

bool Folder::IsOpen() const { return h_ >= 0; }

void Folder::closeNow() {
  if (IsOpen()) ::close(h_);
  h_ = -1;
}

Result<Folder> Folder::Open(const fs::path& path, std::string_view shownAs) {
  const std::string text =
      shownAs.empty() ? (path.empty() ? std::string(".") : files::PathText(path)) : std::string(shownAs);
  const char* p = path.empty() ? "." : path.c_str();
  int fd = ::open(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) return Folder(fd, path, true);
#ifdef O_PATH
  if (errno == EACCES) {
    fd = ::open(p, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return Folder(fd, path, false);
  }
#endif
  return Fail(DiskError("open", text, LastCode()));
}

Status Folder::MakeAt(const fs::path& path, FolderUse use) {
  if (::mkdir(path.c_str(), modeFor(use)) == 0) return {};
  return Fail(DiskError("mkdir", files::PathText(path), LastCode()));
}

Result<Folder> Folder::MakeFolder(const std::string& name, FolderUse use) const {
  const std::string text = ChildText(name);
  if (!validName(name)) return Fail(invalidName("mkdir", text));
  if (::mkdirat(h_, name.c_str(), modeFor(use)) != 0) return Fail(DiskError("mkdir", text, LastCode()));
  return OpenFolder(name);
}

Result<Folder> Folder::OpenFolder(const std::string& name) const {
  const std::string text = ChildText(name);
  if (!validName(name)) return Fail(invalidName("open", text));
  const int fd = ::openat(h_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(DiskError("open", text, LastCode()));
  return Folder(fd, ChildPath(name), true);
}

Result<File> Folder::MakeFile(const std::string& name, std::string_view shownAs) const {
  const std::string text = shownAs.empty() ? ChildText(name) : std::string(shownAs);
  if (!validName(name)) return Fail(invalidName("open", text));
  // O_EXCL: created here or not at all, whatever has the name (a dangling
  // link included).
  const int fd = ::openat(h_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return Fail(DiskError("open", text, LastCode()));
  return File(fd, text);
}

Result<File> Folder::OpenFile(const std::string& name) const {
  const std::string text = ChildText(name);
  if (!validName(name)) return Fail(invalidName("open", text));
  auto fd = openRegular(h_, name, O_RDONLY, text);
  if (!fd) return Fail(fd.error());
  return File(*fd, text);
}

Result<std::optional<File>> Folder::OpenOrMakeFile(const std::string& name, bool exclusive) const {
  const std::string text = ChildText(name);
  if (!validName(name)) return Fail(invalidName("open", text));
  auto opened = openRegular(h_, name, O_RDWR | O_CREAT, text);
  if (!opened) return Fail(opened.error());
  const int fd = *opened;
  // A file system without locks holds nothing: the file is used all the
  // same.
  if (exclusive && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    return std::optional<File>();
  }
  return std::optional<File>(File(fd, text));
}

Result<File> Folder::OpenToMove(const std::string& name) const {
  const std::string text = ChildText(name);
  if (!validName(name)) return Fail(invalidName("open", text));
  auto fd = openRegular(h_, name, O_RDWR, text);
  if (!fd) return Fail(fd.error());
  return File(*fd, text);
}

Result<EntryKind> Folder::KindOf(const std::string& name) const {
  const std::string text = ChildText(name);
  if (!validName(name)) return Fail(invalidName("stat", text));
  struct stat st {};
  if (::fstatat(h_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return EntryKind::none;
    return Fail(DiskError("stat", text, LastCode()));
  }
  if (S_ISREG(st.st_mode)) return EntryKind::file;
  if (S_ISDIR(st.st_mode)) return EntryKind::folder;
  if (S_ISLNK(st.st_mode)) return EntryKind::link;
  return EntryKind::other;
}

Result<std::vector<std::string>> Folder::Names() const {
  std::vector<std::string> out;
  if (const int err = namesOf(h_, &out); err != 0) return Fail(DiskError("read", Text(), static_cast<SystemCode>(err)));
  return out;
}

Status Folder::Remove(const std::string& name) const {
  const std::string text = ChildText(name);
  if (!validName(name)) return Fail(invalidName("remove", text));
  return removeAt(h_, name, text);
}

Status Folder::Sync() const {
  if (!readable_) return {};
  PauseBeforeSync();
  if (::fsync(h_) == 0 || errno == EINVAL) return {};
  return Fail(DiskError("sync", Text(), LastCode()));
}

Status Folder::SyncTree() const {
  PauseBeforeSync();
#ifdef __linux__
  if (::syncfs(h_) != 0) return Fail(DiskError("sync", Text(), LastCode()));
#endif
  return {};
}

Status Folder::MakeUsual() const {
  if (::fchmod(h_, 0777 & ~currentUmask()) != 0) return Fail(DiskError("chmod", Text(), LastCode()));
  return {};
}

#endif

}  // namespace landing

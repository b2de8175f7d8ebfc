#include "internal/files/tree.h"

#include <algorithm>
#include <cerrno>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include "internal/files/os_file.h"

namespace files {

namespace {

namespace fs = std::filesystem;

enum class NodeKind { file, folder, link, special };

// What a name or an open handle is.
struct NodeInfo {
  NodeKind kind = NodeKind::special;
  FileId id;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
};

// One name in a folder, and what it is (a link is not followed).
struct Child {
  std::string name;  // UTF-8 on Windows, the bytes elsewhere
  NodeInfo info;
};

// A name or a relative path of the listing in the platform's own form (on
// Windows with a backslash between its parts, as error texts show it).
fs::path nameAsPath(const std::string& name) {
#ifdef _WIN32
  fs::path p(std::u8string(reinterpret_cast<const char8_t*>(name.data()), name.size()));
  return p.make_preferred();
#else
  return fs::path(name);
#endif
}

// The platform's calls. An open handle is a descriptor (POSIX) or a
// HANDLE (Windows); a failed call gives an errno value for the error text.
#ifdef _WIN32
using OsHandle = HANDLE;
const OsHandle kNone = INVALID_HANDLE_VALUE;
// A handle as the number the class's private calls pass around.
std::uintptr_t numberOf(OsHandle h) { return reinterpret_cast<std::uintptr_t>(h); }
OsHandle handleOf(std::uintptr_t n) { return reinterpret_cast<OsHandle>(n); }

// 100-nanosecond steps from 1601 to 1970.
constexpr std::int64_t kEpochDifference = 116444736000000000;

int lastError() {
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    default:
      return EIO;
  }
}

void closeHandle(OsHandle h) { CloseHandle(h); }

// Folders are opened without FILE_SHARE_DELETE: while one is open it
// cannot be renamed or removed, so the paths through it keep leading to
// what was checked.
OsHandle openPath(const fs::path& p, bool folder, bool reparsePoint, int* err) {
  const DWORD access = folder ? FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES : GENERIC_READ;
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (reparsePoint ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE h = CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) *err = lastError();
  return h;
}

// Root is what the user named: a link there is followed.
OsHandle openRoot(const fs::path& root, int* err) { return openPath(root, true, false, err); }

// A link (every reparse point) opens as itself, and is then seen for what
// it is.
OsHandle openChild(OsHandle, const fs::path& dirPath, const std::string& name, bool folder, int* err) {
  return openPath(dirPath / nameAsPath(name), folder, true, err);
}

bool describe(OsHandle h, NodeInfo* out, int* err) {
  BY_HANDLE_FILE_INFORMATION i;
  if (!GetFileInformationByHandle(h, &i)) {
    *err = lastError();
    return false;
  }
  const DWORD a = i.dwFileAttributes;
  if ((a & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    out->kind = NodeKind::link;
  } else if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    out->kind = NodeKind::folder;
  } else if ((a & FILE_ATTRIBUTE_DEVICE) != 0 || GetFileType(h) != FILE_TYPE_DISK) {
    out->kind = NodeKind::special;
  } else {
    out->kind = NodeKind::file;
  }
  out->id = {i.dwVolumeSerialNumber, (static_cast<std::uint64_t>(i.nFileIndexHigh) << 32) | i.nFileIndexLow};
  out->size = out->kind == NodeKind::file ? (static_cast<std::int64_t>(i.nFileSizeHigh) << 32) | i.nFileSizeLow : 0;
  const std::int64_t t =
      (static_cast<std::int64_t>(i.ftLastWriteTime.dwHighDateTime) << 32) | i.ftLastWriteTime.dwLowDateTime;
  out->mtime = (t - kEpochDifference) / 10000000;
  return true;
}

// The listing finds the names by the folder's path (held open, so it
// leads to the folder checked), then opens each, as itself, for its
// identity.
Result<std::vector<Child>> readFolder(OsHandle, const fs::path& dir) {
  std::vector<Child> out;
  WIN32_FIND_DATAW d;
  const fs::path pattern = dir / L"*";
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return out;
    return Fail(OsError("open", PathText(dir), lastError()));
  }
  do {
    const std::wstring name = d.cFileName;
    if (name == L"." || name == L"..") continue;
    Child c;
    c.name = PathText(fs::path(name));
    const DWORD a = d.dwFileAttributes;
    if ((a & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      c.info.kind = NodeKind::link;
    } else if ((a & FILE_ATTRIBUTE_DEVICE) != 0) {
      c.info.kind = NodeKind::special;
    } else {
      const fs::path p = dir / name;
      HANDLE e =
          CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (e == INVALID_HANDLE_VALUE) {
        // Gone meanwhile: as if it had never been there.
        const int err = lastError();
        if (err == ENOENT) continue;
        FindClose(h);
        return Fail(OsError("stat", PathText(p), err));
      }
      int err = 0;
      const bool known = describe(e, &c.info, &err);
      CloseHandle(e);
      if (!known) {
        FindClose(h);
        return Fail(OsError("stat", PathText(p), err));
      }
    }
    out.push_back(std::move(c));
  } while (FindNextFileW(h, &d));
  const DWORD err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return Fail(OsError("read", PathText(dir), EIO));
  return out;
}

std::FILE* adopt(OsHandle h, int* err) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    *err = EIO;
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "rb");
  if (f == nullptr) {
    *err = errno != 0 ? errno : EIO;
    _close(fd);
  }
  return f;
}
#else
using OsHandle = int;
const OsHandle kNone = -1;
// A handle as the number the class's private calls pass around.
std::uintptr_t numberOf(OsHandle h) { return static_cast<std::uintptr_t>(h); }
OsHandle handleOf(std::uintptr_t n) { return static_cast<OsHandle>(n); }

void closeHandle(OsHandle h) { ::close(h); }

NodeInfo infoOf(const struct stat& st) {
  NodeInfo i;
  i.kind = S_ISREG(st.st_mode) ? NodeKind::file
           : S_ISDIR(st.st_mode) ? NodeKind::folder
           : S_ISLNK(st.st_mode) ? NodeKind::link
                                 : NodeKind::special;
  i.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  i.size = i.kind == NodeKind::file ? static_cast<std::int64_t>(st.st_size) : 0;
  i.mtime = static_cast<std::int64_t>(st.st_mtime);
  return i;
}

// Root is what the user named: a link there is followed.
OsHandle openRoot(const fs::path& root, int* err) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) *err = errno;
  return fd;
}

// Relative to the open folder, never through a link (ELOOP for one). A
// file is opened without blocking: a FIFO put in its place would otherwise
// hold the open until a writer came.
OsHandle openChild(OsHandle dir, const fs::path&, const std::string& name, bool folder, int* err) {
  const int how = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (folder ? O_DIRECTORY : O_NONBLOCK);
  const int fd = ::openat(dir, name.c_str(), how);
  if (fd < 0) *err = errno;
  return fd;
}

bool describe(OsHandle h, NodeInfo* out, int* err) {
  struct stat st {};
  if (::fstat(h, &st) != 0) {
    *err = errno;
    return false;
  }
  *out = infoOf(st);
  return true;
}

Result<std::vector<Child>> readFolder(OsHandle dir, const fs::path& dirPath) {
  std::vector<Child> out;
  // A descriptor of its own for reading the names: the folder's stays
  // where it is.
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return Fail(OsError("open", PathText(dirPath), err));
  }
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone meanwhile: as if it had never been there.
      if (errno == ENOENT) continue;
      const int err = errno;
      ::closedir(d);
      return Fail(OsError("stat", PathText(dirPath / name), err));
    }
    out.push_back({name, infoOf(st)});
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(OsError("read", PathText(dirPath), err));
  return out;
}

std::FILE* adopt(OsHandle fd, int* err) {
  // Reads block again: O_NONBLOCK is the only status flag openChild sets.
  ::fcntl(fd, F_SETFL, 0);
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    *err = errno != 0 ? errno : EIO;
    ::close(fd);
  }
  return f;
}
#endif

// A link, or a name that is no longer what the listing saw.
bool isLink(int err) { return err == ELOOP || err == ENOTDIR; }

std::string lastPart(const std::string& relative) {
  const auto slash = relative.rfind('/');
  return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

}  // namespace

struct FolderTree::Handles {
  OsHandle root = kNone;
  // The open folders from root down: (entry index, handle).
  std::vector<std::pair<std::size_t, OsHandle>> chain;

  ~Handles() {
    for (auto& [index, h] : chain) closeHandle(h);
    if (root != kNone) closeHandle(root);
  }
  [[nodiscard]] OsHandle Last() const { return chain.empty() ? root : chain.back().second; }
};

FolderTree::FolderTree() : os_(std::make_unique<Handles>()) {}
FolderTree::~FolderTree() = default;

fs::path FolderTree::LocalPath(const std::string& relative) const {
  return relative.empty() ? root_ : root_ / nameAsPath(relative);
}

Error FolderTree::replaced(const std::string& relative) const {
  return Error("file changed while it was sent: " + PathText(LocalPath(relative)) + " was replaced", ErrorKind::file);
}

Result<std::unique_ptr<FolderTree>> FolderTree::List(const fs::path& root) {
  std::unique_ptr<FolderTree> t(new FolderTree());
  t->root_ = root;
  int err = 0;
  t->os_->root = openRoot(root, &err);
  if (t->os_->root == kNone) return Fail(OsError("open", PathText(root), err));
  if (auto st = t->walk(kNoParent, ""); !st) return Fail(st.error());
  return t;
}

Status FolderTree::walk(std::size_t folder, const std::string& prefix) {
  if (auto st = openFolders(folder); !st) return st;
  auto children = readFolder(os_->Last(), LocalPath(prefix));
  if (!children) return Fail(children.error());
  std::sort(children->begin(), children->end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  for (auto& c : *children) {
    if (c.info.kind == NodeKind::link) {
      ++leftOut_.links;
      continue;
    }
    if (c.info.kind == NodeKind::special) {
      ++leftOut_.special;
      continue;
    }
    const bool isFolder = c.info.kind == NodeKind::folder;
    std::string path = prefix.empty() ? c.name : prefix + "/" + c.name;
    entries_.push_back({path, isFolder, c.info.size, c.info.mtime, c.info.id});
    parent_.push_back(folder);
    if (isFolder) {
      if (auto st = walk(entries_.size() - 1, path); !st) return st;
    }
  }
  return {};
}

Status FolderTree::openFolders(std::size_t folder) {
  std::vector<std::size_t> want;
  for (std::size_t f = folder; f != kNoParent; f = parent_[f]) want.push_back(f);
  std::reverse(want.begin(), want.end());
  auto& chain = os_->chain;
  std::size_t keep = 0;
  while (keep < chain.size() && keep < want.size() && chain[keep].first == want[keep]) ++keep;
  while (chain.size() > keep) {
    closeHandle(chain.back().second);
    chain.pop_back();
  }
  for (std::size_t i = keep; i < want.size(); ++i) {
    const auto& e = entries_[want[i]];
    const std::string parentPath = i == 0 ? "" : entries_[want[i - 1]].path;
    int err = 0;
    const OsHandle h = openChild(os_->Last(), LocalPath(parentPath), lastPart(e.path), true, &err);
    if (h == kNone) {
      if (isLink(err)) return Fail(replaced(e.path));
      return Fail(OsError("open", PathText(LocalPath(e.path)), err));
    }
    NodeInfo info;
    if (!describe(h, &info, &err)) {
      closeHandle(h);
      return Fail(OsError("stat", PathText(LocalPath(e.path)), err));
    }
    if (info.kind != NodeKind::folder || info.id != e.id) {
      closeHandle(h);
      return Fail(replaced(e.path));
    }
    chain.emplace_back(want[i], h);
  }
  return {};
}

Result<std::uintptr_t> FolderTree::openListed(std::size_t index) {
  const auto& e = entries_.at(index);
  const std::string local = PathText(LocalPath(e.path));
  if (e.folder) return Fail(OsError("open", local, EISDIR));
  if (auto st = openFolders(parent_[index]); !st) return Fail(st.error());
  const std::string parentPath = parent_[index] == kNoParent ? "" : entries_[parent_[index]].path;
  int err = 0;
  const OsHandle h = openChild(os_->Last(), LocalPath(parentPath), lastPart(e.path), false, &err);
  if (h == kNone) {
    if (isLink(err)) return Fail(replaced(e.path));
    return Fail(OsError("open", local, err));
  }
  NodeInfo info;
  if (!describe(h, &info, &err)) {
    closeHandle(h);
    return Fail(OsError("stat", local, err));
  }
  if (info.kind != NodeKind::file || info.id != e.id) {
    closeHandle(h);
    return Fail(replaced(e.path));
  }
  if (info.size != e.size) {
    closeHandle(h);
    return Fail(info.size < e.size ? EndedEarly(local, info.size, e.size) : GrewPast(local, e.size));
  }
  return numberOf(h);
}

Result<std::FILE*> FolderTree::OpenFile(std::size_t index) {
  auto opened = openListed(index);
  if (!opened) return Fail(opened.error());
  int err = 0;
  std::FILE* f = adopt(handleOf(*opened), &err);
  if (f == nullptr) return Fail(OsError("open", PathText(LocalPath(entries_[index].path)), err));
  // Reads are large (many records at a time); a stdio buffer would only
  // split them into a direct read and a small buffered one.
  std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

Status FolderTree::CheckFile(std::size_t index) {
  auto opened = openListed(index);
  if (!opened) return Fail(opened.error());
  closeHandle(handleOf(*opened));
  return {};
}

Error EndedEarly(std::string_view path, std::int64_t got, std::int64_t listed) {
  return Error("file changed while it was sent: " + std::string(path) + " ended after " + std::to_string(got) + " of " +
                   std::to_string(listed) + " bytes",
               ErrorKind::file);
}

Error GrewPast(std::string_view path, std::int64_t listed) {
  return Error(
      "file changed while it was sent: " + std::string(path) + " grew past " + std::to_string(listed) + " bytes",
      ErrorKind::file);
}

bool LocalTime(std::int64_t unixSeconds, std::tm* out) {
  const auto t = static_cast<std::time_t>(unixSeconds);
#ifdef _WIN32
  return localtime_s(out, &t) == 0;
#else
  return ::localtime_r(&t, out) != nullptr;
#endif
}

}  // namespace files

#include "internal/files/tree.h"

#include <algorithm>
#include <cerrno>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#endif

#include "internal/files/os_file.h"

namespace files {

namespace {

namespace fs = std::filesystem;

// One folder's names, and what each is.
struct child {
  std::string name;  // UTF-8 on Windows, the bytes elsewhere
  bool folder = false;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
};

#ifdef _WIN32
// 100-nanosecond steps from 1601 to 1970.
constexpr std::int64_t kEpochDifference = 116444736000000000;

[[nodiscard]] Result<std::vector<child>> readFolder(const fs::path& dir) {
  std::vector<child> out;
  WIN32_FIND_DATAW d;
  const fs::path pattern = dir / L"*";
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return out;
    return Fail(OsError("open", PathText(dir),
                        err == ERROR_ACCESS_DENIED    ? EACCES
                        : err == ERROR_PATH_NOT_FOUND ? ENOENT
                                                      : EIO));
  }
  do {
    const std::wstring name = d.cFileName;
    if (name == L"." || name == L"..") continue;
    const DWORD a = d.dwFileAttributes;
    // Links and junctions are reparse points; devices are not files.
    if ((a & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (a & FILE_ATTRIBUTE_DEVICE) != 0) continue;
    child c;
    c.name = PathText(fs::path(name));
    c.folder = (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!c.folder) c.size = (static_cast<std::int64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
    const std::int64_t t =
        (static_cast<std::int64_t>(d.ftLastWriteTime.dwHighDateTime) << 32) | d.ftLastWriteTime.dwLowDateTime;
    c.mtime = (t - kEpochDifference) / 10000000;
    out.push_back(std::move(c));
  } while (FindNextFileW(h, &d));
  const DWORD err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return Fail(OsError("read", PathText(dir), EIO));
  return out;
}
#else
[[nodiscard]] Result<std::vector<child>> readFolder(const fs::path& dir) {
  std::vector<child> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(OsError("open", PathText(dir), errno));
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone meanwhile: as if it had never been there.
      if (errno == ENOENT) continue;
      const int err = errno;
      ::closedir(d);
      return Fail(OsError("stat", PathText(dir / name), err));
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    out.push_back({name, S_ISDIR(st.st_mode), S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : 0,
                   static_cast<std::int64_t>(st.st_mtime)});
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(OsError("read", PathText(dir), err));
  return out;
}
#endif

[[nodiscard]] Status walk(const fs::path& dir, const std::string& prefix, std::vector<treeEntry>& out) {
  auto children = readFolder(dir);
  if (!children) return Fail(children.error());
  std::sort(children->begin(), children->end(), [](const child& a, const child& b) { return a.name < b.name; });
  for (auto& c : *children) {
    std::string path = prefix.empty() ? c.name : prefix + "/" + c.name;
    out.push_back({path, c.folder, c.size, c.mtime});
    if (c.folder) {
#ifdef _WIN32
      const fs::path sub =
          dir / fs::path(std::u8string(reinterpret_cast<const char8_t*>(c.name.data()), c.name.size()));
#else
      const fs::path sub = dir / c.name;
#endif
      if (auto st = walk(sub, path, out); !st) return st;
    }
  }
  return {};
}

}  // namespace

Result<std::vector<treeEntry>> ListTree(const fs::path& root) {
  std::vector<treeEntry> out;
  if (auto st = walk(root, "", out); !st) return Fail(st.error());
  return out;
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

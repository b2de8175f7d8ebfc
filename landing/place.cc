#include "landing/place.h"

#include <cerrno>
#include <cstring>
#include <vector>

#ifdef _WIN32
// winsock2.h before windows.h: a unity batch may put Asio, which needs it
// first, after this file.
#include <winsock2.h>

#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "internal/files/os_file.h"
#include "landing/disk_error.h"
#include "landing/names.h"

namespace landing {

namespace {

namespace fs = std::filesystem;

Status syncFolder(const Folder& dir) { return dir.Sync(); }

std::string numbered(const std::string& name, int n, bool folder) {
  return folder ? NumberedFolderName(name, n) : KeepBothName(name, n);
}

Error allTaken(const std::string& tempText, const std::string& targetText, const std::string& target, bool folder) {
  return Error("rename " + tempText + " " + targetText + ": every name up to \"" +
                   numbered(target, kFreeNames, folder) + "\" is taken",
               ErrorKind::file);
}

#ifdef _WIN32

// Renames the entry open as h to `to` (replacing a file there when
// `replace`): 0 or the Windows error. The move needs the full path.
DWORD renameHandle(HANDLE h, const fs::path& to, bool replace) {
  std::error_code ec;
  const std::wstring full = fs::absolute(to, ec).native();
  if (ec) return ERROR_INVALID_NAME;
  std::vector<std::byte> buf(sizeof(FILE_RENAME_INFO) + (full.size() + 1) * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(full.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, full.c_str(), (full.size() + 1) * sizeof(wchar_t));
  if (SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buf.size()))) return 0;
  return GetLastError();
}

// Whether another program holds path open without sharing it for deletion
// (which is what replacing it needs). Replacing such a file fails with
// ERROR_ACCESS_DENIED, as it does for a read-only one; asking for delete
// access while sharing everything tells the two apart.
bool heldOpenElsewhere(const fs::path& path) {
  HANDLE h = CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(h);
  return false;
}

bool taken(DWORD err) { return err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS; }

#else

#ifdef __linux__
// The file system lacks what was asked for, as opposed to refusing it.
bool unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }
#endif
bool noHardLinks(int err) { return err == EPERM || err == ENOSYS || err == EOPNOTSUPP; }

// Moves `from` (in fromDir) onto `to` (in toDir) unless something of that
// name exists: 0 when moved, EEXIST (or ENOTEMPTY) when the name is taken,
// else the errno value. `way` moves down as the file system requires.
int moveNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to, bool folder, NameWay& way) {
#ifdef __linux__
  if (way == NameWay::renameNoReplace) {
    if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (!unsupported(errno)) return errno;
    way = NameWay::hardLink;
  }
#else
  if (way == NameWay::renameNoReplace) way = NameWay::hardLink;
#endif
  if (way == NameWay::hardLink && !folder) {
    if (::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) == 0) {
      // Both names are the one file now; only the new one is wanted.
      ::unlinkat(fromDir, from.c_str(), 0);
      return 0;
    }
    if (!noHardLinks(errno)) return errno;
    way = NameWay::reserve;
  }
  if (folder) {
    if (::mkdirat(toDir, to.c_str(), 0700) != 0) return errno;
  } else {
    const int fd = ::openat(toDir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    ::close(fd);
  }
  if (::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0) return 0;
  const int err = errno;
  ::unlinkat(toDir, to.c_str(), folder ? AT_REMOVEDIR : 0);
  return err;
}

#endif

}  // namespace

#ifdef __linux__
NameWay firstWay = NameWay::renameNoReplace;
#else
NameWay firstWay = NameWay::hardLink;
#endif

Status (*directorySync)(const Folder& dir) = syncFolder;

#ifdef _WIN32

Result<Placement> Place(const Moving& m, const std::string& target, const std::string& targetText, IfTaken ifTaken) {
  const std::string tempText = m.from.ChildText(m.temp);
  if (ifTaken == IfTaken::replace) {
    // Under a free name the placement can be undone; onto a file it cannot.
    DWORD err = renameHandle(m.handle, m.dir.ChildPath(target), false);
    if (err == 0) return Placement{target, targetText, Placing::moved};
    err = renameHandle(m.handle, m.dir.ChildPath(target), true);
    if (err == 0) return Placement{target, targetText, Placing::replaced};
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION ||
        (err == ERROR_ACCESS_DENIED && heldOpenElsewhere(m.dir.ChildPath(target)))) {
      return Fail("replace " + targetText + ": the file is in use by another program", ErrorKind::file);
    }
    return Fail("replace " + targetText + ": " + WindowsText(err), ErrorKind::file);
  }
  for (int n = 1; n <= kFreeNames; ++n) {
    const std::string name = n == 1 ? target : numbered(target, n, m.folder);
    const std::string text = n == 1 ? targetText : m.dir.ChildText(name);
    const DWORD err = renameHandle(m.handle, m.dir.ChildPath(name), false);
    if (err == 0) return Placement{name, text, Placing::moved};
    if (taken(err)) continue;
    return Fail("rename " + tempText + " " + text + ": " + WindowsText(err), ErrorKind::file);
  }
  return Fail(allTaken(tempText, targetText, target, m.folder));
}

Status Unplace(const Moving& m, const Placement& p) {
  const std::string back = m.from.ChildText(m.temp);
  if (p.how != Placing::moved) {
    return Fail("rename " + p.text + " " + back + ": the older file is gone", ErrorKind::file);
  }
  // By path: the entry's own handle is closed once it is in place.
  if (!MoveFileExW(m.dir.ChildPath(p.name).c_str(), m.from.ChildPath(m.temp).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return Fail("rename " + p.text + " " + back + ": " + WindowsText(GetLastError()), ErrorKind::file);
  }
  return {};
}

#else

Result<Placement> Place(const Moving& m, const std::string& target, const std::string& targetText, IfTaken ifTaken) {
  const int from = m.from.Native();
  const int dir = m.dir.Native();
  const std::string tempText = m.from.ChildText(m.temp);
  NameWay way = firstWay;
  if (ifTaken == IfTaken::replace) {
    const std::string both = tempText + " " + targetText;
    // A few rounds: the target may come and go meanwhile.
    for (int round = 0; round < 3; ++round) {
      const int err = moveNoReplace(from, m.temp, dir, target, m.folder, way);
      if (err == 0) return Placement{target, targetText, Placing::moved};
      if (err != EEXIST) return Fail(files::OsError("rename", both, err));
      auto kind = m.dir.KindOf(target);
      if (!kind) return Fail(kind.error());
      if (*kind == EntryKind::none) continue;
      if (*kind == EntryKind::folder || m.folder) return Fail(files::OsError("rename", both, EISDIR));
#ifdef __linux__
      if (way == NameWay::renameNoReplace) {
        if (::renameat2(from, m.temp.c_str(), dir, target.c_str(), RENAME_EXCHANGE) == 0) {
          // What has the temporary name now is the older file, unless a
          // folder took the target's place meanwhile: that goes back.
          auto older = m.from.KindOf(m.temp);
          if (older && *older != EntryKind::folder) return Placement{target, targetText, Placing::exchanged};
          ::renameat2(from, m.temp.c_str(), dir, target.c_str(), RENAME_EXCHANGE);
          return Fail(files::OsError("rename", both, EISDIR));
        }
        if (errno == ENOENT) continue;
        if (!unsupported(errno)) return Fail(files::OsError("rename", both, errno));
      }
#endif
      if (::renameat(from, m.temp.c_str(), dir, target.c_str()) == 0) {
        return Placement{target, targetText, Placing::replaced};
      }
      return Fail(files::OsError("rename", both, errno));
    }
    return Fail(files::OsError("rename", both, EEXIST));
  }
  for (int n = 1; n <= kFreeNames; ++n) {
    const std::string name = n == 1 ? target : numbered(target, n, m.folder);
    const std::string text = n == 1 ? targetText : m.dir.ChildText(name);
    const int err = moveNoReplace(from, m.temp, dir, name, m.folder, way);
    if (err == 0) return Placement{name, text, Placing::moved};
    if (err == EEXIST || (m.folder && err == ENOTEMPTY)) continue;
    return Fail(files::OsError("rename", tempText + " " + text, err));
  }
  return Fail(allTaken(tempText, targetText, target, m.folder));
}

Status Unplace(const Moving& m, const Placement& p) {
  const int from = m.from.Native();
  const int dir = m.dir.Native();
  const std::string both = p.text + " " + m.from.ChildText(m.temp);
  switch (p.how) {
    case Placing::moved:
      if (::renameat(dir, p.name.c_str(), from, m.temp.c_str()) != 0) {
        return Fail(files::OsError("rename", both, errno));
      }
      return {};
    case Placing::exchanged:
#ifdef __linux__
      if (::renameat2(from, m.temp.c_str(), dir, p.name.c_str(), RENAME_EXCHANGE) != 0) {
        return Fail(files::OsError("rename", both, errno));
      }
      return {};
#endif
    case Placing::replaced:
      break;
  }
  return Fail("rename " + both + ": the older file is gone", ErrorKind::file);
}

#endif

}  // namespace landing

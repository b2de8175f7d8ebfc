/*
 * Turns the code of a failed system call into an Error, with one set of functions for Windows and
 * one for POSIX systems. On Windows DiskError first asks ErrnoFor for an errno value and passes it
 * to files::OsError; a code without one gets its text from WindowsText instead. On POSIX systems
 * the code already is an errno value and goes straight through.
 */
#include "landing/disk_error.h"

#include <cerrno>
#include <system_error>

#ifdef _WIN32
// winsock2.h before windows.h: a unity batch may put Asio, which needs it
// first, after this file.
#include <winsock2.h>

#include <windows.h>
#endif

#include "internal/files/os_file.h"

namespace landing {

#ifdef _WIN32

SystemCode LastCode() { return GetLastError(); }

int ErrnoFor(SystemCode code) {
  switch (code) {
    // Several Windows codes share one errno value, so the finer difference is lost: a sharing
    // violation reads like a denied access.
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_NAME:
      return EINVAL;
    default:
      // 0 is no errno value, so DiskError can take it as "no match" and fall back to Windows'
      // text.
      return 0;
  }
}

std::string WindowsText(SystemCode code) {
  // The system category reads the number as a Windows code; the generic one would take it for an
  // errno value.
  std::string text = std::system_category().message(static_cast<int>(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return text;
}

Error DiskError(std::string_view op, std::string_view path, SystemCode code) {
  if (const int err = ErrnoFor(code); err != 0) return files::OsError(op, path, err);
  std::string s(op);
  s += ' ';
  s += path;
  s += ": ";
  s += WindowsText(code);
  return Error(std::move(s), ErrorKind::file);
}

#else

SystemCode LastCode() { return static_cast<SystemCode>(errno); }

int ErrnoFor(SystemCode code) { return static_cast<int>(code); }

Error DiskError(std::string_view op, std::string_view path, SystemCode code) {
  return files::OsError(op, path, static_cast<int>(code));
}

#endif

}  // namespace landing

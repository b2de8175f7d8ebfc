// The error texts of failed disk calls, in one place, the same on every
// platform where they can be: "<op> <path>: <the system's text>" (kind
// file), as files::OsError makes them.
//
// On Windows a Windows error code is turned into the C library's errno
// value of the same meaning where there is one (a missing file, access
// denied, a name taken, a full disk, ...), so that the texts read as they
// do elsewhere ("No such file or directory"); any other keeps Windows' own
// text, without its final full stop and line end.
#ifndef ZW_LANDING_DISK_ERROR_H_
#define ZW_LANDING_DISK_ERROR_H_

#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace landing {

// The platform's code for a failed call: an errno value, on Windows a
// Windows error code (GetLastError()).
using SystemCode = unsigned long;

// The code of the last failed call on this thread.
[[nodiscard]] SystemCode LastCode();

// "<op> <path>: <the system's text for code>", kind file.
[[nodiscard]] Error DiskError(std::string_view op, std::string_view path, SystemCode code);

// The errno value code stands for (on POSIX systems code itself; on
// Windows 0 where the C library has none of the same meaning).
[[nodiscard]] int ErrnoFor(SystemCode code);

#ifdef _WIN32
// Windows' text for a Windows error code, without its final line end and
// full stop.
[[nodiscard]] std::string WindowsText(SystemCode code);
#endif

}  // namespace landing

#endif  // ZW_LANDING_DISK_ERROR_H_

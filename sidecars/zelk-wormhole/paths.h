// Path texts under the platform's rules, and the directory creation of a
// receive. Paths travel as UTF-8 strings (they appear in event lines);
// FsPath converts one for the file system calls.
//
// Separators: "/" on POSIX systems; "/" and "\" on Windows, where a
// leading volume ("C:", "\\host\share") is kept apart as well.
#ifndef ZW_SIDECARS_ZELK_WORMHOLE_PATHS_H_
#define ZW_SIDECARS_ZELK_WORMHOLE_PATHS_H_

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace sidecar {

// The last element of path, trailing separators ignored, volume dropped:
// "a/b/c.txt" -> "c.txt"; "" -> "."; "/" -> the separator alone.
std::string BaseName(std::string_view path);
// The shortest path naming the same place, by lexical processing only:
// repeated separators and "." elements go, "x/.." pairs cancel, ".." at a
// root is dropped; "" -> ".". On Windows the separators become "\".
std::string CleanPath(std::string_view path);
// dir and name joined by a separator and cleaned; an empty dir gives name
// alone (cleaned), both empty give "".
std::string JoinPath(std::string_view dir, std::string_view name);

// Creates dir and any missing parents with permission bits 0755 (less the
// umask); an existing directory is fine. Errors read "mkdir <path>: <the
// system's text>" naming the element that failed.
[[nodiscard]] Status MakeDirAll(const std::string& dir);

// On Windows, an offered name whose base name Windows treats specially
// (wormhole::directory::WindowsPartProblem) is refused: "offered name %q: <the problem>". Every name passes elsewhere,
// where these are ordinary names.
[[nodiscard]] Status CheckOfferedName(std::string_view offered);

// The file-system form of a UTF-8 path (wide characters on Windows).
std::filesystem::path FsPath(std::string_view utf8);

}  // namespace sidecar

#endif  // ZW_SIDECARS_ZELK_WORMHOLE_PATHS_H_

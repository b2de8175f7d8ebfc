// The few file-system calls that differ by platform, and the error texts
// of failed ones, shared by the transfer client and the front end.
#ifndef ZW_INTERNAL_FILES_OS_FILE_H_
#define ZW_INTERNAL_FILES_OS_FILE_H_

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace files {

// std::fopen for a path in the platform's own encoding (wide on Windows).
// mode is plain ASCII ("rb", "wbx"). Sets errno on failure.
std::FILE* OpenFile(const std::filesystem::path& path, std::string_view mode);

// The path as UTF-8 text, whatever the platform's native encoding.
std::string PathText(const std::filesystem::path& p);

// "<op> <path>: <the system's text for err>".
[[nodiscard]] Error OsError(std::string_view op, std::string_view path, int err);
// "<op>: <the system's text for err>", for a failure on an open file.
[[nodiscard]] Error OsError(std::string_view op, int err);

}  // namespace files

#endif  // ZW_INTERNAL_FILES_OS_FILE_H_

/*
 * Folds a path's case through the Windows API, or copies it unchanged on other systems.
 */
#include "internal/files/name_case.h"

#ifdef _WIN32
#include <windows.h>

#include <filesystem>

#include "internal/files/os_file.h"
#endif

namespace files {

std::string SameNameKey(std::string_view path) {
#ifdef _WIN32
  // The char8_t view makes the path constructor read the bytes as UTF-8.
  std::wstring wide =
      std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size())).native();
  if (!wide.empty()) CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
  return PathText(std::filesystem::path(wide));
#else
  return std::string(path);
#endif
}

}  // namespace files

/*
 * Opens files by the platform's own path form, turns paths into UTF-8 text and words errno values
 * as errors of kind file.
 */
#include "internal/files/os_file.h"

#include <cstring>

namespace files {

std::FILE* OpenFile(const std::filesystem::path& path, std::string_view mode) {
#ifdef _WIN32
  // Widening char by char is right only for ASCII, which the mode is.
  std::wstring wide(mode.begin(), mode.end());
  return _wfopen(path.c_str(), wide.c_str());
#else
  // A view need not end in a null, so a terminated copy is passed.
  return std::fopen(path.c_str(), std::string(mode).c_str());
#endif
}

std::string PathText(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

Error OsError(std::string_view op, std::string_view path, int err) {
  std::string s(op);
  s += ' ';
  s += path;
  s += ": ";
  s += std::strerror(err);
  return Error(std::move(s), ErrorKind::file);
}

Error OsError(std::string_view op, int err) {
  std::string s(op);
  s += ": ";
  s += std::strerror(err);
  return Error(std::move(s), ErrorKind::file);
}

}  // namespace files

// Listing a folder's tree, the platform's way: what a folder send offers.
#ifndef ZW_INTERNAL_FILES_TREE_H_
#define ZW_INTERNAL_FILES_TREE_H_

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace files {

struct treeEntry {
  // Relative to the listed folder, parts joined by "/". UTF-8 on Windows;
  // elsewhere the names' bytes as the file system holds them.
  std::string path;
  bool folder = false;
  std::int64_t size = 0;   // a file's size in bytes
  std::int64_t mtime = 0;  // last modification, seconds since 1970 (UTC)
};

// Every folder and regular file below root, depth first: a folder comes
// before what it holds, and the names within one folder in byte order.
// Symbolic links (on Windows every reparse point, junctions included) and
// special files (FIFOs, sockets, devices) are left out, and no link is
// followed: root itself may be one. A folder that cannot be read fails the
// listing with "open <path>: <the system's text>".
[[nodiscard]] Result<std::vector<treeEntry>> ListTree(const std::filesystem::path& root);

// The local time of a moment in seconds since 1970 (UTC); false when the
// system cannot tell it.
[[nodiscard]] bool LocalTime(std::int64_t unixSeconds, std::tm* out);

}  // namespace files

#endif  // ZW_INTERNAL_FILES_TREE_H_

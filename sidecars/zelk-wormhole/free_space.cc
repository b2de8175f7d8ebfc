/*
 * Asks the file system for the space at a folder, walking up to the nearest existing parent when
 * it is missing.
 */
#include "sidecars/zelk-wormhole/free_space.h"

#include <filesystem>
#include <system_error>

#include "sidecars/zelk-wormhole/paths.h"

namespace sidecar {

std::optional<std::int64_t> FreeBytes(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::absolute(FsPath(dir.empty() ? std::string(".") : dir), ec);
  if (ec) return std::nullopt;
  while (!fs::exists(p, ec)) {
    // The root has no relative part, so the climb ends here.
    if (!p.has_relative_path()) return std::nullopt;
    p = p.parent_path();
  }
  const auto info = fs::space(p, ec);
  if (ec || info.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(info.available);
}

}  // namespace sidecar

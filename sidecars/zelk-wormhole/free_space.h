// How many bytes a received file may still take in its directory.
#ifndef ZW_SIDECARS_ZELK_WORMHOLE_FREE_SPACE_H_
#define ZW_SIDECARS_ZELK_WORMHOLE_FREE_SPACE_H_

#include <cstdint>
#include <optional>
#include <string>

namespace sidecar {

// The bytes available to this process on the file system that holds dir,
// or, while dir does not exist yet, its nearest existing parent. Nothing
// when the system cannot tell.
std::optional<std::int64_t> FreeBytes(const std::string& dir);

}  // namespace sidecar

#endif  // ZW_SIDECARS_ZELK_WORMHOLE_FREE_SPACE_H_

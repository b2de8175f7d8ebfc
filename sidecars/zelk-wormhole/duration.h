// Durations as the command line writes them: "1h30m", "1.5s", "-300ms".
#ifndef ZW_SIDECARS_ZELK_WORMHOLE_DURATION_H_
#define ZW_SIDECARS_ZELK_WORMHOLE_DURATION_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/async/duration.h"

namespace sidecar::flags {

// "1h30m", "1.5s", "-300ms", "0": decimal numbers, each with an optional
// fraction and a unit (ns, us, µs, ms, s, m, h), with an optional leading
// sign. Empty for any other text, or a value out of range.
[[nodiscard]] std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s);
// The inverse, in the same notation: "1h0m0s", "30m0s", "1.5s", "300ms",
// "0s". The library writes durations in its error texts the same way.
using async::FormatDuration;

}  // namespace sidecar::flags

#endif  // ZW_SIDECARS_ZELK_WORMHOLE_DURATION_H_

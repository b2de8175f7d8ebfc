// The "phase" lines of a run (with --events extended), and what passing a
// phase means for the error line's kind.
#ifndef ZW_SIDECARS_ZELK_WORMHOLE_PHASE_EVENTS_H_
#define ZW_SIDECARS_ZELK_WORMHOLE_PHASE_EVENTS_H_

#include <string_view>

#include "sidecars/zelk-wormhole/save_file.h"
#include "wormhole/client.h"

namespace sidecar {

// Marks the run verified at Phase::verified (a later decryption failure
// is no wrong code), and writes the "phase" line when the host asked for
// them; via as the flows give it.
void EmitPhase(wormhole::Phase p, std::string_view via = {});
// The phase line of a receiver's step after the last byte ("extracting",
// "syncing"), when the host asked for them.
void EmitPhase(LandingStep s);

}  // namespace sidecar

#endif  // ZW_SIDECARS_ZELK_WORMHOLE_PHASE_EVENTS_H_

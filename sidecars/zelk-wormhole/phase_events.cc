#include "sidecars/zelk-wormhole/phase_events.h"

#include "sidecars/zelk-wormhole/host_events.h"

namespace sidecar {

namespace {

std::string_view phaseName(wormhole::Phase p) {
  switch (p) {
    case wormhole::Phase::connecting:
      return "connecting";
    case wormhole::Phase::waiting:
      return "waiting";
    case wormhole::Phase::verified:
      return "verified";
    case wormhole::Phase::transit:
      return "transit";
    case wormhole::Phase::transferring:
      return "transferring";
    case wormhole::Phase::acknowledging:
      return "acknowledging";
  }
  return "unknown";
}

}  // namespace

void emitPhase(wormhole::Phase p, std::string_view via) {
  if (p == wormhole::Phase::verified) currentRun().verified = true;
  if (currentRun().extended) emitLine(phaseLine(phaseName(p), via));
}

}  // namespace sidecar

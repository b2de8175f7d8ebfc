/*
 * Turns wormhole phases and landing steps into "phase" lines, written only when the shared run
 * state has extended set. The verified flag is stored in that state whether or not lines are
 * written.
 */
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
  // Reached by a value that has no case above; without a default label, compilers can warn about
  // an enumerator left out.
  return "unknown";
}

}  // namespace

void EmitPhase(wormhole::Phase p, std::string_view via) {
  if (p == wormhole::Phase::verified) CurrentRun().verified = true;
  if (CurrentRun().extended) EmitLine(PhaseLine(phaseName(p), via));
}

void EmitPhase(LandingStep s) {
  if (CurrentRun().extended) EmitLine(PhaseLine(s == LandingStep::extracting ? "extracting" : "syncing", {}));
}

}  // namespace sidecar

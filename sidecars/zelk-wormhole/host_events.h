// The event lines a host asks for with --events extended, on top of the
// default stream: the stages of the run ("phase"), the offer as soon as it
// is known ("offer"), a file's progress ("progress"), what a folder send
// leaves out ("left_out"), and a stable name for the kind of every failure
// ("kind" in the "error" line). Keys come in a
// fixed order and are never left out of these lines.
#ifndef ZW_SIDECARS_ZELK_WORMHOLE_HOST_EVENTS_H_
#define ZW_SIDECARS_ZELK_WORMHOLE_HOST_EVENTS_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/error.h"

namespace sidecar {

// What this run writes beyond the default stream, and what the error
// line's kind depends on. One per process: a run is one command.
struct RunReport {
  bool extended = false;
  // The key exchange was confirmed: a decryption failure after it is not a
  // wrong code.
  bool verified = false;
  // recv --resume: the bytes of the offer kept for a later run, which the
  // extended error line reports ("kept"); unset without --resume.
  std::optional<std::int64_t> kept;
};
RunReport& CurrentRun();

// {"type":"phase","phase":P} and, for "transferring", ,"via":V.
std::string PhaseLine(std::string_view phase, std::string_view via);
// {"type":"offer","kind":K,"name":N,"bytes":B}
std::string OfferLine(std::string_view kind, std::string_view name, std::int64_t bytes);
// {"type":"progress","bytes":DONE,"total":TOTAL}
std::string ProgressLine(std::int64_t done, std::int64_t total);
// {"type":"phase_progress","phase":P,"bytes":DONE,"total":TOTAL}: how far a
// phase after the last byte has come ("extracting": bytes of files written).
std::string PhaseProgressLine(std::string_view phase, std::int64_t done, std::int64_t total);
// {"type":"resume","bytes":FROM,"total":TOTAL}: the transfer goes on from
// FROM bytes that the receiver kept from an earlier run.
std::string ResumeLine(std::int64_t from, std::int64_t total);
// {"type":"left_out","links":L,"special":S}: what a folder send leaves out.
std::string LeftOutLine(std::int64_t links, std::int64_t special);
// {"type":"version","version":V}
std::string VersionLine(std::string_view version);
// Writes a ready line as emit does.
void EmitLine(const std::string& line);

// The host's name for the kind of e: "cancelled", "timeout", "bad_code",
// "wrong_code", "rejected", "peer_error", "network", "protocol", "file",
// "too_large" or "usage". A decryption failure is "wrong_code" before the
// key exchange was confirmed (the peers used different codes) and
// "protocol" after it; a failure of no particular kind is "protocol".
std::string_view KindName(const Error& e, bool verified);

// The final "error" line of the run: with --events extended it carries the
// kind after the text, and with recv --resume too the bytes kept.
void EmitError(const Error& e);

// Writes "progress" lines (with a phase, that phase's "phase_progress"
// lines): at most one per interval, and always the one where done reaches
// total (once).
class ProgressLines {
 public:
  explicit ProgressLines(std::chrono::milliseconds interval = std::chrono::milliseconds(100), std::string phase = {})
      : interval_(interval), phase_(std::move(phase)) {}
  void Report(std::int64_t done, std::int64_t total);
  // The line at done == total, unless it was written already.
  void Finish(std::int64_t total) { Report(total, total); }

 private:
  void write(std::int64_t done, std::int64_t total) const;

  std::chrono::milliseconds interval_;
  std::string phase_;
  std::chrono::steady_clock::time_point last_{};
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace sidecar

#endif  // ZW_SIDECARS_ZELK_WORMHOLE_HOST_EVENTS_H_

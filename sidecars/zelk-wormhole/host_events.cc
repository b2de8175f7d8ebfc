/*
 * Builds single JSON event lines as strings and writes them out. Each builder opens an object with
 * start, adds its fields through key and closes it with a newline; text values pass through
 * AppendJSONString, numbers go in as decimal digits. CurrentRun holds the state shared by the run,
 * which EmitError reads to decide what the error line carries. ProgressLines limits how often
 * progress is written.
 */
#include "sidecars/zelk-wormhole/host_events.h"

#include "sidecars/zelk-wormhole/event.h"

namespace sidecar {

// Created on the first call and the same object afterwards, so a change made through the reference
// is seen by EmitError.
RunReport& CurrentRun() {
  static RunReport r;
  return r;
}

namespace {

// Leaves the object open after the type; the caller must add the closing brace and newline.
std::string start(std::string_view type) {
  std::string line = "{\"type\":";
  AppendJSONString(line, type);
  return line;
}

// Copies k unescaped, so it must be text that needs no JSON escaping. The leading comma relies on
// start having written the type first.
void key(std::string& line, std::string_view k) {
  line += ",\"";
  line += k;
  line += "\":";
}

}  // namespace

std::string PhaseLine(std::string_view phase, std::string_view via) {
  std::string line = start("phase");
  key(line, "phase");
  AppendJSONString(line, phase);
  if (phase == "transferring") {
    key(line, "via");
    AppendJSONString(line, via);
  }
  line += "}\n";
  return line;
}

std::string OfferLine(std::string_view kind, std::string_view name, std::int64_t bytes) {
  std::string line = start("offer");
  key(line, "kind");
  AppendJSONString(line, kind);
  key(line, "name");
  AppendJSONString(line, name);
  key(line, "bytes");
  line += std::to_string(bytes);
  line += "}\n";
  return line;
}

std::string ProgressLine(std::int64_t done, std::int64_t total) {
  std::string line = start("progress");
  key(line, "bytes");
  line += std::to_string(done);
  key(line, "total");
  line += std::to_string(total);
  line += "}\n";
  return line;
}

std::string PhaseProgressLine(std::string_view phase, std::int64_t done, std::int64_t total) {
  std::string line = start("phase_progress");
  key(line, "phase");
  AppendJSONString(line, phase);
  key(line, "bytes");
  line += std::to_string(done);
  key(line, "total");
  line += std::to_string(total);
  line += "}\n";
  return line;
}

std::string ResumeLine(std::int64_t from, std::int64_t total) {
  std::string line = start("resume");
  key(line, "bytes");
  line += std::to_string(from);
  key(line, "total");
  line += std::to_string(total);
  line += "}\n";
  return line;
}

std::string LeftOutLine(std::int64_t links, std::int64_t special) {
  std::string line = start("left_out");
  key(line, "links");
  line += std::to_string(links);
  key(line, "special");
  line += std::to_string(special);
  line += "}\n";
  return line;
}

std::string VersionLine(std::string_view version) {
  std::string line = start("version");
  key(line, "version");
  AppendJSONString(line, version);
  line += "}\n";
  return line;
}

void EmitLine(const std::string& line) { WriteLine(line); }

std::string_view KindName(const Error& e, bool verified) {
  // Checked before the kind, since this one failure's name depends on verified.
  if (e == errDecryptFailed()) return verified ? "protocol" : "wrong_code";
  switch (e.Kind()) {
    case ErrorKind::peer:
      return "peer_error";
    case ErrorKind::rejected:
      return "rejected";
    case ErrorKind::cancelled:
      return "cancelled";
    case ErrorKind::timeout:
      return "timeout";
    case ErrorKind::badCode:
      return "bad_code";
    case ErrorKind::network:
      return "network";
    case ErrorKind::file:
      return "file";
    case ErrorKind::tooLarge:
      return "too_large";
    case ErrorKind::usage:
      return "usage";
    case ErrorKind::unspecified:
      break;
  }
  return "protocol";
}

// Without extended, no kind is worked out and the kept bytes are withheld even when set.
void EmitError(const Error& e) {
  const auto& run = CurrentRun();
  Emit({.Type = "error",
        .Error = e.Text(),
        .Kind = run.extended ? std::string(KindName(e, run.verified)) : "",
        .Kept = run.extended ? run.kept : std::nullopt});
}

void ProgressLines::Report(std::int64_t done, std::int64_t total) {
  if (finished_) return;
  // Tested before the interval, so the final line is not held back; finished_ then silences later
  // reports, Finish included.
  if (done >= total) {
    finished_ = true;
    write(done, total);
    return;
  }
  // One clock read per call: the callers report a large piece at a time.
  const auto now = std::chrono::steady_clock::now();
  // started_ lets the first report through. last_ moves just on written lines: at 100 ms, reports
  // at 0, 60 and 120 ms write the first and third.
  if (started_ && now - last_ < interval_) return;
  started_ = true;
  last_ = now;
  write(done, total);
}

void ProgressLines::write(std::int64_t done, std::int64_t total) const {
  EmitLine(phase_.empty() ? ProgressLine(done, total) : PhaseProgressLine(phase_, done, total));
}

}  // namespace sidecar

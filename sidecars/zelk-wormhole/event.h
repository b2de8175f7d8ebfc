// The event lines of standard output: one compact JSON object per line,
// which the host application reads to follow the run.
#ifndef ZW_SIDECARS_ZELK_WORMHOLE_EVENT_H_
#define ZW_SIDECARS_ZELK_WORMHOLE_EVENT_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sidecar {

// One event. Keys appear in field order; empty strings and a zero Bytes
// are left out of the line, "type" never is.
struct event {
  std::string Type{};
  std::string Code{};
  std::string Message{};
  std::string Name{};
  std::string Path{};
  std::int64_t Bytes = 0;
  std::string Error{};
  // Only with --events extended, on "error" lines.
  std::string Kind{};
  // Only with --events extended and recv --resume, on "error" lines: the
  // bytes of the offer kept for a later run (0 too).
  std::optional<std::int64_t> Kept{};
};

// The line for e, ending with a single "\n". Strings are escaped for
// embedding in HTML-aware readers too: <, > and & as \u003c, \u003e,
// \u0026, U+2028 and U+2029 as \u2028 and \u2029; every byte that is not
// part of well-formed UTF-8 becomes \ufffd.
std::string EncodeEvent(const event& e);

// Appends s as a JSON string literal, escaped as above
// (encoding::TextForm::json).
void AppendJSONString(std::string& out, std::string_view s);

// Writes one line to standard output with a single write and flushes it; a
// failure to write is ignored (the host may have stopped reading).
void Emit(const event& e);

// Writes a ready line the same way; every event line goes through here.
void WriteLine(std::string_view line);
// Called, on the writing thread, after a line could not be written (the
// host has closed its end of standard output, or died); unset by passing
// nothing. The run then has nobody to report to.
void OnWriteFailure(std::function<void()> f);

}  // namespace sidecar

#endif  // ZW_SIDECARS_ZELK_WORMHOLE_EVENT_H_

/*
 * Builds each event line whole in memory, then writes and flushes it to standard output, calling
 * one process-wide handler if either step fails.
 */
#include "sidecars/zelk-wormhole/event.h"

#include <cstdio>

#include "internal/encoding/quote.h"

namespace sidecar {

void AppendJSONString(std::string& out, std::string_view s) {
  encoding::AppendLiteral(out, s, encoding::TextForm::json);
}

std::string EncodeEvent(const event& e) {
  std::string line = "{\"type\":";
  AppendJSONString(line, e.Type);
  // The key goes in unescaped, so it must be plain text.
  const auto field = [&line](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    line += ",\"";
    line += key;
    line += "\":";
    AppendJSONString(line, v);
  };
  field("code", e.Code);
  field("message", e.Message);
  field("name", e.Name);
  field("path", e.Path);
  if (e.Bytes != 0) {
    line += ",\"bytes\":";
    line += std::to_string(e.Bytes);
  }
  field("error", e.Error);
  field("kind", e.Kind);
  // Tested for presence, not value: a kept count of 0 is written, unlike zero Bytes.
  if (e.Kept) {
    line += ",\"kept\":";
    line += std::to_string(*e.Kept);
  }
  line += "}\n";
  return line;
}

namespace {

std::function<void()>& writeFailure() {
  static std::function<void()> f;
  return f;
}

}  // namespace

void OnWriteFailure(std::function<void()> f) { writeFailure() = std::move(f); }

void WriteLine(std::string_view line) {
  const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
  // The flush runs even after a short write, and it catches errors that buffering hid from fwrite.
  if ((std::fflush(stdout) != 0 || !written) && writeFailure()) writeFailure()();
}

void Emit(const event& e) { WriteLine(EncodeEvent(e)); }

}  // namespace sidecar

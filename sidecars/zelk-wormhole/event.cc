#include "sidecars/zelk-wormhole/event.h"

#include <cstdio>

#include "sidecars/zelk-wormhole/quote.h"

namespace sidecar {

void appendJSONString(std::string& out, std::string_view s) { appendLiteral(out, s, textForm::json); }

std::string encodeEvent(const event& e) {
  std::string line = "{\"type\":";
  appendJSONString(line, e.Type);
  const auto field = [&line](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    line += ",\"";
    line += key;
    line += "\":";
    appendJSONString(line, v);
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
  line += "}\n";
  return line;
}

namespace {

std::function<void()>& writeFailure() {
  static std::function<void()> f;
  return f;
}

}  // namespace

void onWriteFailure(std::function<void()> f) { writeFailure() = std::move(f); }

void writeLine(std::string_view line) {
  const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
  if ((std::fflush(stdout) != 0 || !written) && writeFailure()) writeFailure()();
}

void emit(const event& e) { writeLine(encodeEvent(e)); }

}  // namespace sidecar

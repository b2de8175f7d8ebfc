#include "sidecars/zelk-wormhole/event.h"

#include <cstdio>

#include "sidecars/zelk-wormhole/utf8.h"

namespace sidecar {

void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    auto [r, width] = utf8::decode(s);
    if (width == 1 && r == utf8::runeError) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // Valid JSON, but line terminators in script source.
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, width));
    }
    s.remove_prefix(width);
  }
  out += '"';
}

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

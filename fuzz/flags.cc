// The sidecar's command line: FlagSet::Parse over an argument vector (the
// input split on NUL bytes) with the kinds of flag the commands define,
// and the duration and boolean texts.
//
// Checks: a parse that succeeds leaves a tail of the arguments; a failure
// has written its message and the usage; a parsed duration is written
// (FormatDuration) as text that parses back to the same value; a boolean
// text is one of the twelve accepted spellings or refused.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/encoding/quote.h"
#include "sidecars/zelk-wormhole/duration.h"
#include "sidecars/zelk-wormhole/flags.h"

namespace {

void checkDuration(std::chrono::nanoseconds d) {
  const std::string text = sidecar::flags::FormatDuration(d);
  auto back = sidecar::flags::ParseDuration(text);
  CHECK(back.has_value() && *back == d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::size_t at = 0; at <= input.size();) {
    std::size_t end = input.find('\0', at);
    if (end == std::string_view::npos) end = input.size();
    args.emplace_back(input.substr(at, end - at));
    at = end + 1;
  }

  sidecar::flags::FlagSet fs("recv");
  std::string written;
  fs.SetOutput([&written](std::string_view s) { written += s; });
  auto* code = fs.String("code", "", "wormhole code");
  auto* directOnly = fs.Bool("direct-only", false, "disable transit relay");
  auto* timeout = fs.Duration("timeout", std::chrono::minutes(30), "operation timeout");
  (void)fs.String("out", ".", "output directory");
  (void)fs.Bool("v", false, "verbose");

  auto st = fs.Parse(args);
  if (st) {
    CHECK(written.empty());
    const auto& rest = fs.Args();
    CHECK(rest.size() <= args.size());
    CHECK(std::equal(rest.begin(), rest.end(), args.end() - static_cast<std::ptrdiff_t>(rest.size())));
    checkDuration(*timeout);
    (void)code;
    (void)directOnly;
  } else {
    CHECK(written.find("Usage of recv:\n") != std::string::npos);
  }

  // Each argument as a duration and as a boolean on its own.
  for (const auto& a : args) {
    if (auto d = sidecar::flags::ParseDuration(a)) checkDuration(*d);
    if (auto b = sidecar::flags::ParseBool(a)) {
      CHECK(a.size() <= 5 && !a.empty());
    }
    (void)encoding::Quote(a);
  }
  return 0;
}

// The command line of zw-transit-relay (flags listed in devserver/README.md).
#ifndef ZW_DEVSERVER_RELAY_OPTIONS_H_
#define ZW_DEVSERVER_RELAY_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "internal/errors/error.h"

namespace devrelay {

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 4001;  // 0: a free port chosen by the system
  std::string reportPath;     // empty: no report

  // Fault switches, so that transit tests reach real error paths. All of
  // them act on the stream from the first-arrived connection (a) to the
  // second (b).
  std::optional<std::uint64_t> cutAfter;    // close both once this many bytes went from a to b
  std::optional<std::uint64_t> flipOffset;  // xor 0x01 into this byte of the a-to-b stream
  std::optional<std::string> answer;        // sent instead of "ok\n" to both, then both are closed
};

[[nodiscard]] Result<Options> ParseOptions(int argc, char** argv);

// text with each backslash-n pair turned into a line feed.
std::string UnescapeLineFeeds(const std::string& text);

}  // namespace devrelay

#endif  // ZW_DEVSERVER_RELAY_OPTIONS_H_

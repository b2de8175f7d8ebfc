// The command line of zw-rendezvous-server (flags listed in
// devserver/README.md).
#ifndef ZW_DEVSERVER_RENDEZVOUS_OPTIONS_H_
#define ZW_DEVSERVER_RENDEZVOUS_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "internal/errors/error.h"

namespace devrendezvous {

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 4000;  // 0: a free port chosen by the system
  std::string reportPath;     // empty: no report

  // Fault switches, so that client tests reach real error paths.
  std::optional<std::string> welcomeError;  // the welcome's "error"
  bool noAck = false;                       // nothing is sent after the welcome
  bool wrongAckId = false;                  // acks quote another id
  bool malformedAfterOpen = false;          // a non-JSON text follows the ack of "open"
  bool oversizeAfterOpen = false;           // a 40000-byte record follows the ack of "open"
  std::optional<std::string> refuseAdd;     // an "add" of this phase is acked, then refused
  // The "allocated" reply's "nameplate", as JSON text (any JSON value).
  std::optional<std::string> allocatedNameplate;
};

[[nodiscard]] Result<Options> ParseOptions(int argc, char** argv);

}  // namespace devrendezvous

#endif  // ZW_DEVSERVER_RENDEZVOUS_OPTIONS_H_

// The four commands of the sidecar. Each takes the arguments after its
// command word, runs as a coroutine on the caller's io_context, writes its
// event lines, and returns the error that ended it, if any; the caller
// turns that into the final "error" line and the exit status.
//
// Every command parses its own flag set (named after the command word),
// checks its required flag before anything else happens, then refuses an
// argument left after the flags (the flags after it would go unread) and
// the other flag values it cannot use, then creates the run's deadline
// (--timeout from that moment) and cancels it on every way out. See
// docs/command-line.md for the commands as the host sees them.
#ifndef ZW_SIDECARS_ZELK_WORMHOLE_COMMANDS_H_
#define ZW_SIDECARS_ZELK_WORMHOLE_COMMANDS_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/async/context.h"
#include "internal/async/task.h"
#include "internal/errors/error.h"
#include "sidecars/zelk-wormhole/flags.h"
#include "wormhole/client.h"

namespace sidecar {

// The messenger's own application identifier: peers meet only when they
// use the same one, so by default the sidecar transfers with other copies
// of the messenger only.
inline constexpr std::string_view kDefaultAppID = "zelk.app/messenger/wormhole";

// The value holders of the six flags every command has.
struct CommonValues {
  std::string* appid;
  std::string* rendezvous;
  std::string* transit;
  bool* directOnly;
  std::chrono::nanoseconds* timeout;
  std::string* events;
};

// Defines --appid, --rendezvous, --transit, --direct-only, --timeout and
// --events.
CommonValues commonFlags(flags::FlagSet& fs);

// The settings record of every command. directOnly empties the relay
// address, and the library-wide default relay address too, for the rest
// of the process.
wormhole::Client client(const std::string& appid, const std::string& rendezvous, const std::string& transit,
                        bool directOnly);

// `run` is the run's context: cancelling it (the program does on SIGINT
// and SIGTERM) ends the command with "context canceled", after the peer
// has been told and the mailbox closed.
async::Task<Status> runSendText(std::vector<std::string> args, async::Context run);
async::Task<Status> runRecvText(std::vector<std::string> args, async::Context run);
async::Task<Status> runSendFile(std::vector<std::string> args, async::Context run);
async::Task<Status> runRecv(std::vector<std::string> args, async::Context run);

}  // namespace sidecar

#endif  // ZW_SIDECARS_ZELK_WORMHOLE_COMMANDS_H_

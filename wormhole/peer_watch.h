// PeerWatch: listening to the mailbox while the real work happens on the
// transit connection. After the offer the peer sends nothing more through
// the mailbox unless it fails; when it reports a failure ("TransferError:
// ..."), the transit work is stopped at once and the report is what this
// side tells its host.
#ifndef ZW_WORMHOLE_PEER_WATCH_H_
#define ZW_WORMHOLE_PEER_WATCH_H_

#include <chrono>
#include <memory>
#include <optional>

#include "internal/async/context.h"
#include "internal/async/signal.h"
#include "internal/errors/error.h"
#include "wormhole/session/msg_collector.h"

namespace wormhole {

class PeerWatch {
 public:
  // Starts watching collector; a failure the peer reports calls stop. The
  // watch ends quietly when the collector closes or its mailbox fails:
  // transit then goes on without the mailbox. Anything else the peer sends
  // (a stray second answer) is passed over.
  static std::shared_ptr<PeerWatch> Start(async::Executor ex, std::shared_ptr<session::msgCollector> collector,
                                          async::CancelFunc stop);

  // The failure the peer reported, if any, waiting up to `grace` for one:
  // a connection that breaks because the peer gave up may end a moment
  // before the peer's report arrives through the mailbox.
  async::Task<std::optional<Error>> Reported(std::chrono::milliseconds grace);

  explicit PeerWatch(async::Executor ex) : ended_(ex) {}

 private:
  static async::Task<void> watch(std::shared_ptr<session::msgCollector> collector, std::shared_ptr<PeerWatch> w);

  std::optional<Error> heard_;
  async::Signal ended_;  // fired when the watch is over, heard or not
  async::CancelFunc stop_;
};

// How long a side whose connection broke waits for the peer's report.
inline constexpr std::chrono::milliseconds kPeerReportGrace{1000};

}  // namespace wormhole

#endif  // ZW_WORMHOLE_PEER_WATCH_H_

// wormhole::Client: the settings record of every transfer operation, and
// the operations themselves: send a text, send a file, receive. A program
// drives one transfer per call; see docs/command-line.md for how the
// sidecar uses them.
#ifndef ZW_WORMHOLE_CLIENT_H_
#define ZW_WORMHOLE_CLIENT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/async/context.h"
#include "internal/async/queue.h"
#include "internal/async/signal.h"
#include "internal/errors/error.h"
#include "wormhole/read_seeker.h"
#include "wormhole/settings.h"

namespace wormhole {

namespace directory {
class DirectorySource;
}
namespace session {
struct offerMsg;
}
class IncomingMessage;

// What a send operation returns at once: the code to show, and the queue
// on which exactly one SendResult arrives.
struct SendHandle {
  std::string code;
  std::shared_ptr<async::Queue<SendResult>> result;
  // Fires once the background task has ended entirely, after its closing
  // steps. After a failure, a caller about to end the process waits for it
  // (they take about two seconds at most), so that the peer has been told
  // and the mailbox closed.
  std::optional<async::Signal> finished;
};

// The stages of a transfer, in the order a run passes them: connecting to
// the rendezvous server; waiting for the peer (a receive has claimed the
// code's mailbox; a send's code is known when its operation returns);
// verified (the key exchange is confirmed); transit (a file's connection
// is being looked for); transferring (the connection is there and the
// first record follows); acknowledging (a file sender has sent every byte
// and waits for the receiver's digest).
enum class Phase { connecting, waiting, verified, transit, transferring, acknowledging };
// PhaseFunc(phase, via): via is "direct" or "relay" for transferring,
// empty otherwise.
using PhaseFunc = std::function<void(Phase, std::string_view)>;
// Decides on an offer once it is known, before anything is answered or
// written: an error declines it. The peer then gets the usual rejection and
// Receive ends with that error.
using OfferFunc = std::function<async::Task<Status>(const IncomingMessage&)>;

// The settings record of every transfer operation. The zero record is valid
// and means that every default applies.
struct Client {
  std::string AppID;
  std::string RendezvousURL;
  std::string TransitRelayAddress;
  int PassPhraseComponentLength = 0;
  std::function<bool(const std::string&)> VerifierOk;
  // Optional: told of each stage the flows enter, on the flow's own thread.
  // Unset, nothing is called.
  PhaseFunc OnPhase;
  // Optional, for Receive: see OfferFunc. Unset, every offer is taken.
  OfferFunc OnOffer;
  // Optional, for Receive of a file: the relay hints are tried this long
  // after the direct ones (at once when every direct attempt has failed
  // before), rather than once the direct attempts have ended; the first
  // connection confirmed on either path carries the file. Direct attempts
  // keep their own limit (directConnectTimeout). Unset: the direct hints
  // first, then the relay hints.
  std::optional<std::chrono::nanoseconds> RelayAfter;
  // Optional, for file transfers, both ends: once the connection carrying
  // the file is there, a read or write on it that makes no progress for
  // this long ends the transfer with "transfer stalled: no data for D"
  // (kind network, D written as the command line writes durations). Zero:
  // no limit. A sender's limit ends with its last byte: its wait for the
  // receiver's acknowledgement (while the receiver makes the bytes safe) is
  // bounded by the operation's context alone.
  std::chrono::nanoseconds StallTimeout{0};
  // Optional, for a file or directory send: told, on the flow's own
  // thread, when the receiver held the first `from` bytes and the transfer
  // goes on from there (docs/resume.md); progress then counts from `from`.
  std::function<void(std::int64_t from, std::int64_t total)> OnResume;

  // Tells OnPhase, when set.
  void ReportPhase(Phase p, std::string_view via = {}) const {
    if (OnPhase) OnPhase(p, via);
  }

  [[nodiscard]] std::string appID() const;
  [[nodiscard]] std::string url() const;
  [[nodiscard]] std::string relayAddr() const;
  [[nodiscard]] int wordCount() const;
  // No error when relayAddr() is empty; otherwise the host:port splitting
  // error, if any, or "address %s: missing host in address", or "address
  // %s: invalid port %q" for a port that is not a number from 1 to 65535.
  [[nodiscard]] Status validateRelayAddr() const;

  // Sends one text through the mailbox. Returns once the code is known; the
  // rest runs in a background task bounded by ctx.
  async::Task<Result<SendHandle>> SendText(const async::Context& ctx, std::string msg,
                                           std::vector<SendOption> opts = {}) const;
  // Offers one file of the source's size under fileName and streams it over
  // transit. The source must stay untouched until the result has arrived.
  async::Task<Result<SendHandle>> SendFile(const async::Context& ctx, std::string fileName,
                                           std::shared_ptr<ReadSeeker> source, std::vector<SendOption> opts = {}) const;
  // Offers a folder under dirName as a directory offer ("mode"
  // "zipfile/deflated", "numbytes", "numfiles" and "zipsize" from the
  // source) and streams its zip over transit, produced while it is sent;
  // progress counts the zip stream's bytes against its size. A file that
  // changes size meanwhile fails the send ("file changed while it was sent:
  // ..."), and the peer is told. The source must stay untouched until the
  // result has arrived.
  async::Task<Result<SendHandle>> SendDirectory(const async::Context& ctx, std::string dirName,
                                                std::shared_ptr<directory::DirectorySource> source,
                                                std::vector<SendOption> opts = {}) const;
  // The send path behind SendFile, for a ready-made file or directory offer.
  async::Task<Result<SendHandle>> sendFileDirectory(const async::Context& ctx, session::offerMsg offer,
                                                    std::shared_ptr<ReadSeeker> source,
                                                    std::vector<SendOption> opts = {}) const;
  // Meets the sender named by code and waits for its offer. A text offer is
  // answered before the return; a file or directory offer is accepted by
  // the first Read of the returned message (or refused with Reject).
  async::Task<Result<std::shared_ptr<IncomingMessage>>> Receive(const async::Context& ctx, std::string code) const;
};

}  // namespace wormhole

#endif  // ZW_WORMHOLE_CLIENT_H_

// How every transfer flow ends: telling the peer when this side gives up,
// the closing mood reported to the rendezvous server, and the end of a
// send's background task.
#ifndef ZW_WORMHOLE_CLOSING_H_
#define ZW_WORMHOLE_CLOSING_H_

#include <chrono>
#include <optional>
#include <string>

#include "internal/async/context.h"
#include "internal/async/queue.h"
#include "internal/async/signal.h"
#include "internal/errors/error.h"
#include "rendezvous/client.h"
#include "wormhole/client.h"
#include "wormhole/session/client_protocol.h"
#include "wormhole/session/msg_collector.h"

namespace wormhole {

// Which end of a transfer this side is: it names the side in the notice a
// failing side sends its peer.
enum class TransferSide { sending, receiving };

// The texts a failing side sends its peer in an application "error"
// message. They are generic on purpose: no path, no system text, nothing
// of this machine reaches the peer.
inline constexpr const char* kCancelledNotice = "transfer cancelled";
inline constexpr const char* kSendingSideNotice = "transfer failed on the sending side";
inline constexpr const char* kReceivingSideNotice = "transfer failed on the receiving side";

// The notice for a flow that ended with err: kCancelledNotice when the run
// was cancelled, otherwise the side's own text.
std::string PeerNotice(const Error& err, TransferSide side);

// What a receiver that declines an offer sends its peer. A decline of the
// user's is kRejectedNotice alone; a decline by a size rule (an error of
// kind tooLarge: over a limit, or over the free space) adds a generic
// reason after it, so that the peer still sees a rejection and learns why,
// but nothing of this machine (no path, no size of its own).
inline constexpr const char* kRejectedNotice = "transfer rejected";
inline constexpr const char* kTooLargeNotice = "transfer rejected: offer too large";
std::string DeclineNotice(const Error& why);

// How long a failing flow may spend on telling the peer and closing its
// mailbox, all together, the WebSocket's closing handshake included: a
// dead server never makes a failure slow. With what follows (the process's
// own end), a side that gives up ends within two seconds.
inline constexpr std::chrono::milliseconds kFarewellLimit{1500};

// A fresh context for those last steps: it does not end with the run's own
// context (which may be what ended, by cancel or deadline), only after
// kFarewellLimit.
std::pair<async::Context, async::CancelFunc> FarewellContext(async::Executor ex);

// Sends the peer one "error" message for err, unless the peer itself
// reported the failure or the failure was a decryption failure (the peer
// then holds another key). Call only once the keys are confirmed. The
// write's own result is ignored.
async::Task<void> TellPeer(session::clientProtocol& proto, const async::Context& ctx, const Error& err,
                           TransferSide side);

// "happy" without an error, "scary" for errDecryptFailed() itself,
// "errory" for any other error (a wrapped decryption failure included).
std::string ClosingMood(const std::optional<Error>& err);
template <class T>
std::string ClosingMood(const Result<T>& r) {
  return r ? ClosingMood(std::nullopt) : ClosingMood(std::optional<Error>(r.error()));
}

// Ends a session, the one way every flow does it, under a fresh farewell
// context (ctx, whose executor it uses, may be what ended): a failure is
// told to the peer through tellVia (pass it only once the keys are
// confirmed, else nullptr); then the collector (if any) and the mailbox are
// closed with err's mood.
async::Task<void> EndSession(const async::Context& ctx, rendezvous::Client& rc, session::msgCollector* collector,
                             session::clientProtocol* tellVia, std::optional<Error> err, TransferSide side);

struct SenderSession;  // session_setup.h

// The end of a send's background task. The result goes out first on its
// queue (room for one, never waits); then, after a failure, the peer is
// told (once the keys are confirmed); then the collector (if any) and the
// mailbox are closed with the outcome's mood. A failure's closing steps
// run under a farewell context, so they still happen when the run was
// cancelled and never take long; a success closes under ctx, and a caller
// may end before that close is through. finished fires last.
async::Task<void> FinishSend(SenderSession& s, const async::Context& ctx, const Status& outcome,
                             const std::shared_ptr<session::msgCollector>& collector, async::Queue<SendResult>& result,
                             const async::Signal& finished);

}  // namespace wormhole

#endif  // ZW_WORMHOLE_CLOSING_H_

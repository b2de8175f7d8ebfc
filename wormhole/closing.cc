/*
 * Settles how a transfer closes: FinishSend delivers the result, then EndSession tells the peer,
 * closes the collector and last the mailbox. The results of the notice and of the mailbox close
 * are dropped, so neither can change the outcome already delivered.
 */
#include "wormhole/closing.h"

#include "wormhole/session_setup.h"

namespace wormhole {
namespace {

// Delivers the one result of a send on its queue (room for one, never
// waits).
void deliver(async::Queue<SendResult>& q, const Status& outcome) {
  SendResult r;
  r.OK = outcome.has_value();
  if (!outcome) r.Error = outcome.error();
  q.TrySend(std::move(r));
}

}  // namespace

std::string PeerNotice(const Error& err, TransferSide side) {
  if (err == ErrCanceled()) return kCancelledNotice;
  return side == TransferSide::sending ? kSendingSideNotice : kReceivingSideNotice;
}

std::string DeclineNotice(const Error& why) {
  return why.Kind() == ErrorKind::tooLarge ? kTooLargeNotice : kRejectedNotice;
}

std::pair<async::Context, async::CancelFunc> FarewellContext(async::Executor ex) {
  return async::Context::Background(ex).WithTimeout(kFarewellLimit);
}

async::Task<void> TellPeer(session::clientProtocol& proto, const async::Context& ctx, const Error& err,
                           TransferSide side) {
  if (ReportedByPeer(err.Kind()) || err == errDecryptFailed()) co_return;
  session::genericMessage notice;
  notice.Error = PeerNotice(err, side);
  (void)co_await proto.WriteAppData(ctx, notice);
}

std::string ClosingMood(const std::optional<Error>& err) {
  if (!err) return "happy";
  if (*err == errDecryptFailed()) return "scary";
  return "errory";
}

async::Task<void> EndSession(const async::Context& ctx, rendezvous::Client& rc, session::msgCollector* collector,
                             session::clientProtocol* tellVia, std::optional<Error> err, TransferSide side) {
  std::string mood = ClosingMood(err);
  // Only the executor is taken from ctx, so a cancelled ctx does not cut these steps short. The
  // notice and the mailbox close share the one limit: a notice that takes 1000 ms leaves 500 ms
  // for the close.
  auto [farewell, stop] = FarewellContext(ctx.GetExecutor());
  if (err && tellVia) co_await TellPeer(*tellVia, farewell, *err, side);
  if (collector) collector->Close();
  (void)co_await rc.Close(farewell, mood);
  stop();
}

async::Task<void> FinishSend(SenderSession& s, const async::Context& ctx, const Status& outcome,
                             const std::shared_ptr<session::msgCollector>& collector, async::Queue<SendResult>& result,
                             const async::Signal& finished) {
  // Goes first so that a caller waiting on the queue is not held up by the closing steps.
  deliver(result, outcome);
  std::optional<Error> err;
  if (!outcome) err = outcome.error();
  // Before the keys are confirmed this is nullptr, and EndSession then skips the notice but still
  // closes everything.
  session::clientProtocol* tellVia = s.confirmed ? s.proto.get() : nullptr;
  co_await EndSession(ctx, *s.rc, collector.get(), tellVia, err, TransferSide::sending);
  finished.Fire();
}

}  // namespace wormhole

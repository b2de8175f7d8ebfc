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
  q.trySend(std::move(r));
}

}  // namespace

std::string peerNotice(const Error& err, transferSide side) {
  if (err == errCanceled()) return kCancelledNotice;
  return side == transferSide::sending ? kSendingSideNotice : kReceivingSideNotice;
}

std::string declineNotice(const Error& why) {
  return why.kind() == ErrorKind::tooLarge ? kTooLargeNotice : kRejectedNotice;
}

std::pair<async::Context, async::CancelFunc> farewellContext(async::Executor ex) {
  return async::Context::background(ex).withTimeout(kFarewellLimit);
}

async::Task<void> tellPeer(clientProtocol& proto, const async::Context& ctx, const Error& err, transferSide side) {
  if (reportedByPeer(err.kind()) || err == errDecryptFailed()) co_return;
  genericMessage notice;
  notice.Error = peerNotice(err, side);
  (void)co_await proto.WriteAppData(ctx, notice);
}

std::string closingMood(const std::optional<Error>& err) {
  if (!err) return "happy";
  if (*err == errDecryptFailed()) return "scary";
  return "errory";
}

async::Task<void> endSession(const async::Context& ctx, rendezvous::Client& rc, msgCollector* collector,
                             clientProtocol* tellVia, std::optional<Error> err, transferSide side) {
  std::string mood = closingMood(err);
  auto [farewell, stop] = farewellContext(ctx.executor());
  if (err && tellVia) co_await tellPeer(*tellVia, farewell, *err, side);
  if (collector) collector->close();
  (void)co_await rc.Close(farewell, mood);
  stop();
}

async::Task<void> finishSend(senderSession& s, const async::Context& ctx, const Status& outcome,
                             const std::shared_ptr<msgCollector>& collector, async::Queue<SendResult>& result,
                             const async::Signal& finished) {
  deliver(result, outcome);
  std::optional<Error> err;
  if (!outcome) err = outcome.error();
  clientProtocol* tellVia = s.confirmed ? s.proto.get() : nullptr;
  co_await endSession(ctx, *s.rc, collector.get(), tellVia, err, transferSide::sending);
  finished.fire();
}

}  // namespace wormhole

#include "wormhole/closing.h"

#include "internal/crypto/hex.h"

namespace wormhole {

async::Task<Status> verifierCheck(const Client& c, clientProtocol& proto, const async::Context& ctx) {
  if (!c.VerifierOk) co_return Status{};
  auto v = proto.Verifier();
  if (!v) co_return fail(v.error());
  if (c.VerifierOk(crypto::hexEncode(*v))) co_return Status{};
  genericMessage refusal;
  refusal.Error = kVerifierRejected;
  auto w = co_await proto.WriteAppData(ctx, refusal);
  if (!w) co_return fail(w.error());
  co_return fail(kVerifierRejected);
}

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
  // Named first: g++ 12 mishandles class temporaries passed by value into
  // a co_awaited call.
  std::string mood = closingMood(err);
  auto [farewell, stop] = farewellContext(ctx.executor());
  if (err && tellVia) co_await tellPeer(*tellVia, farewell, *err, side);
  if (collector) collector->close();
  (void)co_await rc.Close(farewell, mood);
  stop();
}

}  // namespace wormhole

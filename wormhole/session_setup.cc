#include "wormhole/session_setup.h"

#include "internal/crypto/identifiers.h"
#include "wordlist/wordlist.h"
#include "wormhole/closing.h"

namespace wormhole {

async::Task<Result<senderSession>> openSenderSession(const Client& c, const async::Context& ctx,
                                                     const std::vector<SendOption>& opts) {
  senderSession s;
  s.sideID = crypto::RandSideID();
  s.appID = c.appID();
  auto options = applySendOptions(opts);
  if (!options) co_return fail(options.error());
  s.options = std::move(*options);

  s.rc = rendezvous::Client::NewClient(ctx.executor(), c.url(), s.sideID, s.appID);
  c.phase(Phase::connecting);
  auto connected = co_await s.rc->Connect(ctx);
  if (!connected) co_return fail(connected.error());

  if (!s.options.code.empty()) {
    auto nameplate = wordlist::nameplateFromCode(s.options.code);
    if (!nameplate) co_return fail(nameplate.error());
    auto attached = co_await s.rc->AttachMailbox(ctx, *nameplate);
    if (!attached) co_return fail(attached.error());
    s.code = s.options.code;
  } else {
    auto nameplate = co_await s.rc->CreateMailbox(ctx);
    if (!nameplate) co_return fail(nameplate.error());
    s.code = *nameplate + "-" + wordlist::ChooseWords(c.wordCount());
  }
  s.proto = clientProtocol::newClientProtocol(ctx, s.rc, s.sideID, s.appID);
  co_return s;
}

async::Task<Status> exchangeKeys(clientProtocol& proto, const async::Context& ctx, const std::string& code) {
  if (auto r = co_await proto.WritePake(ctx, code); !r) co_return r;
  if (auto r = co_await proto.ReadPake(ctx); !r) co_return r;
  if (auto r = co_await proto.WriteVersion(ctx); !r) co_return r;
  if (auto r = co_await proto.ReadVersion(); !r) co_return fail(r.error());
  co_return Status{};
}

void deliver(async::Queue<SendResult>& q, const Status& outcome) {
  SendResult r;
  r.OK = outcome.has_value();
  if (!outcome) r.Error = outcome.error();
  q.trySend(std::move(r));
}

async::Task<void> finishSend(senderSession& s, const async::Context& ctx, const Status& outcome,
                             const std::shared_ptr<msgCollector>& collector, async::Queue<SendResult>& result,
                             const async::Signal& finished) {
  deliver(result, outcome);
  // Named first: g++ 12 mishandles class temporaries passed by value into
  // a co_awaited call.
  std::optional<Error> err;
  if (!outcome) err = outcome.error();
  clientProtocol* tellVia = s.confirmed ? s.proto.get() : nullptr;
  co_await endSession(ctx, *s.rc, collector.get(), tellVia, err, transferSide::sending);
  finished.fire();
}

}  // namespace wormhole

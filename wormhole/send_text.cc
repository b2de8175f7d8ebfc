// SendText: the text travels inside the offer, through the mailbox; no
// transit connection is opened.
#include <memory>

#include "wormhole/client.h"
#include "wormhole/closing.h"
#include "wormhole/session/mailbox_limit.h"
#include "wormhole/session/msg_collector.h"
#include "wormhole/session_setup.h"

namespace wormhole {
namespace {

async::Task<Status> sendTextSteps(const Client& c, const async::Context& ctx, senderSession& s, const std::string& text,
                                  std::shared_ptr<msgCollector>& collector) {
  if (auto r = co_await exchangeKeys(*s.proto, ctx, s.code); !r) co_return r;
  if (auto r = co_await verifierCheck(c, *s.proto, ctx); !r) co_return r;
  s.confirmed = true;
  c.phase(Phase::verified);

  genericMessage offer;
  offer.Offer.emplace().Message = text;
  if (auto r = co_await s.proto->WriteAppData(ctx, offer); !r) co_return r;

  auto col = s.proto->Collect();
  if (!col) co_return fail(col.error());
  collector = *col;

  answerMsg answer;
  if (auto r = co_await collector->waitFor(&answer); !r) co_return r;
  if (answer.MessageAck != "ok") co_return fail("unexpected answer");
  if (s.options.progressFunc) {
    auto n = static_cast<std::int64_t>(text.size());
    s.options.progressFunc(n, n);
  }
  co_return Status{};
}

async::Task<void> sendTextTask(Client c, async::Context ctx, senderSession s, std::string text,
                               std::shared_ptr<async::Queue<SendResult>> result, async::Signal finished) {
  std::shared_ptr<msgCollector> collector;
  auto outcome = co_await sendTextSteps(c, ctx, s, text, collector);
  co_await finishSend(s, ctx, outcome, collector, *result, finished);
}

}  // namespace

async::Task<Result<SendHandle>> Client::SendText(const async::Context& ctx, std::string msg,
                                                 std::vector<SendOption> opts) const {
  // A text the peer could not read is refused before a code is allocated:
  // otherwise it would fail only after both users exchanged the code.
  if (auto fits = checkTextFitsMailbox(msg); !fits) co_return fail(fits.error());
  auto session = co_await openSenderSession(*this, ctx, opts);
  if (!session) co_return fail(session.error());
  auto result = std::make_shared<async::Queue<SendResult>>(ctx.executor(), 1);
  SendHandle handle{session->code, result, async::Signal(ctx.executor())};
  async::spawn(ctx.executor(), sendTextTask(*this, ctx, std::move(*session), std::move(msg), result, *handle.finished));
  co_return handle;
}

}  // namespace wormhole

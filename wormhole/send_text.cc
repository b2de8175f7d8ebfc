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

// Runs the sender's side in a fixed order and returns at the first step that fails. The collector
// argument is an output: it stays null until Collect has succeeded, so the caller can be left with
// a null one.
async::Task<Status> sendTextSteps(const Client& c, const async::Context& ctx, SenderSession& s, const std::string& text,
                                  std::shared_ptr<session::msgCollector>& collector) {
  if (auto r = co_await ExchangeKeys(*s.proto, ctx, s.code); !r) co_return r;
  if (auto r = co_await VerifierCheck(c, *s.proto, ctx); !r) co_return r;
  // Set only once the key exchange and the verifier check have both passed. The flag lives in the
  // session, which sendTextTask hands on to FinishSend.
  s.confirmed = true;
  c.ReportPhase(Phase::verified);

  session::genericMessage offer;
  offer.Offer.emplace().Message = text;
  if (auto r = co_await s.proto->WriteAppData(ctx, offer); !r) co_return r;

  auto col = s.proto->Collect();
  if (!col) co_return Fail(col.error());
  // Handed out before the wait below, so that FinishSend has the collector even when no valid
  // answer comes.
  collector = *col;

  session::answerMsg answer;
  if (auto r = co_await collector->waitFor(&answer); !r) co_return r;
  if (answer.MessageAck != "ok") co_return Fail("unexpected answer");
  // Progress is reported once, after the acknowledgement, and counts bytes: a text of 5 bytes
  // gives (5, 5).
  if (s.options.progressFunc) {
    auto n = static_cast<std::int64_t>(text.size());
    s.options.progressFunc(n, n);
  }
  co_return Status{};
}

// The client, context, session and text are taken by value because this task goes on after
// SendText has returned.
async::Task<void> sendTextTask(Client c, async::Context ctx, SenderSession s, std::string text,
                               std::shared_ptr<async::Queue<SendResult>> result, async::Signal finished) {
  std::shared_ptr<session::msgCollector> collector;
  auto outcome = co_await sendTextSteps(c, ctx, s, text, collector);
  co_await FinishSend(s, ctx, outcome, collector, *result, finished);
}

}  // namespace

async::Task<Result<SendHandle>> Client::SendText(const async::Context& ctx, std::string msg,
                                                 std::vector<SendOption> opts) const {
  // A text the peer could not read is refused before a code is allocated:
  // otherwise it would fail only after both users exchanged the code.
  if (auto fits = session::CheckTextFitsMailbox(msg); !fits) co_return Fail(fits.error());
  auto session = co_await OpenSenderSession(*this, ctx, opts);
  if (!session) co_return Fail(session.error());
  auto result = std::make_shared<async::Queue<SendResult>>(ctx.GetExecutor(), 1);
  // The code is read here because the next statement moves the session into the task.
  SendHandle handle{session->code, result, async::Signal(ctx.GetExecutor())};
  async::Spawn(ctx.GetExecutor(),
               sendTextTask(*this, ctx, std::move(*session), std::move(msg), result, *handle.finished));
  co_return handle;
}

}  // namespace wormhole

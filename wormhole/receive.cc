// Receive: meet the sender named by the code, confirm the key, and wait for
// its offer. A text offer is answered here; a file or directory offer is
// answered by the first Read of the returned message (the accept step) or
// refused by Reject.
//
// From the offer on, the mailbox is watched for a failure the peer reports:
// it ends the offer's context (the message's ctx), so that a decision still
// waiting for the user (Client::OnOffer) or a file on its way ends at once,
// with the peer's report as the outcome.
#include <memory>

#include "internal/crypto/identifiers.h"
#include "wordlist/wordlist.h"
#include "wormhole/closing.h"
#include "wormhole/incoming_message.h"
#include "wormhole/peer_watch.h"
#include "wormhole/resume.h"
#include "wormhole/session/key_derivation.h"
#include "wormhole/session/msg_collector.h"
#include "wormhole/session_setup.h"
#include "wormhole/transit/file_transport.h"
#include "wormhole/transit/transport_cryptor.h"

namespace wormhole {
namespace {

// What the accept, reject and closing steps of a file or directory offer
// need.
struct PendingOffer {
  Client client;       // for its phase callback
  async::Context ctx;  // the transfer's: the run's, also ended by a peer's failure
  std::shared_ptr<rendezvous::Client> rc;
  std::shared_ptr<session::clientProtocol> proto;
  std::shared_ptr<session::msgCollector> collector;
  std::shared_ptr<PeerWatch> watch;
  crypto::Key transitKey;  // for the record keys; the transport holds its own
  std::shared_ptr<transit::fileTransport> transport;
  session::transitMsg peerTransit;
};

session::genericMessage answerWith(std::string fileAck) {
  session::genericMessage m;
  m.Answer.emplace().FileAck = std::move(fileAck);
  return m;
}

async::Task<Status> acceptSteps(PendingOffer& p, IncomingMessage& m) {
  // The answer is bounded by the run's deadline, so a server that never
  // acknowledges cannot hold the receiver past it. It names the bytes kept
  // from an earlier run only to a sender that can resume: that count is
  // all it says of them before the sender's proof.
  auto answer = answerWith("ok");
  const std::int64_t kept = m.Kept ? static_cast<std::int64_t>(m.Kept->bytes) : 0;
  const bool resuming = m.Resumable && kept > 0 && kept <= m.TransferBytes64;
  if (resuming) answer.Answer->Resume = session::ResumeAnswer{.Offset = kept};
  if (auto r = co_await p.proto->WriteAppData(p.ctx, answer); !r) co_return r;
  p.client.ReportPhase(Phase::transit);
  std::optional<boost::asio::ip::tcp::socket> conn;
  bool viaRelay = false;
  if (p.client.RelayAfter) {
    // Overlapping: the relay is tried RelayAfter after the direct hints.
    auto found = co_await p.transport->connectAny(p.ctx, p.peerTransit, *p.client.RelayAfter);
    if (found) {
      conn.emplace(std::move(found->sock));
      viaRelay = found->viaRelay;
    }
  } else {
    conn = co_await p.transport->connectDirect(p.ctx, p.peerTransit);
    if (!conn && !p.ctx.Done()) {
      conn = co_await p.transport->connectViaRelay(p.ctx, p.peerTransit);
      viaRelay = true;
    }
  }
  if (p.ctx.Done()) co_return Fail(*p.ctx.Err());
  if (!conn) co_return Fail("failed to establish connection", ErrorKind::network);
  p.client.ReportPhase(Phase::transferring, viaRelay ? "relay" : "direct");
  m.cryptor = std::make_unique<transit::transportCryptor>(
      std::move(*conn), p.transitKey.Bytes(), transit::kSenderRecordKeyLabel, transit::kReceiverRecordKeyLabel);
  m.sha256 = std::make_unique<crypto::ResumableSha256>();
  if (resuming) {
    // The sender reads its first bytes to prove them, for as long as its
    // disk needs: no stall limit on that wait, but the end of the run or a
    // report of the peer's (both end ctx) closes the connection.
    transit::transportCryptor* c = m.cryptor.get();
    auto cut = p.ctx.OnDone([c] { (void)c->Close(); });
    auto from = co_await JudgeResume(*m.cryptor, p.transitKey.Bytes(), *m.Kept);
    cut.Reset();
    if (p.ctx.Done()) co_return Fail(*p.ctx.Err());
    if (!from) co_return Fail(from.error());
    if (*from > 0) {
      m.sha256 = std::make_unique<crypto::ResumableSha256>(*m.Kept);
      m.startOffset = *from;
    }
  }
  m.cryptor->SetStallLimit(p.client.StallTimeout);
  co_return Status{};
}

async::Task<Status> rejectStep(std::shared_ptr<PendingOffer> p) {
  session::genericMessage rejection;
  rejection.Error = kRejectedNotice;
  auto r = co_await p->proto->WriteAppData(p->ctx, rejection);
  // The rejection is not a failure of the session: the mailbox closes
  // "happy" once it is written. Named first: see Client::Receive.
  std::optional<Error> err;
  if (!r) err = r.error();
  co_await EndSession(p->ctx, *p->rc, p->collector.get(), nullptr, err, TransferSide::receiving);
  co_return r;
}

// Ends the session of a file or directory offer; holds the offer's state
// until the mailbox is closed.
async::Task<void> endSessionStep(std::shared_ptr<PendingOffer> p, std::optional<Error> err) {
  co_await EndSession(p->ctx, *p->rc, p->collector.get(), p->proto.get(), err, TransferSide::receiving);
}

// The caller's decision on an offer (Client::OnOffer), made while the peer
// is watched. A report of the peer's heard meanwhile is the outcome, even
// after an acceptance: an offer the sender has given up on never arrives.
// A decision that failed because the run ended (a cancel, the deadline) is a
// failure like any other, told to the peer as such. Any other failure
// declines the offer: *declined is the rejection Receive sends.
async::Task<Status> decideOnOffer(const Client& c, const async::Context& ctx, const IncomingMessage& msg,
                                  PeerWatch& watch, std::optional<std::string>* declined) {
  if (!c.OnOffer) co_return Status{};
  auto decision = co_await c.OnOffer(msg);
  if (auto heard = co_await watch.Reported(std::chrono::milliseconds(0)); heard) co_return Fail(*heard);
  if (decision || ctx.Done()) co_return decision;
  *declined = DeclineNotice(decision.error());
  co_return decision;
}

async::Task<Result<std::shared_ptr<IncomingMessage>>> receiveSteps(
    const Client& c, const async::Context& ctx, const std::string& code, std::shared_ptr<rendezvous::Client> rc,
    const std::string& sideID, const std::string& appID, std::shared_ptr<session::clientProtocol>& proto,
    std::shared_ptr<session::msgCollector>& collector, std::optional<std::string>* declined) {
  c.ReportPhase(Phase::connecting);
  if (auto r = co_await rc->Connect(ctx); !r) co_return Fail(r.error());
  auto nameplate = wordlist::nameplateFromCode(code);
  if (!nameplate) co_return Fail(nameplate.error());
  if (auto r = co_await rc->AttachMailbox(ctx, *nameplate); !r) co_return Fail(r.error());
  c.ReportPhase(Phase::waiting);

  auto session = session::clientProtocol::newClientProtocol(ctx, rc, sideID, appID);
  if (auto r = co_await ExchangeKeys(*session, ctx, code); !r) co_return Fail(r.error());
  if (auto r = co_await VerifierCheck(c, *session, ctx); !r) co_return Fail(r.error());
  // Confirmed: from here on a failure is told to the peer.
  proto = session;
  c.ReportPhase(Phase::verified);

  auto col = proto->Collect();
  if (!col) co_return Fail(col.error());
  collector = *col;

  session::offerMsg offer;
  if (auto r = co_await collector->waitFor(&offer); !r) co_return Fail(r.error());

  // The offer's own context: the run's, also ended by a failure the peer
  // reports from now on (while the decision waits, or the file is on its
  // way).
  auto [offerCtx, stopOffer] = ctx.WithCancel();
  auto watch = PeerWatch::Start(ctx.GetExecutor(), collector, stopOffer);
  auto msg = std::make_shared<IncomingMessage>();
  msg->ctx = offerCtx;
  if (offer.Message) {
    auto n = static_cast<std::int64_t>(offer.Message->size());
    msg->Type = TransferType::TransferText;
    msg->TransferBytes = msg->TransferBytes64 = n;
    msg->UncompressedBytes = msg->UncompressedBytes64 = n;
    msg->FileCount = 0;
    msg->textReader = std::move(*offer.Message);
    if (auto r = co_await decideOnOffer(c, ctx, *msg, *watch, declined); !r) co_return Fail(r.error());
    session::genericMessage answer;
    answer.Answer.emplace().MessageAck = "ok";
    if (auto r = co_await proto->WriteAppData(ctx, answer); !r) co_return Fail(r.error());
    // A report that arrived while the answer was on its way: the sender
    // gave up before it could take it.
    if (auto heard = co_await watch->Reported(std::chrono::milliseconds(0)); heard) co_return Fail(*heard);
    collector->Close();
    // Within the farewell's bound, as every close: the text is here, and a
    // server gone meanwhile must not hold it back.
    std::string happy = "happy";  // named: see below
    auto [farewell, stop] = FarewellContext(ctx.GetExecutor());
    (void)co_await rc->Close(farewell, happy);
    stop();
    co_return msg;
  }
  if (offer.File) {
    msg->Type = TransferType::TransferFile;
    msg->Name = offer.File->FileName;
    msg->TransferBytes = msg->TransferBytes64 = offer.File->FileSize;
    msg->UncompressedBytes = msg->UncompressedBytes64 = offer.File->FileSize;
    msg->FileCount = 1;
    msg->Resumable = offer.Resume.has_value();
  } else if (offer.Directory) {
    msg->Type = TransferType::TransferDirectory;
    msg->Name = offer.Directory->Dirname;
    msg->TransferBytes = msg->TransferBytes64 = offer.Directory->ZipSize;
    msg->UncompressedBytes = msg->UncompressedBytes64 = offer.Directory->NumBytes;
    msg->FileCount = offer.Directory->NumFiles;
    msg->Resumable = offer.Resume.has_value();
  } else {
    co_return Fail("got non-file transfer offer");
  }
  if (auto r = co_await decideOnOffer(c, ctx, *msg, *watch, declined); !r) co_return Fail(r.error());

  auto pending =
      std::make_shared<PendingOffer>(PendingOffer{c, offerCtx, rc, proto, collector, watch, {}, nullptr, {}});
  if (auto r = co_await collector->waitFor(&pending->peerTransit); !r) co_return Fail(r.error());
  pending->transitKey = session::deriveTransitKey(proto->SharedKey(), appID);
  pending->transport =
      std::make_shared<transit::fileTransport>(ctx.GetExecutor(), pending->transitKey.Clone(), appID, c.relayAddr());
  auto own = pending->transport->makeTransitMsg();
  if (!own) co_return Fail("make transit msg error: " + own.error().Text());
  session::genericMessage transit;
  transit.Transit = std::move(*own);
  if (auto r = co_await proto->WriteAppData(ctx, transit); !r) co_return Fail(r.error());

  msg->initializeTransfer = [pending](IncomingMessage& m) { return acceptSteps(*pending, m); };
  msg->rejectTransfer = [pending]() { return rejectStep(pending); };
  msg->endSession = [pending](std::optional<Error> err) { return endSessionStep(pending, std::move(err)); };
  msg->peerReported = [watch](std::chrono::milliseconds grace) { return watch->Reported(grace); };
  // The collector now belongs to the offer's steps.
  collector = nullptr;
  co_return msg;
}

}  // namespace

async::Task<Result<std::shared_ptr<IncomingMessage>>> Client::Receive(const async::Context& ctx,
                                                                      std::string code) const {
  auto sideID = crypto::RandSideID();
  auto appID = this->appID();
  auto rc = rendezvous::Client::NewClient(ctx.GetExecutor(), url(), sideID, appID);
  std::shared_ptr<session::clientProtocol> confirmed;
  std::shared_ptr<session::msgCollector> collector;
  std::optional<std::string> declined;
  auto r = co_await receiveSteps(*this, ctx, code, rc, sideID, appID, confirmed, collector, &declined);
  if (r) co_return r;
  if (declined) {
    // The peer gets the rejection and nothing else, under a farewell
    // context: the run's own may end while it is written. Declining is no
    // failure of the session (the mailbox closes "happy").
    auto [farewell, stop] = FarewellContext(ctx.GetExecutor());
    session::genericMessage rejection;
    rejection.Error = *declined;
    (void)co_await confirmed->WriteAppData(farewell, rejection);
    if (collector) collector->Close();
    std::string happy = "happy";  // named: see below
    (void)co_await rc->Close(farewell, happy);
    stop();
    co_return r;
  }
  // A failure: the peer is told once the keys are confirmed, then the
  // mailbox is closed with the error's mood, under a farewell context (the
  // run's own may be what ended).
  std::optional<Error> why = r.error();
  co_await EndSession(ctx, *rc, collector.get(), confirmed.get(), why, TransferSide::receiving);
  co_return r;
}

}  // namespace wormhole

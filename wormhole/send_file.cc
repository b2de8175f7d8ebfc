// SendFile and sendFileDirectory: the offer goes through the mailbox, the
// bytes over a transit connection as sealed records, and the receiver's
// final acknowledgement carries the SHA-256 of what it received.
#include <algorithm>
#include <memory>
#include <vector>

#include <boost/asio/post.hpp>

#include "internal/crypto/hex.h"
#include "internal/crypto/resumable_sha256.h"
#include "wormhole/closing.h"
#include "wormhole/final_ack.h"
#include "wormhole/peer_watch.h"
#include "wormhole/resume.h"
#include "wormhole/session/key_derivation.h"
#include "wormhole/session/msg_collector.h"
#include "wormhole/session_setup.h"
#include "wormhole/transit/file_transport.h"
#include "wormhole/transit/transport_cryptor.h"

namespace wormhole {
namespace {

// The largest plaintext of one record.
constexpr std::size_t kRecordPlaintextBytes = 16368;
// Records sealed between two writes to the connection: the file is read
// in pieces of this many records, and each piece leaves in one write.
constexpr std::size_t kRecordsPerWrite = 16;

[[nodiscard]] Result<std::int64_t> readSeekerSize(ReadSeeker& r) {
  auto end = r.Seek(0, Whence::end);
  if (!end) return Fail(end.error());
  if (auto start = r.Seek(0, Whence::start); !start) return Fail(start.error());
  return *end;
}

std::int64_t progressTotal(const session::offerMsg& offer) {
  if (offer.File) return offer.File->FileSize;
  if (offer.Directory) return offer.Directory->ZipSize;
  return 0;
}

// Reads exactly n bytes of the source into hasher, a piece at a time,
// letting other work run between pieces and stopping when ctx ends. A
// source that ends sooner has changed since it was measured.
async::Task<Status> hashFirstBytes(const async::Context& ctx, ReadSeeker& source, std::int64_t n, std::int64_t total,
                                   crypto::ResumableSha256& hasher, bool* sourceFailed) {
  std::vector<std::uint8_t> buf(kRecordPlaintextBytes * kRecordsPerWrite);
  std::int64_t done = 0;
  while (done < n) {
    if (ctx.Done()) co_return Fail(*ctx.Err());
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(std::ssize(buf), n - done));
    auto got = source.Read(std::span(buf).first(want));
    if (!got) {
      *sourceFailed = true;
      if (got.error() != ErrEOF()) co_return Fail(got.error());
      co_return Fail("file changed while it was sent: it ended after " + std::to_string(done) + " of " +
                         std::to_string(total) + " bytes",
                     ErrorKind::file);
    }
    hasher.Update(std::span(buf).first(*got));
    done += static_cast<std::int64_t>(*got);
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
  co_return Status{};
}

// Where the bytes go on from when the receiver answered that it holds the
// first resumeAt of them: the sender proves that its own first bytes are
// the same (read into hasher, which goes on from there) and the receiver
// gives its verdict. When it says 0 the source and hasher start again.
async::Task<Result<std::int64_t>> agreeOnStart(const Client& c, const async::Context& ctx,
                                               transit::transportCryptor& cryptor, const crypto::Key& transitKey,
                                               ReadSeeker& source, std::int64_t resumeAt, std::int64_t total,
                                               crypto::ResumableSha256& hasher, bool* sourceFailed) {
  if (auto st = co_await hashFirstBytes(ctx, source, resumeAt, total, hasher, sourceFailed); !st)
    co_return Fail(st.error());
  auto from = co_await ProveResume(cryptor, transitKey.Bytes(), resumeAt, hasher.Sum());
  if (!from) co_return Fail(from.error());
  if (*from == 0) {
    hasher = crypto::ResumableSha256();
    if (auto back = source.Seek(0, Whence::start); !back) {
      *sourceFailed = true;
      co_return Fail(back.error());
    }
    co_return 0;
  }
  if (c.OnResume) c.OnResume(*from, total);
  co_return *from;
}

// Streams exactly `total` bytes of the source as records (after agreeing
// on where to start, when the receiver holds some of them), then checks
// the receiver's digest of the whole. The offer announced `total`: a source
// that ends sooner has changed since it was measured and fails the send;
// bytes past `total` are never read, so the receiver gets what it was
// offered. A failure of the source itself sets *sourceFailed.
async::Task<Status> streamAndConfirm(const Client& c, const async::Context& ctx, transit::transportCryptor& cryptor,
                                     const crypto::Key& transitKey, ReadSeeker& source, std::int64_t total,
                                     std::int64_t resumeAt, const progressFunc& progress, bool* sourceFailed) {
  std::vector<std::uint8_t> buf(kRecordPlaintextBytes * kRecordsPerWrite);
  crypto::ResumableSha256 hasher;
  std::int64_t sent = 0;
  if (resumeAt > 0) {
    auto from = co_await agreeOnStart(c, ctx, cryptor, transitKey, source, resumeAt, total, hasher, sourceFailed);
    if (!from) co_return Fail(from.error());
    sent = *from;
  }
  while (sent < total) {
    // Fill the piece (a read may return less than asked) so that every
    // record but the last carries the full record size.
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(std::ssize(buf), total - sent));
    std::size_t filled = 0;
    while (filled < want) {
      auto got = source.Read(std::span(buf).subspan(filled, want - filled));
      if (!got) {
        *sourceFailed = true;
        if (got.error() != ErrEOF()) co_return Fail(got.error());
        co_return Fail("file changed while it was sent: it ended after " +
                           std::to_string(sent + static_cast<std::int64_t>(filled)) + " of " + std::to_string(total) +
                           " bytes",
                       ErrorKind::file);
      }
      filled += *got;
    }
    // Each record is hashed and sealed while its bytes are in cache.
    for (std::size_t at = 0; at < filled; at += kRecordPlaintextBytes) {
      std::span<const std::uint8_t> chunk(buf.data() + at, std::min(kRecordPlaintextBytes, filled - at));
      hasher.Update(chunk);
      cryptor.SealRecord(chunk);
    }
    if (auto w = co_await cryptor.Flush(); !w) co_return w;
    sent += static_cast<std::int64_t>(filled);
    if (progress) progress(sent, total);
  }

  // Every byte is written. The receiver now makes them safe (a folder is
  // extracted and synced first), which takes as long as its disk needs,
  // with nothing moving on the connection: the stall limit ends here, and
  // the wait for the acknowledgement is bounded by the run's deadline (and
  // ended by a failure the receiver reports through the mailbox).
  cryptor.SetStallLimit(std::chrono::nanoseconds::zero());
  c.ReportPhase(Phase::acknowledging);
  auto record = co_await cryptor.readRecord();
  if (!record) co_return Fail(record.error());
  const std::string ours = crypto::HexEncode(hasher.Sum());
  co_return CheckFinalAck(*record, ours);
}

// Accepts the receiver's transit connection and streams the file over it,
// all bounded by ctx: its end closes the connection, which cuts off any
// read or write in progress. A connection that stalled (Client's
// StallTimeout) sets *stalled.
async::Task<Status> transferFile(const Client& c, const async::Context& ctx, transit::fileTransport& transport,
                                 const crypto::Key& transitKey, ReadSeeker& source, std::int64_t total,
                                 std::int64_t resumeAt, const progressFunc& progress, bool* sourceFailed,
                                 bool* stalled) {
  auto conn = co_await transport.acceptConnection(ctx);
  if (!conn) co_return Fail(conn.error());
  c.ReportPhase(Phase::transferring, transport.acceptedViaRelay() ? "relay" : "direct");
  transit::transportCryptor cryptor(std::move(*conn), transitKey.Bytes(), transit::kReceiverRecordKeyLabel,
                                    transit::kSenderRecordKeyLabel);
  cryptor.SetStallLimit(c.StallTimeout);

  // The connection closer: leaving this scope closes the connection too.
  auto closer = ctx.OnDone([&cryptor] { (void)cryptor.Close(); });
  auto streamed =
      co_await streamAndConfirm(c, ctx, cryptor, transitKey, source, total, resumeAt, progress, sourceFailed);
  *stalled = cryptor.Stalled();
  closer.Reset();
  (void)cryptor.Close();
  // A failure caused by the end of ctx reports that end, as every other
  // step does, rather than the closed connection's error.
  if (!streamed && ctx.Done()) co_return Fail(*ctx.Err());
  co_return streamed;
}

async::Task<Status> sendFileSteps(const Client& c, const async::Context& ctx, SenderSession& s,
                                  const session::offerMsg& offer, ReadSeeker& source,
                                  std::shared_ptr<session::msgCollector>& collector) {
  if (auto r = co_await ExchangeKeys(*s.proto, ctx, s.code); !r) co_return r;
  if (auto r = co_await VerifierCheck(c, *s.proto, ctx); !r) co_return r;
  s.confirmed = true;
  c.ReportPhase(Phase::verified);

  auto transitKey = session::deriveTransitKey(s.proto->SharedKey(), s.appID);
  // The transit work's own context: the run's, also ended by a failure the
  // peer reports, and ended when this function returns, so that nothing of
  // transit outlives the transfer.
  auto [transitCtx, stopTransit] = ctx.WithCancel();
  struct StopOnExit {
    async::CancelFunc stop;
    ~StopOnExit() { stop(); }
  } stopper{stopTransit};
  // The transport keeps a copy for its handshakes; this one makes the
  // record keys once the connection is there.
  transit::fileTransport transport(ctx.GetExecutor(), transitKey.Clone(), s.appID, c.relayAddr());
  if (auto r = transport.listen(); !r) co_return r;
  // The relay is a fallback, reached in the background while the offer
  // goes out and the receiver connects: it never fails or holds up a
  // transfer that goes direct.
  if (auto r = transport.startRelay(transitCtx); !r) co_return r;
  auto own = transport.makeTransitMsg();
  if (!own) co_return Fail("make transit msg error: " + own.error().Text());

  session::genericMessage transit;
  transit.Transit = std::move(*own);
  if (auto r = co_await s.proto->WriteAppData(ctx, transit); !r) co_return r;
  session::genericMessage offerMessage;
  offerMessage.Offer = offer;
  // Every file and folder is offered as resumable (docs/resume.md).
  const bool resumable = !s.options.withoutResume && (offer.File || offer.Directory);
  if (resumable) offerMessage.Offer->Resume.emplace();
  if (auto r = co_await s.proto->WriteAppData(ctx, offerMessage); !r) co_return r;

  auto col = s.proto->Collect();
  if (!col) co_return Fail(col.error());
  collector = *col;
  session::answerMsg answer;
  if (auto r = co_await collector->waitFor(&answer); !r) co_return r;
  if (answer.FileAck != "ok") co_return Fail("unexpected answer");
  // The receiver holds the first bytes: they are proved, not sent again.
  // Only an answer to a resumable offer can ask that.
  const std::int64_t total = progressTotal(offer);
  std::int64_t resumeAt = 0;
  if (resumable && answer.Resume) {
    resumeAt = answer.Resume->Offset;
    if (resumeAt < 1 || resumeAt > total) co_return Fail("invalid resume offset from receiver");
  }
  c.ReportPhase(Phase::transit);

  // From here the work is on transit, and the mailbox is watched at the
  // same time: a failure the peer reports there ends it at once.
  auto watch = PeerWatch::Start(ctx.GetExecutor(), collector, stopTransit);
  bool sourceFailed = false, stalled = false;
  auto outcome = co_await transferFile(c, transitCtx, transport, transitKey, source, total, resumeAt,
                                       s.options.progressFunc, &sourceFailed, &stalled);
  stopTransit();
  if (outcome || sourceFailed || outcome.error() == errDecryptFailed()) co_return outcome;
  // A connection that broke because the receiver gave up: its own report
  // says why, and it may come a moment after the connection ended. One
  // that stalled has heard nothing for the whole stall limit: a report
  // would have come long before, so only one already there counts.
  auto grace = ctx.Done() || stalled ? std::chrono::milliseconds(0) : kPeerReportGrace;
  auto heard = co_await watch->Reported(grace);
  if (heard) co_return Fail(*heard);
  if (ctx.Done()) co_return Fail(*ctx.Err());
  co_return outcome;
}

async::Task<void> sendFileTask(Client c, async::Context ctx, SenderSession s, session::offerMsg offer,
                               std::shared_ptr<ReadSeeker> source, std::shared_ptr<async::Queue<SendResult>> result,
                               async::Signal finished) {
  std::shared_ptr<session::msgCollector> collector;
  auto outcome = co_await sendFileSteps(c, ctx, s, offer, *source, collector);
  co_await FinishSend(s, ctx, outcome, collector, *result, finished);
}

}  // namespace

async::Task<Result<SendHandle>> Client::SendFile(const async::Context& ctx, std::string fileName,
                                                 std::shared_ptr<ReadSeeker> source,
                                                 std::vector<SendOption> opts) const {
  if (auto r = validateRelayAddr(); !r) co_return Fail("invalid TransitRelayAddress: " + r.error().Text());
  auto size = readSeekerSize(*source);
  if (!size) co_return Fail(size.error());
  session::offerMsg offer;
  offer.File = session::offerFile{std::move(fileName), *size};
  co_return co_await sendFileDirectory(ctx, std::move(offer), std::move(source), std::move(opts));
}

async::Task<Result<SendHandle>> Client::sendFileDirectory(const async::Context& ctx, session::offerMsg offer,
                                                          std::shared_ptr<ReadSeeker> source,
                                                          std::vector<SendOption> opts) const {
  if (auto r = validateRelayAddr(); !r) co_return Fail("invalid TransitRelayAddress: " + r.error().Text());
  auto session = co_await OpenSenderSession(*this, ctx, opts);
  if (!session) co_return Fail(session.error());
  auto result = std::make_shared<async::Queue<SendResult>>(ctx.GetExecutor(), 1);
  SendHandle handle{session->code, result, async::Signal(ctx.GetExecutor())};
  async::Spawn(ctx.GetExecutor(), sendFileTask(*this, ctx, std::move(*session), std::move(offer), std::move(source),
                                               result, *handle.finished));
  co_return handle;
}

}  // namespace wormhole

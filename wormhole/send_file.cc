// SendFile and sendFileDirectory: the offer goes through the mailbox, the
// bytes over a transit connection as sealed records, and the receiver's
// final acknowledgement carries the SHA-256 of what it received.
#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/crypto/hex.h"
#include "internal/crypto/sha256.h"
#include "wormhole/closing.h"
#include "wormhole/file_transport.h"
#include "wormhole/key_derivation.h"
#include "wormhole/msg_collector.h"
#include "wormhole/session_setup.h"
#include "wormhole/transport_cryptor.h"

namespace wormhole {
namespace {

// The largest plaintext of one record.
constexpr std::size_t kRecordPlaintextBytes = 16368;
// Records sealed between two writes to the connection: the file is read
// in pieces of this many records, and each piece leaves in one write.
constexpr std::size_t kRecordsPerWrite = 16;

Result<std::int64_t> readSeekerSize(ReadSeeker& r) {
  auto end = r.Seek(0, Whence::End);
  if (!end) return fail(end.error());
  if (auto start = r.Seek(0, Whence::Start); !start) return fail(start.error());
  return *end;
}

std::int64_t progressTotal(const offerMsg& offer) {
  if (offer.File) return offer.File->FileSize;
  if (offer.Directory) return offer.Directory->ZipSize;
  return 0;
}

// Streams the source as records, then checks the receiver's digest.
async::Task<Status> streamAndConfirm(transportCryptor& cryptor, ReadSeeker& source, std::int64_t total,
                                     const progressFunc& progress) {
  std::vector<std::uint8_t> buf(kRecordPlaintextBytes * kRecordsPerWrite);
  crypto::Sha256 hasher;
  std::int64_t sent = 0;
  bool atEnd = false;
  while (!atEnd) {
    // Fill the buffer (a read may return less than asked) so that every
    // record but the last carries the full record size.
    std::size_t filled = 0;
    while (filled < buf.size()) {
      auto got = source.Read(std::span(buf).subspan(filled));
      if (!got) {
        if (got.error() != errEOF()) co_return fail(got.error());
        atEnd = true;
        break;
      }
      filled += *got;
    }
    // Each record is hashed and sealed while its bytes are in cache.
    for (std::size_t at = 0; at < filled; at += kRecordPlaintextBytes) {
      std::span<const std::uint8_t> chunk(buf.data() + at, std::min(kRecordPlaintextBytes, filled - at));
      hasher.update(chunk);
      cryptor.sealRecord(chunk);
    }
    if (auto w = co_await cryptor.flush(); !w) co_return w;
    sent += static_cast<std::int64_t>(filled);
    if (progress && filled > 0) progress(sent, total);
  }

  auto record = co_await cryptor.readRecord();
  if (!record) co_return fail(record.error());
  auto ack = nlohmann::json::parse(record->begin(), record->end(), nullptr, false);
  if (ack.is_discarded() || !ack.is_object()) co_return fail("invalid character in final ack from receiver");
  auto field = [&](const char* key) -> Result<std::string> {
    auto it = ack.find(key);
    if (it == ack.end() || it->is_null()) return std::string();
    if (!it->is_string()) return fail(std::string("json: cannot unmarshal into field ") + key + " of type string");
    return it->get<std::string>();
  };
  auto ackText = field("ack");
  if (!ackText) co_return fail(ackText.error());
  auto theirs = field("sha256");
  if (!theirs) co_return fail(theirs.error());
  if (*ackText != "ok") co_return fail("got non ok final ack from receiver");
  auto ours = crypto::hexEncode(hasher.finish());
  std::string lowered = *theirs;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (lowered != ours) co_return fail("receiver sha256 mismatch " + *theirs + " vs " + ours);
  co_return Status{};
}

async::Task<Status> sendFileSteps(const Client& c, const async::Context& ctx, senderSession& s,
                                  const offerMsg& offer, ReadSeeker& source,
                                  std::shared_ptr<msgCollector>& collector) {
  if (auto r = co_await exchangeKeys(*s.proto, ctx, s.code); !r) co_return r;
  if (auto r = co_await verifierCheck(c, *s.proto, ctx); !r) co_return r;

  auto transitKey = deriveTransitKey(s.proto->sharedKey(), s.appID);
  fileTransport transport(ctx.executor(), transitKey, s.appID, c.relayAddr());
  if (auto r = transport.listen(); !r) co_return r;
  if (auto r = co_await transport.listenRelay(ctx); !r) co_return r;
  auto own = transport.makeTransitMsg();
  if (!own) co_return fail("make transit msg error: " + own.error().text());

  genericMessage transit;
  transit.Transit = std::move(*own);
  if (auto r = co_await s.proto->WriteAppData(ctx, transit); !r) co_return r;
  genericMessage offerMessage;
  offerMessage.Offer = offer;
  if (auto r = co_await s.proto->WriteAppData(ctx, offerMessage); !r) co_return r;

  auto col = s.proto->Collect({});
  if (!col) co_return fail(col.error());
  collector = *col;
  answerMsg answer;
  if (auto r = co_await collector->waitFor(&answer); !r) co_return r;
  if (answer.FileAck != "ok") co_return fail("unexpected answer");

  auto conn = co_await transport.acceptConnection(ctx);
  if (!conn) co_return fail(conn.error());
  transportCryptor cryptor(std::move(*conn), transitKey, kReceiverRecordKeyLabel, kSenderRecordKeyLabel);

  // The connection closer: the end of the run's context cuts off any read
  // or write in progress; leaving this scope closes the connection too.
  auto closer = ctx.onDone([&cryptor] { (void)cryptor.Close(); });
  auto streamed = co_await streamAndConfirm(cryptor, source, progressTotal(offer), s.options.progressFunc);
  closer.reset();
  (void)cryptor.Close();
  // A failure caused by the deadline reports the deadline, as every other
  // step does, rather than the closed connection's error.
  if (!streamed && ctx.done()) co_return fail(*ctx.err());
  co_return streamed;
}

async::Task<void> sendFileTask(Client c, async::Context ctx, senderSession s, offerMsg offer,
                               std::shared_ptr<ReadSeeker> source, std::shared_ptr<async::Queue<SendResult>> result) {
  std::shared_ptr<msgCollector> collector;
  auto outcome = co_await sendFileSteps(c, ctx, s, offer, *source, collector);
  deliver(*result, outcome);
  if (collector) collector->close();
  // Named first: g++ 12 mishandles class temporaries passed by value into
  // a co_awaited call.
  std::string mood = closingMood(outcome);
  (void)co_await s.rc->Close(ctx, mood);
}

}  // namespace

async::Task<Result<SendHandle>> Client::SendFile(const async::Context& ctx, std::string fileName,
                                                 std::shared_ptr<ReadSeeker> source,
                                                 std::vector<SendOption> opts) const {
  if (auto r = validateRelayAddr(); !r) co_return fail("invalid TransitRelayAddress: " + r.error().text());
  auto size = readSeekerSize(*source);
  if (!size) co_return fail(size.error());
  offerMsg offer;
  offer.File = offerFile{std::move(fileName), *size};
  co_return co_await sendFileDirectory(ctx, std::move(offer), std::move(source), std::move(opts));
}

async::Task<Result<SendHandle>> Client::sendFileDirectory(const async::Context& ctx, offerMsg offer,
                                                          std::shared_ptr<ReadSeeker> source,
                                                          std::vector<SendOption> opts) const {
  if (auto r = validateRelayAddr(); !r) co_return fail("invalid TransitRelayAddress: " + r.error().text());
  auto session = co_await openSenderSession(*this, ctx, opts);
  if (!session) co_return fail(session.error());
  auto result = std::make_shared<async::Queue<SendResult>>(ctx.executor(), 1);
  SendHandle handle{session->code, result};
  async::spawn(ctx.executor(),
               sendFileTask(*this, ctx, std::move(*session), std::move(offer), std::move(source), result));
  co_return handle;
}

}  // namespace wormhole

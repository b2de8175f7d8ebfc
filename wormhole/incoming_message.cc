#include "wormhole/incoming_message.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "internal/crypto/hex.h"
#include "wormhole/peer_watch.h"
#include "wormhole/transit/transport_cryptor.h"

namespace wormhole {

IncomingMessage::~IncomingMessage() = default;

async::Task<Result<std::size_t>> IncomingMessage::Read(std::span<std::uint8_t> out) {
  if (readErr_) co_return Fail(*readErr_);
  switch (Type) {
    case TransferType::TransferFile:
    case TransferType::TransferDirectory:
      co_return co_await readCrypt(out);
    case TransferType::TransferText:
      co_return co_await readText(out);
  }
  co_return Fail("unknown Receiver type " + std::to_string(static_cast<int>(Type)));
}

async::Task<Result<std::size_t>> IncomingMessage::readText(std::span<std::uint8_t> out) {
  if (textOffset >= textReader.size()) co_return Fail(ErrEOF());
  std::size_t n = std::min(out.size(), textReader.size() - textOffset);
  if (n > 0) std::memcpy(out.data(), textReader.data() + textOffset, n);
  textOffset += n;
  co_return n;
}

async::Task<Result<std::int64_t>> IncomingMessage::Start() {
  if (Type == TransferType::TransferText) co_return 0;
  if (!transferInitialized) {
    // An empty read accepts the offer and delivers nothing.
    auto r = co_await readCrypt({});
    if (!r && r.error() != ErrEOF()) co_return Fail(r.error());
  } else if (readErr_ && *readErr_ != ErrEOF()) {
    co_return Fail(*readErr_);
  }
  co_return startOffset;
}

std::optional<crypto::Sha256State> IncomingMessage::DigestState() const {
  if (!sha256) return std::nullopt;
  return sha256->State();
}

async::Task<Status> IncomingMessage::Reject() {
  if (Type == TransferType::TransferText || !rejectTransfer) co_return Fail("cannot reject a text offer");
  if (transferInitialized) co_return Fail("cannot reject an offer that was already accepted");
  transferInitialized = true;  // neither step runs twice
  ended_ = true;
  co_return co_await rejectTransfer();
}

async::Task<void> IncomingMessage::Abort(const Error& why) {
  if (ended_ || Type == TransferType::TransferText || !endSession) co_return;
  ended_ = true;
  closeOnDeadline_.Reset();
  // The peer is told first: the connection's end then finds it already
  // knowing why.
  std::optional<Error> reason = why;
  co_await endSession(reason);
  if (cryptor) (void)cryptor->Close();
}

async::Task<Error> IncomingMessage::abandon(const Error& err) {
  readErr_ = err;
  co_await Abort(err);
  co_return err;
}

async::Task<Error> IncomingMessage::readFailure(const Error& e, bool waitForPeer) {
  // A decryption failure keeps its identity: nothing the peer says changes
  // that the stream was tampered with.
  if (e == errDecryptFailed() && !ctx->Done()) co_return e;
  auto grace = waitForPeer && !ctx->Done() ? kPeerReportGrace : std::chrono::milliseconds(0);
  if (peerReported) {
    auto heard = co_await peerReported(grace);
    if (heard) co_return *heard;
  }
  if (ctx->Done()) co_return *ctx->Err();
  // The peer stopped before the announced number of bytes.
  if (e == ErrEOF()) co_return ErrUnexpectedEOF();
  co_return e;
}

Status IncomingMessage::CheckBeforeCommit() {
  if (Type == TransferType::TransferText || !ctx) return Status{};
  if (ctx->Done()) return Fail(*ctx->Err());
  if (!cryptor) return Status{};
  // The sender sends nothing after the last record and keeps the connection
  // open until the acknowledgement: its end means the sender is gone.
  auto open = cryptor->StillOpen();
  if (!open) lostBeforeCommit_ = open.error();
  return open;
}

async::Task<Error> IncomingMessage::AbortSave(const Error& e) {
  const Error why = co_await readFailure(e, lostBeforeCommit_ && e == *lostBeforeCommit_);
  co_await Abort(why);
  co_return why;
}

async::Task<Status> IncomingMessage::Acknowledge() {
  if (Type == TransferType::TransferText) co_return Status{};
  if (readCount_ < TransferBytes64 || !cryptor || !sha256) co_return Fail("acknowledge before the last byte was read");
  if (ended_) co_return Status{};
  ended_ = true;
  closeOnDeadline_.Reset();
  auto digest = sha256->Sum();
  nlohmann::ordered_json ack;
  ack["ack"] = "ok";
  ack["sha256"] = crypto::HexEncode(digest);
  auto text = ack.dump();
  // Bounded on its own: the run's context may end now without effect.
  auto [limit, stop] = async::Context::Background(ctx->GetExecutor()).WithTimeout(std::chrono::seconds(5));
  transit::transportCryptor* c = cryptor.get();
  auto cut = limit.OnDone([c] { (void)c->Close(); });
  auto sent = co_await cryptor->writeRecord({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  cut.Reset();
  stop();
  (void)cryptor->Close();
  if (endSession) {
    std::optional<Error> none;  // named: see Abort
    co_await endSession(none);
  }
  co_return sent;
}

async::Task<Result<std::size_t>> IncomingMessage::readCrypt(std::span<std::uint8_t> out) {
  if (readErr_) co_return Fail(*readErr_);
  if (ctx->Done()) {
    // Ended between two reads: by the run, or by the peer's report.
    const Error gone = *ctx->Err();
    const Error why = co_await readFailure(gone, false);
    co_return Fail(co_await abandon(why));
  }
  if (!transferInitialized) {
    transferInitialized = true;
    auto accepted = co_await initializeTransfer(*this);
    if (!accepted) {
      // No connection ever carried data, so there is nothing to wait for:
      // a report the peer has already made is taken, no other.
      const Error cause = accepted.error();
      const Error why = co_await readFailure(cause, false);
      co_return Fail(co_await abandon(why));
    }
    // The end of the context bounds every read of file data: the connection
    // is then closed, so that a read in progress ends too.
    transit::transportCryptor* c = cryptor.get();
    closeOnDeadline_ = ctx->OnDone([c] { (void)c->Close(); });
    // The bytes before the start are the kept ones, already in the digest.
    readCount_ = startOffset;
  }

  // Never deliver past the announced size: extra bytes in the last record
  // are dropped.
  auto left = static_cast<std::uint64_t>(TransferBytes64 - readCount_);
  auto room = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left)));
  std::size_t n = 0;
  if (!pending_.empty()) {
    n = std::min(room.size(), pending_.size());
    std::memcpy(room.data(), pending_.data(), n);
    pending_ = pending_.subspan(n);
  } else if (!room.empty()) {
    // A record that fits is opened straight into the caller's buffer; a
    // larger one stays in the cryptor's and is handed out piece by piece.
    auto record = co_await cryptor->ReadRecordInto(room);
    if (!record) {
      // A stalled connection has heard nothing for the whole stall limit:
      // a report of the peer's would have come long before.
      const Error cause = record.error();
      const Error why = co_await readFailure(cause, !cryptor->Stalled());
      co_return Fail(co_await abandon(why));
    }
    n = std::min(room.size(), record->size());
    if (record->data() != room.data()) std::memcpy(room.data(), record->data(), n);
    pending_ = record->subspan(n);
  }
  readCount_ += static_cast<std::int64_t>(n);
  sha256->Update({out.data(), n});

  if (readCount_ >= TransferBytes64) {
    readErr_ = ErrEOF();
    if (!DeferAcknowledgement) (void)co_await Acknowledge();
  }
  co_return n;
}

}  // namespace wormhole

#include "wormhole/incoming_message.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "internal/crypto/hex.h"
#include "wormhole/transport_cryptor.h"

namespace wormhole {

IncomingMessage::~IncomingMessage() = default;

async::Task<Result<std::size_t>> IncomingMessage::Read(std::span<std::uint8_t> out) {
  if (readErr) co_return fail(*readErr);
  switch (Type) {
    case TransferType::TransferFile:
    case TransferType::TransferDirectory:
      co_return co_await readCrypt(out);
    case TransferType::TransferText:
      co_return co_await readText(out);
  }
  co_return fail("unknown Receiver type " + std::to_string(static_cast<int>(Type)));
}

async::Task<Result<std::size_t>> IncomingMessage::readText(std::span<std::uint8_t> out) {
  if (textOffset >= textReader.size()) co_return fail(errEOF());
  std::size_t n = std::min(out.size(), textReader.size() - textOffset);
  if (n > 0) std::memcpy(out.data(), textReader.data() + textOffset, n);
  textOffset += n;
  co_return n;
}

async::Task<Status> IncomingMessage::Reject() {
  if (Type == TransferType::TransferText || !rejectTransfer) co_return fail("cannot reject a text offer");
  if (transferInitialized) co_return fail("cannot reject an offer that was already accepted");
  transferInitialized = true;  // neither step runs twice
  co_return co_await rejectTransfer();
}

async::Task<Result<std::size_t>> IncomingMessage::readCrypt(std::span<std::uint8_t> out) {
  if (readErr) co_return fail(*readErr);
  if (ctx->done()) {
    readErr = *ctx->err();
    if (cryptor) (void)cryptor->Close();
    co_return fail(*readErr);
  }
  if (!transferInitialized) {
    transferInitialized = true;
    auto accepted = co_await initializeTransfer(*this);
    if (!accepted) {
      readErr = accepted.error();
      co_return fail(*readErr);
    }
    // The deadline bounds every read of file data: when it passes, the
    // connection is closed so that a read in progress ends too.
    transportCryptor* c = cryptor.get();
    closeOnDeadline = ctx->onDone([c] { (void)c->Close(); });
  }

  // Never deliver past the announced size: extra bytes in the last record
  // are dropped.
  auto left = static_cast<std::uint64_t>(TransferBytes64 - readCount);
  auto room = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left)));
  std::size_t n = 0;
  if (!pending.empty()) {
    n = std::min(room.size(), pending.size());
    std::memcpy(room.data(), pending.data(), n);
    pending = pending.subspan(n);
  } else if (!room.empty()) {
    // A record that fits is opened straight into the caller's buffer; a
    // larger one stays in the cryptor's and is handed out piece by piece.
    auto record = co_await cryptor->readRecordInto(room);
    if (!record) {
      if (ctx->done()) {
        readErr = *ctx->err();
      } else if (record.error() == errEOF()) {
        // The peer stopped before the announced number of bytes.
        readErr = errUnexpectedEOF();
      } else {
        readErr = record.error();
      }
      co_return fail(*readErr);
    }
    n = std::min(room.size(), record->size());
    if (record->data() != room.data()) std::memcpy(room.data(), record->data(), n);
    pending = record->subspan(n);
  }
  readCount += static_cast<std::int64_t>(n);
  sha256->update({out.data(), n});

  if (readCount >= TransferBytes64) {
    readErr = errEOF();
    auto digest = sha256->finish();
    nlohmann::ordered_json ack;
    ack["ack"] = "ok";
    ack["sha256"] = crypto::hexEncode(digest);
    auto text = ack.dump();
    (void)co_await cryptor->writeRecord({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    (void)cryptor->Close();
    closeOnDeadline.reset();
  }
  co_return n;
}

}  // namespace wormhole

// IncomingMessage: what Receive returns: the offer's description and a
// byte-stream reader for its content. For a file or directory the first
// Read accepts the offer and opens the transit connection; the reader then
// hashes exactly the announced number of bytes and, after the last one,
// sends the sender the final acknowledgement with their SHA-256.
#ifndef ZW_WORMHOLE_INCOMING_MESSAGE_H_
#define ZW_WORMHOLE_INCOMING_MESSAGE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/async/context.h"
#include "internal/crypto/resumable_sha256.h"
#include "internal/errors/error.h"
#include "wormhole/settings.h"

namespace wormhole {

namespace transit {
class transportCryptor;
}

class IncomingMessage {
 public:
  std::string Name;
  TransferType Type = TransferType::TransferText;
  std::int64_t TransferBytes = 0;
  std::int64_t TransferBytes64 = 0;
  std::int64_t UncompressedBytes = 0;
  std::int64_t UncompressedBytes64 = 0;
  std::int64_t FileCount = 0;

  // Set before the first Read by a caller that must make the received bytes
  // safe (flushed, renamed into place) before the sender is told they
  // arrived: the last Read then leaves the final acknowledgement to
  // Acknowledge. Unset, the last Read sends it itself.
  bool DeferAcknowledgement = false;

  // Set by Receive: the sender can go on from bytes this side kept from an
  // earlier run (its offer carried the resume member, docs/resume.md).
  bool Resumable = false;
  // Set before the first Read (or Start) by a caller that kept the first
  // bytes of this very offer from an earlier run: the digest state after
  // them, whose count is their number (1 up to the offer's size; 0 means
  // none). With a Resumable offer the answer names that count, and the
  // sender must prove that its first bytes are the kept ones before any
  // byte flows; Reads then deliver the bytes after them, and the final
  // digest covers the whole. Otherwise, or when the proof fails, Reads
  // deliver every byte and the kept ones must not be used.
  std::optional<crypto::Sha256State> Kept;

  ~IncomingMessage();

  // For a file or directory: accepts the offer as the first Read would,
  // without reading any of it, and returns StartOffset(). A text: 0.
  async::Task<Result<std::int64_t>> Start();
  // Where in the offer the bytes that Reads deliver begin: Kept's count
  // when the sender proved it, else 0. Known once Start or the first Read
  // has run.
  [[nodiscard]] std::int64_t StartOffset() const { return startOffset; }
  // The digest state after every byte of the offer so far, kept ones
  // included (a checkpoint of what has been delivered); nothing before the
  // offer was accepted.
  [[nodiscard]] std::optional<crypto::Sha256State> DigestState() const;

  // Copies up to out.size() bytes; ErrEOF() after the end of the content.
  // Not for concurrent use. A failure of a file or directory transfer ends
  // it as Abort does, with the error returned here.
  async::Task<Result<std::size_t>> Read(std::span<std::uint8_t> out);
  // Refuses a file or directory offer before the first Read.
  async::Task<Status> Reject();
  // With DeferAcknowledgement, once every byte has been read: sends the
  // sender the digest acknowledgement, then closes the transit connection
  // and the mailbox ("happy"). It runs under a fresh, bounded context, not
  // the run's: once the bytes are safe, a cancel changes nothing. The error
  // is the acknowledgement write's; the bytes are safe either way.
  async::Task<Status> Acknowledge();
  // With DeferAcknowledgement, once every byte has been read, right before
  // the bytes take their final name: an error when the transfer can no
  // longer succeed, so that nothing is put in place and no success is
  // reported that the sender would not share. That is when the run has
  // ended, the peer has reported a failure through the mailbox (both end
  // ctx), or the transit connection has ended (the sender gave up and
  // closed it, or the path broke: the acknowledgement could no longer
  // reach it). Does not wait; pass the error to AbortSave.
  [[nodiscard]] Status CheckBeforeCommit();
  // Ends a file or directory transfer whose saving failed with e, at any
  // step (after the last byte too): the error the run reports is the
  // peer's own report when it made one (waiting a moment for it when e is
  // the connection's end that CheckBeforeCommit found), else the end of
  // the run, else e. The transfer is then ended with it as Abort does, and
  // it is returned.
  async::Task<Error> AbortSave(const Error& e);
  // Ends a file or directory transfer that failed on this side, at any step
  // (before the offer is answered, too): tells the peer (a generic text),
  // closes the transit connection and closes the mailbox with the error's
  // mood, all within a few seconds. Does nothing for a text, a second time,
  // or after Reject or Acknowledge.
  async::Task<void> Abort(const Error& why);

  // Filled by Receive.
  std::string textReader;
  std::size_t textOffset = 0;
  std::optional<async::Context> ctx;
  std::function<async::Task<Status>(IncomingMessage&)> initializeTransfer;
  std::function<async::Task<Status>()> rejectTransfer;
  // Ends the session with the peer: without an error, closes the mailbox
  // "happy"; with one, tells the peer first and closes with its mood.
  std::function<async::Task<void>(std::optional<Error>)> endSession;
  // The failure the peer has reported through the mailbox, if any,
  // waiting up to the given time for one to arrive.
  std::function<async::Task<std::optional<Error>>(std::chrono::milliseconds)> peerReported;
  bool transferInitialized = false;
  std::unique_ptr<transit::transportCryptor> cryptor;
  std::unique_ptr<crypto::ResumableSha256> sha256;
  // Set by the accept step: see StartOffset.
  std::int64_t startOffset = 0;

 private:
  async::Task<Result<std::size_t>> readText(std::span<std::uint8_t> out);
  async::Task<Result<std::size_t>> readCrypt(std::span<std::uint8_t> out);
  // The error that ends the transfer after step e failed: the peer's own
  // report when it made one (waiting a moment for it with waitForPeer),
  // the end of the context, or e.
  async::Task<Error> readFailure(const Error& e, bool waitForPeer);
  // Records err as the reader's final error, ends the transfer, returns err.
  async::Task<Error> abandon(const Error& err);
  // The undelivered rest of a record that did not fit the caller's buffer;
  // it lies in the cryptor's buffer, valid until its next read.
  std::span<const std::uint8_t> pending_;
  std::int64_t readCount_ = 0;
  std::optional<Error> readErr_;
  async::Registration closeOnDeadline_;
  // The session has been ended (acknowledged, aborted or rejected).
  bool ended_ = false;
  // The end of the connection that CheckBeforeCommit found.
  std::optional<Error> lostBeforeCommit_;
};

}  // namespace wormhole

#endif  // ZW_WORMHOLE_INCOMING_MESSAGE_H_

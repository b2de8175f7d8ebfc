// IncomingMessage: what Receive returns: the offer's description and a
// byte-stream reader for its content. For a file or directory the first
// Read accepts the offer and opens the transit connection; the reader then
// hashes exactly the announced number of bytes and, after the last one,
// sends the sender the final acknowledgement with their SHA-256.
#ifndef ZW_WORMHOLE_INCOMING_MESSAGE_H_
#define ZW_WORMHOLE_INCOMING_MESSAGE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/async/context.h"
#include "internal/crypto/sha256.h"
#include "internal/errors/error.h"
#include "wormhole/settings.h"

namespace wormhole {

class transportCryptor;

class IncomingMessage {
 public:
  std::string Name;
  TransferType Type = TransferType::TransferText;
  std::int64_t TransferBytes = 0;
  std::int64_t TransferBytes64 = 0;
  std::int64_t UncompressedBytes = 0;
  std::int64_t UncompressedBytes64 = 0;
  std::int64_t FileCount = 0;

  ~IncomingMessage();

  // Copies up to out.size() bytes; errEOF() after the end of the content.
  // Not for concurrent use.
  async::Task<Result<std::size_t>> Read(std::span<std::uint8_t> out);
  // Refuses a file or directory offer before the first Read.
  async::Task<Status> Reject();

  // Filled by Receive.
  std::string textReader;
  std::size_t textOffset = 0;
  std::optional<async::Context> ctx;
  std::function<async::Task<Status>(IncomingMessage&)> initializeTransfer;
  std::function<async::Task<Status>()> rejectTransfer;
  bool transferInitialized = false;
  std::unique_ptr<transportCryptor> cryptor;
  std::unique_ptr<crypto::Sha256> sha256;

 private:
  async::Task<Result<std::size_t>> readText(std::span<std::uint8_t> out);
  async::Task<Result<std::size_t>> readCrypt(std::span<std::uint8_t> out);
  // The undelivered rest of a record that did not fit the caller's buffer;
  // it lies in the cryptor's buffer, valid until its next read.
  std::span<const std::uint8_t> pending;
  std::int64_t readCount = 0;
  std::optional<Error> readErr;
  async::Registration closeOnDeadline;
};

}  // namespace wormhole

#endif  // ZW_WORMHOLE_INCOMING_MESSAGE_H_

/*
 * Turns plaintext into mailbox bodies and back. Sealing and opening both derive the key from the
 * shared key, side and phase, so a body has to be opened with the side and phase it was sealed
 * under. Opening runs from openAndUnmarshal through OpenMessage and splitNonce to the JSON reader,
 * and the first step that fails gives the error. pakeMsg records take a path of their own, as
 * hexadecimal JSON without sealing.
 */
#include "wormhole/session/sealed_message.h"

#include <algorithm>

#include "internal/crypto/hex.h"
#include "internal/crypto/identifiers.h"
#include "wormhole/session/key_derivation.h"

namespace wormhole::session {
namespace {

// A view, not a copy: the bytes must stay alive until the JSON reader has returned.
std::string_view asText(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

std::string SealMessage(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> sharedKey,
                        std::string_view side, std::string_view phase) {
  return SealMessageWithNonce(plaintext, crypto::RandNonce(), sharedKey, side, phase);
}

std::string SealMessageWithNonce(std::span<const std::uint8_t> plaintext, const crypto::Nonce& nonce,
                                 std::span<const std::uint8_t> sharedKey, std::string_view side,
                                 std::string_view phase) {
  crypto::Key key = derivePhaseKey(sharedKey, side, phase);
  // For 5 bytes of plaintext this is 24 + 16 + 5 = 45 bytes, or 90 characters of text; SealInto
  // gets the 21 bytes after the nonce.
  std::vector<std::uint8_t> sealed(crypto::kNonceBytes + crypto::kMacBytes + plaintext.size());
  std::copy(nonce.begin(), nonce.end(), sealed.begin());
  crypto::SealInto(std::span(sealed).subspan(crypto::kNonceBytes), plaintext, nonce, key);
  return crypto::HexEncode(sealed);
}

async::Task<Status> sendEncryptedMessage(const async::Context& ctx, rendezvous::Client& rc,
                                         std::span<const std::uint8_t> plaintext,
                                         std::span<const std::uint8_t> sharedKey, std::string_view sideID,
                                         std::string_view phase) {
  // This is a plain function and not a coroutine, so the sealing happens during the call. A
  // co_await in here would leave the coroutine holding views that may have ended.
  std::string body = SealMessage(plaintext, sharedKey, sideID, phase);
  return rc.AddMessage(ctx, std::string(phase), std::move(body));
}

std::pair<crypto::Nonce, std::span<const std::uint8_t>> splitNonce(std::span<const std::uint8_t> sealed) {
  if (sealed.size() < crypto::kNonceBytes) InternalFault("splitNonce: shorter than a nonce");
  crypto::Nonce nonce{};
  std::copy_n(sealed.begin(), crypto::kNonceBytes, nonce.begin());
  // The box points into sealed, which must outlive it, while the nonce is a copy. Exactly 24 bytes
  // give an empty box.
  return {nonce, sealed.subspan(crypto::kNonceBytes)};
}

Result<std::vector<std::uint8_t>> OpenMessage(const rendezvous::MailboxEvent& ev,
                                              std::span<const std::uint8_t> sharedKey) {
  crypto::Key key = derivePhaseKey(sharedKey, ev.Side, ev.Phase);
  auto sealed = crypto::HexDecode(ev.Body);
  if (!sealed) return Fail(sealed.error());
  // Must come before splitNonce, which treats a short input as an internal fault; here it is only
  // a bad message, such as 46 characters for 23 bytes.
  if (sealed->size() < crypto::kNonceBytes) return Fail("sealed message too short");
  auto [nonce, box] = splitNonce(*sealed);
  std::vector<std::uint8_t> plaintext;
  if (!crypto::Open(plaintext, box, nonce, key)) return Fail(errDecryptFailed());
  return plaintext;
}

Status openAndUnmarshal(genericMessage& record, const rendezvous::MailboxEvent& ev,
                        std::span<const std::uint8_t> sharedKey) {
  auto plaintext = OpenMessage(ev, sharedKey);
  if (!plaintext) return Fail(plaintext.error());
  auto m = GenericMessageFromJSON(asText(*plaintext));
  if (!m) return Fail(m.error());
  // Assigned only after both opening and parsing have succeeded, so a failure leaves the caller's
  // record as it was. The other two readers below keep the same rule.
  record = std::move(*m);
  return {};
}

Status openAndUnmarshal(appVersionsMsg& record, const rendezvous::MailboxEvent& ev,
                        std::span<const std::uint8_t> sharedKey) {
  auto plaintext = OpenMessage(ev, sharedKey);
  if (!plaintext) return Fail(plaintext.error());
  auto m = AppVersionsMsgFromJSON(asText(*plaintext));
  if (!m) return Fail(m.error());
  record = *m;
  return {};
}

std::string jsonHexMarshal(const pakeMsg& record) { return crypto::HexEncode(ToJSON(record)); }

Status jsonHexUnmarshal(std::string_view text, pakeMsg& record) {
  auto bytes = crypto::HexDecode(text);
  if (!bytes) return Fail(bytes.error());
  auto m = PakeMsgFromJSON(asText(*bytes));
  if (!m) return Fail(m.error());
  record = std::move(*m);
  return {};
}

}  // namespace wormhole::session

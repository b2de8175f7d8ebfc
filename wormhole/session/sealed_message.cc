#include "wormhole/session/sealed_message.h"

#include <algorithm>

#include "internal/crypto/hex.h"
#include "internal/crypto/identifiers.h"
#include "wormhole/session/key_derivation.h"

namespace wormhole {
namespace {

std::string_view asText(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

std::string sealMessage(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> sharedKey,
                        std::string_view side, std::string_view phase) {
  return sealMessageWithNonce(plaintext, crypto::RandNonce(), sharedKey, side, phase);
}

std::string sealMessageWithNonce(std::span<const std::uint8_t> plaintext, const crypto::Nonce& nonce,
                                 std::span<const std::uint8_t> sharedKey, std::string_view side,
                                 std::string_view phase) {
  crypto::Key key = derivePhaseKey(sharedKey, side, phase);
  std::vector<std::uint8_t> sealed(crypto::kNonceBytes + crypto::kMacBytes + plaintext.size());
  std::copy(nonce.begin(), nonce.end(), sealed.begin());
  crypto::sealInto(std::span(sealed).subspan(crypto::kNonceBytes), plaintext, nonce, key);
  return crypto::hexEncode(sealed);
}

async::Task<Status> sendEncryptedMessage(const async::Context& ctx, rendezvous::Client& rc,
                                         std::span<const std::uint8_t> plaintext,
                                         std::span<const std::uint8_t> sharedKey, std::string_view sideID,
                                         std::string_view phase) {
  std::string body = sealMessage(plaintext, sharedKey, sideID, phase);
  return rc.AddMessage(ctx, std::string(phase), std::move(body));
}

std::pair<crypto::Nonce, std::span<const std::uint8_t>> splitNonce(std::span<const std::uint8_t> sealed) {
  if (sealed.size() < crypto::kNonceBytes) internalFault("splitNonce: shorter than a nonce");
  crypto::Nonce nonce{};
  std::copy_n(sealed.begin(), crypto::kNonceBytes, nonce.begin());
  return {nonce, sealed.subspan(crypto::kNonceBytes)};
}

Result<std::vector<std::uint8_t>> openMessage(const rendezvous::MailboxEvent& ev,
                                              std::span<const std::uint8_t> sharedKey) {
  crypto::Key key = derivePhaseKey(sharedKey, ev.Side, ev.Phase);
  auto sealed = crypto::hexDecode(ev.Body);
  if (!sealed) return fail(sealed.error());
  if (sealed->size() < crypto::kNonceBytes) return fail("sealed message too short");
  auto [nonce, box] = splitNonce(*sealed);
  std::vector<std::uint8_t> plaintext;
  if (!crypto::open(plaintext, box, nonce, key)) return fail(errDecryptFailed());
  return plaintext;
}

Status openAndUnmarshal(genericMessage& record, const rendezvous::MailboxEvent& ev,
                        std::span<const std::uint8_t> sharedKey) {
  auto plaintext = openMessage(ev, sharedKey);
  if (!plaintext) return fail(plaintext.error());
  auto m = genericMessageFromJSON(asText(*plaintext));
  if (!m) return fail(m.error());
  record = std::move(*m);
  return {};
}

Status openAndUnmarshal(appVersionsMsg& record, const rendezvous::MailboxEvent& ev,
                        std::span<const std::uint8_t> sharedKey) {
  auto plaintext = openMessage(ev, sharedKey);
  if (!plaintext) return fail(plaintext.error());
  auto m = appVersionsMsgFromJSON(asText(*plaintext));
  if (!m) return fail(m.error());
  record = *m;
  return {};
}

std::string jsonHexMarshal(const pakeMsg& record) { return crypto::hexEncode(toJSON(record)); }

Status jsonHexUnmarshal(std::string_view text, pakeMsg& record) {
  auto bytes = crypto::hexDecode(text);
  if (!bytes) return fail(bytes.error());
  auto m = pakeMsgFromJSON(asText(*bytes));
  if (!m) return fail(m.error());
  record = std::move(*m);
  return {};
}

}  // namespace wormhole

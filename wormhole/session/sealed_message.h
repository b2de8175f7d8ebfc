// Sealed mailbox messages: every phase after "pake" travels as the
// hexadecimal text of nonce || secretbox under a key of its own (side and
// phase, see key_derivation.h). docs/session.md gives the layout.
#ifndef ZW_WORMHOLE_SESSION_SEALED_MESSAGE_H_
#define ZW_WORMHOLE_SESSION_SEALED_MESSAGE_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/async/context.h"
#include "internal/crypto/secretbox.h"
#include "internal/errors/error.h"
#include "rendezvous/client.h"
#include "rendezvous/mailbox_event.h"
#include "wormhole/session/app_messages.h"

namespace wormhole::session {

// The body of one sealed message: plaintext sealed under a fresh random
// nonce and the phase key of (side, phase), as lowercase hexadecimal
// (2 * (24 + 16 + plaintext.size()) characters).
std::string SealMessage(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> sharedKey,
                        std::string_view side, std::string_view phase);
// As SealMessage, under the given nonce. Only for tests that need a fixed
// body: a nonce must never seal two messages under one key.
std::string SealMessageWithNonce(std::span<const std::uint8_t> plaintext, const crypto::Nonce& nonce,
                                 std::span<const std::uint8_t> sharedKey, std::string_view side,
                                 std::string_view phase);

// Seals plaintext as this side's (sideID) message of phase and adds it to
// the mailbox; returns AddMessage's error unchanged. The body is made
// before this returns, so the arguments need not outlive the call.
async::Task<Status> sendEncryptedMessage(const async::Context& ctx, rendezvous::Client& rc,
                                         std::span<const std::uint8_t> plaintext,
                                         std::span<const std::uint8_t> sharedKey, std::string_view sideID,
                                         std::string_view phase);

// REQUIRES: sealed.size() >= 24. The nonce, and the box that follows it.
std::pair<crypto::Nonce, std::span<const std::uint8_t>> splitNonce(std::span<const std::uint8_t> sealed);

// Opens the body of ev with the phase key of ev.Side and ev.Phase (ev.Error
// is not looked at). Errors: the hexadecimal decoder's, "sealed message
// too short" for fewer than 24 bytes, and errDecryptFailed() itself when
// the box does not open.
[[nodiscard]] Result<std::vector<std::uint8_t>> OpenMessage(const rendezvous::MailboxEvent& ev,
                                                            std::span<const std::uint8_t> sharedKey);

// OpenMessage, then the plaintext read as JSON into record; a JSON failure
// is the JSON reader's error.
[[nodiscard]] Status openAndUnmarshal(genericMessage& record, const rendezvous::MailboxEvent& ev,
                                      std::span<const std::uint8_t> sharedKey);
[[nodiscard]] Status openAndUnmarshal(appVersionsMsg& record, const rendezvous::MailboxEvent& ev,
                                      std::span<const std::uint8_t> sharedKey);

// The record as compact JSON, then as lowercase hexadecimal text.
std::string jsonHexMarshal(const pakeMsg& record);
// Hexadecimal text to bytes, then JSON into record; either error returned.
[[nodiscard]] Status jsonHexUnmarshal(std::string_view text, pakeMsg& record);

}  // namespace wormhole::session

#endif  // ZW_WORMHOLE_SESSION_SEALED_MESSAGE_H_

// How large a sealed phase message becomes on its way through the mailbox,
// and the check that a text fits before a code is handed out.
//
// The peer's rendezvous client reads at most rendezvous::kReadMessageMax
// (32768) bytes per WebSocket message. A phase message reaches it inside
// the server's "message" record (docs/rendezvous.md), which wraps the
// sealed body (docs/session.md) in fields of the server's own.
#ifndef ZW_WORMHOLE_SESSION_MAILBOX_LIMIT_H_
#define ZW_WORMHOLE_SESSION_MAILBOX_LIMIT_H_

#include <cstddef>
#include <string_view>

#include "internal/crypto/secretbox.h"
#include "internal/errors/error.h"
#include "rendezvous/websocket.h"

namespace wormhole::session {

// The longest "message" record the peer can read.
inline constexpr std::size_t kMailboxMessageMax = rendezvous::kReadMessageMax;

// Room kept in every bound below for the parts of the server's record whose
// text the sender does not control:
//   - "server_rx" and "server_tx" are JSON numbers of the server's choice;
//     the bound counts each as the 24 characters of the longest double in
//     its shortest exact form ("-2.2250738585072014e-308"), 48 bytes;
//   - a server that does not write compact JSON may put a blank after each
//     of the 7 colons and 6 commas, and a line feed at the end: 14 bytes;
//   - 2 bytes to spare.
// The devserver's timestamps take 18 characters each, compactly written,
// so the bound exceeds its records by about 14 bytes plus the blanks.
inline constexpr std::size_t kServerEnvelopeAllowance = 64;

// The body SealMessage makes of plaintextBytes bytes: nonce, tag and
// ciphertext as hexadecimal.
constexpr std::size_t SealedBodyLength(std::size_t plaintextBytes) {
  return 2 * (crypto::kNonceBytes + crypto::kMacBytes + plaintextBytes);
}

// An upper bound on the length of the "message" record in which the server
// hands the peer a sealed message of plaintextBytes bytes written in phase
// by a side ID and a message ID as long as the ones this program makes:
// the record written compactly with the real values and both timestamps 0,
// plus kServerEnvelopeAllowance.
std::size_t MailboxRecordBound(std::size_t plaintextBytes, std::string_view phase);

// Succeeds when the offer that carries text, sealed as the first phase
// message, reaches the peer within kMailboxMessageMax; otherwise "message
// too long: N bytes of text make a M-byte mailbox message, the limit is
// 32768", M being the bound above (escapes in the JSON count).
[[nodiscard]] Status CheckTextFitsMailbox(std::string_view text);

}  // namespace wormhole::session

#endif  // ZW_WORMHOLE_SESSION_MAILBOX_LIMIT_H_

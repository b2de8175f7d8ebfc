#include "wormhole/session/mailbox_limit.h"

#include <nlohmann/json.hpp>
#include <string>

#include "internal/crypto/identifiers.h"
#include "wormhole/session/app_messages.h"

namespace wormhole::session {

std::size_t MailboxRecordBound(std::size_t plaintextBytes, std::string_view phase) {
  // The record as the server writes it, with an empty body: hexadecimal
  // digits need no escape, so the body adds exactly its own length. The
  // IDs are made as the flow makes them, for their lengths.
  nlohmann::ordered_json rec = {{"type", "message"},
                                {"id", crypto::RandHex(2)},
                                {"side", crypto::RandSideID()},
                                {"phase", std::string(phase)},
                                {"body", ""},
                                {"server_rx", 0},
                                {"server_tx", 0}};
  return rec.dump().size() + SealedBodyLength(plaintextBytes) + kServerEnvelopeAllowance;
}

Status CheckTextFitsMailbox(std::string_view text) {
  // The offer's JSON as the flow writes it, escapes and replaced bytes
  // included; the offer is the first numbered phase, "0".
  genericMessage offer;
  offer.Offer.emplace().Message = std::string(text);
  const std::size_t record = MailboxRecordBound(ToJSON(offer).size(), "0");
  if (record <= kMailboxMessageMax) return {};
  return Fail("message too long: " + std::to_string(text.size()) + " bytes of text make a " + std::to_string(record) +
                  "-byte mailbox message, the limit is " + std::to_string(kMailboxMessageMax),
              ErrorKind::tooLarge);
}

}  // namespace wormhole::session

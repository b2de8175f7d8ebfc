// The receiver's final acknowledgement: the last record of a file transfer,
// {"ack":"ok","sha256":"<hex digest of every byte received>"}, read by the
// sender after its last record.
#ifndef ZW_WORMHOLE_FINAL_ACK_H_
#define ZW_WORMHOLE_FINAL_ACK_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "internal/errors/error.h"

namespace wormhole {

// Checks the acknowledgement record against the sender's own digest
// (lowercase hexadecimal); the receiver's digest may be in either case.
// Missing or null members read as empty. Errors: "invalid character in
// final ack from receiver" (not a JSON object), "json: cannot unmarshal
// into field ack of type string" (and sha256), "got non ok final ack from
// receiver", "receiver sha256 mismatch <theirs> vs <ours>".
[[nodiscard]] Status CheckFinalAck(std::span<const std::uint8_t> record, std::string_view ourDigestHex);

}  // namespace wormhole

#endif  // ZW_WORMHOLE_FINAL_ACK_H_

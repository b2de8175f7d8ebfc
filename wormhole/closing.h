// The two steps every transfer flow shares: the verifier check, which lets
// the user confirm the key before any application message is written, and
// the closing mood reported to the rendezvous server.
#ifndef ZW_WORMHOLE_CLOSING_H_
#define ZW_WORMHOLE_CLOSING_H_

#include <optional>
#include <string>

#include "internal/async/context.h"
#include "internal/errors/error.h"
#include "wormhole/client_protocol.h"
#include "wormhole/settings.h"

namespace wormhole {

inline constexpr const char* kVerifierRejected = "sender rejected verification check, abandoned transfer";

// Runs c.VerifierOk (when set) on the verifier as 64 lowercase hex digits.
// On refusal the peer is told with an "error" message and the check fails
// with kVerifierRejected (or with the error of that write).
async::Task<Status> verifierCheck(const Client& c, clientProtocol& proto, const async::Context& ctx);

// "happy" without an error, "scary" for errDecryptFailed() itself,
// "errory" for any other error (a wrapped decryption failure included).
std::string closingMood(const std::optional<Error>& err);
template <class T>
std::string closingMood(const Result<T>& r) {
  return r ? closingMood(std::nullopt) : closingMood(std::optional<Error>(r.error()));
}

}  // namespace wormhole

#endif  // ZW_WORMHOLE_CLOSING_H_

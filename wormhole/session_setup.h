// How the transfer flows open a session: the rendezvous session of a send
// (connect, then attach to the code's nameplate or allocate a new one), the
// key exchange with its confirmation, and the verifier check, which lets
// the user confirm the key before any application message is written.
#ifndef ZW_WORMHOLE_SESSION_SETUP_H_
#define ZW_WORMHOLE_SESSION_SETUP_H_

#include <memory>
#include <string>
#include <vector>

#include "internal/async/context.h"
#include "rendezvous/client.h"
#include "wormhole/client.h"
#include "wormhole/session/client_protocol.h"
#include "wormhole/session/msg_collector.h"

namespace wormhole {

struct SenderSession {
  std::string sideID;
  std::string appID;
  sendOptions options;
  std::shared_ptr<rendezvous::Client> rc;
  std::shared_ptr<session::clientProtocol> proto;
  std::string code;
  // The keys are confirmed and the verifier check has passed: from here on
  // a failure is reported to the peer.
  bool confirmed = false;
};

// Applies the options, connects, and attaches to the option's code or
// creates a mailbox with a fresh code. Every failure is returned unchanged;
// the rendezvous connection is then left to the end of the process.
async::Task<Result<SenderSession>> OpenSenderSession(const Client& c, const async::Context& ctx,
                                                     const std::vector<SendOption>& opts);

// "pake" both ways, then "version" both ways; success shows both peers hold
// the same key.
async::Task<Status> ExchangeKeys(session::clientProtocol& proto, const async::Context& ctx, const std::string& code);

inline constexpr const char* kVerifierRejected = "sender rejected verification check, abandoned transfer";

// Once the keys are exchanged: runs c.VerifierOk (when set) on the
// verifier as 64 lowercase hex digits. On refusal the peer is told with an
// "error" message and the check fails with kVerifierRejected (or with the
// error of that write).
async::Task<Status> VerifierCheck(const Client& c, session::clientProtocol& proto, const async::Context& ctx);

}  // namespace wormhole

#endif  // ZW_WORMHOLE_SESSION_SETUP_H_

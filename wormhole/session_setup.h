// Steps the transfer flows share: opening the rendezvous session of a send
// (connect, then attach to the code's nameplate or allocate a new one) or
// of a receive, and the key exchange with its confirmation.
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

struct senderSession {
  std::string sideID;
  std::string appID;
  sendOptions options;
  std::shared_ptr<rendezvous::Client> rc;
  std::shared_ptr<clientProtocol> proto;
  std::string code;
  // The keys are confirmed and the verifier check has passed: from here on
  // a failure is reported to the peer.
  bool confirmed = false;
};

// Applies the options, connects, and attaches to the option's code or
// creates a mailbox with a fresh code. Every failure is returned unchanged;
// the rendezvous connection is then left to the end of the process.
async::Task<Result<senderSession>> openSenderSession(const Client& c, const async::Context& ctx,
                                                     const std::vector<SendOption>& opts);

// "pake" both ways, then "version" both ways; success shows both peers hold
// the same key.
async::Task<Status> exchangeKeys(clientProtocol& proto, const async::Context& ctx, const std::string& code);

// Delivers the one result of a send on its queue (room for one, never
// waits).
void deliver(async::Queue<SendResult>& q, const Status& outcome);

// The end of a send's background task. The result goes out first; then,
// after a failure, the peer is told (once the keys are confirmed); then
// the collector (if any) and the mailbox are closed with the outcome's
// mood. A failure's closing steps run under a farewell context, so they
// still happen when the run was cancelled and never take long; a success
// closes under ctx, and a caller may end before that close is through.
// finished fires last.
async::Task<void> finishSend(senderSession& s, const async::Context& ctx, const Status& outcome,
                             const std::shared_ptr<msgCollector>& collector, async::Queue<SendResult>& result,
                             const async::Signal& finished);

}  // namespace wormhole

#endif  // ZW_WORMHOLE_SESSION_SETUP_H_

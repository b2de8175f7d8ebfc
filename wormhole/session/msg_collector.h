// msgCollector: the task that reads the peer's numbered phases, opens them,
// sorts them by kind (offer, transit, answer) and hands each to whoever
// waits for it, whether the wait began before or after the message came.
#ifndef ZW_WORMHOLE_SESSION_MSG_COLLECTOR_H_
#define ZW_WORMHOLE_SESSION_MSG_COLLECTOR_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "internal/async/context.h"
#include "internal/crypto/secretbox.h"
#include "internal/errors/error.h"
#include "rendezvous/mailbox_event.h"
#include "wormhole/session/app_messages.h"

namespace wormhole::session {

// A caller's record to fill; its type says which kind is awaited.
using collectable = std::variant<offerMsg*, transitMsg*, answerMsg*>;

class msgCollector {
 public:
  virtual ~msgCollector() = default;
  // Waits for the next message of msg's kind and copies it into *msg.
  // Errors: the collector's failure (first waiter), "msgCollector closed",
  // "there is already a pending collect request for this type", "you must
  // pass waitFor a pointer to a struct" (null pointer).
  virtual async::Task<Status> waitFor(collectable msg) = 0;
  // Closes without an error; waiting requests get "msgCollector closed".
  virtual void Close() = 0;
};

// Makes a collector that opens messages with SharedKey (its own) and starts
// its task, which from now on is the only reader of events. The task ends
// soon after Close(), after a failure, or when events ends; dropping the
// last reference to the collector closes it.
std::shared_ptr<msgCollector> newMsgCollector(async::Executor ex, crypto::Key sharedKey,
                                              std::shared_ptr<rendezvous::EventQueue> events);

}  // namespace wormhole::session

#endif  // ZW_WORMHOLE_SESSION_MSG_COLLECTOR_H_

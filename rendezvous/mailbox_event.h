// One mailbox message of the other side, as the client delivers it.
#ifndef ZW_RENDEZVOUS_MAILBOX_EVENT_H_
#define ZW_RENDEZVOUS_MAILBOX_EVENT_H_

#include <optional>
#include <string>

#include "internal/async/queue.h"
#include "internal/errors/error.h"

namespace rendezvous {

struct MailboxEvent {
  // Empty on every mailbox message; set only on the last event of an event
  // queue, to the failure that stopped the client's reader.
  std::optional<::Error> Error;
  std::string Side;   // side ID of the peer that added the message
  std::string Phase;  // phase name
  std::string Body;   // phase body, hexadecimal text
};

// The unbuffered queue that Client::MsgChan returns. It ends with one event
// carrying Error, after which it is closed (Receive() gives nothing); after
// Client::Close it may be closed without that event.
using EventQueue = async::Queue<MailboxEvent>;

}  // namespace rendezvous

#endif  // ZW_RENDEZVOUS_MAILBOX_EVENT_H_

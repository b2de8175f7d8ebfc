// rendezvous::Client: one peer's WebSocket connection to the rendezvous
// server for one transfer. See docs/rendezvous.md for the records and the
// message flow.
//
// All operations run on the io_context's thread. Every wait is bounded by
// the context passed in; there are no retries and no reconnection. The
// client is shared (shared_ptr) by the transfer's tasks, its reader task and
// its delivery tasks, and must be created with NewClient. A context passed by
// reference must stay valid until the call completes; tasks that outlive a
// call keep their own copy.
#ifndef ZW_RENDEZVOUS_CLIENT_H_
#define ZW_RENDEZVOUS_CLIENT_H_

#include <memory>
#include <string>

#include "internal/async/context.h"
#include "internal/errors/error.h"
#include "rendezvous/mailbox_event.h"

namespace rendezvous {

class Client : public std::enable_shared_from_this<Client> {
 public:
  // A new client in state Pending; does no input or output.
  static std::shared_ptr<Client> NewClient(async::Executor ex, std::string url, std::string sideID, std::string appID);

  virtual ~Client() = default;

  // Dials, starts the reader task, waits for the welcome and binds. When
  // ctx ends, the mailbox list ends at once with its error (see MsgChan),
  // but the reader goes on reading replies for three seconds more, so that
  // a flow whose context ended can still tell its peer and close the
  // mailbox under a short context of its own; then, or at Close, it stops. Errors: "current client state %s != pending,
  // cannot connect", "dial %s: %s", "server error: %s", the context's error,
  // the reader's error when it stops first (see the requests below).
  virtual async::Task<Status> Connect(const async::Context& ctx) = 0;

  // Releases the nameplate if it is still held (the peer never came), then
  // sends "close" with the mood ("happy" when empty), waits for "closed",
  // and closes the WebSocket with status 1000 on every way out (the closing
  // handshake is bounded by ctx, and by 5 seconds of its own). Errors:
  // "Close called on non-open rendezvous connection" before Connect, after
  // a failed dial or a second time; otherwise the request's error. Once it
  // returns, the reader has stopped or is about to, and delivery tasks whose
  // consumer is not waiting end (see MsgChan): nothing of the client keeps
  // running.
  virtual async::Task<Status> Close(const async::Context& ctx, std::string mood) = 0;

  // allocate, claim, open; returns the nameplate the server allocated,
  // which must be 1 to 10 decimal digits: anything else fails with
  // "invalid nameplate from the server: not 1 to 10 decimal digits" before
  // it is claimed. A failure moves the client to its error state, and so
  // does a mailbox list that has ended before a step (the step then fails
  // with the list's error, see MsgChan).
  virtual async::Task<Result<std::string>> CreateMailbox(const async::Context& ctx) = 0;
  // claim the given nameplate, open its mailbox. Failures as CreateMailbox.
  virtual async::Task<Status> AttachMailbox(const async::Context& ctx, std::string nameplate) = 0;
  // "add" one phase message; returns once the server has acknowledged it.
  // A failure leaves the client's state as it was.
  //
  // Requests (these three and Close) go one at a time, each from its write
  // to its reply; acks are matched to them by id, and the ack of a request
  // that gave up is dropped. They fail with "server error: %s" when the
  // server answers them with an "error" record (the id of its "orig" is
  // theirs) while they wait. Any other "error" record (one about a record
  // the server has already acknowledged and whose request has returned,
  // such as an "add", or one whose "orig" has no id) ends the conversation:
  // the mailbox list ends with "server error: %s", and the request waiting
  // then, if any, fails with it too. They fail with the context's error
  // when ctx ends while they wait, "JSON unmarshal: %s" for a reply that
  // cannot be read, "got ack for different message. got %s send: %+v", the
  // write error, or "rendezvous connection is not open" without a
  // connection.
  // Once the reader task has stopped, a request waiting for a reply, and
  // every later one, fails at once with the reader's error itself (the
  // value the last event of MsgChan carries); a reply that arrived before
  // the reader stopped is still taken.
  virtual async::Task<Status> AddMessage(const async::Context& ctx, std::string phase, std::string body) = 0;

  // Starts a delivery task and returns its event queue at once: every
  // message of the other side, in mailbox order from the first (also those
  // that arrived before this call), then one error event when the reader
  // has stopped, Connect's context has ended or the server has ended the
  // conversation (see the requests above), then the queue is closed. The
  // first message taken from any
  // queue of this client releases the nameplate, once. The hand-over waits
  // for the consumer without regard to ctx (ctx bounds the release only);
  // after Close, an event nobody is waiting for is dropped and the queue
  // closed instead.
  virtual std::shared_ptr<EventQueue> MsgChan(const async::Context& ctx) = 0;
};

}  // namespace rendezvous

#endif  // ZW_RENDEZVOUS_CLIENT_H_

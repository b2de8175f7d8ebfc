#include "rendezvous/client.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/async/mutex.h"
#include "internal/async/queue.h"
#include "internal/crypto/identifiers.h"
#include "rendezvous/internal/msgs/msgs.h"
#include "rendezvous/reply_board.h"
#include "rendezvous/websocket.h"
#include "version/version.h"

namespace rendezvous {
namespace {

// Everything below runs on the io_context's one thread, so the counters and
// the state need no atomics and the lists need no lock: each step between
// two co_awaits is atomic. sendCmdMu is a real (asynchronous) lock because
// it is held across the waits for a request's ack and reply.

// Only Connect looks at the state: it runs once, from Pending. The names
// appear in its error text.
enum class clientState {
  pending,  // created, Connect not called yet
  open,     // Connect has begun or has succeeded
  error,    // a failure was recorded; final
};

std::string String(clientState s) {
  switch (s) {
    case clientState::pending:
      return "Pending";
    case clientState::open:
      return "Open";
    case clientState::error:
      return "Error";
  }
  std::unreachable();
}

// The one request between its write and its reply (sendCmdMu serialises
// requests over that whole span). The reader records here what answers it.
struct InFlightReq {
  std::string id;           // its message ID
  std::string sent;         // the record written field by field, for error texts
  bool wantsReply = false;  // a reply record follows the ack
  std::optional<msgs::Ack> ack;
  // A server "error" record that answers it, or an ack naming another record.
  std::optional<Error> failure;

  // Whether a record arriving now can still answer it: an ack-only request
  // is done at its ack.
  [[nodiscard]] bool Waiting() const { return !failure && (!ack || wantsReply); }
};

// A nameplate the server allocates goes into the code the user reads out
// and the peer types: 1 to kMaxNameplateDigits decimal digits. A server
// hands out the smallest free number, so ten digits leave room for ten
// billion transfers at once; and the peer reads any such nameplate back
// from the code.
constexpr std::size_t kMaxNameplateDigits = 10;

[[nodiscard]] bool validNameplate(std::string_view np) {
  return !np.empty() && np.size() <= kMaxNameplateDigits &&
         std::all_of(np.begin(), np.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Runs f when the scope ends, however it ends (also when a suspended
// coroutine is destroyed).
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

// Wakes a delivery task: a new message, or the list ended.
using MailboxNotifyQueue = async::Queue<char>;

class ClientImpl final : public Client {
 public:
  ClientImpl(async::Executor ex, std::string url, std::string sideID, std::string appID)
      : ex_(ex),
        url_(std::move(url)),
        appID_(std::move(appID)),
        sideID_(std::move(sideID)),
        sendCmdMu_(ex),
        replies_(ex),
        life_(async::Context::Background(ex).WithCancel()) {}

  async::Task<Status> Connect(const async::Context& ctx) override;
  async::Task<Status> Close(const async::Context& ctx, std::string mood) override;
  async::Task<Result<std::string>> CreateMailbox(const async::Context& ctx) override;
  async::Task<Status> AttachMailbox(const async::Context& ctx, std::string nameplate) override;
  async::Task<Status> AddMessage(const async::Context& ctx, std::string phase, std::string body) override;
  std::shared_ptr<EventQueue> MsgChan(const async::Context& ctx) override;

 private:
  std::shared_ptr<ClientImpl> self() { return std::static_pointer_cast<ClientImpl>(shared_from_this()); }

  // ---- requests ----
  template <class R>
  std::string prepareMsg(R& rec) {
    rec.Type = std::string(R::kType);
    rec.ID = crypto::RandHex(2);
    return rec.ID;
  }
  // Sends rec (a copy, given its own type and id), waits for the ack that
  // names its id and then, unless Reply is msgs::Ack, for the oldest
  // pending record of Reply's type, and returns that. It holds sendCmdMu
  // from before the write until then, so it is the one request in flight
  // meanwhile. A server "error" record that answers it fails it with
  // "server error: %s". rec is taken by reference and copied first thing.
  template <class Reply, class R>
  async::Task<Result<Reply>> request(const async::Context& ctx, const R& rec);
  // Takes the oldest pending record of R's type, waiting for one. Once the
  // reader has stopped, fails at once with the reader's error (a record
  // that arrived before that is still taken).
  template <class R>
  async::Task<Result<R>> readMsg(const async::Context& ctx);
  // The oldest pending record of R's type, decoded; empty when none waits.
  template <class R>
  std::optional<Result<R>> takePending();
  async::Task<Status> bind(const async::Context& ctx);

  async::Task<Result<msgs::AllocatedResp>> allocateNameplate(const async::Context& ctx);
  async::Task<Result<msgs::ClaimedResp>> claimNameplate(const async::Context& ctx, std::string nameplate);
  async::Task<Status> releaseNameplate(const async::Context& ctx, std::string nameplate);
  async::Task<Status> openMailbox(const async::Context& ctx, std::string mailboxID);

  // ---- background tasks ----
  // ctx is the caller's of Connect; the reader runs under readerCtx, which
  // outlives it briefly (see startReader).
  async::Task<void> readMessages(async::Context ctx, async::Context readerCtx);
  void startReader(const async::Context& ctx);
  async::Task<void> recvMailboxMsgs(async::Context ctx, std::shared_ptr<EventQueue> events);
  // Hands ev to the consumer of events; false when Close came first.
  async::Task<bool> handOver(const std::shared_ptr<EventQueue>& events, MailboxEvent ev);

  // ---- what the reader does with acks and server errors ----
  void takeAck(const msgs::GenericServerMsg& env);
  void takeServerError(std::string_view raw);

  // ---- the mailbox list's waiters ----
  std::pair<std::uint32_t, std::shared_ptr<MailboxNotifyQueue>> registerMailboxWaiter();
  void deregisterMailboxWaiter(std::uint32_t id) { pendingMailboxWaiters_.erase(id); }

  // A failure of Connect or of a mailbox step: Connect never runs again.
  void markFailed() { clientState_ = clientState::error; }
  // A mailbox step (allocate, claim, open) is not taken once the mailbox
  // list has ended: it fails with the list's error (the reader stopped,
  // Connect's context ended, or the server ended the conversation).
  [[nodiscard]] Status mailboxUsable();
  // Ends the mailbox list with e: every delivery task finishes its queue
  // with an event carrying e, and every request waiting for a reply, or
  // made later, fails with e. Called once, when the reader stops (or when
  // there will never be a reader because the dial failed).
  void endMailboxList(const Error& e);
  // Every request waiting for a reply, or made later, fails with e: the
  // reader has stopped and no reply will come.
  void endRequests(const Error& e) { replies_.End(e); }

  async::Executor ex_;
  std::string url_;
  std::string appID_;
  std::string sideID_;
  std::string mailboxID_;  // last mailbox opened; "" before
  std::string nameplate_;  // claimed and not yet released; "" otherwise
  std::shared_ptr<WebSocket> wsClient_;
  std::vector<MailboxEvent> mailboxMsgs_;
  std::map<std::uint32_t, std::shared_ptr<MailboxNotifyQueue>> pendingMailboxWaiters_;
  std::uint32_t mailboxWaiterCntr_ = 0;
  async::Mutex sendCmdMu_;               // held from a request's write to its reply
  std::optional<InFlightReq> inFlight_;  // the request holding sendCmdMu, from its write on
  // Message IDs of requests that gave up before their ack came: that ack,
  // when it comes, is dropped, and a new request never reuses such an ID.
  std::set<std::string> unackedIDs_;
  // Replies the reader received, and the requests waiting for them. Its
  // end is the reader's: no more replies.
  ReplyBoard replies_;
  clientState clientState_ = clientState::pending;

  bool mailboxEnded_ = false;       // no more messages are delivered
  std::optional<Error> readerErr_;  // why, set with mailboxEnded_
  // Ends the reader a moment after the caller's context (see startReader).
  std::unique_ptr<boost::asio::steady_timer> readerGrace_;
  async::Registration callerEnded_;
  bool closing_ = false;  // Close has begun
  // Ends when Close has closed the connection: delivery tasks then stop
  // waiting for consumers and release requests give up.
  std::pair<async::Context, async::CancelFunc> life_;
};

// ---- connection -----------------------------------------------------------

async::Task<Status> ClientImpl::Connect(const async::Context& ctx) {
  auto keep = self();
  if (clientState_ != clientState::pending) {
    co_return Fail("current client state " + String(clientState_) + " != pending, cannot connect");
  }
  clientState_ = clientState::open;

  auto ws = co_await WebSocket::Dial(ctx, url_);
  if (!ws) {
    // Failures to reach the server are the network's, unless the run ended.
    Error e = Error::Wrap("dial " + url_, ws.error(), ErrorKind::network);
    markFailed();
    endMailboxList(e);
    endRequests(e);
    co_return Fail(e);
  }
  wsClient_ = *ws;
  startReader(ctx);

  auto welcome = co_await readMsg<msgs::Welcome>(ctx);
  if (!welcome) {
    markFailed();
    co_return Fail(welcome.error());
  }
  if (!welcome->Welcome.Error.empty()) {
    Error e("server error: " + welcome->Welcome.Error);
    markFailed();
    co_return Fail(e);
  }
  if (auto st = co_await bind(ctx); !st) {
    markFailed();
    co_return Fail(st.error());
  }
  co_return Status{};
}

async::Task<Status> ClientImpl::bind(const async::Context& ctx) {
  msgs::Bind rec;
  rec.Side = sideID_;
  rec.AppID = appID_;
  rec.ClientVersion = {version::AgentString, version::AgentVersion};
  auto ack = co_await request<msgs::Ack>(ctx, rec);
  if (!ack) co_return Fail(ack.error());
  co_return Status{};
}

async::Task<Status> ClientImpl::Close(const async::Context& ctx, std::string mood) {
  auto keep = self();
  if (!wsClient_ || closing_) co_return Fail("Close called on non-open rendezvous connection");
  closing_ = true;

  // A nameplate still held means the peer never came: give it back, so
  // that the code stops leading to this abandoned mailbox.
  if (!nameplate_.empty()) {
    auto np = std::exchange(nameplate_, "");
    (void)co_await releaseNameplate(ctx, std::move(np));
  }

  Status result;
  msgs::Close rec;
  rec.Mailbox = mailboxID_;
  rec.Mood = mood.empty() ? "happy" : std::move(mood);
  if (auto closed = co_await request<msgs::ClosedResp>(ctx, rec); !closed) result = Fail(closed.error());

  // On every way out: close the WebSocket. The reader's read then fails and
  // ends the mailbox list; life_ frees delivery tasks nobody listens to.
  auto ws = std::exchange(wsClient_, nullptr);
  co_await ws->Close(ctx);
  life_.second();
  if (readerGrace_) readerGrace_->cancel();
  co_return result;
}

// ---- requests -------------------------------------------------------------

template <class Reply, class R>
async::Task<Result<Reply>> ClientImpl::request(const async::Context& ctx, const R& sent) {
  R rec = sent;
  if (auto st = co_await sendCmdMu_.Lock(ctx); !st) co_return Fail(st.error());
  ScopeExit unlock([this] { sendCmdMu_.Unlock(); });
  if (!wsClient_) co_return Fail("rendezvous connection is not open");
  // No reply can come once the reader has stopped: fail at once with its
  // error rather than wait for the context.
  if (const auto& ended = replies_.Ended()) co_return Fail(*ended);

  // A fresh ID that no ack still on its way can name.
  std::string id;
  do {
    id = prepareMsg(rec);
  } while (unackedIDs_.contains(id));
  inFlight_.emplace(
      InFlightReq{id, msgs::Describe(rec), !std::is_same_v<Reply, msgs::Ack>, std::nullopt, std::nullopt});
  ScopeExit done([this] {
    // Cut short before its ack (a cancel, a deadline, a failed write): the
    // ack may still come, and nobody will wait for it.
    if (!inFlight_->ack) unackedIDs_.insert(inFlight_->id);
    inFlight_.reset();
  });

  auto ws = wsClient_;
  const std::string text = msgs::Encode(rec);
  if (auto st = co_await ws->Write(ctx, text); !st) co_return Fail(st.error());

  auto acked = [this]() -> std::optional<Result<msgs::Ack>> {
    if (inFlight_->ack) return Result<msgs::Ack>(*inFlight_->ack);
    if (inFlight_->failure) return Result<msgs::Ack>(Fail(*inFlight_->failure));
    return std::nullopt;
  };
  auto ack = co_await replies_.WaitUntil<msgs::Ack>(ctx, acked);
  if constexpr (std::is_same_v<Reply, msgs::Ack>) {
    co_return ack;
  } else {
    if (!ack) co_return Fail(ack.error());
    // The reply is found by its type; a server error that answers the
    // request instead (the server acknowledged it, then refused it) ends
    // this wait too.
    auto replied = [this]() -> std::optional<Result<Reply>> {
      if (auto r = takePending<Reply>()) return std::move(*r);
      if (inFlight_->failure) return Result<Reply>(Fail(*inFlight_->failure));
      return std::nullopt;
    };
    co_return co_await replies_.WaitUntil<Reply>(ctx, replied);
  }
}

template <class R>
std::optional<Result<R>> ClientImpl::takePending() {
  auto raw = replies_.Take(R::kType);
  if (!raw) return std::nullopt;
  auto rec = R::Decode(*raw);
  if (!rec) return Result<R>(Fail(Error::Wrap("JSON unmarshal", rec.error())));
  return Result<R>(std::move(*rec));
}

template <class R>
async::Task<Result<R>> ClientImpl::readMsg(const async::Context& ctx) {
  auto taken = [this] { return takePending<R>(); };
  co_return co_await replies_.WaitUntil<R>(ctx, taken);
}

// ---- reader ---------------------------------------------------------------

// The reader outlives the caller's context by kReaderGrace: when that
// context ends (a cancel, a deadline), the mailbox list ends at once with
// its error, as every wait bound to it does, but replies are still read for
// a moment, so that a flow that failed can still tell its peer and close its
// mailbox under a short context of its own. Close ends the reader at once
// by closing the connection.
constexpr std::chrono::seconds kReaderGrace{3};

void ClientImpl::startReader(const async::Context& ctx) {
  auto [readerCtx, stopReader] = async::Context::Background(ex_).WithCancel();
  readerGrace_ = std::make_unique<boost::asio::steady_timer>(ex_);
  std::weak_ptr<ClientImpl> weak = self();
  auto onCallerEnded = [weak, ctx, stopReader] {
    auto c = weak.lock();
    if (!c) return;
    c->endMailboxList(*ctx.Err());
    c->readerGrace_->expires_after(kReaderGrace);
    c->readerGrace_->async_wait([stopReader](boost::system::error_code ec) {
      if (!ec) stopReader();
    });
  };
  if (ctx.Done()) {
    onCallerEnded();
  } else {
    callerEnded_ = ctx.OnDone(onCallerEnded);
  }
  async::Spawn(ex_, readMessages(ctx, readerCtx));
}

async::Task<void> ClientImpl::readMessages(async::Context ctx, async::Context readerCtx) {
  auto keep = self();
  auto ws = wsClient_;
  auto stop = [&](const Error& e) {
    endMailboxList(e);
    endRequests(e);
  };
  for (;;) {
    if (readerCtx.Done()) {
      stop(ctx.Done() ? *ctx.Err() : *readerCtx.Err());
      co_return;
    }
    auto raw = co_await ws->Read(readerCtx);
    if (!raw) {
      if (readerCtx.Done()) continue;  // reported above, as the context's end
      stop(Error::Wrap("WS Read", raw.error(), ErrorKind::network));
      co_return;
    }
    auto env = msgs::GenericServerMsg::Decode(*raw);
    if (!env) {
      stop(Error::Wrap("JSON unmarshal", env.error()));
      co_return;
    }
    if (env->Type == msgs::Message::kType) {
      auto m = msgs::Message::Decode(*raw);
      if (!m) {
        stop(Error::Wrap("JSON unmarshal", m.error()));
        co_return;
      }
      if (mailboxEnded_) continue;  // nobody takes messages any more
      mailboxMsgs_.push_back(MailboxEvent{std::nullopt, std::move(m->Side), std::move(m->Phase), std::move(m->Body)});
      for (auto& [id, q] : pendingMailboxWaiters_) q->TrySend(0);
    } else if (env->Type == msgs::Ack::kType) {
      takeAck(*env);
    } else if (env->Type == msgs::ErrorResp::kType) {
      takeServerError(*raw);
    } else {
      replies_.Post(std::move(env->Type), std::move(*raw));
    }
  }
}

// An ack answers the request in flight when it names its ID. The ack of a
// request that gave up is dropped; so is any ack while no request waits for
// one. Any other ack fails the request waiting for its own.
void ClientImpl::takeAck(const msgs::GenericServerMsg& env) {
  const bool awaited = inFlight_ && !inFlight_->ack && !inFlight_->failure;
  if (awaited && env.ID == inFlight_->id) {
    inFlight_->ack = msgs::Ack{env.Type, env.ID, env.ServerTX};
  } else if (unackedIDs_.erase(env.ID) > 0 || !awaited) {
    return;
  } else {
    inFlight_->failure = Error("got ack for different message. got " + env.ID + " send: " + inFlight_->sent);
  }
  replies_.WakeAll();
}

// A server "error" record answers the request in flight when its "orig"
// carries that request's ID while the request still waits for its ack or
// its reply. Any other refusal (of a record the server has already
// acknowledged and whose request has returned, such as an "add" or an
// "open"; of a record the client never sent; or one whose "orig" names no
// record at all) cannot be matched to a request, yet the server has refused
// something the conversation relies on: it ends the conversation. The
// mailbox list ends with it, so the flow waiting for the peer ends at once
// with "server error: %s", the request waiting meanwhile (if any) fails
// with it, and a later mailbox step fails at once (see mailboxUsable).
void ClientImpl::takeServerError(std::string_view raw) {
  auto e = msgs::ErrorResp::Decode(raw);
  if (!e) return;
  Error refused("server error: " + e->Error);
  const bool waiting = inFlight_ && inFlight_->Waiting();
  if (!waiting || e->OrigID.empty() || e->OrigID != inFlight_->id) endMailboxList(refused);
  if (waiting) {
    inFlight_->failure = refused;
    replies_.WakeAll();
  }
}

void ClientImpl::endMailboxList(const Error& e) {
  markFailed();
  if (mailboxEnded_) return;
  mailboxEnded_ = true;
  readerErr_ = e;
  for (auto& [id, q] : pendingMailboxWaiters_) q->Close();
}

// ---- nameplates and mailboxes ---------------------------------------------

async::Task<Result<msgs::AllocatedResp>> ClientImpl::allocateNameplate(const async::Context& ctx) {
  msgs::Allocate rec;
  co_return co_await request<msgs::AllocatedResp>(ctx, rec);
}

async::Task<Result<msgs::ClaimedResp>> ClientImpl::claimNameplate(const async::Context& ctx, std::string nameplate) {
  msgs::Claim rec;
  rec.Nameplate = std::move(nameplate);
  co_return co_await request<msgs::ClaimedResp>(ctx, rec);
}

async::Task<Status> ClientImpl::releaseNameplate(const async::Context& ctx, std::string nameplate) {
  msgs::Release rec;
  rec.Nameplate = std::move(nameplate);
  auto released = co_await request<msgs::ReleasedResp>(ctx, rec);
  if (!released) co_return Fail(released.error());
  co_return Status{};
}

async::Task<Status> ClientImpl::openMailbox(const async::Context& ctx, std::string mailboxID) {
  mailboxID_ = mailboxID;
  msgs::Open rec;
  rec.Mailbox = std::move(mailboxID);
  auto ack = co_await request<msgs::Ack>(ctx, rec);
  if (!ack) co_return Fail(ack.error());
  co_return Status{};
}

Status ClientImpl::mailboxUsable() {
  if (!mailboxEnded_) return {};
  markFailed();
  return Fail(*readerErr_);
}

async::Task<Result<std::string>> ClientImpl::CreateMailbox(const async::Context& ctx) {
  auto keep = self();
  if (auto st = mailboxUsable(); !st) co_return Fail(st.error());
  auto allocated = co_await allocateNameplate(ctx);
  if (!allocated) {
    markFailed();
    co_return Fail(allocated.error());
  }
  // The nameplate goes into the code the user sees and reads out: nothing
  // else the server sends is let through.
  if (!validNameplate(allocated->Nameplate)) {
    markFailed();
    co_return Fail("invalid nameplate from the server: not 1 to " + std::to_string(kMaxNameplateDigits) +
                   " decimal digits");
  }
  if (auto st = mailboxUsable(); !st) co_return Fail(st.error());
  auto claimed = co_await claimNameplate(ctx, allocated->Nameplate);
  if (!claimed) {
    markFailed();
    co_return Fail(claimed.error());
  }
  nameplate_ = allocated->Nameplate;
  if (auto st = mailboxUsable(); !st) co_return Fail(st.error());
  if (auto st = co_await openMailbox(ctx, claimed->Mailbox); !st) {
    markFailed();
    co_return Fail(st.error());
  }
  co_return allocated->Nameplate;
}

async::Task<Status> ClientImpl::AttachMailbox(const async::Context& ctx, std::string nameplate) {
  auto keep = self();
  if (auto st = mailboxUsable(); !st) co_return Fail(st.error());
  auto claimed = co_await claimNameplate(ctx, nameplate);
  if (!claimed) {
    markFailed();
    co_return Fail(claimed.error());
  }
  nameplate_ = std::move(nameplate);
  if (auto st = mailboxUsable(); !st) co_return Fail(st.error());
  if (auto st = co_await openMailbox(ctx, claimed->Mailbox); !st) {
    markFailed();
    co_return Fail(st.error());
  }
  co_return Status{};
}

async::Task<Status> ClientImpl::AddMessage(const async::Context& ctx, std::string phase, std::string body) {
  auto keep = self();
  msgs::Add rec;
  rec.Phase = std::move(phase);
  rec.Body = std::move(body);
  auto ack = co_await request<msgs::Ack>(ctx, rec);
  if (!ack) co_return Fail(ack.error());
  co_return Status{};
}

// ---- delivery -------------------------------------------------------------

std::shared_ptr<EventQueue> ClientImpl::MsgChan(const async::Context& ctx) {
  auto events = std::make_shared<EventQueue>(ex_, 0);
  async::Spawn(ex_, recvMailboxMsgs(ctx, events));
  return events;
}

std::pair<std::uint32_t, std::shared_ptr<MailboxNotifyQueue>> ClientImpl::registerMailboxWaiter() {
  auto id = ++mailboxWaiterCntr_;
  auto q = std::make_shared<MailboxNotifyQueue>(ex_, 1);
  if (mailboxEnded_) q->Close();
  pendingMailboxWaiters_.emplace(id, q);
  return {id, q};
}

async::Task<bool> ClientImpl::handOver(const std::shared_ptr<EventQueue>& events, MailboxEvent ev) {
  using namespace boost::asio::experimental::awaitable_operators;
  // A consumer already waiting takes it at once, also after Close.
  if (events->TrySend(ev)) co_return true;
  if (life_.first.Done()) co_return false;
  auto r = co_await (events->Send(std::move(ev)) || life_.first.Wait());
  co_return r.index() == 0 && std::get<0>(r);
}

async::Task<void> ClientImpl::recvMailboxMsgs(async::Context ctx, std::shared_ptr<EventQueue> events) {
  auto keep = self();
  auto [waiterID, notify] = registerMailboxWaiter();
  ScopeExit deregister([this, id = waiterID] { deregisterMailboxWaiter(id); });

  // A release also gives up once Close has closed the connection.
  auto [releaseCtx, cancelRelease] = ctx.WithCancel();
  async::Registration onClosed;
  if (life_.first.Done()) {
    cancelRelease();
  } else {
    onClosed = life_.first.OnDone(cancelRelease);
  }

  for (std::size_t next = 0;;) {
    if (next >= mailboxMsgs_.size()) {
      if (mailboxEnded_) {
        MailboxEvent last;
        last.Error = readerErr_;
        co_await handOver(events, std::move(last));
        events->Close();
        co_return;
      }
      co_await notify->Receive();  // a new message, or the list ended
      continue;
    }
    MailboxEvent ev = mailboxMsgs_[next++];
    if (ev.Side == sideID_) continue;  // our own, echoed by the server
    if (!co_await handOver(events, std::move(ev))) {
      events->Close();
      co_return;
    }
    // The other side has been heard from: the nameplate has done its job.
    // Cleared before the request so that no other task releases it again.
    if (!nameplate_.empty()) {
      auto np = std::exchange(nameplate_, "");
      (void)co_await releaseNameplate(releaseCtx, std::move(np));
    }
  }
}

}  // namespace

std::shared_ptr<Client> Client::NewClient(async::Executor ex, std::string url, std::string sideID, std::string appID) {
  return std::make_shared<ClientImpl>(ex, std::move(url), std::move(sideID), std::move(appID));
}

}  // namespace rendezvous

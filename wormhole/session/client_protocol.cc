/*
 * Carries one side of the conversation with the peer: a SPAKE2 exchange turns the short code into
 * a shared key, and what is sent afterwards is sealed with that key. Outgoing messages go through
 * rc_, incoming ones are taken from the queue ch_. ReadPake is the step that sets sharedKey_, and
 * the later operations check for it and fail cleanly if it is missing. A peer with another code is
 * not noticed in ReadPake but in ReadVersion, where its message does not open.
 */
#include "wormhole/session/client_protocol.h"

#include "internal/crypto/as_bytes.h"
#include "internal/crypto/hex.h"
#include "wormhole/session/key_derivation.h"
#include "wormhole/session/msg_collector.h"
#include "wormhole/session/sealed_message.h"
#include "wormhole/session/spake2.h"

namespace wormhole::session {
namespace {

using crypto::AsBytes;

// An empty got stands for a source that ended without an event, so the text then stops after the
// colon and space.
[[nodiscard]] Error unexpectedPhase(std::string_view awaited, std::string_view got) {
  return Error("got unexpected phase while waiting for " + std::string(awaited) + ": " + std::string(got));
}

}  // namespace

clientProtocol::clientProtocol(async::Executor ex, std::shared_ptr<rendezvous::Client> rc,
                               std::shared_ptr<rendezvous::EventQueue> ch, std::string sideID, std::string appID)
    : ex_(ex), rc_(std::move(rc)), ch_(std::move(ch)), sideID_(std::move(sideID)), appID_(std::move(appID)) {}

// Defined here and not in the header because spake_ is a unique_ptr to a type the header only
// declares; destroying it needs the full definition.
clientProtocol::~clientProtocol() = default;

async::Task<Status> clientProtocol::WritePake(const async::Context& ctx, std::string code) {
  // The exchange is kept in spake_ because ReadPake needs its secret half to finish; only its
  // public message is sent.
  spake_ = Spake2::Start(code, appID_);
  pakeMsg m{crypto::HexEncode(spake_->Message())};
  // The phase and body are named locals so that they live in the coroutine frame until the awaited
  // call has finished.
  std::string phase = "pake";
  std::string body = jsonHexMarshal(m);
  co_return co_await rc_->AddMessage(ctx, phase, body);
}

async::Task<Status> clientProtocol::ReadPake(const async::Context& ctx) {
  // A second ReadPake after a finished exchange ends here too, since spake_ is reset below.
  if (!spake_) co_return Fail("ReadPake called before WritePake");
  pakeMsg m;
  if (auto r = co_await readPlaintext(ctx, "pake", m); !r) co_return r;
  auto peer = crypto::HexDecode(m.Body);
  if (!peer) co_return Fail(peer.error());
  auto key = spake_->Finish(*peer);
  spake_.reset();  // wipes the exchange's secrets; a failed exchange is not retried
  if (!key) co_return Fail(key.error());
  sharedKey_ = std::move(*key);
  co_return Status{};
}

async::Task<Status> clientProtocol::WriteVersion(const async::Context& ctx) {
  if (!sharedKey_) co_return Fail("shared key not established yet");
  genericMessage m;
  m.AppVersions = appVersionsMsg{};
  std::string plaintext = ToJSON(m);
  co_return co_await sendEncryptedMessage(ctx, *rc_, AsBytes(plaintext), sharedKey_->Bytes(), sideID_, "version");
}

async::Task<Result<appVersionsMsg>> clientProtocol::ReadVersion() {
  if (!sharedKey_) co_return Fail("shared key not established yet");
  // No context: the event source's last event, which carries the reader's
  // failure, ends this wait when the connection goes.
  auto ev = co_await ch_->Receive();
  // The checks go from the outside in: no event, an error event, a wrong phase, and only then the
  // sealed body. An event refused for its phase has already been taken from the queue and is not
  // put back.
  if (!ev) co_return Fail(unexpectedPhase("version", ""));
  if (ev->Error) co_return Fail(*ev->Error);
  if (ev->Phase != "version") co_return Fail(unexpectedPhase("version", ev->Phase));
  appVersionsMsg v;
  // Two sides with different codes hold different keys, and this is where it shows, as a
  // decryption failure.
  if (auto r = openAndUnmarshal(v, *ev, sharedKey_->Bytes()); !r) co_return Fail(r.error());
  co_return v;
}

Result<std::array<std::uint8_t, 32>> clientProtocol::Verifier() const {
  if (!sharedKey_) return Fail("shared key not established yet");
  return deriveVerifier(sharedKey_->Bytes());
}

async::Task<Status> clientProtocol::WriteAppData(const async::Context& ctx, const genericMessage& m) {
  // The number is used up even when the send below fails.
  std::uint64_t n = phaseCounter_++;
  // The check comes after the count, so a call made too early uses up a number as well.
  if (!sharedKey_) co_return Fail("shared key not established yet");
  std::string plaintext = ToJSON(m);
  std::string phase = std::to_string(n);
  co_return co_await sendEncryptedMessage(ctx, *rc_, AsBytes(plaintext), sharedKey_->Bytes(), sideID_, phase);
}

Result<std::shared_ptr<msgCollector>> clientProtocol::Collect() {
  if (!sharedKey_) return Fail("shared key not established yet");
  // The collector's task may outlive this object: it holds a key of its own.
  return newMsgCollector(ex_, sharedKey_->Clone(), ch_);
}

std::span<const std::uint8_t> clientProtocol::SharedKey() const {
  if (!sharedKey_) return {};
  // The span refers to the key held here and is not a copy, so it must not be used after this
  // object is gone.
  return sharedKey_->Bytes();
}

async::Task<Status> clientProtocol::readPlaintext(const async::Context& ctx, std::string_view phase, pakeMsg& record) {
  auto ev = co_await ch_->Receive(ctx);
  if (!ev) {
    // A failed receive has two causes. If the error is the context's own, it is passed on
    // unchanged so that callers can recognise a timeout or cancellation; otherwise the queue has
    // ended, which is reported as an unexpected empty phase.
    if (auto ended = ctx.Err(); ended && ev.error() == *ended) co_return Fail(ev.error());
    co_return Fail(unexpectedPhase(phase, ""));  // the source has ended
  }
  if (ev->Error) co_return Fail(*ev->Error);
  if (ev->Phase != phase) co_return Fail(unexpectedPhase(phase, ev->Phase));
  co_return jsonHexUnmarshal(ev->Body, record);
}

std::shared_ptr<clientProtocol> clientProtocol::newClientProtocol(const async::Context& ctx,
                                                                  std::shared_ptr<rendezvous::Client> rc,
                                                                  std::string sideID, std::string appID) {
  // The subscription has to come first, because rc is moved from in the call below.
  auto ch = rc->MsgChan(ctx);
  return std::make_shared<clientProtocol>(ctx.GetExecutor(), std::move(rc), std::move(ch), std::move(sideID),
                                          std::move(appID));
}

}  // namespace wormhole::session

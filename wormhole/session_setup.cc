/*
 * Takes a send from its options to a key the user has accepted. OpenSenderSession settles the code
 * and builds the protocol object on the connected rendezvous client; ExchangeKeys must then
 * succeed before VerifierCheck asks for the verifier. The first error ends a step, and nothing
 * here sets the session's confirmed flag.
 */
#include "wormhole/session_setup.h"

#include "internal/crypto/hex.h"
#include "internal/crypto/identifiers.h"
#include "wordlist/wordlist.h"

namespace wormhole {

async::Task<Result<SenderSession>> OpenSenderSession(const Client& c, const async::Context& ctx,
                                                     const std::vector<SendOption>& opts) {
  SenderSession s;
  s.sideID = crypto::RandSideID();
  s.appID = c.appID();
  // Options come before the connection, so a failing one ends the call without network traffic.
  auto options = ApplySendOptions(opts);
  if (!options) co_return Fail(options.error());
  s.options = std::move(*options);

  s.rc = rendezvous::Client::NewClient(ctx.GetExecutor(), c.url(), s.sideID, s.appID);
  c.ReportPhase(Phase::connecting);
  auto connected = co_await s.rc->Connect(ctx);
  if (!connected) co_return Fail(connected.error());

  if (!s.options.code.empty()) {
    auto nameplate = wordlist::nameplateFromCode(s.options.code);
    if (!nameplate) co_return Fail(nameplate.error());
    auto attached = co_await s.rc->AttachMailbox(ctx, *nameplate);
    if (!attached) co_return Fail(attached.error());
    s.code = s.options.code;
  } else {
    auto nameplate = co_await s.rc->CreateMailbox(ctx);
    if (!nameplate) co_return Fail(nameplate.error());
    // The nameplate leads the code: nameplate 7 gives "7-" and then the chosen words.
    s.code = *nameplate + "-" + wordlist::ChooseWords(c.wordCount());
  }
  s.proto = session::clientProtocol::newClientProtocol(ctx, s.rc, s.sideID, s.appID);
  co_return s;
}

async::Task<Status> ExchangeKeys(session::clientProtocol& proto, const async::Context& ctx, const std::string& code) {
  if (auto r = co_await proto.WritePake(ctx, code); !r) co_return r;
  if (auto r = co_await proto.ReadPake(ctx); !r) co_return r;
  if (auto r = co_await proto.WriteVersion(ctx); !r) co_return r;
  // A wrong code on either side surfaces by this step, since the version bodies are sealed under
  // the exchanged key.
  if (auto r = co_await proto.ReadVersion(); !r) co_return Fail(r.error());
  co_return Status{};
}

async::Task<Status> VerifierCheck(const Client& c, session::clientProtocol& proto, const async::Context& ctx) {
  // Without a callback nobody is asked and the check passes.
  if (!c.VerifierOk) co_return Status{};
  auto v = proto.Verifier();
  if (!v) co_return Fail(v.error());
  if (c.VerifierOk(crypto::HexEncode(*v))) co_return Status{};
  session::genericMessage refusal;
  refusal.Error = kVerifierRejected;
  auto w = co_await proto.WriteAppData(ctx, refusal);
  if (!w) co_return Fail(w.error());
  co_return Fail(kVerifierRejected);
}

}  // namespace wormhole

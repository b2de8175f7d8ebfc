// Two session protocol objects on two real rendezvous clients, through the
// local rendezvous server on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "internal/crypto/hex.h"
#include "rendezvous/client.h"
#include "testing/run.h"
#include "testing/servers.h"
#include "wormhole/session/client_protocol.h"
#include "wormhole/session/msg_collector.h"

namespace wormhole::session {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Both peers use the same application ID, which goes into the key exchange as well as to the
// server. The side names differ so that addedPhases can tell the two apart in the server's report.
const std::string kApp = "zelk-wormhole.test/session";
const std::string kSideA = "a0a0a0a0a0";
const std::string kSideB = "b1b1b1b1b1";

// The client is kept beside the protocol object that uses it, because the test itself closes the
// client at the end.
struct JoinedPeer {
  std::shared_ptr<rendezvous::Client> rc;
  std::shared_ptr<clientProtocol> proto;
};

// Both peers bound and in the same mailbox; A made it.
async::Task<Result<std::pair<JoinedPeer, JoinedPeer>>> joinMailbox(boost::asio::io_context& io,
                                                                   const async::Context& ctx, const std::string& url) {
  // The order matters: both clients connect, A creates the mailbox, and B can attach only with the
  // nameplate that A got back. The first failure ends the set-up and is returned.
  auto a = rendezvous::Client::NewClient(io.get_executor(), url, kSideA, kApp);
  auto b = rendezvous::Client::NewClient(io.get_executor(), url, kSideB, kApp);
  if (auto r = co_await a->Connect(ctx); !r) co_return Fail(r.error());
  if (auto r = co_await b->Connect(ctx); !r) co_return Fail(r.error());
  auto nameplate = co_await a->CreateMailbox(ctx);
  if (!nameplate) co_return Fail(nameplate.error());
  if (auto r = co_await b->AttachMailbox(ctx, *nameplate); !r) co_return Fail(r.error());
  JoinedPeer pa{a, clientProtocol::newClientProtocol(ctx, a, kSideA, kApp)};
  JoinedPeer pb{b, clientProtocol::newClientProtocol(ctx, b, kSideB, kApp)};
  co_return std::pair{pa, pb};
}

// "pake" both ways, then "version" both ways, for one peer.
async::Task<Result<appVersionsMsg>> exchange(const JoinedPeer& p, const async::Context& ctx, std::string code) {
  // Each peer writes before it reads. If both began by reading, each would wait for a message that
  // the other had not sent yet.
  if (auto r = co_await p.proto->WritePake(ctx, code); !r) co_return Fail(r.error());
  if (auto r = co_await p.proto->ReadPake(ctx); !r) co_return Fail(r.error());
  if (auto r = co_await p.proto->WriteVersion(ctx); !r) co_return Fail(r.error());
  co_return co_await p.proto->ReadVersion();
}

// The phases that side added, in the order the server saw them.
std::vector<std::string> addedPhases(const testsupport::RendezvousServer& s, const std::string& side) {
  std::vector<std::string> out;
  for (const auto& line : s.Report()) {
    // The false argument makes the parser return a discarded value instead of throwing. A line
    // that is not JSON then fails is_object() and is skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == "add" && j.value("side", "") == side)
      out.push_back(j.value("phase", ""));
  }
  return out;
}

// Both peers in one mailbox, each through the exchange with its own code;
// then body (which returns false to fail the test), then both close with
// mood. False when the set-up failed (reported).
template <class Body>
bool withExchangedPeers(const testsupport::RendezvousServer& server, std::string codeA, std::string codeB,
                        std::string mood, Body body) {
  return testsupport::RunTask(
      [&](boost::asio::io_context& io) -> async::Task<bool> {
        // One context of 20 seconds covers the set-up, the exchange, the body and the closing. It
        // is shorter than the 30 seconds given to RunTask, so a stuck wait can end with an error
        // from the context first.
        auto [ctx, cancel] = async::Context::Background(io.get_executor()).WithTimeout(std::chrono::seconds(20));
        auto joined = co_await joinMailbox(io, ctx, server.url());
        if (!joined) {
          ADD_FAILURE() << joined.error().Text();
          co_return false;
        }
        const JoinedPeer a = joined->first;
        const JoinedPeer b = joined->second;
        // The && operator runs both exchanges at the same time and waits for both. Run one after
        // the other, the first would wait for a "pake" that the second had not begun to send. A
        // failed exchange is a returned value and not an exception, so it does not cancel the
        // other one.
        auto versions = co_await (exchange(a, ctx, codeA) && exchange(b, ctx, codeB));
        // The body runs before the clients close, so it can still send, and it gets the two
        // results even when they are failures, because one test expects exactly that.
        bool ok = co_await body(ctx, a, b, std::get<0>(versions), std::get<1>(versions));
        const Status closedA = co_await a.rc->Close(ctx, mood);
        const Status closedB = co_await b.rc->Close(ctx, mood);
        // EXPECT is used because the ASSERT macros contain a plain return, which a coroutine does
        // not allow.
        EXPECT_TRUE(closedA.has_value());
        EXPECT_TRUE(closedB.has_value());
        co_return ok;
      },
      std::chrono::seconds(30));
}

using VersionResult = Result<appVersionsMsg>;

TEST(ClientProtocolRendezvous, SameCodeConfirmsAndCarriesNumberedPhasesBothWays) {
  testsupport::RendezvousServer server;
  const std::string code = "12-armistice-bravado";
  bool done =
      withExchangedPeers(server, code, code, "happy",
                         [](const async::Context& ctx, const JoinedPeer& a, const JoinedPeer& b,
                            const VersionResult& va, const VersionResult& vb) -> async::Task<bool> {
                           EXPECT_TRUE(va.has_value()) << (va ? "" : va.error().Text());
                           EXPECT_TRUE(vb.has_value()) << (vb ? "" : vb.error().Text());
                           // Without both versions the steps below have no agreed key to work
                           // with, so the body stops and reports failure through its result.
                           if (!va || !vb) co_return false;
                           // The keys are compared as hexadecimal text, which also makes a
                           // mismatch readable in the test output.
                           EXPECT_EQ(crypto::HexEncode(a.proto->SharedKey()), crypto::HexEncode(b.proto->SharedKey()));
                           EXPECT_EQ(a.proto->Verifier().value(), b.proto->Verifier().value());

                           auto ca = a.proto->Collect();
                           auto cb = b.proto->Collect();
                           if (!ca || !cb) co_return false;
                           // A offers i in its phase i, B answers i in its own phase i.
                           for (int i = 0; i <= 10; ++i) {
                             genericMessage offer;
                             offer.Offer.emplace().Message = std::to_string(i);
                             EXPECT_TRUE((co_await a.proto->WriteAppData(ctx, offer)).has_value());
                             // The type of the pointer given to waitFor says which kind of message
                             // is wanted: an offer on B's side here, an answer on A's side below.
                             offerMsg got;
                             auto r = co_await (*cb)->waitFor(&got);
                             EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
                             EXPECT_EQ(got.Message, std::to_string(i));

                             genericMessage answer;
                             answer.Answer.emplace().MessageAck = std::to_string(i);
                             EXPECT_TRUE((co_await b.proto->WriteAppData(ctx, answer)).has_value());
                             answerMsg ack;
                             auto s = co_await (*ca)->waitFor(&ack);
                             EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
                             EXPECT_EQ(ack.MessageAck, std::to_string(i));
                           }
                           (*ca)->Close();
                           (*cb)->Close();
                           co_return true;
                         });
  ASSERT_TRUE(done);
  // Two handshake phases and eleven numbered ones make 13 adds. The list is the same for both
  // sides because each protocol object counts its own phases from 0.
  std::vector<std::string> want = {"pake", "version", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};
  EXPECT_EQ(addedPhases(server, kSideA), want);
  EXPECT_EQ(addedPhases(server, kSideB), want);
}

// The codes differ in their last letter only, o against p. That is enough to give the sides
// different keys, yet neither can tell before it tries to open the other's version.
TEST(ClientProtocolRendezvous, DifferentCodesFailToOpenTheVersion) {
  testsupport::RendezvousServer server;
  bool done = withExchangedPeers(server, "12-armistice-bravado", "12-armistice-bravadp", "scary",
                                 [](const async::Context&, const JoinedPeer& a, const JoinedPeer& b,
                                    const VersionResult& va, const VersionResult& vb) -> async::Task<bool> {
                                   // The key exchange itself completes on both sides; only the version
                                   // fails, with the one decryption failure itself.
                                   EXPECT_EQ(a.proto->SharedKey().size(), 32u);
                                   EXPECT_EQ(b.proto->SharedKey().size(), 32u);
                                   for (const VersionResult* v : {&va, &vb}) {
                                     EXPECT_FALSE(v->has_value());
                                     if (!v->has_value()) {
                                       // The error is compared as a value and not by its text, so
                                       // a different error with similar wording would not pass.
                                       EXPECT_TRUE(v->error() == errDecryptFailed()) << v->error().Text();
                                     }
                                   }
                                   // True means here that the checks ran to the end; the failed
                                   // exchanges were the expected outcome.
                                   co_return true;
                                 });
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace wormhole::session

#include "rendezvous/client.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "rendezvous/byte_stream.h"
#include "testing/run.h"
#include "testing/servers.h"
#include "version/version.h"

namespace rendezvous {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testsupport::RendezvousServer;
using testsupport::RunTask;

const std::string kApp = "zelk-wormhole.test/rendezvous";
const std::string kSideA = "aaaaaaaaaa";
const std::string kSideB = "bbbbbbbbbb";

// Inside a test coroutine: record a failure and end the coroutine.
#define CO_ASSERT_OK(expr)                                        \
  do {                                                            \
    auto&& r_ = (expr);                                           \
    if (!r_) {                                                    \
      ADD_FAILURE() << #expr << " failed: " << r_.error().Text(); \
      co_return false;                                            \
    }                                                             \
  } while (0)

async::Task<void> sleepFor(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(async::kUseTuple);
}

// The report lines of one kind, as JSON, in the order the server wrote them.
std::vector<nlohmann::json> events(const RendezvousServer& s, const std::string& kind) {
  std::vector<nlohmann::json> out;
  for (const auto& line : s.Report()) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == kind) out.push_back(j);
  }
  return out;
}

// Position of the first report line matching kind and side, or -1.
int reportIndex(const RendezvousServer& s, const std::string& kind, const std::string& side,
                const std::string& phase = "") {
  int i = 0;
  for (const auto& line : s.Report()) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == kind && j.value("side", "") == side &&
        (phase.empty() || j.value("phase", "") == phase)) {
      return i;
    }
    ++i;
  }
  return -1;
}

using testsupport::ErrText;

// A port on 127.0.0.1 that nothing listens on.
unsigned short closedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// ---- an in-process server that follows a script ----------------------------
// For what the local server never does: answers held back, records sent
// out of turn.

using Json = nlohmann::json;

Json ack(const Json& rec) { return {{"type", "ack"}, {"id", rec.value("id", "")}, {"server_tx", 1.0}}; }
Json serverError(const std::string& text, const Json& orig) {
  return {{"type", "error"}, {"error", text}, {"orig", orig}};
}

// What a well-behaved server sends back for a record.
std::vector<Json> usualAnswer(const Json& rec) {
  const std::string type = rec.value("type", "");
  std::vector<Json> out{ack(rec)};
  if (type == "allocate") out.push_back({{"type", "allocated"}, {"nameplate", "4"}});
  if (type == "claim") out.push_back({{"type", "claimed"}, {"mailbox", "mb"}});
  if (type == "release") out.push_back({{"type", "released"}});
  if (type == "close") out.push_back({{"type", "closed"}});
  return out;
}

// What the server sends back for each record the client sends, in order.
using Script = std::function<std::vector<Json>(const Json& rec)>;

async::Task<void> serveScript(boost::asio::ip::tcp::acceptor acc, Script script) {
  auto [aec, sock] = co_await acc.async_accept(async::kUseTuple);
  if (aec) co_return;
  boost::beast::websocket::stream<ByteStream> ws(std::move(sock));
  auto [hec] = co_await ws.async_accept(async::kUseTuple);
  if (hec) co_return;
  ws.text(true);
  const Json welcome = {{"type", "welcome"}, {"welcome", {{"motd", ""}, {"error", ""}}}, {"server_tx", 1.0}};
  std::vector<Json> out{welcome};
  for (;;) {
    for (const Json& rec : out) {
      const std::string text = rec.dump();
      auto [wec, wn] = co_await ws.async_write(boost::asio::buffer(text), async::kUseTuple);
      if (wec) co_return;
    }
    boost::beast::flat_buffer in;
    auto [ec, n] = co_await ws.async_read(in, async::kUseTuple);
    if (ec) co_return;
    out = script(Json::parse(boost::beast::buffers_to_string(in.cdata())));
  }
}

// Starts a server on io that serves one connection by script; returns its URL.
std::string startScripted(boost::asio::io_context& io, Script script) {
  boost::asio::ip::tcp::acceptor acc(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "ws://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/v1";
  boost::asio::co_spawn(io, serveScript(std::move(acc), std::move(script)), boost::asio::detached);
  return url;
}

testing::AssertionResult isEvent(const Result<MailboxEvent>& got, const std::string& side, const std::string& phase,
                                 const std::string& body) {
  if (!got) return testing::AssertionFailure() << "no event: " << got.error().Text();
  if (got->Error) return testing::AssertionFailure() << "error event: " << got->Error->Text();
  if (got->Side != side || got->Phase != phase || got->Body != body) {
    return testing::AssertionFailure() << "got {" << got->Side << " " << got->Phase << " " << got->Body << "}";
  }
  return testing::AssertionSuccess();
}

// Two peers meet through one mailbox, as a transfer does. Runs on an
// io_context without a watchdog: once both clients are closed, run_for must
// return because nothing is left running (readers and delivery tasks end).
TEST(ClientFlow, TwoPeersThroughOneMailbox) {
  RendezvousServer server;
  boost::asio::io_context io;
  std::string nameplate;

  auto body = [&]() -> async::Task<bool> {
    auto [ctx, cancel] = async::Context::Background(io.get_executor()).WithCancel();
    auto a = Client::NewClient(io.get_executor(), server.url(), kSideA, kApp);
    auto b = Client::NewClient(io.get_executor(), server.url(), kSideB, kApp);

    CO_ASSERT_OK(co_await a->Connect(ctx));
    CO_ASSERT_OK(co_await b->Connect(ctx));

    auto np = co_await a->CreateMailbox(ctx);
    CO_ASSERT_OK(np);
    nameplate = *np;
    auto qa = a->MsgChan(ctx);
    CO_ASSERT_OK(co_await a->AddMessage(ctx, "pake", "aa01"));

    CO_ASSERT_OK(co_await b->AttachMailbox(ctx, nameplate));
    auto qb = b->MsgChan(ctx);
    CO_ASSERT_OK(co_await b->AddMessage(ctx, "pake", "bb01"));

    // Both messages have reached both clients by now, but no consumer has
    // taken one: the unbuffered hand-over holds the release back.
    co_await sleepFor(300ms);
    EXPECT_TRUE(events(server, "release").empty());

    // A's own "pake", echoed first, is skipped; B's reached it; A's reached
    // B although it was added before B opened the mailbox.
    EXPECT_TRUE(isEvent(co_await qa->Receive(ctx), kSideB, "pake", "bb01"));
    EXPECT_TRUE(isEvent(co_await qb->Receive(ctx), kSideA, "pake", "aa01"));

    CO_ASSERT_OK(co_await a->AddMessage(ctx, "version", "aa02"));
    CO_ASSERT_OK(co_await b->AddMessage(ctx, "version", "bb02"));
    EXPECT_TRUE(isEvent(co_await qa->Receive(ctx), kSideB, "version", "bb02"));
    EXPECT_TRUE(isEvent(co_await qb->Receive(ctx), kSideA, "version", "aa02"));

    // A second queue starts again from the first message, and releases
    // nothing more.
    auto qa2 = a->MsgChan(ctx);
    EXPECT_TRUE(isEvent(co_await qa2->Receive(ctx), kSideB, "pake", "bb01"));
    EXPECT_TRUE(isEvent(co_await qa2->Receive(ctx), kSideB, "version", "bb02"));
    co_await sleepFor(200ms);

    // A consumer still waiting when the connection closes gets the reader's
    // failure, then the end of the queue.
    std::optional<std::optional<MailboxEvent>> last;
    boost::asio::co_spawn(io, qa->Receive(),
                          [&](std::exception_ptr, std::optional<MailboxEvent> ev) { last.emplace(std::move(ev)); });
    CO_ASSERT_OK(co_await a->Close(ctx, ""));
    for (int i = 0; i < 100 && !last; ++i) co_await sleepFor(20ms);
    if (!last || !*last || !(*last)->Error) {
      ADD_FAILURE() << "no error event after Close";
    } else {
      EXPECT_TRUE((*last)->Error->Text().starts_with("WS Read: ")) << (*last)->Error->Text();
      EXPECT_EQ((*last)->Side, "");
      EXPECT_FALSE((co_await qa->Receive()).has_value());  // closed after the error event
    }

    CO_ASSERT_OK(co_await b->Close(ctx, "scary"));

    auto again = co_await a->Close(ctx, "happy");
    EXPECT_EQ(ErrText(again), "Close called on non-open rendezvous connection");
    cancel();
    co_return true;
  };

  bool finished = false;
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e, bool ok) {
    if (e) ADD_FAILURE() << "exception from the test body";
    finished = ok;
  });
  io.run_for(20s);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(io.stopped()) << "work left on the io_context after both clients closed";

  // What the server saw.
  auto allocated = events(server, "allocate");
  ASSERT_EQ(allocated.size(), 1u);
  EXPECT_EQ(allocated[0]["nameplate"], nameplate);  // returned unchanged

  auto claims = events(server, "claim");
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims[0]["nameplate"], nameplate);
  EXPECT_EQ(claims[1]["nameplate"], nameplate);
  std::string mailbox = claims[0]["mailbox"];

  // Exactly one release per side, after the other side's first message.
  auto releases = events(server, "release");
  ASSERT_EQ(releases.size(), 2u);
  for (const auto& r : releases) EXPECT_EQ(r["nameplate"], nameplate);
  EXPECT_GT(reportIndex(server, "release", kSideA), reportIndex(server, "add", kSideB, "pake"));
  EXPECT_GT(reportIndex(server, "release", kSideB), reportIndex(server, "add", kSideA, "pake"));
  EXPECT_GE(reportIndex(server, "release", kSideA), 0);
  EXPECT_GE(reportIndex(server, "release", kSideB), 0);

  auto closes = events(server, "close");
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0]["side"], kSideA);
  EXPECT_EQ(closes[0]["mailbox"], mailbox);
  EXPECT_EQ(closes[0]["mood"], "happy");  // the empty mood
  EXPECT_EQ(closes[1]["side"], kSideB);
  EXPECT_EQ(closes[1]["mood"], "scary");
}

TEST(ClientConnect, SecondConnectAndCloseBeforeOpen) {
  RendezvousServer server;
  auto out = RunTask([&](boost::asio::io_context& io) -> async::Task<bool> {
    auto [ctx, cancel] = async::Context::Background(io.get_executor()).WithTimeout(20s);
    auto c = Client::NewClient(io.get_executor(), server.url(), kSideA, kApp);
    CO_ASSERT_OK(co_await c->Connect(ctx));
    auto second = co_await c->Connect(ctx);
    EXPECT_EQ(ErrText(second), "current client state Open != pending, cannot connect");
    // Still usable: the failed call changed nothing.
    CO_ASSERT_OK(co_await c->Close(ctx, ""));
    co_return true;
  });
  EXPECT_TRUE(out);

  auto binds = events(server, "bind");
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0]["side"], kSideA);
  EXPECT_EQ(binds[0]["appid"], kApp);
  auto closes = events(server, "close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["mailbox"], "");
  EXPECT_EQ(closes[0]["mood"], "happy");
}

TEST(ClientConnect, DialFailureAndCloseWithoutConnection) {
  const std::string url = "ws://127.0.0.1:" + std::to_string(closedPort()) + "/v1";
  RunTask([&](boost::asio::io_context& io) -> async::Task<bool> {
    auto [ctx, cancel] = async::Context::Background(io.get_executor()).WithTimeout(20s);
    auto c = Client::NewClient(io.get_executor(), url, kSideA, kApp);

    auto early = co_await c->Close(ctx, "");
    EXPECT_EQ(ErrText(early), "Close called on non-open rendezvous connection");

    auto r = co_await c->Connect(ctx);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      const std::string prefix = "dial " + url + ": ";
      EXPECT_TRUE(r.error().Text().starts_with(prefix)) << r.error().Text();
      EXPECT_GT(r.error().Text().size(), prefix.size()) << "no cause";
    }

    auto second = co_await c->Connect(ctx);
    EXPECT_EQ(ErrText(second), "current client state Error != pending, cannot connect");

    auto late = co_await c->Close(ctx, "");
    EXPECT_EQ(ErrText(late), "Close called on non-open rendezvous connection");

    // A queue asked for anyway ends at once with the dial failure.
    auto q = c->MsgChan(ctx);
    auto ev = co_await q->Receive(ctx);
    EXPECT_TRUE(ev.has_value() && ev->Error && ev->Error->Text().starts_with("dial "));
    co_return true;
  });
}

TEST(ClientConnect, WelcomeErrorStopsBeforeBind) {
  RendezvousServer server({"--welcome-error", "closed for maintenance"});
  RunTask([&](boost::asio::io_context& io) -> async::Task<bool> {
    auto [ctx, cancel] = async::Context::Background(io.get_executor()).WithTimeout(20s);
    auto c = Client::NewClient(io.get_executor(), server.url(), kSideA, kApp);
    auto r = co_await c->Connect(ctx);
    EXPECT_EQ(ErrText(r), "server error: closed for maintenance");
    auto second = co_await c->Connect(ctx);
    EXPECT_EQ(ErrText(second), "current client state Error != pending, cannot connect");

    // The connection is still there for Close to end; the server refuses
    // the unbound "close" with an error record, which ends Close at once.
    auto started = std::chrono::steady_clock::now();
    auto closed = co_await c->Close(ctx, "");
    EXPECT_EQ(ErrText(closed), "server error: must bind first");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    co_return true;
  });
  EXPECT_TRUE(events(server, "bind").empty());
  // Close closed the WebSocket even though its request failed.
  for (int i = 0; i < 100 && events(server, "disconnect").empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(events(server, "disconnect").size(), 1u);
}

TEST(ClientRequest, AckNamingAnotherMessage) {
  RendezvousServer server({"--wrong-ack-id"});
  std::string text;
  RunTask([&](boost::asio::io_context& io) -> async::Task<bool> {
    auto [ctx, cancel] = async::Context::Background(io.get_executor()).WithTimeout(20s);
    auto c = Client::NewClient(io.get_executor(), server.url(), kSideA, kApp);
    auto r = co_await c->Connect(ctx);
    if (!r) text = r.error().Text();
    auto [short_, c2] = ctx.WithTimeout(300ms);
    (void)co_await c->Close(short_, "");
    co_return true;
  });
  std::smatch m;
  // The agent name and version come from VERSION; a regex escapes their dots.
  const std::string agent =
      std::regex_replace(std::string(version::AgentString) + " " + version::AgentVersion, std::regex(R"(\.)"), R"(\.)");
  const std::regex want(R"(got ack for different message\. got ([0-9a-f]{4}) send: \{Type:bind ID:([0-9a-f]{4}) )"
                        R"(Side:aaaaaaaaaa AppID:zelk-wormhole\.test/rendezvous ClientVersion:\[)" +
                        agent + R"(\]\})");
  ASSERT_TRUE(std::regex_match(text, m, want)) << text;
  EXPECT_NE(m[1].str(), m[2].str());
}

TEST(ClientRequest, ContextDeadlineWhileWaitingForAck) {
  RendezvousServer server({"--no-ack"});
  RunTask([&](boost::asio::io_context& io) -> async::Task<bool> {
    auto bg = async::Context::Background(io.get_executor());
    auto [ctx, cancel] = bg.WithTimeout(500ms);
    auto c = Client::NewClient(io.get_executor(), server.url(), kSideA, kApp);
    auto r = co_await c->Connect(ctx);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_TRUE(r.error() == ErrDeadlineExceeded());  // the context's own error
      EXPECT_EQ(r.error().Text(), "context deadline exceeded");
    }
    auto [closeCtx, c2] = bg.WithTimeout(300ms);
    auto closed = co_await c->Close(closeCtx, "");
    EXPECT_FALSE(closed.has_value());
    co_return true;
  });
  EXPECT_EQ(events(server, "bind").size(), 1u);
}

// A server "error" record fails the request it answers (the id of its
// "orig"), before or after that request's ack. Any other refusal ends the
// conversation at once, whatever it is about: the mailbox list ends with
// "server error: %s" (so a flow waiting for the peer ends), the request
// waiting then fails with it, and a later mailbox step is not taken. Each
// case attaches to a mailbox, then adds a message and waits for the peer.
TEST(ClientRequest, ServerRefusals) {
  struct Case {
    const char* name;
    // The answer to a record of the type `of`; the usual answer otherwise.
    std::string of;
    std::function<std::vector<Json>(const Json& rec)> answer;
    std::string attachErr;  // AttachMailbox's error; empty: it succeeds
    std::string laterErr;   // then the first event's error (no peer ever comes)
  };
  auto with = [](std::vector<Json> after) {
    return [after](const Json& rec) {
      auto out = usualAnswer(rec);
      for (const auto& a : after) out.push_back(a);
      return out;
    };
  };
  auto idless = [](Json rec) {
    rec.erase("id");
    return rec;
  };
  const Json claimed = {{"type", "claimed"}, {"mailbox", "mb"}};
  const Case cases[] = {
      {"the claim, after its ack", "claim",
       [](const Json& c) {
         return std::vector<Json>{ack(c), serverError("crowded", c)};
       },
       "server error: crowded", ""},
      {"the claim, as raw text, no ack", "claim",
       [](const Json& c) { return std::vector<Json>{serverError("crowded", c.dump())}; }, "server error: crowded", ""},
      {"no id while the claim waits", "claim",
       [&](const Json& c) {
         return std::vector<Json>{ack(c), serverError("crowded", idless(c))};
       },
       "server error: crowded", ""},
      {"another record while the claim waits", "claim",
       [claimed](const Json& c) {
         Json other = c;
         other["id"] = c.value("id", "") == "0000" ? "0001" : "0000";
         return std::vector<Json>{ack(c), serverError("not yours", other), claimed};
       },
       "server error: not yours", ""},
      {"no id, while nothing is in flight", "bind",
       [&](const Json& b) { return with({serverError("stray", idless(b))})(b); }, "server error: stray", ""},
      {"the open, after its ack", "open", [&](const Json& o) { return with({serverError("no such mailbox", o)})(o); },
       "", "server error: no such mailbox"},
      {"the add, after its ack", "add", [&](const Json& a) { return with({serverError("mailbox is full", a)})(a); }, "",
       "server error: mailbox is full"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunTask([&](boost::asio::io_context& io) -> async::Task<bool> {
      const std::string url = startScripted(
          io, [&](const Json& rec) { return rec.value("type", "") == tc.of ? tc.answer(rec) : usualAnswer(rec); });
      auto bg = async::Context::Background(io.get_executor());
      auto [ctx, cancel] = bg.WithTimeout(20s);
      auto c = Client::NewClient(io.get_executor(), url, kSideA, kApp);
      CO_ASSERT_OK(co_await c->Connect(ctx));
      co_await sleepFor(300ms);  // a refusal of the bind comes meanwhile
      auto started = std::chrono::steady_clock::now();
      auto attached = co_await c->AttachMailbox(ctx, "4");
      EXPECT_EQ(ErrText(attached), tc.attachErr.empty() ? "<success>" : tc.attachErr);
      if (attached) {
        // The refusal may come while the add waits for its ack.
        auto added = co_await c->AddMessage(ctx, "0", "00");
        auto [wait, c2] = bg.WithTimeout(5s);
        auto ev = co_await c->MsgChan(ctx)->Receive(wait);
        CO_ASSERT_OK(ev);
        if (!added) {
          EXPECT_EQ(added.error().Text(), tc.laterErr);
        }
        EXPECT_EQ(ev->Error ? ev->Error->Text() : "a message", tc.laterErr);
      }
      EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
      // Nothing is left in flight: the client still closes its mailbox.
      CO_ASSERT_OK(co_await c->Close(ctx, "errory"));
      co_return true;
    });
  }
}

// The nameplate a server allocates goes into the code line: only 1 to 10
// decimal digits are taken, and anything else fails CreateMailbox before
// the nameplate is claimed.
TEST(ClientRequest, AllocatedNameplateIsDigits) {
  const struct {
    Json nameplate;
    bool taken;
  } cases[] = {
      {"4", true},
      {"0042", true},
      {"1234567890", true},
      {"12345678901", false},
      {"", false},
      {std::string("47\0", 3), false},
      {"47 ", false},
      {"+47", false},
      {"-4", false},
      {"\u202e47", false},
      {"\u0664\u0667", false},  // Arabic-Indic digits
      {"4\n7", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.nameplate.dump());
    bool claimed = false;
    RunTask([&](boost::asio::io_context& io) -> async::Task<bool> {
      const std::string url = startScripted(io, [&](const Json& rec) {
        const std::string type = rec.value("type", "");
        if (type == "claim") claimed = true;
        if (type != "allocate") return usualAnswer(rec);
        return std::vector<Json>{ack(rec), {{"type", "allocated"}, {"nameplate", tc.nameplate}}};
      });
      auto [ctx, cancel] = async::Context::Background(io.get_executor()).WithTimeout(20s);
      auto c = Client::NewClient(io.get_executor(), url, kSideA, kApp);
      CO_ASSERT_OK(co_await c->Connect(ctx));
      auto np = co_await c->CreateMailbox(ctx);
      if (tc.taken) {
        EXPECT_EQ(np.value_or("<failed>"), tc.nameplate.get<std::string>());
      } else {
        EXPECT_EQ(ErrText(np), "invalid nameplate from the server: not 1 to 10 decimal digits");
      }
      EXPECT_EQ(claimed, tc.taken);
      CO_ASSERT_OK(co_await c->Close(ctx, "errory"));
      co_return true;
    });
  }
}

// A request cut short before its ack leaves that ack on its way; it is
// dropped when it comes, so the next requests (a farewell, then "close")
// get their own acks.
TEST(ClientRequest, AckOfARequestCutShortIsDropped) {
  RunTask([&](boost::asio::io_context& io) -> async::Task<bool> {
    // The first "add" is acknowledged only with the next record, just
    // before that record's own ack.
    bool heldOne = false;
    std::optional<Json> held;
    const std::string url = startScripted(io, [&](const Json& rec) {
      std::vector<Json> out;
      if (rec.value("type", "") == "add" && !heldOne) {
        heldOne = true;
        held = rec;
        return out;
      }
      if (held) out.push_back(ack(*held));
      held.reset();
      for (auto& a : usualAnswer(rec)) out.push_back(std::move(a));
      return out;
    });
    auto bg = async::Context::Background(io.get_executor());
    auto [ctx, cancel] = bg.WithTimeout(20s);
    auto c = Client::NewClient(io.get_executor(), url, kSideA, kApp);
    CO_ASSERT_OK(co_await c->Connect(ctx));
    auto [short_, c2] = bg.WithTimeout(300ms);
    auto cut = co_await c->AddMessage(short_, "0", "00");
    EXPECT_TRUE(!cut && cut.error() == ErrDeadlineExceeded()) << ErrText(cut);
    CO_ASSERT_OK(co_await c->AddMessage(ctx, "1", "00"));
    CO_ASSERT_OK(co_await c->Close(ctx, "scary"));
    co_return true;
  });
}

// A record the reader cannot take stops it; every delivery queue then ends
// with that failure, and every request fails at once with that very error
// instead of waiting for its context.
TEST(ClientReader, UnreadableRecordEndsEventQueue) {
  struct Case {
    const char* flag;
    const char* prefix;
  };
  const Case cases[] = {
      {"--oversize-after-open", "WS Read: "},
      {"--malformed-after-open", "JSON unmarshal: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.flag);
    RendezvousServer server({tc.flag});
    RunTask([&](boost::asio::io_context& io) -> async::Task<bool> {
      auto bg = async::Context::Background(io.get_executor());
      auto [ctx, cancel] = bg.WithTimeout(20s);
      auto c = Client::NewClient(io.get_executor(), server.url(), kSideA, kApp);
      CO_ASSERT_OK(co_await c->Connect(ctx));
      CO_ASSERT_OK(co_await c->CreateMailbox(ctx));  // the fault record follows the ack of "open"

      // Sent at once: its ack never comes, as the reader stops on the fault
      // record first (whether the request is then already waiting or not).
      auto started = std::chrono::steady_clock::now();
      auto added = co_await c->AddMessage(ctx, "pake", "00");
      EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

      auto q = c->MsgChan(ctx);
      auto ev = co_await q->Receive(ctx);
      CO_ASSERT_OK(ev);
      if (!ev->Error) {
        ADD_FAILURE() << "a message instead of the error event";
      } else {
        EXPECT_TRUE(ev->Error->Text().starts_with(tc.prefix)) << ev->Error->Text();
      }
      EXPECT_FALSE((co_await q->Receive(ctx)).has_value()) << "queue not closed after the error event";

      auto second = co_await c->Connect(ctx);
      EXPECT_EQ(ErrText(second), "current client state Error != pending, cannot connect");

      // That request, and later ones, Close among them, get the reader's
      // error itself; their own 20-second contexts play no part.
      EXPECT_TRUE(!added && ev->Error && added.error() == *ev->Error) << ErrText(added);
      started = std::chrono::steady_clock::now();
      auto again = co_await c->AddMessage(ctx, "version", "00");
      EXPECT_TRUE(!again && ev->Error && again.error() == *ev->Error) << ErrText(again);
      auto closed = co_await c->Close(ctx, "");
      EXPECT_TRUE(!closed && ev->Error && closed.error() == *ev->Error) << ErrText(closed);
      EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
      co_return true;
    });
  }
}

// A request waiting for its reply when the reader stops fails at once with
// the reader's error. Here the server acknowledges "close" and never sends
// "closed". The reader goes on for a moment after the context given to
// Connect ends (so that a failed flow can still close its mailbox), then
// stops, and Close returns with the reader's error, the context's own, long
// before Close's own 20-second deadline.
TEST(ClientReader, ReplyAwaitedWhenReaderStopsFailsAtOnce) {
  bool closeSent = false;
  RunTask([&](boost::asio::io_context& io) -> async::Task<bool> {
    const std::string url = startScripted(io, [&](const Json& rec) {
      if (rec.value("type", "") != "close") return usualAnswer(rec);
      closeSent = true;
      return std::vector<Json>{ack(rec)};
    });
    auto bg = async::Context::Background(io.get_executor());
    auto [runCtx, c1] = bg.WithTimeout(700ms);
    auto [longCtx, c2] = bg.WithTimeout(20s);
    auto c = Client::NewClient(io.get_executor(), url, kSideA, kApp);
    CO_ASSERT_OK(co_await c->Connect(runCtx));
    auto started = std::chrono::steady_clock::now();
    auto closed = co_await c->Close(longCtx, "");
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(ErrText(closed), "context deadline exceeded");
    EXPECT_TRUE(!closed && closed.error() == ErrDeadlineExceeded()) << "not the context's own error";
    EXPECT_LT(took, 5s);
    co_return true;
  });
  EXPECT_TRUE(closeSent) << "Close was not waiting for its reply";
}

// The end of the context given to Connect ends the event queue at once with
// that context's error: a consumer waiting for the other side does not wait
// on. Replies are still read for a moment, so the mailbox can be closed.
TEST(ClientReader, ConnectContextEndEndsEventQueue) {
  RendezvousServer server;
  RunTask([&](boost::asio::io_context& io) -> async::Task<bool> {
    auto bg = async::Context::Background(io.get_executor());
    auto [runCtx, cancel] = bg.WithTimeout(800ms);
    auto [longCtx, c2] = bg.WithTimeout(20s);
    auto c = Client::NewClient(io.get_executor(), server.url(), kSideA, kApp);
    CO_ASSERT_OK(co_await c->Connect(runCtx));
    CO_ASSERT_OK(co_await c->CreateMailbox(runCtx));
    auto q = c->MsgChan(runCtx);
    auto started = std::chrono::steady_clock::now();
    auto ev = co_await q->Receive(longCtx);  // nobody else is in the mailbox
    CO_ASSERT_OK(ev);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_TRUE(ev->Error && *ev->Error == ErrDeadlineExceeded()) << (ev->Error ? ev->Error->Text() : "<no error>");
    auto [farewell, c3] = bg.WithTimeout(2s);
    CO_ASSERT_OK(co_await c->Close(farewell, "errory"));
    co_return true;
  });
  EXPECT_EQ(events(server, "close").size(), 1u);
}

// A release that cannot be sent (its context has ended) is dropped
// silently; the messages still flow.
TEST(ClientFlow, ReleaseWithEndedContext) {
  RendezvousServer server;
  RunTask([&](boost::asio::io_context& io) -> async::Task<bool> {
    auto bg = async::Context::Background(io.get_executor());
    auto [ctx, cancel] = bg.WithTimeout(20s);
    auto [ended, endIt] = bg.WithCancel();
    endIt();
    auto a = Client::NewClient(io.get_executor(), server.url(), kSideA, kApp);
    auto b = Client::NewClient(io.get_executor(), server.url(), kSideB, kApp);
    CO_ASSERT_OK(co_await a->Connect(ctx));
    CO_ASSERT_OK(co_await b->Connect(ctx));
    auto np = co_await a->CreateMailbox(ctx);
    CO_ASSERT_OK(np);
    CO_ASSERT_OK(co_await b->AttachMailbox(ctx, *np));
    auto qb = b->MsgChan(ended);
    CO_ASSERT_OK(co_await a->AddMessage(ctx, "pake", "aa01"));
    CO_ASSERT_OK(co_await a->AddMessage(ctx, "version", "aa02"));
    EXPECT_TRUE(isEvent(co_await qb->Receive(ctx), kSideA, "pake", "aa01"));
    EXPECT_TRUE(isEvent(co_await qb->Receive(ctx), kSideA, "version", "aa02"));
    CO_ASSERT_OK(co_await b->AddMessage(ctx, "pake", "bb01"));  // the client still works
    CO_ASSERT_OK(co_await a->Close(ctx, ""));
    CO_ASSERT_OK(co_await b->Close(ctx, ""));
    co_return true;
  });
  // B's release was dropped. A never heard from B, so its Close gave the
  // nameplate back.
  auto released = events(server, "release");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].value("side", ""), kSideA);
}

}  // namespace
}  // namespace rendezvous

// Drives zw-rendezvous-server over real WebSocket connections.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "testing/run.h"
#include "testing/servers.h"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using Json = nlohmann::json;
using namespace asio::experimental::awaitable_operators;

// One raw WebSocket client of the server under test.
class Peer {
 public:
  explicit Peer(asio::io_context& io) : ws_(io) {}

  // Leaves the server's welcome unread, so the first read after Connect gets it.
  async::Task<void> Connect(std::string url) {
    // url is ws://127.0.0.1:PORT/v1
    auto colon = url.rfind(':');
    // The last colon is the one before the port. For a URL ending in ":4000/v1", stoi gets
    // "4000/v1" and stops at the slash, giving 4000.
    auto port = static_cast<unsigned short>(std::stoi(url.substr(colon + 1)));
    co_await ws_.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    co_await ws_.async_handshake("127.0.0.1", "/v1", asio::use_awaitable);
  }

  async::Task<void> Send(const Json& record) {
    // asio::buffer refers to the bytes without copying them, so the text is a local of the
    // coroutine and lives until the write is done.
    std::string text = record.dump() + "\n";
    co_await ws_.async_write(asio::buffer(text), asio::use_awaitable);
  }
  // Sends the bytes as given, with no line feed and no JSON check, which lets a test send broken
  // records. text is taken by value so that it lasts through the write.
  async::Task<void> SendText(std::string text) { co_await ws_.async_write(asio::buffer(text), asio::use_awaitable); }

  // The next message as text; empty when nothing arrives within limit.
  async::Task<std::optional<std::string>> ReadText(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    boost::beast::flat_buffer buf;
    asio::steady_timer timer(ws_.get_executor(), limit);
    // The first operation to finish decides the index, 0 for the read and 1 for the timer, and the
    // other is cancelled.
    auto r = co_await (ws_.async_read(buf, async::kUseTuple) || timer.async_wait(async::kUseTuple));
    // The inner get is the read's error code. A failed read gives the same empty result as a
    // timeout, so an empty result alone does not show that the connection is still up.
    if (r.index() != 0 || std::get<0>(std::get<0>(r))) co_return std::nullopt;
    co_return boost::beast::buffers_to_string(buf.data());
  }
  async::Task<Json> Read() {
    auto text = co_await ReadText();
    if (!text) co_return Json{{"type", "<nothing arrived>"}};
    co_return Json::parse(*text);
  }

  // Sends record with id and returns the reply that follows its ack; the
  // ack must come first and quote the id.
  async::Task<void> Request(Json record, std::string id) {
    record["id"] = id;
    co_await Send(record);
    // Takes just the ack off the connection. A reply that follows it waits for the caller's next
    // Read, and one left unread would be mistaken for the ack of the next Request.
    Json ack = co_await Read();
    // EXPECT and not ASSERT, because a failed ASSERT leaves by a plain return, which a coroutine
    // cannot contain. value() turns a missing member into an empty string, so that fails the
    // comparison instead of throwing.
    EXPECT_EQ(ack.value("type", ""), "ack") << record;
    EXPECT_EQ(ack.value("id", ""), id) << record;
    EXPECT_TRUE(ack["server_tx"].is_number());
  }

  // Errors come back in the tuple and are dropped, so a connection that has already ended does not
  // fail the test here.
  async::Task<void> Close() { co_await ws_.async_close(websocket::close_code::normal, async::kUseTuple); }

 private:
  websocket::stream<tcp::socket> ws_;
};

// A record of the given type with string members given as key, value, ...
Json rec(const std::string& type) { return Json{{"type", type}}; }
// Peels off one pair per call: rec("add", "phase", "0", "body", "aa") first builds rec("add",
// "body", "aa"), which builds rec("add"), and the members are set on the way back. If a key is
// repeated, the leftmost value therefore wins. The overload with one argument ends the recursion
// and has to be declared above this one. Values need not be strings; one test passes the number 7.
template <class V, class... Rest>
Json rec(const std::string& type, const std::string& key, const V& value, const Rest&... rest) {
  Json r = rec(type, rest...);
  r[key] = value;
  return r;
}

Json bindRecord(const std::string& side, const std::string& appid) {
  Json r = rec("bind", "side", side, "appid", appid);
  r["client_version"] = Json::array({"test", "v0"});
  return r;
}

// Report lines that have the given event, as objects.
std::vector<Json> events(const testsupport::RendezvousServer& server, const std::string& event) {
  // Asks the server for its report again on each call and keeps the order of the lines, so callers
  // can index events by occurrence and poll for ones that come late.
  std::vector<Json> out;
  for (const auto& line : server.Report()) {
    auto j = Json::parse(line);
    if (j["event"] == event) out.push_back(j);
  }
  return out;
}

// Two peers through the whole life of a mailbox.
TEST(RendezvousServer, TwoPeersShareOneMailbox) {
  testsupport::RendezvousServer server;
  // Declared outside the coroutine because the report checks after RunTask compare against it.
  std::string mailbox;
  testsupport::RunTask([&](asio::io_context& io) -> async::Task<bool> {
    Peer a(io), b(io);
    co_await a.Connect(server.url());
    Json welcome = co_await a.Read();
    EXPECT_EQ(welcome["type"], "welcome");
    EXPECT_EQ(welcome["welcome"]["error"], "");
    EXPECT_TRUE(welcome["server_tx"].is_number_float());

    co_await a.Request(bindRecord("aaaa", "app"), "0001");
    co_await a.Request(rec("allocate"), "0002");
    Json allocated = co_await a.Read();
    EXPECT_EQ(allocated["type"], "allocated");
    EXPECT_EQ(allocated["nameplate"], "1");
    // Allocating reserved the nameplate for a but made no mailbox; this claim by the same side
    // makes it.
    co_await a.Request(rec("claim", "nameplate", "1"), "0003");
    Json claimed = co_await a.Read();
    EXPECT_EQ(claimed["type"], "claimed");
    mailbox = claimed["mailbox"];
    EXPECT_FALSE(mailbox.empty());
    // The mailbox is still empty, so nothing is replayed after the ack and the echo of the add
    // below is the next message to read.
    co_await a.Request(rec("open", "mailbox", mailbox), "0004");

    // The adder gets its own message too, carrying the add's id.
    co_await a.Request(rec("add", "phase", "pake", "body", "a1"), "0005");
    Json echoed = co_await a.Read();
    EXPECT_EQ(echoed["type"], "message");
    EXPECT_EQ(echoed["id"], "0005");
    EXPECT_EQ(echoed["side"], "aaaa");
    EXPECT_EQ(echoed["phase"], "pake");
    EXPECT_EQ(echoed["body"], "a1");
    EXPECT_TRUE(echoed["server_rx"].is_number() && echoed["server_tx"].is_number());

    // A nameplate in use is not handed out again.
    co_await a.Request(rec("allocate"), "0006");
    EXPECT_EQ((co_await a.Read())["nameplate"], "2");

    co_await b.Connect(server.url());
    EXPECT_EQ((co_await b.Read())["type"], "welcome");
    co_await b.Request(bindRecord("bbbb", "app"), "0001");
    co_await b.Request(rec("claim", "nameplate", "1"), "0002");
    // The link to the mailbox was made by a's claim and stays while a holds the nameplate, so b is
    // given the same ID.
    EXPECT_EQ((co_await b.Read())["mailbox"], mailbox);
    // Opening replays what was added before.
    co_await b.Request(rec("open", "mailbox", mailbox), "0003");
    Json replayed = co_await b.Read();
    EXPECT_EQ(replayed["side"], "aaaa");
    EXPECT_EQ(replayed["body"], "a1");

    co_await b.Request(rec("add", "phase", "pake", "body", "b1"), "0004");
    // Both copies must be read here. The one for a would otherwise sit in front of the ack that
    // its next Request expects.
    for (Peer* p : std::vector<Peer*>{&b, &a}) {
      Json m = co_await p->Read();
      EXPECT_EQ(m["type"], "message");
      EXPECT_EQ(m["side"], "bbbb");
      EXPECT_EQ(m["body"], "b1");
    }

    // After this a still holds "1"; the nameplate becomes free with a's release below.
    co_await b.Request(rec("release", "nameplate", "1"), "0005");
    EXPECT_EQ((co_await b.Read())["type"], "released");
    co_await a.Request(rec("release", "nameplate", "1"), "0007");
    EXPECT_EQ((co_await a.Read())["type"], "released");
    // Released by both, "1" is free again and leads to a new mailbox.
    co_await a.Request(rec("allocate"), "0008");
    // "2" is still held by a, so the smallest free number is 1 again, not 3.
    EXPECT_EQ((co_await a.Read())["nameplate"], "1");
    co_await a.Request(rec("claim", "nameplate", "1"), "0009");
    // The link went away with the last holder, while the old mailbox stayed in the hub. The new
    // random ID is drawn until it differs from those in use, so it cannot equal the old one.
    EXPECT_NE((co_await a.Read())["mailbox"], mailbox);

    // Names the first mailbox, which is the one a has open. Claiming "1" again did not open the
    // new one.
    co_await a.Request(rec("close", "mailbox", mailbox, "mood", "happy"), "000a");
    EXPECT_EQ((co_await a.Read())["type"], "closed");
    // A closed mailbox delivers nothing more to a.
    co_await b.Request(rec("add", "phase", "0", "body", "b2"), "0006");
    EXPECT_EQ((co_await b.Read())["body"], "b2");
    co_await b.Request(rec("close", "mailbox", mailbox, "mood", "scary"), "0007");
    EXPECT_EQ((co_await b.Read())["type"], "closed");
    // By now b has its own copy of "b2" and the answer to its close, so a copy for a would have
    // been sent too. The short wait leaves time for it to arrive.
    EXPECT_EQ(co_await a.ReadText(std::chrono::milliseconds(300)), std::nullopt);
    co_await a.Close();
    co_await b.Close();
    co_return true;
  });

  EXPECT_EQ(events(server, "bind").size(), 2u);
  // Compares whole objects, so an extra field would fail as well, while the order of members does
  // not matter. Index 1 is b because it bound after a.
  EXPECT_EQ(events(server, "bind")[1], (Json{{"event", "bind"}, {"side", "bbbb"}, {"appid", "app"}}));
  // The requests with ids 0002, 0006 and 0008.
  EXPECT_EQ(events(server, "allocate").size(), 3u);
  EXPECT_EQ(events(server, "open").size(), 2u);
  EXPECT_EQ(events(server, "open")[0]["mailbox"], mailbox);
  // ASSERT stops the test before the index below could reach past the end. The three adds are
  // "a1", "b1" and "b2".
  ASSERT_EQ(events(server, "add").size(), 3u);
  // The exact match also shows that the report line carries the side and phase but not the body.
  EXPECT_EQ(events(server, "add")[0], (Json{{"event", "add"}, {"side", "aaaa"}, {"phase", "pake"}}));
  ASSERT_EQ(events(server, "release").size(), 2u);
  EXPECT_EQ(events(server, "release")[0]["nameplate"], "1");
  ASSERT_EQ(events(server, "close").size(), 2u);
  EXPECT_EQ(events(server, "close")[0]["mood"], "happy");
  EXPECT_EQ(events(server, "close")[1]["mood"], "scary");
  EXPECT_EQ(events(server, "close")[1]["mailbox"], mailbox);
  // Disconnects are noted once the server has seen both connections end.
  for (int i = 0; i < 100 && events(server, "disconnect").size() < 2; ++i) {
    // At most 100 rounds of 20 ms, so about two seconds before the check below fails.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(events(server, "disconnect").size(), 2u);
}

// A nameplate is for two sides: a third side's claim is refused with
// "crowded" and the claim as received, and changes nothing; a holder's own
// second claim is taken, and so is the third side's once a side released.
TEST(RendezvousServer, AThirdSideIsCrowdedOut) {
  testsupport::RendezvousServer server;
  testsupport::RunTask([&](asio::io_context& io) -> async::Task<bool> {
    Peer a(io), b(io), c(io);
    std::string mailbox;
    const std::vector<std::pair<Peer*, std::string>> sides = {{&a, "aaaa"}, {&b, "bbbb"}, {&c, "cccc"}};
    for (const auto& [p, side] : sides) {
      co_await p->Connect(server.url());
      // Drops the welcome, since Request takes the next message for its ack.
      co_await p->Read();
      co_await p->Request(bindRecord(side, "app"), "0001");
    }
    const std::vector<Peer*> holders = {&a, &b};
    // Nobody allocated "1": the claim by a reserves it and makes the mailbox, and the claim by b
    // must lead to the same one.
    for (Peer* p : holders) {
      co_await p->Request(rec("claim", "nameplate", "1"), "0002");
      Json claimed = co_await p->Read();
      EXPECT_EQ(claimed["type"], "claimed");
      if (mailbox.empty()) mailbox = claimed.value("mailbox", "");
      EXPECT_EQ(claimed["mailbox"], mailbox);
    }

    Json claim = rec("claim", "nameplate", "1");
    // Request would set this id on its own copy. It is set here too because "orig" is compared
    // with the whole record below.
    claim["id"] = "00c3";
    co_await c.Request(claim, "00c3");
    Json refused = co_await c.Read();
    EXPECT_EQ(refused["type"], "error");
    EXPECT_EQ(refused["error"], "crowded");
    EXPECT_EQ(refused["orig"], claim);

    // Two sides hold the nameplate now, but a is already one of its holders, so the limit does not
    // apply. The unchanged mailbox shows that the refused claim left the link alone.
    co_await a.Request(rec("claim", "nameplate", "1"), "0003");
    EXPECT_EQ((co_await a.Read())["mailbox"], mailbox);
    // Leaves "aaaa" as the single side, so "cccc" can come in as the second. As a never let go,
    // the mailbox stays the same.
    co_await b.Request(rec("release", "nameplate", "1"), "0003");
    EXPECT_EQ((co_await b.Read())["type"], "released");
    // Request overwrites the id in its copy, so this goes out as 00c4.
    co_await c.Request(claim, "00c4");
    EXPECT_EQ((co_await c.Read())["mailbox"], mailbox);
    for (const auto& [p, side] : sides) co_await p->Close();
    co_return true;
  });
  // Five claims were sent: a, b, c, a again and c again. The refused one is reported as an error
  // instead, which leaves four.
  EXPECT_EQ(events(server, "claim").size(), 4u);
  ASSERT_EQ(events(server, "error").size(), 1u);
  EXPECT_EQ(events(server, "error")[0]["error"], "crowded");
}

// Bad records get an "error" naming them and the connection carries on; a
// record far above a client's message limit is still delivered.
TEST(RendezvousServer, BadRecordsAndLargeMessages) {
  testsupport::RendezvousServer server;
  testsupport::RunTask([&](asio::io_context& io) -> async::Task<bool> {
    Peer a(io);
    co_await a.Connect(server.url());
    co_await a.Read();

    // Text that cannot be parsed has no id, so no ack comes first and the error is the next
    // message. It quotes the text as a JSON string.
    co_await a.SendText("{not json");
    Json e = co_await a.Read();
    EXPECT_EQ(e["type"], "error");
    EXPECT_EQ(e["orig"], "{not json");

    struct Case {
      Json record;  // sent with id "00ee"
      std::string error;
    };
    // The order matters, as one connection runs through all of them: the first needs an unbound
    // session, the second binds it, and the rest need it bound. An empty error marks the record
    // that is accepted.
    const std::vector<Case> cases = {
        {rec("allocate"), "must bind first"},
        {bindRecord("aaaa", "app"), ""},
        {bindRecord("aaaa", "app"), "already bound"},
        {rec("frobnicate"), "unknown type \"frobnicate\""},
        {rec("add", "phase", "0", "body", "00"), "no mailbox is open"},
        {rec("claim", "nameplate", 7), "claim needs a string \"nameplate\""},
    };
    for (const auto& c : cases) {
      // Refused records are acked as well, so Request checks the ack in both outcomes and the
      // error comes after it.
      co_await a.Request(c.record, "00ee");
      if (c.error.empty()) continue;
      Json err = co_await a.Read();
      EXPECT_EQ(err["type"], "error");
      EXPECT_EQ(err["error"], c.error);
      EXPECT_EQ(err["orig"]["type"], c.record["type"]);
    }
    // Without an id there is nothing to acknowledge.
    co_await a.Send(rec("allocate"));
    EXPECT_EQ((co_await a.Read())["type"], "error");

    // No nameplate ever led to "big"; opening a mailbox makes it when it does not exist.
    co_await a.Request(rec("open", "mailbox", "big"), "0001");
    std::string body(100000, 'f');
    co_await a.Request(rec("add", "phase", "0", "body", body), "0002");
    Json m = co_await a.Read();
    EXPECT_EQ(m["type"], "message");
    EXPECT_EQ(m["body"], body);
    co_await a.Close();
    co_return true;
  });
}

// Each fault switch, seen from a client that binds, claims and opens.
TEST(RendezvousServer, FaultSwitches) {
  struct Case {
    std::vector<std::string> args;
    // Called after the welcome; sees what the server sends.
    std::function<async::Task<void>(Peer&, const Json& welcome)> check;
  };
  // Reads both acks and nothing more, so whatever a switch sends after the ack of "open" is the
  // first thing the check reads. A fresh server has nothing to replay from "m".
  auto openMailbox = [](Peer& p) -> async::Task<void> {
    co_await p.Request(bindRecord("aaaa", "app"), "0001");
    co_await p.Request(rec("open", "mailbox", "m"), "0002");
  };
  // A coroutine lambda reaches its captures through the lambda object, so the functions held here
  // must outlive the tasks they start. The loop below awaits each task while this array is still
  // alive.
  const Case cases[] = {
      {{"--welcome-error", "go away"},
       [](Peer&, const Json& welcome) -> async::Task<void> {
         EXPECT_EQ(welcome["welcome"]["error"], "go away");
         co_return;
       }},
      {{"--wrong-ack-id"},
       [](Peer& p, const Json&) -> async::Task<void> {
         // Uses Send because Request would itself fail on an ack with another id.
         co_await p.Send(rec("bind", "id", "0001", "side", "aaaa", "appid", "app"));
         Json ack = co_await p.Read();
         EXPECT_EQ(ack["type"], "ack");
         EXPECT_NE(ack["id"], "0001");
         // Replies still follow.
         co_await p.Send(rec("allocate", "id", "0002"));
         EXPECT_EQ((co_await p.Read())["type"], "ack");
         EXPECT_EQ((co_await p.Read())["type"], "allocated");
       }},
      {{"--no-ack"},
       [](Peer& p, const Json&) -> async::Task<void> {
         co_await p.Send(rec("bind", "id", "0001", "side", "aaaa", "appid", "app"));
         EXPECT_EQ(co_await p.ReadText(std::chrono::milliseconds(500)), std::nullopt);
       }},
      {{"--malformed-after-open"},
       [openMailbox](Peer& p, const Json&) -> async::Task<void> {
         co_await openMailbox(p);
         // Not Read, which would throw on the broken text this switch sends.
         auto text = co_await p.ReadText();
         EXPECT_TRUE(text.has_value());
         // The fallback "{}" is valid JSON, so a message that never came fails this check too.
         EXPECT_TRUE(Json::parse(text.value_or("{}"), nullptr, false).is_discarded()) << text.value_or("");
       }},
      {{"--oversize-after-open"},
       [openMailbox](Peer& p, const Json&) -> async::Task<void> {
         co_await openMailbox(p);
         auto text = co_await p.ReadText();
         // A missing text counts as size 0 and fails. The next check shows that the record is
         // valid JSON, so its size is what sets it apart.
         EXPECT_EQ(text.value_or("").size(), 40000u);
         EXPECT_EQ(Json::parse(text.value_or("{}"))["type"], "message");
       }},
      {{"--refuse-add", "1"},
       [openMailbox](Peer& p, const Json&) -> async::Task<void> {
         co_await openMailbox(p);
         // Phase "0" is added and delivered; phase "1" is refused after its
         // ack, and not added.
         co_await p.Request(rec("add", "phase", "0", "body", "aa"), "0003");
         EXPECT_EQ((co_await p.Read())["phase"], "0");
         co_await p.Request(rec("add", "phase", "1", "body", "bb"), "0004");
         Json refusal = co_await p.Read();
         EXPECT_EQ(refusal["type"], "error");
         EXPECT_EQ(refusal["error"], "refused");
         EXPECT_EQ(refusal["orig"]["id"], "0004");
         // The adder receives its own messages, so silence here means that phase "1" was not
         // added.
         EXPECT_EQ(co_await p.ReadText(std::chrono::milliseconds(300)), std::nullopt);
       }},
      {{"--allocated-nameplate", R"("47\u0000")"},
       [](Peer& p, const Json&) -> async::Task<void> {
         co_await p.Request(bindRecord("aaaa", "app"), "0001");
         co_await p.Request(rec("allocate"), "0002");
         // The flag's value is JSON text whose escape stands for a zero byte. The length 3 is
         // given because a string built from the literal alone would end at that byte, as "47".
         EXPECT_EQ((co_await p.Read())["nameplate"], std::string("47\0", 3));
       }},
  };
  for (const auto& c : cases) {
    // Puts the switch's name into failure messages, which otherwise would not tell which case
    // failed.
    SCOPED_TRACE(c.args[0]);
    // The switches are command line flags, so each case starts its own server, and nameplates and
    // mailboxes start out empty.
    testsupport::RendezvousServer server(c.args);
    testsupport::RunTask([&](asio::io_context& io) -> async::Task<bool> {
      Peer p(io);
      co_await p.Connect(server.url());
      Json welcome = co_await p.Read();
      EXPECT_EQ(welcome["type"], "welcome");
      co_await c.check(p, welcome);
      co_return true;
    });
  }
}

}  // namespace

#include "wormhole/transit/file_transport.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <regex>
#include <set>
#include <thread>

#include "internal/async/signal.h"
#include "testing/servers.h"
#include "wormhole/transit/handshake.h"
#include "wormhole/transit/transport_cryptor.h"

namespace wormhole::transit {
namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::array<std::uint8_t, 32> keyOf(std::uint8_t start) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(start + i);
  return k;
}
const std::array<std::uint8_t, 32> kKey = keyOf(0);
const std::array<std::uint8_t, 32> kOtherKey = keyOf(100);

// Runs the task on a fresh io_context and lets the context run dry. Fails
// the test when the task has not ended within `limit`, or when anything it
// started (a task, a timer, a pending accept) is still waiting after it.
template <class F>
auto runQuiet(F make, std::chrono::seconds limit = 20s) {
  asio::io_context io;
  auto task = make(io);
  using T = typename decltype(task)::value_type;
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run_for(limit);
  if (err) std::rethrow_exception(err);
  EXPECT_TRUE(out.has_value()) << "the task did not end";
  EXPECT_TRUE(io.stopped()) << "work still pending after the task ended";
  return out;
}

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

async::Task<Result<Tcp::socket>> dial(Tcp::endpoint ep) {
  Tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(ep, async::kUseTuple);
  if (ec) co_return Fail(ec.message());
  co_return std::move(s);
}

Tcp::endpoint loopback(unsigned short port) { return {asio::ip::make_address("127.0.0.1"), port}; }

Tcp::endpoint endpointOf(const std::string& hostport) {
  auto colon = hostport.rfind(':');
  return {asio::ip::make_address(hostport.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(hostport.substr(colon + 1)))};
}

async::Task<std::string> readN(Tcp::socket& s, std::size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), async::kUseTuple);
  out.resize(got);
  co_return out;
}

async::Task<std::string> readToEnd(Tcp::socket& s) {
  std::string out;
  char buf[512];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), async::kUseTuple);
    out.append(buf, n);
    if (ec) co_return out;
  }
}

async::Task<bool> writeStr(Tcp::socket& s, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), async::kUseTuple);
  co_return !ec;
}

// A record each way between the two ends of a transit connection.
async::Task<bool> recordsFlow(Tcp::socket senderSide, Tcp::socket receiverSide) {
  transportCryptor s(std::move(senderSide), kKey, kReceiverRecordKeyLabel, kSenderRecordKeyLabel);
  transportCryptor r(std::move(receiverSide), kKey, kSenderRecordKeyLabel, kReceiverRecordKeyLabel);
  auto w1 = co_await s.writeRecord(bytesOf("file bytes"));
  auto g1 = co_await r.readRecord();
  auto w2 = co_await r.writeRecord(bytesOf("ack"));
  auto g2 = co_await s.readRecord();
  co_return w1&& g1&&* g1 == bytesOf("file bytes") && w2&& g2&&* g2 == bytesOf("ack");
}

int listenerPort(const session::transitMsg& m) {
  for (const auto& h : *m.HintsV1) {
    if (h.Type == "direct-tcp-v1") return h.Port;
  }
  return 0;
}

session::transitMsg directHints(std::vector<int> ports) {
  session::transitMsg m;
  m.HintsV1.emplace();
  for (int p : ports) m.HintsV1->push_back({"127.0.0.1", p, 0, "direct-tcp-v1", std::nullopt});
  return m;
}

// A port on which nothing listens.
unsigned short closedPort() {
  asio::io_context io;
  Tcp::acceptor a(io, loopback(0));
  return a.local_endpoint().port();
}

class Transit : public testing::Test {
 protected:
  void SetUp() override {
    savedAddrs_ = nonLocalhostAddresses;
    savedTimeout_ = directConnectTimeout;
    // Never advertise (and so never dial) this machine's real addresses.
    nonLocalhostAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
  }
  void TearDown() override {
    nonLocalhostAddresses = savedAddrs_;
    directConnectTimeout = savedTimeout_;
  }

 private:
  std::function<std::vector<std::string>()> savedAddrs_;
  std::chrono::nanoseconds savedTimeout_{};
};

// A file sender and a file receiver on one executor, with the transfer's
// context. The sender listens (when asked) and starts its relay (when it
// has one) under that context; msg is its transit message.
struct Transports {
  Transports(async::Executor ex, const std::string& relayAddr, bool listen)
      : snd(ex, crypto::Key(kKey), "app", relayAddr),
        rcv(ex, crypto::Key(kKey), "app", ""),
        ctx(async::Context::Background(ex).WithTimeout(10s).first) {
    if (listen) {
      EXPECT_TRUE(snd.listen());
    }
    EXPECT_TRUE(snd.startRelay(ctx));
    msg = snd.makeTransitMsg();
    EXPECT_TRUE(msg) << (msg ? "" : msg.error().Text());
  }
  fileTransport snd, rcv;
  async::Context ctx;
  Result<session::transitMsg> msg;
};

// The connection the two ends found carries a record each way.
async::Task<bool> carriesRecords(Result<Tcp::socket> accepted, std::optional<Tcp::socket> dialed) {
  EXPECT_TRUE(accepted) << (accepted ? "" : accepted.error().Text());
  EXPECT_TRUE(dialed);
  if (!accepted || !dialed) co_return false;
  const bool flowed = co_await recordsFlow(std::move(*accepted), std::move(*dialed));
  EXPECT_TRUE(flowed);
  co_return flowed;
}

// A relay that takes the sender's connection and its request, and then
// never answers: Serve() ends when the sender closes the connection.
// `requested` fires once the request is in; `saw` is all that came.
struct SilentRelay {
  explicit SilentRelay(async::Executor ex) : acc(ex, loopback(0)), requested(ex) {}
  std::string Address() const { return "127.0.0.1:" + std::to_string(acc.local_endpoint().port()); }
  async::Task<void> Serve() {
    auto [ec, s] = co_await acc.async_accept(async::kUseTuple);
    if (ec) co_return;
    saw = co_await readN(s, 104);
    requested.Fire();
    saw += co_await readToEnd(s);
  }
  // One relay request of this transfer's token, and nothing more.
  void ExpectOneRequest() const {
    EXPECT_EQ(saw.size(), 104u);
    EXPECT_EQ(saw.substr(0, 77), relayHandshakeHeader(kKey).substr(0, 77));
  }
  Tcp::acceptor acc;
  async::Signal requested;
  std::string saw;
};

TEST_F(Transit, DirectConnectionCarriesRecords) {
  runQuiet([](asio::io_context& io) -> async::Task<bool> {
    Transports t(io.get_executor(), "", true);
    if (!t.msg) co_return false;
    EXPECT_EQ(t.msg->HintsV1->size(), 1u);
    EXPECT_EQ((*t.msg->HintsV1)[0].Hostname, "127.0.0.1");
    EXPECT_NE(listenerPort(*t.msg), 0);
    auto [accepted, dialed] = co_await (t.snd.acceptConnection(t.ctx) && t.rcv.connectDirect(t.ctx, *t.msg));
    co_return co_await carriesRecords(std::move(accepted), std::move(dialed));
  });
}

// What a scripted file sender does on the one connection it accepts.
enum class Script { closedPort, silent, wrongKey, nevermind, go };

struct ScriptedCase {
  const char* name;
  Script what;
  std::chrono::milliseconds deadline;  // directConnectTimeout
  bool connects;
  std::chrono::milliseconds minTime, maxTime;
  std::string heardFromReceiver;  // what the script read before the connection ended
};

void PrintTo(const ScriptedCase& c, std::ostream* os) { *os << c.name; }

class ScriptedSender : public Transit, public testing::WithParamInterface<ScriptedCase> {};

TEST_P(ScriptedSender, ReceiverRoleOutcome) {
  const ScriptedCase c = GetParam();
  directConnectTimeout = c.deadline;
  runQuiet([&](asio::io_context& io) -> async::Task<bool> {
    auto ex = io.get_executor();
    fileTransport rcv(ex, crypto::Key(kKey), "app", "");
    Tcp::acceptor acc(ex, loopback(0));
    const int port = c.what == Script::closedPort ? closedPort() : acc.local_endpoint().port();
    std::string heard;

    auto sender = [&]() -> async::Task<void> {
      if (c.what == Script::closedPort) co_return;
      auto [ec, s] = co_await acc.async_accept(async::kUseTuple);
      if (ec) co_return;
      const std::string wrong = senderHandshakeHeader(kOtherKey), right = senderHandshakeHeader(kKey);
      const std::string answer(c.what == Script::go ? kGo : kNevermind);
      if (c.what == Script::wrongKey) co_await writeStr(s, wrong);
      if (c.what == Script::nevermind || c.what == Script::go) {
        co_await writeStr(s, right);
        heard = co_await readN(s, 89);
        co_await writeStr(s, answer);
      }
      if (c.what == Script::go) {
        co_await writeStr(s, "first record");
        co_return;
      }
      heard += co_await readToEnd(s);  // ends when the receiver closes
    };
    auto start = Clock::now();
    std::optional<Tcp::socket> conn;
    const session::transitMsg hints = directHints(std::vector<int>{port});
    const auto run = async::Context::Background(ex);
    auto receiver = [&]() -> async::Task<void> { conn = co_await rcv.connectDirect(run, hints); };
    co_await (sender() && receiver());
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);

    EXPECT_EQ(conn.has_value(), c.connects);
    EXPECT_GE(took, c.minTime);
    EXPECT_LE(took, c.maxTime);
    EXPECT_EQ(heard, c.heardFromReceiver);
    if (conn) {
      auto first = co_await readN(*conn, 12);
      EXPECT_EQ(first, "first record");
    }
    co_return true;
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, ScriptedSender,
                         testing::Values(ScriptedCase{"Confirmed", Script::go, 5s, true, 0ms, 2s,
                                                      receiverHandshakeHeader(kKey)},
                                         ScriptedCase{"RefusedWithNevermind", Script::nevermind, 5s, false, 0ms, 2s,
                                                      receiverHandshakeHeader(kKey)},
                                         // The receiver writes nothing to a sender with another key.
                                         ScriptedCase{"SenderWithOtherKey", Script::wrongKey, 5s, false, 0ms, 2s, ""},
                                         // Nothing listens: the attempt reports at once, long before the deadline.
                                         ScriptedCase{"ClosedPort", Script::closedPort, 5s, false, 0ms, 2s, ""},
                                         // Connected but never spoken to: abandoned, and closed, at the deadline.
                                         ScriptedCase{"SilentSender", Script::silent, 300ms, false, 300ms, 2s, ""}),
                         [](const testing::TestParamInfo<ScriptedCase>& i) { return std::string(i.param.name); });

// Once one attempt is confirmed the phase is decided: a hint whose peer
// accepts the connection and never speaks (a black hole behind a VPN
// interface, say) is cancelled then, not waited for until the deadline.
// The run's context bounds the phase too.
TEST_F(Transit, DirectPhaseEndsOnceDecided) {
  directConnectTimeout = 5s;
  runQuiet([&](asio::io_context& io) -> async::Task<bool> {
    Transports t(io.get_executor(), "", true);
    Tcp::acceptor silent(io, loopback(0));  // the kernel completes its connections; nobody answers
    if (!t.msg) co_return false;
    session::transitMsg hints = directHints(std::vector<int>{silent.local_endpoint().port(), listenerPort(*t.msg)});
    auto start = Clock::now();
    auto [accepted, dialed] = co_await (t.snd.acceptConnection(t.ctx) && t.rcv.connectDirect(t.ctx, hints));
    EXPECT_LT(Clock::now() - start, 1s);
    co_return co_await carriesRecords(std::move(accepted), std::move(dialed));
  });

  // Only the silent hint, and a run that is cancelled after 200 ms: the
  // phase ends with the run, long before its own deadline.
  runQuiet([&](asio::io_context& io) -> async::Task<bool> {
    auto ex = io.get_executor();
    fileTransport rcv(ex, crypto::Key(kKey), "app", "");
    Tcp::acceptor silent(ex, loopback(0));
    auto [run, cancel] = async::Context::Background(ex).WithCancel();
    asio::steady_timer t(ex, 200ms);
    t.async_wait([cancel = cancel](boost::system::error_code) { cancel(); });
    auto start = Clock::now();
    const session::transitMsg hints = directHints(std::vector<int>{silent.local_endpoint().port()});
    auto conn = co_await rcv.connectDirect(run, hints);
    EXPECT_FALSE(conn);
    EXPECT_LT(Clock::now() - start, 1s);
    co_return true;
  });
}

// Attempts per phase: direct addresses are de-duplicated, relay addresses
// are not; no hints, no attempts and no wait.
TEST_F(Transit, OneAttemptPerHint) {
  const struct {
    const char* name;
    bool viaRelay;
    int hints;
    int connections;
  } cases[] = {
      {"two equal direct hints", false, 2, 1},
      {"two equal relay hints", true, 2, 2},
      {"no direct hints", false, 0, 0},
      {"no relay hints", true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runQuiet([&](asio::io_context& io) -> async::Task<bool> {
      auto ex = io.get_executor();
      fileTransport rcv(ex, crypto::Key(kKey), "app", "");
      Tcp::acceptor acc(ex, loopback(0));
      const int port = acc.local_endpoint().port();
      session::transitMsg m;
      m.HintsV1.emplace();
      for (int i = 0; i < c.hints; ++i) {
        if (c.viaRelay) {
          m.HintsV1->push_back({"", 0, 0, "relay-v1",
                                std::vector<session::transitHintsV1Hint>{{"127.0.0.1", port, 2.0, "direct-tcp-v1"}}});
        } else {
          m.HintsV1->push_back({"127.0.0.1", port, 0, "direct-tcp-v1", std::nullopt});
        }
      }
      // Accepts until the phase is over; a relay attempt first sends its request.
      std::vector<std::string> requests;
      int accepted = 0;
      auto fakePeer = [&]() -> async::Task<void> {
        for (;;) {
          auto [ec, s] = co_await acc.async_accept(async::kUseTuple);
          if (ec) co_return;
          ++accepted;
          if (c.viaRelay) requests.push_back(co_await readN(s, 104));
        }
      };
      auto start = Clock::now();
      std::optional<Tcp::socket> conn;
      const auto run = async::Context::Background(ex);
      auto receiver = [&]() -> async::Task<void> {
        conn = c.viaRelay ? co_await rcv.connectViaRelay(run, m) : co_await rcv.connectDirect(run, m);
        acc.close();
      };
      co_await (fakePeer() && receiver());
      EXPECT_FALSE(conn);
      EXPECT_LT(Clock::now() - start, 2s);
      EXPECT_EQ(accepted, c.connections);
      // Each relay request: the transfer's token, a side of its own.
      const std::regex form("please relay " + relayHandshakeHeader(kKey).substr(13, 64) + " for side ([0-9a-f]{16})\n");
      std::set<std::string> sides;
      for (const auto& r : requests) {
        std::smatch sm;
        EXPECT_TRUE(std::regex_match(r, sm, form)) << r;
        if (!sm.empty()) sides.insert(sm[1].str());
      }
      EXPECT_EQ(sides.size(), requests.size());
      co_return true;
    });
  }
}

TEST_F(Transit, RelayConnectionCarriesRecords) {
  testsupport::TransitRelay relay;
  runQuiet([&](asio::io_context& io) -> async::Task<bool> {
    Transports t(io.get_executor(), relay.Address(), false);
    EXPECT_TRUE(t.msg && t.msg->HintsV1->size() == 1);
    if (!t.msg || t.msg->HintsV1->size() != 1) co_return false;
    const auto& inner = (*(*t.msg->HintsV1)[0].Hints)[0];
    EXPECT_EQ(inner.Hostname + ":" + std::to_string(inner.Port), relay.Address());
    auto [accepted, dialed] = co_await (t.snd.acceptConnection(t.ctx) && t.rcv.connectViaRelay(t.ctx, *t.msg));
    co_return co_await carriesRecords(std::move(accepted), std::move(dialed));
  });
}

// The relay pairs the two sides but answers "no\n": both relay attempts
// fail, and the sender still accepts the direct connection that follows.
TEST_F(Transit, RelayRefusalLeavesDirectPath) {
  testsupport::TransitRelay relay({"--answer", "no\\n"});
  runQuiet([&](asio::io_context& io) -> async::Task<bool> {
    Transports t(io.get_executor(), relay.Address(), true);
    if (!t.msg) co_return false;
    std::optional<Tcp::socket> viaRelay, direct;
    auto receiver = [&]() -> async::Task<void> {
      viaRelay = co_await t.rcv.connectViaRelay(t.ctx, *t.msg);
      direct = co_await t.rcv.connectDirect(t.ctx, *t.msg);
    };
    auto accepted = co_await (t.snd.acceptConnection(t.ctx) && receiver());
    EXPECT_FALSE(viaRelay);
    co_return co_await carriesRecords(std::move(accepted), std::move(direct));
  });
}

// A relay that takes the request and never answers: the sender accepts a
// direct connection and then closes its relay connection.
TEST_F(Transit, SilentRelayClosedOnceDirectWins) {
  runQuiet([&](asio::io_context& io) -> async::Task<bool> {
    SilentRelay relay(io.get_executor());
    Transports t(io.get_executor(), relay.Address(), true);
    EXPECT_TRUE(t.msg && t.msg->HintsV1->size() == 2);
    if (!t.msg || t.msg->HintsV1->size() != 2) co_return false;
    EXPECT_EQ((*(*t.msg->HintsV1)[1].Hints)[0].Port, relay.acc.local_endpoint().port());
    std::optional<Result<Tcp::socket>> accepted;
    std::optional<Tcp::socket> direct;
    auto peers = [&]() -> async::Task<void> {
      co_await relay.requested.Wait();  // the relay task is waiting for "ok\n"
      std::tie(accepted, direct) = co_await (t.snd.acceptConnection(t.ctx) && t.rcv.connectDirect(t.ctx, *t.msg));
    };
    co_await (relay.Serve() && peers());
    relay.ExpectOneRequest();
    EXPECT_TRUE(accepted);
    if (!accepted) co_return false;
    co_return co_await carriesRecords(std::move(*accepted), std::move(direct));
  });
}

// Two connections finish their handshakes together, one direct and one
// through the relay: the sender confirms one with "go\n" and tells the
// other "nevermind\n" before closing it.
TEST_F(Transit, OneChosenTheOtherToldNevermind) {
  testsupport::TransitRelay relay;
  runQuiet([&](asio::io_context& io) -> async::Task<bool> {
    Transports t(io.get_executor(), relay.Address(), true);
    if (!t.msg) co_return false;
    const int port = listenerPort(*t.msg);

    // The receiver's part, played by hand on both paths.
    std::optional<Tcp::socket> d, r;
    std::string answerD, answerR;
    auto receiver = [&]() -> async::Task<void> {
      auto dd = co_await dial(loopback(static_cast<unsigned short>(port)));
      auto rr = co_await dial(endpointOf(relay.Address()));
      EXPECT_TRUE(dd && rr);
      if (!dd || !rr) co_return;
      d.emplace(std::move(*dd));
      r.emplace(std::move(*rr));
      const std::string request = relayHandshakeHeader(kKey);
      co_await writeStr(*r, request);
      auto relayAnswer = co_await readN(*r, 3);
      EXPECT_EQ(relayAnswer, "ok\n");
      auto directHeader = co_await readN(*d, 87);
      EXPECT_EQ(directHeader, senderHandshakeHeader(kKey));
      auto relayHeader = co_await readN(*r, 87);
      EXPECT_EQ(relayHeader, senderHandshakeHeader(kKey));
      // Both receiver headers are sent while the sender cannot run, so
      // that both handshakes complete in the same turn of its loop.
      asio::write(*d, asio::buffer(receiverHandshakeHeader(kKey)));
      asio::write(*r, asio::buffer(receiverHandshakeHeader(kKey)));
      std::this_thread::sleep_for(300ms);
      answerD = co_await readN(*d, 3);
      answerR = co_await readN(*r, 3);
      if (answerD != kGo) answerD += co_await readToEnd(*d);
      if (answerR != kGo) answerR += co_await readToEnd(*r);
    };
    auto accepted = co_await (t.snd.acceptConnection(t.ctx) && receiver());
    EXPECT_TRUE(accepted);
    EXPECT_EQ(std::multiset<std::string>({answerD, answerR}),
              std::multiset<std::string>({std::string(kGo), std::string(kNevermind)}));
    // The connection returned is the one that heard "go\n".
    if (!accepted || !d || !r) co_return false;
    co_await writeStr(*accepted, "records");
    auto records = co_await readN(answerD == kGo ? *d : *r, 7);
    EXPECT_EQ(records, "records");
    co_return true;
  });
}

// The end of the caller's context ends accepting with its error, closes
// the listener and the relay connection.
TEST_F(Transit, AcceptEndsWithContext) {
  for (bool byCancel : {false, true}) {
    SCOPED_TRACE(byCancel ? "cancelled" : "deadline");
    runQuiet([&](asio::io_context& io) -> async::Task<bool> {
      auto ex = io.get_executor();
      SilentRelay relay(ex);
      fileTransport snd(ex, crypto::Key(kKey), "app", relay.Address());
      EXPECT_TRUE(snd.listen());
      auto bg = async::Context::Background(ex);
      EXPECT_TRUE(snd.startRelay(bg));
      auto msg = snd.makeTransitMsg();
      const int port = msg ? listenerPort(*msg) : 0;

      auto [ctx, cancel] = byCancel ? bg.WithCancel() : bg.WithTimeout(200ms);
      asio::steady_timer t(ex, 200ms);
      if (byCancel) t.async_wait([cancel = cancel](boost::system::error_code) { cancel(); });

      std::optional<Result<Tcp::socket>> accepted;
      auto sender = [&]() -> async::Task<void> { accepted.emplace(co_await snd.acceptConnection(ctx)); };
      co_await (relay.Serve() && sender());
      EXPECT_TRUE(accepted && !*accepted);
      if (accepted && !*accepted) {
        EXPECT_TRUE(accepted->error() == (byCancel ? ErrCanceled() : ErrDeadlineExceeded()))
            << accepted->error().Text();
      }
      relay.ExpectOneRequest();
      auto late = co_await dial(loopback(static_cast<unsigned short>(port)));
      EXPECT_FALSE(late) << "the listener should be closed";
      co_return true;
    });
  }
}

// The relay is a fallback: one where nothing listens still gets its hint
// advertised (the sender cannot know in advance), and the direct
// connection is accepted at once; one that takes the request and never
// answers has its connection closed when the sender gives up without
// accepting anything.
TEST_F(Transit, RelayIsAFallback) {
  runQuiet([](asio::io_context& io) -> async::Task<bool> {
    const std::string addr = "127.0.0.1:" + std::to_string(closedPort());
    Transports t(io.get_executor(), addr, true);
    EXPECT_TRUE(t.msg && t.msg->HintsV1->size() == 2);
    if (!t.msg || t.msg->HintsV1->size() != 2) co_return false;
    const auto& inner = (*(*t.msg->HintsV1)[1].Hints)[0];
    EXPECT_EQ(inner.Hostname + ":" + std::to_string(inner.Port), addr);
    auto start = Clock::now();
    auto [accepted, dialed] = co_await (t.snd.acceptConnection(t.ctx) && t.rcv.connectDirect(t.ctx, *t.msg));
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_FALSE(t.snd.acceptedViaRelay());
    co_return co_await carriesRecords(std::move(accepted), std::move(dialed));
  });

  runQuiet([](asio::io_context& io) -> async::Task<bool> {
    auto ex = io.get_executor();
    SilentRelay relay(ex);
    auto sender = [&]() -> async::Task<void> {
      fileTransport snd(ex, crypto::Key(kKey), "app", relay.Address());
      EXPECT_TRUE(snd.startRelay(async::Context::Background(ex)));
      co_await relay.requested.Wait();
    };  // the offer went nowhere: the transport goes, accepting nothing
    co_await (relay.Serve() && sender());
    relay.ExpectOneRequest();
    co_return true;
  });
}

// connectAny, the overlapping search: when the relay attempts start (after
// relayAfter, at once when every direct attempt has failed, or once the
// direct deadline has failed them), which path wins, and that the loser
// never holds the winner up. runQuiet checks that nothing is left running:
// no attempt, timer or socket of the losing path.
TEST_F(Transit, OverlappingSearch) {
  enum class Direct { works, silent, refused };
  enum class Relay { works, counted };  // counted: a listener that only counts connections
  const struct {
    const char* name;
    Direct d;
    Relay r;
    std::chrono::milliseconds relayAfter, directDeadline;
    bool viaRelay;
    std::chrono::milliseconds minTime, maxTime;
  } cases[] = {
      // A direct address that swallows packets: the relay is tried after
      // relayAfter, not after the direct deadline.
      {"silent direct, relay after 200ms", Direct::silent, Relay::works, 200ms, 5s, true, 200ms, 1500ms},
      // Every direct attempt failed at once: the relay starts then.
      {"refused direct, relay at once", Direct::refused, Relay::works, 3s, 5s, true, 0ms, 1000ms},
      // The direct deadline comes first: it fails the direct attempts, which
      // starts the relay.
      {"direct deadline before relayAfter", Direct::silent, Relay::works, 3s, 300ms, true, 300ms, 1500ms},
      // A direct connection confirmed before relayAfter: no relay attempt
      // is even dialled.
      {"direct wins before relayAfter", Direct::works, Relay::counted, 1s, 5s, false, 0ms, 900ms},
  };
  testsupport::TransitRelay relayServer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    directConnectTimeout = c.directDeadline;
    runQuiet([&](asio::io_context& io) -> async::Task<bool> {
      auto ex = io.get_executor();
      Tcp::acceptor silent(ex, loopback(0)), counting(ex, loopback(0));
      const std::string countingAddr = "127.0.0.1:" + std::to_string(counting.local_endpoint().port());
      Transports t(ex, c.r == Relay::works ? relayServer.Address() : "", true);
      if (!t.msg) co_return false;
      const int port = c.d == Direct::works    ? listenerPort(*t.msg)
                       : c.d == Direct::silent ? silent.local_endpoint().port()
                                               : closedPort();
      session::transitMsg hints = directHints(std::vector<int>{port});
      const std::string relayAddr = c.r == Relay::works ? relayServer.Address() : countingAddr;
      const auto colon = relayAddr.rfind(':');
      hints.HintsV1->push_back(
          {"", 0, 0, "relay-v1",
           std::vector<session::transitHintsV1Hint>{
               {relayAddr.substr(0, colon), std::stoi(relayAddr.substr(colon + 1)), 2.0, "direct-tcp-v1"}}});

      int counted = 0;
      auto countingRelay = [&]() -> async::Task<void> {
        for (;;) {
          auto [ec, s] = co_await counting.async_accept(async::kUseTuple);
          if (ec) co_return;
          ++counted;
        }
      };
      std::optional<TransitConnection> found;
      auto receiver = [&]() -> async::Task<void> {
        const auto start = Clock::now();
        found = co_await t.rcv.connectAny(t.ctx, hints, c.relayAfter);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_GE(took, c.minTime);
        EXPECT_LE(took, c.maxTime);
        counting.close();
      };
      auto accepted = co_await (t.snd.acceptConnection(t.ctx) && countingRelay() && receiver());
      EXPECT_TRUE(found);
      EXPECT_EQ(counted, 0);
      if (!found) co_return false;
      EXPECT_EQ(found->viaRelay, c.viaRelay);
      EXPECT_EQ(t.snd.acceptedViaRelay(), c.viaRelay);
      std::optional<Tcp::socket> dialed(std::move(found->sock));
      co_return co_await carriesRecords(std::move(accepted), std::move(dialed));
    });
  }
}

// Both paths open together (relayAfter 0): the receiver may have a
// confirmed direct and a relayed handshake under way at once, but the
// sender confirms one of them, and that one carries the records; the
// other is closed on both sides.
TEST_F(Transit, OverlappingSearchConfirmsOne) {
  testsupport::TransitRelay relayServer;
  runQuiet([&](asio::io_context& io) -> async::Task<bool> {
    Transports t(io.get_executor(), relayServer.Address(), true);
    EXPECT_TRUE(t.msg && t.msg->HintsV1->size() == 2);
    if (!t.msg) co_return false;
    const auto relayAfter = 0ms;
    auto [accepted, found] = co_await (t.snd.acceptConnection(t.ctx) && t.rcv.connectAny(t.ctx, *t.msg, relayAfter));
    EXPECT_TRUE(found);
    if (!found) co_return false;
    EXPECT_EQ(found->viaRelay, t.snd.acceptedViaRelay());
    std::optional<Tcp::socket> dialed(std::move(found->sock));
    co_return co_await carriesRecords(std::move(accepted), std::move(dialed));
  });
}

}  // namespace
}  // namespace wormhole::transit

// zw-transit-relay over real loopback connections, and its request parser.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "devserver/relay/request.h"
#include "testing/servers.h"

namespace {

using Json = nlohmann::json;

// Tokens are 64 and sides 16 lowercase hex digits, the form the parser accepts.
const std::string kTokenT(64, 'a'), kTokenU(64, 'b'), kTokenV(64, 'c');
const std::string kSideS(16, '1'), kSideQ(16, '2');

std::string requestLine(const std::string& token, const std::string& side) {
  return "please relay " + token + " for side " + side + "\n";
}

TEST(RelayRequest, Parse) {
  auto good = devrelay::ParseRelayRequest(requestLine("0123456789abcdef" + std::string(48, 'f'), "fedcba9876543210"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->token, "0123456789abcdef" + std::string(48, 'f'));
  EXPECT_EQ(good->side, "fedcba9876543210");

  // Token and side each appear one digit too short and one too long, so a parser that checks only
  // a minimum or only a maximum length fails here.
  const std::string bad[] = {
      "",
      "please relay " + kTokenT + " for side " + kSideS,  // no line feed
      "please relay " + kTokenT + " for side " + kSideS + "\r\n",
      "please relay " + kTokenT + " for side " + kSideS + " \n",
      "please relay " + kTokenT.substr(1) + " for side " + kSideS + "\n",
      "please relay " + kTokenT + "a for side " + kSideS + "\n",
      "please relay " + kTokenT + " for side " + kSideS + "0\n",
      "please relay " + kTokenT + " for side " + kSideS.substr(1) + "\n",
      "please relay " + std::string(64, 'A') + " for side " + kSideS + "\n",
      "please relay " + kTokenT + " for side " + std::string(15, '1') + "g\n",
      "please  relay " + kTokenT + " for side " + kSideS + "\n",
      "Please relay " + kTokenT + " for side " + kSideS + "\n",
      "please relay " + kTokenT + " for sides" + kSideS + "\n",
  };
  for (const auto& line : bad) EXPECT_FALSE(devrelay::ParseRelayRequest(line)) << line;
}

// A blocking client socket whose reads give up after a few seconds.
class RawConn {
 public:
  explicit RawConn(const std::string& address) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // Only the port is taken from address; the host is fixed to loopback below.
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect failed");
    // After five seconds without data recv fails with EAGAIN, so a relay that stays silent fails a
    // test instead of hanging it.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { CloseNow(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  void Send(const std::string& s) {
    for (std::size_t off = 0; off < s.size();) {
      // Without MSG_NOSIGNAL, sending to a connection the relay has closed would raise SIGPIPE and
      // kill the test program. Send just stops on an error; the tests judge by what arrives.
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  // Up to n bytes; fewer at the end of the stream or after the timeout.
  std::string Read(std::size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      ssize_t got = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // True when the stream has ended (not merely gone quiet).
  bool Ended() {
    char c;
    return recv(fd_, &c, 1, 0) <= 0 && errno != EAGAIN && errno != EWOULDBLOCK;
  }
  // True when nothing arrives within ms.
  bool QuietFor(int ms) {
    pollfd p{fd_, POLLIN, 0};
    // A closed connection also wakes poll, so it does not count as quiet. With ms at 0 only the
    // present state is checked.
    return poll(&p, 1, ms) == 0;
  }
  void CloseNow() {
    if (fd_ >= 0) ::close(fd_);
    // The destructor calls this again after an explicit close; -1 keeps it from closing a
    // descriptor number that may be in use elsewhere by then.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Reads the report anew on each call and keeps the order in which the relay wrote the lines.
std::vector<Json> events(const testsupport::TransitRelay& relay, const std::string& event) {
  std::vector<Json> out;
  for (const auto& line : relay.Report()) {
    auto j = Json::parse(line);
    if (j["event"] == event) out.push_back(j);
  }
  return out;
}

// Waits until the report holds at least n lines of event.
std::vector<Json> awaitEvents(const testsupport::TransitRelay& relay, const std::string& event, std::size_t n) {
  // Polls up to 250 times, 20 ms apart, so it gives up after about five seconds and returns what
  // is there. Callers that depend on the number must check it.
  for (int i = 0; i < 250 && events(relay, event).size() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return events(relay, event);
}

std::string randomBytes(std::size_t n) {
  // The fixed seed makes the data the same in each run, so a failure can be repeated.
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(TransitRelay, PairsAndRelaysBothWays) {
  testsupport::TransitRelay relay;
  RawConn a(relay.Address()), b(relay.Address());
  // The relay ranks the two by when it handles their request lines, not by when they connect. If b
  // sent before a's request was reported, the a_to_b and b_to_a counts below could swap.
  a.Send(requestLine(kTokenT, kSideS));
  awaitEvents(relay, "request", 1);  // a is the first to arrive
  b.Send(requestLine(kTokenT, kSideQ));
  EXPECT_EQ(a.Read(3), "ok\n");
  EXPECT_EQ(b.Read(3), "ok\n");

  // More than the relay buffers at once, written while b reads.
  const std::string data = randomBytes(3 * 1024 * 1024 + 7);
  // Sending needs its own thread: a blocking send of 3 MiB could fill the buffers along the way
  // and wait forever for b, which starts reading only afterwards.
  std::thread writer([&] { a.Send(data); });
  b.Send("hello back");
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of random bytes.
  EXPECT_TRUE(b.Read(data.size()) == data);
  writer.join();
  EXPECT_EQ(a.Read(10), "hello back");

  a.CloseNow();
  EXPECT_TRUE(b.Ended());
  // The relay writes this line after both directions have stopped, so its counts are final.
  auto closed = awaitEvents(relay, "closed", 1);
  ASSERT_EQ(closed.size(), 1u);
  // The counts leave out the relay's own "ok\n", which is written before the pump starts; 10 is
  // the length of "hello back". Json compares objects by key, so the order of fields in the report
  // does not matter.
  EXPECT_EQ(closed[0], (Json{{"event", "closed"}, {"token", kTokenT}, {"a_to_b", data.size()}, {"b_to_a", 10}}));
  EXPECT_EQ(events(relay, "paired"), (std::vector<Json>{{{"event", "paired"}, {"token", kTokenT}}}));
  auto requests = events(relay, "request");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], (Json{{"event", "request"}, {"token", kTokenT}, {"side", kSideS}}));
}

TEST(TransitRelay, OnlyDifferentSidesOfOneTokenPair) {
  testsupport::TransitRelay relay;
  RawConn first(relay.Address()), sameSide(relay.Address()), otherToken(relay.Address());
  first.Send(requestLine(kTokenT, kSideS));
  awaitEvents(relay, "request", 1);
  sameSide.Send(requestLine(kTokenT, kSideS));
  otherToken.Send(requestLine(kTokenU, kSideQ));
  // All three requests must have been handled before silence proves anything. The relay files a
  // request in its table without suspending after it reports it, so the event is enough.
  awaitEvents(relay, "request", 3);
  // The 200 ms spent here serve all three connections, so the next two need no wait of their own.
  EXPECT_TRUE(first.QuietFor(200));
  EXPECT_TRUE(sameSide.QuietFor(0));
  EXPECT_TRUE(otherToken.QuietFor(0));

  // The oldest waiter of the token is the partner.
  RawConn partner(relay.Address());
  partner.Send(requestLine(kTokenT, kSideQ));
  EXPECT_EQ(first.Read(3), "ok\n");
  EXPECT_EQ(partner.Read(3), "ok\n");
  EXPECT_TRUE(sameSide.QuietFor(200));

  // A waiter that left is not paired any more.
  {
    RawConn gone(relay.Address());
    gone.Send(requestLine(kTokenV, kSideS));
    // The fifth request, after those of first, sameSide, otherToken and partner. Leaving the scope
    // then closes a connection that is surely waiting.
    awaitEvents(relay, "request", 5);
  }
  // late may connect only after the relay has noticed the departure, or it could still be paired
  // with gone.
  EXPECT_EQ(awaitEvents(relay, "abandoned", 1).size(), 1u);
  RawConn late(relay.Address());
  late.Send(requestLine(kTokenV, kSideQ));
  EXPECT_TRUE(late.QuietFor(300));
  EXPECT_EQ(events(relay, "paired").size(), 1u);
}

TEST(TransitRelay, MalformedRequestsAreClosed) {
  testsupport::TransitRelay relay;
  // The first request is complete but its token and side are too short. The second has no line
  // feed, so the relay stops reading only at its limit on line length, which this test needs to be
  // no more than 2000.
  for (const std::string& req : {std::string("please relay 1234 for side 5678\n"), std::string(2000, 'p')}) {
    RawConn c(relay.Address());
    c.Send(req);
    EXPECT_TRUE(c.Ended());
  }
  EXPECT_EQ(awaitEvents(relay, "rejected", 2).size(), 2u);
  // A rejected line gets no request event, as the relay returns before writing one.
  EXPECT_TRUE(events(relay, "request").empty());
}

TEST(TransitRelay, FaultSwitches) {
  struct Case {
    std::vector<std::string> args;
    // Read in full before check runs, so check sees only what follows the answer.
    std::string expectA, expectB;  // what the relay answers each side
    std::function<void(RawConn& a, RawConn& b)> check;
  };
  const std::string data = randomBytes(5000);
  const std::vector<Case> cases = {
      {{"--cut-after", "1000"},
       "ok\n",
       "ok\n",
       [&](RawConn& a, RawConn& b) {
         a.Send(data);
         // Asks for all 5000 bytes but gets 1000: the relay trims its last read to what the cut
         // still allows, then closes both sides.
         EXPECT_TRUE(b.Read(data.size()) == data.substr(0, 1000));
         EXPECT_TRUE(a.Ended());
       }},
      {{"--cut-after", "0"},
       "ok\n",
       "ok\n",
       [&](RawConn& a, RawConn& b) {
         // The relay compares its count of 0 with the cut before its first read, so both
         // connections end without either side sending anything.
         EXPECT_TRUE(b.Ended());
         EXPECT_TRUE(a.Ended());
       }},
      {{"--flip-offset", "5"},
       "ok\n",
       "ok\n",
       [&](RawConn& a, RawConn& b) {
         // The offset counts across reads of the stream.
         a.Send(data.substr(0, 3));
         // Waiting for these three bytes keeps the two sends apart, so the byte to flip falls into
         // a later read by the relay.
         EXPECT_EQ(b.Read(3), data.substr(0, 3));
         a.Send(data.substr(3));
         std::string want = data.substr(3);
         // Offset 5 of the stream is index 2 here, as three bytes went before.
         want[2] ^= 0x01;
         EXPECT_TRUE(b.Read(want.size()) == want);
         // The way back carries the same data, offset 5 included, and must arrive unchanged
         // because faults apply only from a to b.
         b.Send(data);
         EXPECT_TRUE(a.Read(data.size()) == data);
       }},
      {{"--answer", "no way\\n"},
       "no way\n",
       "no way\n",
       [&](RawConn& a, RawConn& b) {
         // With an answer set, the relay skips pumping and closes both connections once the answer
         // is written.
         EXPECT_TRUE(a.Ended());
         EXPECT_TRUE(b.Ended());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    // Each case needs its own relay, since the switches are fixed when it starts.
    testsupport::TransitRelay relay(c.args);
    RawConn a(relay.Address()), b(relay.Address());
    a.Send(requestLine(kTokenT, kSideS));
    // Makes a the first to arrive, which decides the direction the faults act on.
    awaitEvents(relay, "request", 1);
    b.Send(requestLine(kTokenT, kSideQ));
    EXPECT_EQ(a.Read(c.expectA.size()), c.expectA);
    EXPECT_EQ(b.Read(c.expectB.size()), c.expectB);
    c.check(a, b);
  }
}

}  // namespace

// How runs end when something goes wrong, between real processes: each
// side ends promptly, the peer is told, nothing reports a success that is
// not one, and no temporary file of a receive is left behind. Every test
// runs inside a private network namespace of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "sidecars/zelk-wormhole/e2e/peers.h"
#include "sidecars/zelk-wormhole/e2e/scratch_fixture.h"
#include "testing/servers.h"

extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Process;
using testsupport::RendezvousServer;

const std::string kCancelled = "context canceled";
const std::string kToldByReceiver = "TransferError: transfer failed on the receiving side";
const std::string kToldBySender = "TransferError: transfer failed on the sending side";
const std::string kToldCancelled = "TransferError: transfer cancelled";

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A TCP port that takes connections (the kernel completes them) and never
// says a word: a relay, or a direct hint, that has gone silent.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("silent listener");
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  [[nodiscard]] std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class Endings : public ScratchFixture {
 protected:
  void enter(const std::vector<std::string>& addresses, std::vector<std::string> serverFlags = {}) {
    ScratchFixture::enter(addresses, "zw-endings-", std::move(serverFlags));
    if (!IsSkipped()) fs::create_directories(out());
  }
  // The test peer takes no --timeout (its own is a minute).
  std::vector<std::string> peerArgs(std::vector<std::string> more) const {
    std::vector<std::string> a = {"--rendezvous", server_->url(), "--appid", kAppID};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  fs::path input(const std::string& name, const std::string& data) const {
    auto p = dir_ / "in" / name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  // A large file that costs no disk space (its bytes are zeros).
  fs::path sparse(const std::string& name, std::uintmax_t size) const {
    auto p = dir_ / "in" / name;
    std::ofstream(p, std::ios::binary).close();
    fs::resize_file(p, size);
    return p;
  }

  // The temporary files of receives left in out().
  std::vector<std::string> partials() const {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(out())) {
      auto name = e.path().filename().string();
      if (name.find(".zw-partial-") != std::string::npos) left.push_back(name);
    }
    return left;
  }
  // Waits until a receive into out() has written at least `bytes` to its
  // temporary file (0: until the file exists, i.e. the offer is accepted).
  bool waitForPartial(std::uintmax_t bytes, std::chrono::seconds limit = 30s) const {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      for (const auto& e : fs::directory_iterator(out())) {
        std::error_code ec;
        if (e.path().filename().string().find(".zw-partial-") != std::string::npos &&
            fs::file_size(e.path(), ec) >= bytes && !ec) {
          return true;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // A folder of `count` files of `size` bytes each, to send.
  fs::path folder(const std::string& name, int count, std::size_t size) const {
    auto p = dir_ / "in" / name;
    fs::create_directories(p);
    for (int i = 0; i < count; ++i) {
      std::ofstream(p / ("f" + std::to_string(i)), std::ios::binary) << RandomBytes(size, static_cast<unsigned>(i));
    }
    return p;
  }
  // Stops (SIGSTOP) a receive --extract of the folder `name` (`count` small
  // files, no folders) into out() once its temporary folder holds
  // all but one of its files: with at most a few megabytes between the
  // network and the disk, every byte has arrived or sits in the socket's
  // buffers by then (what is left is one file and the central directory),
  // and the sender waits for the acknowledgement. False when the receive
  // got past that first (its folder is in place).
  bool stopAfterLastByte(Process& receiver, const std::string& name, int count) const {
    const std::string temp = "." + name + ".zw-partial-";
    for (auto until = Clock::now() + 60s; Clock::now() < until;) {
      for (const auto& e : fs::directory_iterator(out())) {
        std::error_code ec;
        if (e.path().filename().string().rfind(temp, 0) != 0 || !fs::is_directory(e.path(), ec)) continue;
        const auto files = std::distance(fs::directory_iterator(e.path(), ec), fs::directory_iterator());
        if (files >= count - 1) {
          ::kill(receiver.Pid(), SIGSTOP);
          return !fs::exists(out() / name);
        }
      }
      if (fs::exists(out() / name)) return false;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  std::vector<std::string> serverEvents(const std::string& kind) const {
    std::vector<std::string> got;
    for (const auto& line : server_->Report()) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == kind) got.push_back(line);
    }
    return got;
  }
};

std::string lastError(const Outcome& o) { return o.Last().value("error", "<no error line>"); }

void expectNoSuccess(const Outcome& o, const char* who) {
  EXPECT_EQ(o.status, 1) << who;
  EXPECT_EQ(o.Last().value("type", ""), "error") << who << ": " << (o.raw.empty() ? "" : o.raw.back());
  for (const auto& t : o.Types()) EXPECT_NE(t, "complete") << who;
}

// Failures on one side after the code was exchanged: the other side is told
// through the mailbox and ends within seconds, not at its deadline.
TEST_F(Endings, AFailingSideTellsItsPeer) {
  enter({"10.99.0.1"});

  {
    SCOPED_TRACE("the receiver cannot create its output folder");
    auto blocker = input("not-a-folder", "x");
    auto path = input("a.bin", RandomBytes(50000, 1));
    auto sender = Sidecar("send-file", common({"--path", path.string(), "--direct-only"}));
    auto receiver = Sidecar("recv", common({"--code", ReadCode(*sender), "--out", (blocker / "sub").string()}));
    auto r = Finish(*receiver);
    auto t = Clock::now();
    auto s = Finish(*sender);
    EXPECT_LT(secondsSince(t), 3.0);
    expectNoSuccess(r, "receiver");
    EXPECT_EQ(r.Types(), std::vector<std::string>{"error"});
    EXPECT_EQ(lastError(r), "mkdir " + blocker.string() + ": Not a directory");
    expectNoSuccess(s, "sender");
    EXPECT_EQ(s.Types(), (std::vector<std::string>{"code", "error"}));
    EXPECT_EQ(lastError(s), kToldByReceiver);
  }
  {
    // The test peer offers 1,000 bytes more than the file holds, as a file
    // that shrank after it was measured would.
    SCOPED_TRACE("the source ends before the offered size");
    auto path = input("short.zip", RandomBytes(40000, 2));
    auto sender =
        TestPeer("send-directory", peerArgs({"--path", path.string(), "--dirname", "short", "--announce", "41000"}));
    auto receiver = Sidecar("recv", common({"--code", ReadCode(*sender), "--out", out().string()}));
    auto start = Clock::now();
    auto s = Finish(*sender);
    auto r = Finish(*receiver);
    EXPECT_LT(secondsSince(start), 5.0);
    expectNoSuccess(s, "sender");
    EXPECT_EQ(lastError(s), "file changed while it was sent: it ended after 40000 of 41000 bytes");
    expectNoSuccess(r, "receiver");
    EXPECT_EQ(lastError(r), kToldBySender);
    EXPECT_TRUE(partials().empty());
    EXPECT_FALSE(fs::exists(out() / "short"));
  }
}

// The receiver hears of no path to the sender: no direct hint it can use
// and no relay. It ends at once, and so does the sender, told why.
TEST_F(Endings, NoPathBetweenThePeers) {
  enter({});
  auto path = input("b.bin", RandomBytes(1000, 3));
  auto start = Clock::now();
  auto sender = Sidecar("send-file", common({"--path", path.string(), "--direct-only"}));
  auto receiver = Sidecar("recv", common({"--code", ReadCode(*sender), "--out", out().string()}));
  auto r = Finish(*receiver);
  auto s = Finish(*sender);
  EXPECT_LT(secondsSince(start), 5.0);
  expectNoSuccess(r, "receiver");
  EXPECT_EQ(lastError(r), "failed to establish connection");
  expectNoSuccess(s, "sender");
  EXPECT_EQ(lastError(s), kToldByReceiver);
  EXPECT_TRUE(partials().empty());
}

// The receiver's last step fails: the file cannot take the place of an
// older one (here made immutable). The sender must not report success, the
// older file stays as it was, and the temporary file is gone.
TEST_F(Endings, ACommitFailureIsNoSuccess) {
  enter({"10.99.0.1"});
  auto data = RandomBytes(300000, 4);
  auto path = input("locked.bin", data);
  auto older = out() / "locked.bin";
  std::ofstream(older) << "the older file";
  const std::string lock = "chattr +i '" + older.string() + "' 2>/dev/null";
  if (std::system(lock.c_str()) != 0) GTEST_SKIP() << "chattr +i is not available here";
  struct Unlock {
    std::string cmd;
    ~Unlock() { (void)std::system(cmd.c_str()); }
  } unlocked{"chattr -i '" + older.string() + "'"};

  auto sender = Sidecar("send-file", common({"--path", path.string(), "--direct-only"}));
  auto receiver = Sidecar("recv", common({"--code", ReadCode(*sender), "--out", out().string()}));
  auto r = Finish(*receiver);
  auto t = Clock::now();
  auto s = Finish(*sender);
  EXPECT_LT(secondsSince(t), 3.0);
  expectNoSuccess(r, "receiver");
  EXPECT_EQ(r.Types(), std::vector<std::string>{"error"});
  EXPECT_EQ(lastError(r).rfind("rename ", 0), 0u) << lastError(r);
  expectNoSuccess(s, "sender");
  EXPECT_EQ(lastError(s), kToldByReceiver);
  EXPECT_EQ(ReadFile(older), "the older file");
  EXPECT_TRUE(partials().empty());
}

// A receiver that is slow after the last byte (stopped by SIGSTOP for 3 s
// once a folder's files have landed; a large folder on a slow disk syncs
// for minutes)
// while both sides have a stall limit of 1 s: nothing moves on the
// connection meanwhile, and that is no stall. The sender waits for the
// acknowledgement, and both sides report the same success. The receiver's
// extended lines name its steps after the last byte.
TEST_F(Endings, BothSidesAgreeWhenTheReceiverIsSlowAfterTheLastByte) {
  enter({"10.99.0.1"});
  auto dir = folder("big", 300, 40000);
  auto sender = Sidecar("send-file", common({"--path", dir.string(), "--direct-only", "--stall-timeout", "1s"}));
  auto receiver = Sidecar("recv", common({"--code", ReadCode(*sender), "--out", out().string(), "--extract",
                                          "--stall-timeout", "1s", "--events", "extended"}));
  ASSERT_TRUE(stopAfterLastByte(*receiver, "big", 300)) << "the receive was not caught after its last byte";
  std::this_thread::sleep_for(3s);
  ::kill(receiver->Pid(), SIGCONT);
  auto r = Finish(*receiver);
  auto s = Finish(*sender);
  EXPECT_EQ(s.status, 0) << lastError(s);
  EXPECT_EQ(s.Types(), (std::vector<std::string>{"code", "complete"}));
  EXPECT_EQ(r.status, 0) << lastError(r);
  EXPECT_EQ(r.Last().value("type", ""), "complete");
  EXPECT_EQ(fs::file_size(out() / "big" / "f299"), 40000u);
  EXPECT_TRUE(partials().empty());
  // After the last "progress" line: "syncing", then "acknowledging" (the
  // files landed as they arrived: there is no step "extracting").
  std::vector<std::string> after;
  bool pastTheBytes = false;
  for (const auto& e : r.events) {
    if (e.value("type", "") == "progress") pastTheBytes = e.value("bytes", 0) == e.value("total", -1);
    if (!pastTheBytes) continue;
    if (e.value("type", "") == "phase") after.push_back(e.value("phase", ""));
    EXPECT_NE(e.value("type", ""), "phase_progress");
  }
  EXPECT_EQ(after, (std::vector<std::string>{"syncing", "acknowledging"}));
}

// A sender that ends before the receiver's final rename: the receiver must
// not report a success its sender does not share, and keeps nothing (no
// folder or file under the name, no temporary one). The sender either is
// cancelled (it tells the receiver through the mailbox, and closes the
// connection) once the receiver has every file, or dies (no word) once it has
// written its last byte, before the receiver read it.
TEST_F(Endings, APeerThatEndsBeforeTheFinalRenameLeavesNoSuccess) {
  enter({"10.99.0.1"});
  {
    SCOPED_TRACE("the sender is cancelled once the receiver has every file");
    auto dir = folder("gone", 300, 40000);
    auto sender = Sidecar("send-file", common({"--path", dir.string(), "--direct-only"}));
    auto receiver = Sidecar("recv", common({"--code", ReadCode(*sender), "--out", out().string(), "--extract"}));
    ASSERT_TRUE(stopAfterLastByte(*receiver, "gone", 300)) << "the receive was not caught after its last byte";
    ::kill(sender->Pid(), SIGTERM);
    auto s = Finish(*sender);
    ::kill(receiver->Pid(), SIGCONT);
    auto t = Clock::now();
    auto r = Finish(*receiver);
    EXPECT_LT(secondsSince(t), 3.0);
    expectNoSuccess(s, "sender");
    EXPECT_EQ(lastError(s), kCancelled);
    expectNoSuccess(r, "receiver");
    EXPECT_EQ(r.Types(), std::vector<std::string>{"error"});
    EXPECT_EQ(lastError(r), kToldCancelled);
    EXPECT_FALSE(fs::exists(out() / "gone"));
    EXPECT_TRUE(partials().empty());
  }
  {
    // The test peer pauses after 32 full records; the receiver, which has
    // saved 256 KiB of them by then, is stopped; the sender writes its last
    // 100 bytes and is killed, and the receiver goes on.
    SCOPED_TRACE("the sender dies after its last byte");
    auto path = input("d.bin", RandomBytes(523776 + 100, 7));
    auto sender =
        TestPeer("send-file",
                 peerArgs({"--path", path.string(), "--name", "d.bin", "--pause-at", "523776", "--pause-ms", "1000"}));
    auto receiver = Sidecar("recv", common({"--code", ReadCode(*sender), "--out", out().string()}));
    ASSERT_TRUE(waitForPartial(262144));
    ::kill(receiver->Pid(), SIGSTOP);
    std::this_thread::sleep_for(2s);  // the pause, then the last bytes
    sender->Kill();
    (void)Finish(*sender);
    ::kill(receiver->Pid(), SIGCONT);
    auto t = Clock::now();
    auto r = Finish(*receiver);
    EXPECT_LT(secondsSince(t), 3.0);
    expectNoSuccess(r, "receiver");
    EXPECT_EQ(r.Types(), std::vector<std::string>{"error"});
    EXPECT_EQ(lastError(r), "unexpected EOF");
    EXPECT_FALSE(fs::exists(out() / "d.bin"));
    EXPECT_TRUE(partials().empty());
  }
}

// A peer that dies mid-stream (SIGKILL: no word to anyone). The survivor
// ends within a second or two of noticing, not at its deadline. The test
// peer sender stops for a while after 600,000 bytes, once the receiver has
// saved some of them, which is when the test kills one side.
TEST_F(Endings, APeerKilledMidStream) {
  enter({"10.99.0.1"});
  auto path = input("c.bin", RandomBytes(1 << 20, 5));
  const struct {
    const char* name;
    bool senderDies;
    const char* pauseMs;  // the sender's pause after 600,000 bytes
    double within;        // seconds from the kill to the survivor's end
  } cases[] = {
      {"the sender dies", true, "20000", 3.0},
      // The pause (1 s), then the broken connection and a moment's wait for
      // a report that never comes.
      {"the receiver dies", false, "1000", 4.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = TestPeer("send-file", peerArgs({"--path", path.string(), "--name", "c.bin", "--pause-at", "600000",
                                                  "--pause-ms", c.pauseMs}));
    auto receiver = Sidecar("recv", common({"--code", ReadCode(*sender), "--out", out().string()}));
    ASSERT_TRUE(waitForPartial(1));
    auto& dead = c.senderDies ? *sender : *receiver;
    auto& survivor = c.senderDies ? *receiver : *sender;
    dead.Kill();
    auto t = Clock::now();
    auto o = Finish(survivor);
    EXPECT_LT(secondsSince(t), c.within);
    expectNoSuccess(o, c.senderDies ? "receiver" : "sender");
    if (c.senderDies) {
      EXPECT_EQ(lastError(o), "unexpected EOF");
      EXPECT_TRUE(partials().empty());
    }
    (void)Finish(dead);
  }
}

// Receivers killed outright (SIGKILL: no clean-up at all), one while it
// saves a file, one while it lands a folder, leave their temporaries;
// the next receive into the same folder removes them, and another one
// started while that receive is still at work there (stopped, not dead)
// leaves its partial file alone.
TEST_F(Endings, AKilledReceiversLeftoversGoAtTheNextReceive) {
  enter({"10.99.0.1"});
  const auto big = sparse("big.bin", std::uintmax_t{1} << 30);
  const auto startFile = [&] {
    auto sender = Sidecar("send-file", common({"--path", big.string(), "--direct-only"}));
    auto receiver = Sidecar("recv", common({"--code", ReadCode(*sender), "--out", out().string()}));
    return std::make_pair(std::move(sender), std::move(receiver));
  };
  {
    auto [sender, receiver] = startFile();
    ASSERT_TRUE(waitForPartial(1 << 20));
    receiver->Kill();
    (void)Finish(*receiver);
    (void)Finish(*sender);
  }
  const auto first = partials();
  ASSERT_EQ(first.size(), 1u);
  {
    auto dir = folder("photos", 300, 40000);
    auto sender = Sidecar("send-file", common({"--path", dir.string(), "--direct-only"}));
    auto receiver = Sidecar("recv", common({"--code", ReadCode(*sender), "--out", out().string(), "--extract"}));
    ASSERT_TRUE(stopAfterLastByte(*receiver, "photos", 300)) << "the receive was not caught after its last byte";
    receiver->Kill();
    (void)Finish(*receiver);
    (void)Finish(*sender);
  }
  // The folder's temporary folder (no zip is kept); the receive of the
  // folder has removed the file's partial file.
  const auto killed = partials();
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_TRUE(std::find(killed.begin(), killed.end(), first[0]) == killed.end());

  // The next receive removes them; it is stopped while it saves, holding its
  // own partial file.
  auto [liveSender, live] = startFile();
  std::vector<std::string> held;
  for (auto until = Clock::now() + 30s; held.empty() && Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    for (const auto& p : partials()) {
      std::error_code ec;
      if (p.starts_with(".big.bin.zw-partial-") && fs::file_size(out() / p, ec) >= (1 << 20)) held.push_back(p);
    }
  }
  ASSERT_EQ(held.size(), 1u);
  ::kill(live->Pid(), SIGSTOP);
  EXPECT_EQ(partials(), held);

  auto small = input("small.txt", "hello");
  auto sender = Sidecar("send-file", common({"--path", small.string(), "--direct-only"}));
  auto receiver = Sidecar("recv", common({"--code", ReadCode(*sender), "--out", out().string()}));
  auto r = Finish(*receiver);
  auto s = Finish(*sender);
  EXPECT_EQ(r.status, 0) << lastError(r);
  EXPECT_EQ(s.status, 0) << lastError(s);
  EXPECT_EQ(ReadFile(out() / "small.txt"), "hello");
  EXPECT_EQ(partials(), held) << "a live receive's partial file stays";

  live->Kill();
  (void)Finish(*live);
  (void)Finish(*liveSender);
}

// SIGINT or SIGTERM at each stage, on each side. The cancelled side ends
// at once with "context canceled" as its last line and status 1; the other
// side is told "transfer cancelled" once the keys are confirmed.
TEST_F(Endings, CancelWhileWaiting) {
  enter({});
  {
    // Started as a shell's background job is: with SIGINT ignored, which
    // the program must undo.
    SCOPED_TRACE("a sender waiting for its receiver");
    auto path = input("e.bin", "e");
    auto previous = ::signal(SIGINT, SIG_IGN);
    auto sender = Sidecar("send-file", common({"--path", path.string(), "--direct-only"}));
    ::signal(SIGINT, previous);
    (void)ReadCode(*sender);
    ::kill(sender->Pid(), SIGINT);
    auto t = Clock::now();
    auto s = Finish(*sender);
    EXPECT_LT(secondsSince(t), 1.5);
    expectNoSuccess(s, "sender");
    EXPECT_EQ(s.Types(), (std::vector<std::string>{"code", "error"}));
    EXPECT_EQ(lastError(s), kCancelled);
    // The server saw the mailbox closed and the nameplate given back, so no
    // later receiver is kept waiting by it.
    auto closes = serverEvents("close");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_NE(closes[0].find(R"("mood":"errory")"), std::string::npos) << closes[0];
    EXPECT_EQ(serverEvents("release").size(), 1u);
  }
  {
    SCOPED_TRACE("a receiver in the key exchange, with nobody on the other side");
    const auto addsBefore = serverEvents("add").size();
    auto receiver = Sidecar("recv", common({"--code", "7-nobody-there", "--out", out().string()}));
    // Once its "pake" has reached the server, it waits for the other side's.
    for (int i = 0; i < 1000 && serverEvents("add").size() == addsBefore; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(serverEvents("add").size(), addsBefore);
    ::kill(receiver->Pid(), SIGTERM);
    auto t = Clock::now();
    auto r = Finish(*receiver);
    EXPECT_LT(secondsSince(t), 1.5);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.raw, std::vector<std::string>{R"({"type":"error","error":"context canceled"})"});
  }
}

// Cancelled while the receiver looks for a connection: the sender offers
// only a relay, which takes the connections and stays silent, so the
// receiver's relay phase would last its full 5 seconds.
TEST_F(Endings, CancelDuringTransitSetUp) {
  enter({});
  SilentListener relay;
  auto path = input("f.bin", RandomBytes(1000, 6));
  for (const bool cancelSender : {false, true}) {
    SCOPED_TRACE(cancelSender ? "the sender is cancelled" : "the receiver is cancelled");
    auto sender = Sidecar("send-file", common({"--path", path.string(), "--transit", relay.Address()}));
    auto receiver = Sidecar("recv", common({"--code", ReadCode(*sender), "--out", out().string()}));
    ASSERT_TRUE(waitForPartial(0));
    std::this_thread::sleep_for(300ms);
    auto& cancelled = cancelSender ? *sender : *receiver;
    auto& other = cancelSender ? *receiver : *sender;
    ::kill(cancelled.Pid(), SIGINT);
    auto t = Clock::now();
    auto c = Finish(cancelled);
    EXPECT_LT(secondsSince(t), 1.5);
    auto o = Finish(other);
    EXPECT_LT(secondsSince(t), 3.0);
    expectNoSuccess(c, "cancelled side");
    EXPECT_EQ(lastError(c), kCancelled);
    expectNoSuccess(o, "other side");
    EXPECT_EQ(lastError(o), kToldCancelled);
    EXPECT_TRUE(partials().empty());
  }
}

// Cancelled while the bytes flow (a gigabyte of zeros, so there is time):
// the receiver's temporary file is removed and an older file of the same
// name stays as it was.
TEST_F(Endings, CancelWhileStreaming) {
  enter({"10.99.0.1"});
  auto path = sparse("big.bin", std::uintmax_t{1} << 30);
  std::ofstream(out() / "big.bin") << "the older file";
  const struct {
    const char* name;
    bool cancelSender;
    int signal;
  } cases[] = {{"the receiver, by SIGINT", false, SIGINT},
               {"the sender, by SIGTERM", true, SIGTERM},
               {"the receiver, by SIGHUP (its terminal or host went away)", false, SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = Sidecar("send-file", common({"--path", path.string(), "--direct-only"}));
    auto receiver = Sidecar("recv", common({"--code", ReadCode(*sender), "--out", out().string()}));
    ASSERT_TRUE(waitForPartial(1 << 20));
    auto& cancelled = c.cancelSender ? *sender : *receiver;
    auto& other = c.cancelSender ? *receiver : *sender;
    ::kill(cancelled.Pid(), c.signal);
    auto t = Clock::now();
    auto x = Finish(cancelled);
    EXPECT_LT(secondsSince(t), 1.5);
    auto o = Finish(other);
    EXPECT_LT(secondsSince(t), 3.0);
    expectNoSuccess(x, "cancelled side");
    EXPECT_EQ(lastError(x), kCancelled);
    expectNoSuccess(o, "other side");
    EXPECT_EQ(lastError(o), kToldCancelled);
    EXPECT_TRUE(partials().empty());
    EXPECT_EQ(ReadFile(out() / "big.bin"), "the older file");
  }
}

// A sidecar started as a host starts it, with its standard output on a pipe
// whose reading end the test holds: the host can close it without a word,
// as a host that stops reading or crashes does.
class ClosableOutput {
 public:
  ClosableOutput(const std::string& command, std::vector<std::string> args) {
    args.insert(args.begin(), {testsupport::BinPath("sidecars/zelk-wormhole/zelk-wormhole"), command});
    // Close-on-exec: a process started later must not hold the reading end
    // too (the dup onto descriptor 1 is inherited as it should be).
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start the sidecar");
    fd_ = out[0];
  }
  ~ClosableOutput() {
    CloseOutput();
    if (status_ == -2) {
      ::kill(pid_, SIGKILL);
      (void)::waitpid(pid_, nullptr, 0);
    }
  }
  // The first line, which must be a "code" event: its code.
  std::string ReadCode() {
    std::string line;
    char ch = 0;
    while (line.size() < 4096 && ::read(fd_, &ch, 1) == 1 && ch != '\n') line += ch;
    return nlohmann::json::parse(line).at("code").get<std::string>();
  }
  void CloseOutput() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The exit status (128 + the signal's number for a signal), or -1 when
  // `limit` passes first.
  int Wait(std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (status_ == -2 && Clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return status_ == -2 ? -1 : status_;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = -2;  // still running
};

// The host goes away while a file streams, without a signal: it closes its
// end of the sidecar's standard output (no line is due then, so only
// watching the pipe notices), or the host process dies. The sidecar ends as
// cancelled within moments, its peer is told, and the temporary file is
// gone.
TEST_F(Endings, TheHostGoesAway) {
  enter({"10.99.0.1"});
  auto path = sparse("big.bin", std::uintmax_t{1} << 30);
  const std::string older = "the older file";
  enum class Gone { receiverOutputClosed, senderOutputClosed, receiverParentDied };
  const struct {
    const char* name;
    Gone how;
  } cases[] = {
      {"the host closes the receiver's standard output", Gone::receiverOutputClosed},
      {"the host closes the sender's standard output", Gone::senderOutputClosed},
      {"the receiver's parent process dies", Gone::receiverParentDied},
  };
  const auto sidecarPath = testsupport::BinPath("sidecars/zelk-wormhole/zelk-wormhole");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(out() / "big.bin") << older;
    std::unique_ptr<ClosableOutput> hostless;  // the side whose host goes
    std::unique_ptr<Process> sender, receiver;
    const std::vector<std::string> sendArgs = common({"--path", path.string(), "--direct-only"});
    std::string code;
    if (c.how == Gone::senderOutputClosed) {
      hostless = std::make_unique<ClosableOutput>("send-file", sendArgs);
      code = hostless->ReadCode();
    } else {
      sender = Sidecar("send-file", sendArgs);
      code = ReadCode(*sender);
    }
    const auto recvArgs = common({"--code", code, "--out", out().string()});
    if (c.how == Gone::receiverOutputClosed) {
      hostless = std::make_unique<ClosableOutput>("recv", recvArgs);
    } else if (c.how == Gone::receiverParentDied) {
      // The receiver's parent is a shell that the test kills; the receiver
      // keeps the test's pipe as its standard output. The shell tells the
      // receiver's process id on standard error. The test takes in orphans,
      // so that it can wait for the receiver's end.
      ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
      std::string line = "'" + sidecarPath + "' recv";
      for (const auto& a : recvArgs) line += " '" + a + "'";
      receiver = std::make_unique<Process>(std::vector<std::string>{"/bin/sh", "-c", line + " & echo $! >&2; wait"});
    } else {
      receiver = Sidecar("recv", recvArgs);
    }
    ASSERT_TRUE(waitForPartial(1 << 20));

    const auto t = Clock::now();
    Outcome told;
    if (c.how == Gone::receiverParentDied) {
      receiver->Kill();
      // The output ends when the receiver does.
      const auto until = Clock::now() + 5s;
      while (receiver->ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()))) {
      }
      const pid_t orphan = std::stoi(receiver->StderrText());
      if (Clock::now() >= until) ::kill(orphan, SIGKILL);
      int st = 0;
      ASSERT_EQ(::waitpid(orphan, &st, 0), orphan);
      ASSERT_TRUE(WIFEXITED(st)) << "the receiver outlived its parent, or ended by a signal";
      EXPECT_EQ(WEXITSTATUS(st), 1);
      EXPECT_LT(secondsSince(t), 1.5);
      const auto& lines = receiver->StdoutLines();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), R"({"type":"error","error":"context canceled"})");
      told = Finish(*sender);
    } else {
      hostless->CloseOutput();
      EXPECT_EQ(hostless->Wait(5s), 1);
      EXPECT_LT(secondsSince(t), 1.5);
      told = Finish(c.how == Gone::senderOutputClosed ? *receiver : *sender);
    }
    EXPECT_LT(secondsSince(t), 3.0);
    expectNoSuccess(told, "the other side");
    EXPECT_EQ(lastError(told), kToldCancelled);
    EXPECT_TRUE(partials().empty());
    // (The size first: a gigabyte is slow to compare.)
    const auto kept = fs::file_size(out() / "big.bin");
    EXPECT_EQ(kept, older.size());
    if (kept == older.size()) {
      EXPECT_EQ(ReadFile(out() / "big.bin"), older);
    }
  }
}

// A second signal while the first one's clean-up waits on a rendezvous
// server that has stopped answering: the process ends at once, status 1,
// its last line still the cancel's.
TEST_F(Endings, ASecondSignalEndsTheCleanUpAtOnce) {
  enter({"10.99.0.1"});
  auto path = sparse("big.bin", std::uintmax_t{1} << 30);
  auto sender = Sidecar("send-file", common({"--path", path.string(), "--direct-only"}));
  auto receiver = Sidecar("recv", common({"--code", ReadCode(*sender), "--out", out().string()}));
  ASSERT_TRUE(waitForPartial(1 << 20));
  ::kill(server_->Pid(), SIGSTOP);
  ::kill(receiver->Pid(), SIGINT);
  std::this_thread::sleep_for(300ms);
  ::kill(receiver->Pid(), SIGINT);
  auto t = Clock::now();
  auto r = Finish(*receiver);
  ::kill(server_->Pid(), SIGCONT);
  // Well inside the two seconds the clean-up could otherwise take.
  EXPECT_LT(secondsSince(t), 1.0);
  expectNoSuccess(r, "receiver");
  EXPECT_EQ(lastError(r), kCancelled);
  EXPECT_TRUE(partials().empty());
  auto s = Finish(*sender);
  expectNoSuccess(s, "sender");
}

// One of the sender's direct addresses leads nowhere: packets to it vanish
// (a route into a tunnel device that nothing reads), as behind a dead VPN
// interface. The receiver's direct phase ends as soon as the other address
// is confirmed instead of waiting its 5 seconds for the silent one. The time
// is the receiver's own, from its "transit" line to its "transferring"
// line, so that slow process starts on a busy machine do not count.
TEST_F(Endings, ASilentDirectHintDoesNotDelayTheTransfer) {
  enter({"10.99.0.1"});
  if (std::system("ip tuntap add dev zwhole mode tun && ip link set zwhole up && "
                  "ip route add 10.99.0.2/32 dev zwhole") != 0) {
    GTEST_SKIP() << "no tunnel device here";
  }
  auto data = RandomBytes(20000, 7);
  auto path = input("g.bin", data);
  auto sender =
      TestPeer("send-file", peerArgs({"--path", path.string(), "--name", "g.bin", "--hints", "10.99.0.2,10.99.0.1"}));
  auto receiver =
      Sidecar("recv", common({"--code", ReadCode(*sender), "--out", out().string(), "--events", "extended"}));
  std::optional<Clock::time_point> transit, transferring;
  while (!transferring) {
    auto line = receiver->ReadLine(std::chrono::seconds(30));
    if (!line) break;
    if (line->find(R"("phase":"transit")") != std::string::npos) transit = Clock::now();
    if (line->find(R"("phase":"transferring")") != std::string::npos) transferring = Clock::now();
  }
  auto r = Finish(*receiver);
  auto s = Finish(*sender);
  ASSERT_TRUE(transit && transferring) << (r.raw.empty() ? "" : r.raw.back());
  EXPECT_LT(std::chrono::duration<double>(*transferring - *transit).count(), 2.5);
  ASSERT_EQ(r.status, 0) << (r.raw.empty() ? "" : r.raw.back());
  EXPECT_EQ(ReadFile(out() / "g.bin"), data);
  EXPECT_EQ(s.Last().value("type", ""), "complete");
}

// A rendezvous server that sends a record over the size limit: the run
// fails with the reader's error at once instead of waiting for its
// deadline.
TEST_F(Endings, AnOversizedServerRecordFailsAtOnce) {
  enter({}, {"--oversize-after-open"});
  auto start = Clock::now();
  auto sender = Sidecar("send-text", common({"--message", "hello"}));
  auto s = Finish(*sender);
  EXPECT_LT(secondsSince(start), 5.0);
  expectNoSuccess(s, "sender");
  EXPECT_EQ(lastError(s).rfind("WS Read: ", 0), 0u) << lastError(s);
}

}  // namespace
}  // namespace e2e

// The command line as the host meets it: the real program, its event lines,
// its standard error and its exit status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sidecars/zelk-wormhole/commands.h"
#include "testing/process.h"

namespace sidecar {
namespace {

namespace fs = std::filesystem;

// A TCP listener on 127.0.0.1 that nobody is expected to reach.
class QuietListener {
 public:
  QuietListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~QuietListener() { ::close(fd_); }
  std::string Port() const { return std::to_string(port_); }
  // True when a connection is waiting to be accepted.
  bool Reached() const {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that was just free: connecting to it is refused.
std::string closedPort() {
  QuietListener l;
  return l.Port();
}

// s inside a JSON string, for the texts below (quotes are all they need).
std::string inJSON(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

struct Run {
  int status;
  std::vector<std::string> out;
  std::string err;
};

Run sidecarRun(std::vector<std::string> args) {
  args.insert(args.begin(), testsupport::BinPath("sidecars/zelk-wormhole/zelk-wormhole"));
  testsupport::Process p(args);
  int status = p.Wait(std::chrono::seconds(30));
  return {status, p.StdoutLines(), p.StderrText()};
}

const std::string kCommonUsage[] = {
    "  -appid string\n    \twormhole AppID (default \"zelk.app/messenger/wormhole\")\n",
    "  -direct-only\n    \tdisable transit relay\n",
    "  -rendezvous string\n    \trendezvous URL (default \"ws://relay.wormhole.zelk.app:4000/v1\")\n",
    "  -timeout duration\n    \toperation timeout (default 30m0s)\n",
    "  -transit string\n    \ttransit relay host:port (default \"transit.wormhole.zelk.app:4001\")\n",
};

const std::string kEventsUsage =
    "  -events string\n    \tevent lines: basic, or extended (phase, offer and progress lines, error kinds) (default "
    "\"basic\")\n";
const std::string kSendTextUsage = "Usage of send-text:\n" + kCommonUsage[0] + kCommonUsage[1] + kEventsUsage +
                                   "  -message string\n    \tmessage body\n" +
                                   "  -message-stdin\n    \tread the message from standard input, all of it\n" +
                                   kCommonUsage[2] + kCommonUsage[3] + kCommonUsage[4];
const std::string kStallUsage =
    "  -stall-timeout duration\n    \tend a file transfer whose connection moves no data for this long (0: never)\n";
const std::string kSendFileUsage = "Usage of send-file:\n" + kCommonUsage[0] + kCommonUsage[1] + kEventsUsage +
                                   "  -path string\n    \tfile path\n" + kCommonUsage[2] + kStallUsage +
                                   kCommonUsage[3] + kCommonUsage[4];
const std::string kRecvUsage =
    "Usage of recv:\n" + kCommonUsage[0] + "  -code string\n    \twormhole code\n" +
    "  -code-stdin\n    \tread the code from the first line of standard input\n" +
    "  -confirm\n    \tafter the offer line, read accept or reject from standard input\n" + kCommonUsage[1] +
    kEventsUsage +
    "  -extract\n    \tsave a directory offer as a folder (its zip extracted), under a free name: NAME, NAME (2), "
    "...\n" +
    "  -keep-both\n    \tnever replace an existing file: save as NAME (2).EXT, NAME (3).EXT, ...\n" +
    "  -max-bytes int\n    \tdecline offers larger than this many bytes (0: no limit)\n" +
    "  -out string\n    \toutput directory (default \".\")\n" +
    "  -relay-after duration\n    \ttry the sender's relay this long after its direct addresses (not given: only once "
    "they have failed)\n" +
    kCommonUsage[2] +
    "  -resume\n    \tkeep what arrives of a transfer that fails, and go on from what an earlier run kept\n" +
    kStallUsage + kCommonUsage[3] + kCommonUsage[4];

TEST(CommandLine, RejectedRunsEndWithOneErrorLine) {
  struct Case {
    std::vector<std::string> args;
    std::string line;     // the one event line
    std::string errText;  // standard error, exact ("" for nothing)
  } cases[] = {
      {{}, R"({"type":"error","error":"expected command: send-text, recv-text, send-file, recv"})", ""},
      {{"Recv"}, R"({"type":"error","error":"unknown command \"Recv\""})", ""},
      {{"", "--code", "x"}, R"({"type":"error","error":"unknown command \"\""})", ""},
      {{"send-text\n"}, R"({"type":"error","error":"unknown command \"send-text\\n\""})", ""},
      {{"<send>"}, R"({"type":"error","error":"unknown command \"\u003csend\u003e\""})", ""},
      {{"--help"}, R"({"type":"error","error":"unknown command \"--help\""})", ""},
      // Required flags, checked after parsing and before anything else.
      {{"send-text"}, R"({"type":"error","error":"message is required"})", ""},
      {{"send-text", "--message", ""}, R"({"type":"error","error":"message is required"})", ""},
      {{"send-text", "hello", "-message", "x"}, R"({"type":"error","error":"message is required"})", ""},
      {{"send-text", "--", "-message", "x"}, R"({"type":"error","error":"message is required"})", ""},
      {{"recv-text"}, R"({"type":"error","error":"code is required"})", ""},
      {{"recv", "--out", "/nonexistent/never"}, R"({"type":"error","error":"code is required"})", ""},
      {{"send-file"}, R"({"type":"error","error":"path is required"})", ""},
      {{"send-file", "-path="}, R"({"type":"error","error":"path is required"})", ""},
      // The flag parser: its message and the usage on standard error.
      {{"recv", "--bogus"},
       R"({"type":"error","error":"flag provided but not defined: -bogus"})",
       "flag provided but not defined: -bogus\n" + kRecvUsage},
      {{"send-text", "--message", "x", "--timeout", "5"},
       R"({"type":"error","error":"invalid value \"5\" for flag -timeout: parse error"})",
       "invalid value \"5\" for flag -timeout: parse error\n" + kSendTextUsage},
      {{"recv", "--direct-only=maybe"},
       R"({"type":"error","error":"invalid boolean value \"maybe\" for -direct-only: parse error"})",
       "invalid boolean value \"maybe\" for -direct-only: parse error\n" + kRecvUsage},
      {{"recv", "--code"},
       R"({"type":"error","error":"flag needs an argument: -code"})",
       "flag needs an argument: -code\n" + kRecvUsage},
      {{"send-text", "---message=x"},
       R"({"type":"error","error":"bad flag syntax: ---message=x"})",
       "bad flag syntax: ---message=x\n" + kSendTextUsage},
      {{"send-text", "-h"}, R"({"type":"error","error":"flag: help requested"})", kSendTextUsage},
      {{"recv", "--help", "--code", "1-a-b"}, R"({"type":"error","error":"flag: help requested"})", kRecvUsage},
      // A flag error comes before the missing flag.
      {{"send-file", "--timeout", "soon"},
       R"({"type":"error","error":"invalid value \"soon\" for flag -timeout: parse error"})",
       "invalid value \"soon\" for flag -timeout: parse error\n" + kSendFileUsage},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    auto r = sidecarRun(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::vector<std::string>{c.line});
    EXPECT_EQ(r.err, c.errText);
  }
}

TEST(CommandLine, RequiredFlagsAreCheckedBeforeAnyConnection) {
  QuietListener l;
  const std::string url = "ws://127.0.0.1:" + l.Port() + "/v1";
  const std::string relay = "127.0.0.1:" + l.Port();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"send-text", "--rendezvous", url, "--transit", relay}, "message is required"},
      {{"recv-text", "--rendezvous", url}, "code is required"},
      {{"recv", "--rendezvous", url, "--out", "."}, "code is required"},
      {{"send-file", "--rendezvous", url, "--transit", relay}, "path is required"},
      {{"recv", "--rendezvous", url, "--code", "1-a-b", "--relay-after=-1ms"}, "relay-after must be 0 or more"},
      {{"recv-text", "--rendezvous", url, "--code", "1-a-b", "--stall-timeout=-1s"},
       "stall-timeout must be 0 (no limit) or at least 1s"},
      {{"send-file", "--rendezvous", url, "--path", "x", "--stall-timeout=-1s"},
       "stall-timeout must be 0 (no limit) or at least 1s"},
      // Refused as --message-stdin refuses it, not sent with replacement
      // characters.
      {{"send-text", "--rendezvous", url, "--timeout", "3s", "--message", "caf\xe9"}, "message is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    auto r = sidecarRun(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, std::vector<std::string>{R"({"type":"error","error":")" + c.err + "\"}"}) << c.args[0];
    EXPECT_FALSE(l.Reached()) << c.args[0] << " connected before checking its flags";
  }
}

// Only a regular file (or a folder) is offered: anything else is refused
// before any network step, and at once (a FIFO without a writer must not
// block).
TEST(CommandLine, SendFileOffersOnlyARegularFile) {
  auto dir = fs::temp_directory_path() / ("zw-cli-src-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto missing = dir / "missing" / "x.bin", fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {missing, ": No such file or directory"},
      {fifo, ": not a regular file"},
      {"/dev/zero", ": not a regular file"},
  };
  QuietListener l;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto start = std::chrono::steady_clock::now();
    auto r = sidecarRun({"send-file", "--path", c.path.string(), "--rendezvous", "ws://127.0.0.1:" + l.Port() + "/v1"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::vector<std::string>{R"({"type":"error","error":"open )" + c.path.string() + c.error + "\"}"});
  }
  EXPECT_FALSE(l.Reached());
  fs::remove_all(dir);
}

// The kind of the failures met before anything connects: a source that is
// not a regular file, server flags that cannot be dialled, in every
// command that uses them, empty server flags in every command, an argument
// that would leave the flags after it unread, and a stall limit below a
// second. The receiving commands and send-text never use a relay address
// of their own, nor send-file with --direct-only: a malformed --transit
// they ignore does not stop them, and they go on to the rendezvous server
// (here a listener that never answers, until their --timeout). Where a
// dropped or empty flag would lead to the public servers, "--timeout 0"
// comes first: the deadline has passed, and no name is looked up.
TEST(CommandLine, KindsOfFailuresBeforeAnyConnection) {
  auto dir = fs::temp_directory_path() / ("zw-cli-kinds-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string fifo = (dir / "fifo").string(), file = (dir / "x.bin").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  { std::ofstream(file) << "content"; }
  { std::ofstream(dir / "a\\b") << "a backslash in its name"; }
  QuietListener l;
  const std::string url = "ws://127.0.0.1:" + l.Port() + "/v1";
  const std::string relayText = "invalid TransitRelayAddress: address ";
  struct Case {
    std::vector<std::string> args;
    std::string kind;
    std::string error;  // "": not compared
    bool connects = false;
  } cases[] = {
      {{"send-file", "--path", fifo, "--rendezvous", url}, "file", "open " + fifo + ": not a regular file"},
      {{"send-file", "--path", "/dev/zero", "--rendezvous", url}, "file", "open /dev/zero: not a regular file"},
      // A folder is sent, unless a name in it could not be saved on the
      // other side.
      {{"send-file", "--path", dir.string(), "--rendezvous", url},
       "file",
       "open " + dir.string() + "/a\\b: the name cannot be sent: it has a \"\\\""},
      {{"send-file", "--path", file, "--rendezvous", url, "--transit", "garbage"},
       "usage",
       relayText + "garbage: missing port in address"},
      {{"send-file", "--path", file, "--rendezvous", url, "--transit", "127.0.0.1:99999"},
       "usage",
       relayText + "127.0.0.1:99999: invalid port \"99999\""},
      {{"send-file", "--path", file, "--rendezvous", url, "--transit", "http://127.0.0.1:4001"},
       "usage",
       relayText + "http://127.0.0.1:4001: too many colons in address"},
      {{"send-file", "--path", file, "--rendezvous", url, "--transit", "127.0.0.1:"},
       "usage",
       relayText + "127.0.0.1:: invalid port \"\""},
      {{"send-file", "--path", file, "--rendezvous", url, "--transit", ":" + l.Port()},
       "usage",
       relayText + ":" + l.Port() + ": missing host in address"},
      {{"send-text", "--message", "hi", "--rendezvous", "garbage"},
       "usage",
       "invalid RendezvousURL: missing scheme in URL"},
      {{"send-file", "--path", file, "--rendezvous", "http://127.0.0.1:" + l.Port() + "/v1"},
       "usage",
       "invalid RendezvousURL: unsupported URL scheme \"http\""},
      {{"recv-text", "--code", "1-a-b", "--rendezvous", "ws://127.0.0.1:99999/v1"},
       "usage",
       "invalid RendezvousURL: invalid port \"99999\" in URL \"ws://127.0.0.1:99999/v1\""},
      {{"recv", "--code", "1-a-b", "--out", dir.string(), "--rendezvous", "ws://:" + l.Port() + "/v1"},
       "usage",
       "invalid RendezvousURL: missing host in URL"},
      // A boolean given a value without "=", and a lone "--" before flags:
      // the flags after them would go unread.
      {{"recv", "--rendezvous", url, "--timeout", "0", "--code", "1-a-b", "--extract", "true", "--max-bytes", "1000",
        "--out", dir.string()},
       "usage",
       "unexpected argument \"true\": the flags after it would be ignored"},
      {{"send-file", "--timeout", "0", "--path", file, "--direct-only", "false", "--rendezvous", url},
       "usage",
       "unexpected argument \"false\": the flags after it would be ignored"},
      {{"send-text", "--timeout", "0", "--message", "hi", "--", "--rendezvous", url},
       "usage",
       "unexpected argument \"--rendezvous\": the flags after it would be ignored"},
      // Empty server flags: never the public servers in their place.
      {{"send-text", "--timeout", "0", "--message", "hi", "--rendezvous", ""}, "usage", "rendezvous must not be empty"},
      {{"send-file", "--timeout", "0", "--path", file, "--rendezvous", url, "--transit="},
       "usage",
       "transit must not be empty"},
      {{"recv", "--timeout", "0", "--code", "1-a-b", "--out", dir.string(), "--rendezvous", url, "--transit", "",
        "--direct-only"},
       "usage",
       "transit must not be empty"},
      {{"recv-text", "--timeout", "0", "--code", "1-a-b", "--rendezvous", url, "--appid", ""},
       "usage",
       "appid must not be empty"},
      // A stall limit is 0 (none) or a second at least.
      {{"send-file", "--path", file, "--rendezvous", url, "--stall-timeout", "1ns"},
       "usage",
       "stall-timeout must be 0 (no limit) or at least 1s"},
      {{"recv", "--code", "1-a-b", "--out", dir.string(), "--rendezvous", url, "--stall-timeout", "999ms"},
       "usage",
       "stall-timeout must be 0 (no limit) or at least 1s"},
      {{"send-text", "--message", "hi", "--rendezvous", url, "--transit", "garbage", "--timeout", "1s"},
       "timeout",
       "",
       true},
      {{"recv-text", "--code", "1-a-b", "--rendezvous", url, "--transit", "garbage", "--timeout", "1s",
        "--stall-timeout", "0"},
       "timeout",
       "",
       true},
      {{"recv", "--code", "1-a-b", "--out", dir.string(), "--rendezvous", url, "--transit", "host:99999", "--timeout",
        "1s"},
       "timeout",
       "",
       true},
      {{"send-file", "--path", file, "--rendezvous", url, "--transit", "garbage", "--direct-only", "--timeout", "1s",
        "--stall-timeout", "1s"},
       "timeout",
       "",
       true},
  };
  for (auto c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    c.args.insert(c.args.begin() + 1, {"--events", "extended"});
    auto r = sidecarRun(c.args);
    EXPECT_EQ(r.status, 1);
    // A run that connects has written its "connecting" phase first.
    ASSERT_EQ(r.out.size(), c.connects ? 2u : 1u);
    const std::string tail = R"(","kind":")" + c.kind + "\"}";
    EXPECT_TRUE(r.out.back().ends_with(tail)) << r.out.back();
    if (!c.error.empty()) {
      EXPECT_EQ(r.out.back(), R"({"type":"error","error":")" + inJSON(c.error) + tail);
    }
    EXPECT_EQ(l.Reached(), c.connects);
    EXPECT_EQ(r.err, "");
  }
  fs::remove_all(dir);
}

TEST(CommandLine, AnExpiredDeadlineFailsTheFirstNetworkStep) {
  const std::string url = "ws://127.0.0.1:" + closedPort() + "/v1";
  auto file = fs::temp_directory_path() / ("zw-cli-file-" + std::to_string(::getpid()));
  { std::ofstream(file) << "content"; }
  const std::vector<std::vector<std::string>> runs = {
      {"send-text", "--message", "hi", "--timeout", "0", "--rendezvous", url},
      {"send-text", "--message", "hi", "--timeout=-1s", "--rendezvous", url},
      {"recv-text", "--code", "41-galveston-spaniel", "--timeout", "0", "--rendezvous", url},
      {"recv", "--code", "41-galveston-spaniel", "--timeout", "0s", "--rendezvous", url, "--out", "."},
      {"send-file", "--path", file.string(), "--timeout", "0", "--rendezvous", url, "--direct-only"},
  };
  for (const auto& args : runs) {
    auto r = sidecarRun(args);
    EXPECT_EQ(r.status, 1) << args[0];
    // The step that meets the deadline may name itself ("dial URL: ...");
    // the deadline's own text ends the line.
    ASSERT_EQ(r.out.size(), 1u) << args[0];
    const std::string tail = R"(context deadline exceeded"})";
    EXPECT_EQ(r.out[0].rfind(R"({"type":"error","error":")", 0), 0u) << r.out[0];
    ASSERT_GE(r.out[0].size(), tail.size());
    EXPECT_EQ(r.out[0].substr(r.out[0].size() - tail.size()), tail) << r.out[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
  fs::remove(file);
}

// A signal that comes before the program could install its handlers is not
// lost and does not kill it: it cancels the run. The sidecar starts with the
// signal blocked (a mask is inherited), so the signal is sent before any of
// its code runs and stays pending until the program takes it.
TEST(CommandLine, ASignalBeforeTheHandlersCancelsTheRun) {
  QuietListener l;  // takes the connection and never answers
  const std::string url = "ws://127.0.0.1:" + l.Port() + "/v1";
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, sig);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    const auto start = std::chrono::steady_clock::now();
    testsupport::Process p({testsupport::BinPath("sidecars/zelk-wormhole/zelk-wormhole"), "recv-text", "--code",
                            "5-early-bird", "--rendezvous", url, "--timeout", "20s"});
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::kill(p.Pid(), sig);
    EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_EQ(p.StdoutLines().size(), 1u);
    const std::string tail = R"(context canceled"})";
    const std::string& line = p.StdoutLines()[0];
    EXPECT_EQ(line.rfind(R"({"type":"error","error":")", 0), 0u) << line;
    EXPECT_TRUE(line.ends_with(tail)) << line;
  }
}

// The handlers stay in place until the process exits: a signal that comes
// while the run ends never ends the process by the signal's default action,
// before its last line. Probed with the signal the kernel sends when the
// parent dies (while the parent lives the run passes it over), sent without
// pause to runs that end at once (a refused connection) until each has
// ended. Each starts with the signal blocked, as in the test above, so that
// none comes while the program is still being loaded.
TEST(CommandLine, SignalsWhileTheRunEndsNeverKillIt) {
  const std::string url = "ws://127.0.0.1:" + closedPort() + "/v1";
  const int sig = SIGRTMIN;
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, sig);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    testsupport::Process p({testsupport::BinPath("sidecars/zelk-wormhole/zelk-wormhole"), "recv-text", "--code",
                            "5-early-bird", "--rendezvous", url, "--timeout", "20s"});
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // Signals until the process has ended; it is reaped (and its id free
    // for reuse) only after the last one.
    const pid_t pid = p.Pid();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        break;
      }
      if (std::chrono::steady_clock::now() > until) break;
      ::kill(pid, sig);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    ASSERT_EQ(p.Wait(std::chrono::seconds(10)), 1) << "ended by the signal (status 128 + signal) or still running";
    ASSERT_EQ(p.StdoutLines().size(), 1u);
    EXPECT_TRUE(p.StdoutLines()[0].starts_with(R"({"type":"error","error":"dial )")) << p.StdoutLines()[0];
  }
}

TEST(Client, SettingsFromTheFlags) {
  const std::string oldDefault = wormhole::DefaultTransitRelayAddress;
  auto c = client("zelk.app/messenger/wormhole", "ws://127.0.0.1:1/v1", "127.0.0.1:2", false);
  EXPECT_EQ(c.AppID, "zelk.app/messenger/wormhole");
  EXPECT_EQ(c.RendezvousURL, "ws://127.0.0.1:1/v1");
  EXPECT_EQ(c.TransitRelayAddress, "127.0.0.1:2");
  EXPECT_EQ(c.PassPhraseComponentLength, 2);
  EXPECT_FALSE(c.VerifierOk);
  EXPECT_EQ(wormhole::DefaultTransitRelayAddress, oldDefault);

  // Direct only: no relay of its own, and none to fall back on either.
  auto direct = client("a/b", "ws://127.0.0.1:1/v1", "127.0.0.1:2", true);
  EXPECT_EQ(direct.TransitRelayAddress, "");
  EXPECT_EQ(wormhole::DefaultTransitRelayAddress, "");
  EXPECT_EQ(direct.relayAddr(), "");
  EXPECT_TRUE(direct.validateRelayAddr());
  wormhole::DefaultTransitRelayAddress = oldDefault;
}

}  // namespace
}  // namespace sidecar

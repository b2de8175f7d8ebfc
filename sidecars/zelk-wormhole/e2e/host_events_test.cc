// What a host opts into, over real sidecar processes: --events extended
// (phase, offer and progress lines, error kinds), offers declined before
// anything is written (by size, by free space, by the host's answer with
// --confirm), and the code or the message read from standard input. Every
// test runs in a private network namespace with one test address on lo.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "sidecars/zelk-wormhole/e2e/peers.h"
#include "sidecars/zelk-wormhole/e2e/scratch_fixture.h"
#include "testing/servers.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::RendezvousServer;
using testsupport::TransitRelay;

using Lines = std::vector<std::string>;

// A line as the tables below name it: its type, with the phase (and the
// connection) of a phase line and the kind of an offer.
std::string shape(const nlohmann::json& e) {
  const std::string type = e.value("type", "?");
  if (type == "phase") {
    std::string s = "phase:" + e.value("phase", "?");
    if (e.contains("via")) s += ":" + e.value("via", "?");
    return s;
  }
  if (type == "offer") return "offer:" + e.value("kind", "?");
  return type;
}

// Every line's shape, a run of progress lines folded into one "progress".
Lines shapes(const Outcome& o) {
  Lines out;
  for (const auto& e : o.events) {
    auto s = shape(e);
    if (s == "progress" && !out.empty() && out.back() == "progress") continue;
    out.push_back(s);
  }
  return out;
}

// The progress lines: all of `total`, never going back, the last one at
// total, and no more than ten a second (plus the last) over `elapsed`.
void expectProgress(const Outcome& o, std::int64_t total, std::chrono::milliseconds elapsed) {
  std::vector<nlohmann::json> p;
  for (const auto& e : o.events) {
    if (e.value("type", "") == "progress") p.push_back(e);
  }
  ASSERT_FALSE(p.empty());
  std::int64_t before = -1;
  for (const auto& e : p) {
    EXPECT_EQ(e.at("total").get<std::int64_t>(), total);
    EXPECT_GE(e.at("bytes").get<std::int64_t>(), before);
    before = e.at("bytes").get<std::int64_t>();
  }
  EXPECT_EQ(before, total);
  EXPECT_LE(static_cast<std::int64_t>(p.size()), elapsed.count() / 100 + 2);
}

// A sidecar whose standard input the test writes: through a FIFO that a
// shell opens before it becomes the sidecar (same process id).
class WithInput {
 public:
  WithInput(const fs::path& fifo, const std::string& command, std::vector<std::string> args) {
    ::signal(SIGPIPE, SIG_IGN);  // a sidecar that has ended reads no more
    ::mkfifo(fifo.c_str(), 0600);
    std::string line = "exec '" + testsupport::BinPath("sidecars/zelk-wormhole/zelk-wormhole") + "' " + command;
    for (const auto& a : args) line += " '" + a + "'";
    line += " < '" + fifo.string() + "'";
    proc = std::make_unique<testsupport::Process>(std::vector<std::string>{"/bin/sh", "-c", line});
    fd_ = ::open(fifo.c_str(), O_WRONLY);
  }
  ~WithInput() { Close(); }
  void Write(const std::string& s) const { (void)!::write(fd_, s.data(), s.size()); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::unique_ptr<testsupport::Process> proc;

 private:
  int fd_ = -1;
};

// Reads lines up to and including the first of `type`; false if none came.
bool readUntil(testsupport::Process& p, const std::string& type, nlohmann::json* found = nullptr) {
  while (auto line = p.ReadLine(30s)) {
    auto j = nlohmann::json::parse(*line, nullptr, false);
    if (j.is_object() && j.value("type", "") == type) {
      if (found) *found = j;
      return true;
    }
  }
  return false;
}

std::string codeOf(testsupport::Process& p) {
  nlohmann::json j;
  if (!readUntil(p, "code", &j)) throw std::runtime_error("no code line; stderr: " + p.StderrText());
  return j.at("code").get<std::string>();
}

// The files in dir, hidden partial files included.
Lines filesIn(const fs::path& dir) {
  Lines out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

class HostEvents : public ScratchFixture {
 protected:
  HostEvents() { timeout_ = "30s"; }
  void SetUp() override { enter({"10.99.0.1"}, "zw-host-"); }

  fs::path input(const std::string& name, std::size_t size) const {
    auto p = dir_ / "in" / name;
    std::ofstream(p, std::ios::binary) << RandomBytes(size, static_cast<unsigned>(size));
    return p;
  }
  // A file sender with extra flags, and its code.
  // Without a relay of the test's (--transit), the sender offers none.
  std::pair<std::unique_ptr<testsupport::Process>, std::string> sendFile(const fs::path& path, Lines more = {}) {
    if (std::find(more.begin(), more.end(), "--transit") == more.end()) more.push_back("--direct-only");
    more.insert(more.begin(), {"--path", path.string()});
    auto sender = Sidecar("send-file", common(more));
    auto code = codeOf(*sender);
    return {std::move(sender), code};
  }
};

TEST_F(HostEvents, ExtendedLinesOfEachKindOfRun) {
  const Lines sendFileLines = {
      "phase:connecting",          "code",     "phase:waiting",       "phase:verified", "phase:transit",
      "phase:transferring:direct", "progress", "phase:acknowledging", "complete"};
  const Lines fileStart = {"phase:connecting", "phase:waiting", "phase:verified",
                           "offer:file",       "phase:transit", "phase:transferring:direct",
                           "progress"};
  const auto then = [](Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct {
    const char* name;
    std::int64_t size;  // -1: a text
    const char* receiveCommand;
    Lines sender, receiver;
  } cases[] = {
      {"text",
       -1,
       "recv-text",
       {"phase:connecting", "code", "phase:waiting", "phase:verified", "complete"},
       {"phase:connecting", "phase:waiting", "phase:verified", "offer:text", "message", "complete"}},
      {"text received by recv",
       -1,
       "recv",
       {"phase:connecting", "code", "phase:waiting", "phase:verified", "complete"},
       {"phase:connecting", "phase:waiting", "phase:verified", "offer:text", "message", "complete"}},
      // A saved file is synced and renamed into place before it is
      // acknowledged; one received into memory is acknowledged at once.
      {"file of 3 MiB", 3 * 1024 * 1024 + 7, "recv", sendFileLines,
       then(fileStart, {"phase:syncing", "phase:acknowledging", "file", "complete"})},
      {"empty file", 0, "recv", sendFileLines,
       then(fileStart, {"phase:syncing", "phase:acknowledging", "file", "complete"})},
      {"small file into recv-text", 40000, "recv-text", sendFileLines,
       then(fileStart, {"phase:acknowledging", "message", "complete"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<testsupport::Process> sender;
    std::string code;
    if (c.size < 0) {
      sender = Sidecar("send-text", common({"--events", "extended", "--message", "hi there"}));
      code = codeOf(*sender);
    } else {
      std::tie(sender, code) = sendFile(input(std::string(c.name) + ".bin", c.size), {"--events", "extended"});
    }
    const auto started = std::chrono::steady_clock::now();
    Lines receiverFlags = {"--events", "extended", "--code", code};
    if (std::string(c.receiveCommand) == "recv")
      receiverFlags.insert(receiverFlags.end(), {"--out", (dir_ / "out").string()});
    auto receiver = Sidecar(c.receiveCommand, common(receiverFlags));
    auto r = Finish(*receiver);
    auto s = Finish(*sender);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_EQ(r.status, 0) << r.raw.back();
    ASSERT_EQ(s.status, 0) << s.raw.back();
    EXPECT_EQ(shapes(s), c.sender);
    EXPECT_EQ(shapes(r), c.receiver);
    // The offer line has every key, in order, none left out (a text's name
    // is empty).
    const std::string offered = R"({"type":"offer","kind":")" + std::string(c.size < 0 ? "text" : "file") +
                                R"(","name":")" + (c.size < 0 ? "" : std::string(c.name) + ".bin") + R"(","bytes":)" +
                                std::to_string(c.size < 0 ? 8 : c.size) + "}";
    EXPECT_NE(std::find(r.raw.begin(), r.raw.end(), offered), r.raw.end()) << offered;
    if (c.size >= 0) {
      expectProgress(s, c.size, elapsed);
      expectProgress(r, c.size, elapsed);
    }
  }
}

TEST_F(HostEvents, ThroughTheRelay) {
  std::string why;
  // No address on lo but 127.0.0.1: the sender advertises no direct hint.
  if (!testsupport::EnterPrivateNetwork({}, &why)) GTEST_SKIP() << why;
  server_ = std::make_unique<RendezvousServer>();
  TransitRelay relay;
  auto [sender, code] = sendFile(input("relayed.bin", 100000), {"--events", "extended", "--transit", relay.Address()});
  auto r = Finish(*Sidecar("recv", common({"--events", "extended", "--code", code, "--out", (dir_ / "out").string()})));
  auto s = Finish(*sender);
  ASSERT_EQ(r.status, 0) << r.raw.back();
  const auto via = [](const Outcome& o) {
    for (const auto& e : o.events) {
      if (e.value("phase", "") == "transferring") return e.value("via", "?");
    }
    return std::string("none");
  };
  EXPECT_EQ(via(r), "relay");
  EXPECT_EQ(via(s), "relay");
}

// The "kind" of the final error line, with the text unchanged.
TEST_F(HostEvents, ErrorKinds) {
  const std::string closed = "ws://127.0.0.1:1/v1";
  struct {
    const char* name;
    Lines args;  // after the command word
    const char* command;
    const char* kind;
    const char* text;  // the error text's start
  } cases[] = {
      {"missing code", {"--events", "extended"}, "recv", "usage", "code is required"},
      {"unknown flag", {"--events", "extended", "--bogus"}, "recv", "usage", "flag provided but not defined: -bogus"},
      {"code and code-stdin",
       {"--events", "extended", "--code", "1-a-b", "--code-stdin"},
       "recv-text",
       "usage",
       "use either -code or -code-stdin"},
      {"malformed code", {"--events", "extended", "--code", "x-y"}, "recv-text", "bad_code", "non-numeric nameplate"},
      {"no server",
       {"--events", "extended", "--rendezvous", closed, "--message", "m"},
       "send-text",
       "network",
       "dial ws://127.0.0.1:1/v1: "},
      {"deadline",
       {"--events", "extended", "--code", "77-no-peer", "--timeout", "1s"},
       "recv-text",
       "timeout",
       "context deadline exceeded"},
      {"text too long",
       {"--events", "extended", "--message", std::string(40000, 'x')},
       "send-text",
       "too_large",
       "message too long: "},
      {"missing file",
       {"--events", "extended", "--path", "/nonexistent/x"},
       "send-file",
       "file",
       "open /nonexistent/x: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines args = {"--rendezvous", server_->url(), "--appid", kAppID};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto o = Finish(*Sidecar(c.command, args));
    EXPECT_EQ(o.status, 1);
    ASSERT_FALSE(o.events.empty());
    EXPECT_EQ(o.Last().value("kind", "?"), c.kind) << o.raw.back();
    EXPECT_TRUE(o.Last().value("error", "").starts_with(c.text)) << o.raw.back();
    // "kind" follows "error".
    EXPECT_NE(o.raw.back().find("\",\"kind\":\""), std::string::npos);
  }
  // Without --events extended the same line has no kind.
  auto plain = Finish(*Sidecar("recv-text", {"--rendezvous", server_->url(), "--code", "x-y"}));
  EXPECT_EQ(plain.raw, Lines{R"({"type":"error","error":"non-numeric nameplate"})"});
}

// A file that shrank after it was offered: a failure of the local file on
// the sending side, not of the protocol.
TEST_F(HostEvents, FileChangedWhileSentIsAFileError) {
  auto path = input("shrinks.bin", 100000);
  auto [sender, code] = sendFile(path, {"--events", "extended"});
  fs::resize_file(path, 1000);  // measured and offered already
  auto receiver = Sidecar("recv", common({"--code", code, "--out", (dir_ / "out").string()}));
  auto r = Finish(*receiver);
  auto s = Finish(*sender);
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.Last().value("error", ""), "file changed while it was sent: it ended after 1000 of 100000 bytes");
  EXPECT_EQ(s.Last().value("kind", ""), "file");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(filesIn(dir_ / "out"), Lines{});
}

// A folder is listed when its code is made, and its files are sent much
// later (here: after the receiver's host has said yes). A file that a link
// took the place of meanwhile is not sent, whatever the link leads to: the
// send fails as for a file that changed, and nothing arrives.
TEST_F(HostEvents, AFolderFileSwappedForALinkIsNotSent) {
  const fs::path folder = dir_ / "in" / "photos";
  fs::create_directories(folder);
  std::ofstream(folder / "a.txt", std::ios::binary) << "holiday snaps";
  std::ofstream(folder / "b.txt", std::ios::binary) << "more";
  std::ofstream(dir_ / "in" / "secret.txt", std::ios::binary) << "bank details!";
  ASSERT_EQ(fs::file_size(dir_ / "in" / "secret.txt"), fs::file_size(folder / "a.txt"));
  auto [sender, code] = sendFile(folder, {"--events", "extended"});
  WithInput receiver(dir_ / "fifo-swap", "recv",
                     common({"--confirm", "--extract", "--code", code, "--out", (dir_ / "out").string()}));
  ASSERT_TRUE(readUntil(*receiver.proc, "offer"));
  fs::remove(folder / "a.txt");
  fs::create_symlink(dir_ / "in" / "secret.txt", folder / "a.txt");
  receiver.Write("accept\n");
  receiver.Close();
  auto r = Finish(*receiver.proc);
  auto s = Finish(*sender);
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.Last().value("error", ""),
            "file changed while it was sent: " + (folder / "a.txt").string() + " was replaced");
  EXPECT_EQ(s.Last().value("kind", ""), "file");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.Last().value("error", ""), "TransferError: transfer failed on the sending side");
  EXPECT_EQ(filesIn(dir_ / "out"), Lines{});
}

// With --events extended a folder send says first what it leaves out, by
// kind; the default stream has no such line.
TEST_F(HostEvents, AFolderSendSaysWhatItLeavesOut) {
  const fs::path folder = dir_ / "in" / "photos";
  fs::create_directories(folder / "inner");
  std::ofstream(folder / "inner" / "kept.txt", std::ios::binary) << "kept";
  fs::create_symlink(folder / "inner" / "kept.txt", folder / "inner" / "link");
  fs::create_directory_symlink(dir_, folder / "folder-link");
  ASSERT_EQ(::mkfifo((folder / "inner" / "fifo").c_str(), 0600), 0);
  for (const bool extended : {true, false}) {
    SCOPED_TRACE(extended ? "extended" : "basic");
    const fs::path out = dir_ / (extended ? "out-extended" : "out-basic");
    auto sender = Sidecar(
        "send-file", common({"--events", extended ? "extended" : "basic", "--direct-only", "--path", folder.string()}));
    auto r = Finish(*Sidecar("recv", common({"--extract", "--code", codeOf(*sender), "--out", out.string()})));
    auto s = Finish(*sender);
    ASSERT_EQ(s.status, 0) << s.raw.back();
    ASSERT_EQ(r.status, 0) << r.raw.back();
    if (extended) {
      EXPECT_EQ(s.raw.front(), R"({"type":"left_out","links":2,"special":1})");
    } else {
      EXPECT_EQ(s.Types(), (Lines{"code", "complete"}));
    }
    EXPECT_EQ(filesIn(out / "photos"), Lines{"inner"});
    EXPECT_EQ(filesIn(out / "photos" / "inner"), Lines{"kept.txt"});
  }
}

TEST_F(HostEvents, WrongCodeAndCancel) {
  auto sender = Sidecar("send-text", common({"--events", "extended", "--message", "secret"}));
  auto code = codeOf(*sender);
  const std::string wrong = code.substr(0, code.find('-')) + "-wrong-words";
  auto r = Finish(*Sidecar("recv-text", common({"--events", "extended", "--code", wrong})));
  auto s = Finish(*sender);
  EXPECT_EQ(r.Last().value("kind", "?"), "wrong_code") << r.raw.back();
  EXPECT_EQ(s.Last().value("kind", "?"), "wrong_code") << s.raw.back();
  EXPECT_EQ(r.Last().value("error", ""), "decrypt message failed");

  auto waiting = Sidecar("recv-text", common({"--events", "extended", "--code", "55-nobody-here"}));
  ASSERT_TRUE(readUntil(*waiting, "phase"));  // connecting
  ASSERT_TRUE(readUntil(*waiting, "phase"));  // waiting: the mailbox is claimed
  ::kill(waiting->Pid(), SIGINT);
  auto w = Finish(*waiting, 10s);
  EXPECT_EQ(w.Last().value("kind", "?"), "cancelled") << w.raw.back();
  EXPECT_EQ(w.Last().value("error", ""), "context canceled");
}

// An offer over a limit is declined before anything is written: the peer
// gets a rejection with a generic reason (no sizes), the receiver names
// both sizes.
TEST_F(HostEvents, DeclinedBySize) {
  struct {
    const char* name;
    std::size_t size;
    const char* command;
    Lines flags;
    const char* error;  // "" when the offer is taken
  } cases[] = {
      {"over --max-bytes",
       5000,
       "recv",
       {"--max-bytes", "4999"},
       "offer too large: 5000 bytes, more than --max-bytes 4999"},
      {"at --max-bytes", 5000, "recv", {"--max-bytes", "5000"}, ""},
      {"recv-text over 1 MiB",
       (1u << 20) + 1,
       "recv-text",
       {},
       "offer too large: 1048577 bytes, more than recv-text takes (1048576 bytes) without --max-bytes"},
      {"recv-text raised by --max-bytes", (1u << 20) + 1, "recv-text", {"--max-bytes", "2000000"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / ("out-" + std::to_string(&c - cases));
    auto [sender, code] = sendFile(input("offered.bin", c.size), {"--events", "extended"});
    Lines args = common({"--events", "extended", "--code", code});
    if (std::string(c.command) == "recv") args.insert(args.end(), {"--out", out.string()});
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const auto started = std::chrono::steady_clock::now();
    auto r = Finish(*Sidecar(c.command, args));
    auto s = Finish(*sender);
    if (*c.error == '\0') {
      EXPECT_EQ(r.status, 0) << r.raw.back();
      EXPECT_EQ(s.status, 0) << s.raw.back();
      continue;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(shapes(r), (Lines{"phase:connecting", "phase:waiting", "phase:verified", "offer:file", "error"}));
    EXPECT_EQ(r.Last().value("error", ""), c.error);
    EXPECT_EQ(r.Last().value("kind", ""), "too_large");
    EXPECT_EQ(s.Last().value("error", ""), "TransferError: transfer rejected: offer too large");
    EXPECT_EQ(s.Last().value("kind", ""), "rejected");
    EXPECT_FALSE(fs::exists(out));
  }
}

// recv declines a file larger than the free space where it would go: a
// 1 MiB file system of its own, in a mount namespace of this test process.
TEST_F(HostEvents, DeclinedByFreeSpace) {
  const fs::path small = dir_ / "small";
  fs::create_directories(small);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here";
  }
  struct Umount {
    fs::path p;
    ~Umount() { ::umount(p.c_str()); }
  } unmount{small};
  auto [sender, code] = sendFile(input("big.bin", 2 * 1024 * 1024));
  auto r = Finish(*Sidecar("recv", common({"--code", code, "--out", (small / "sub").string()})));
  auto s = Finish(*sender);
  EXPECT_EQ(r.Types(), Lines{"error"});  // the default stream: no offer line
  EXPECT_TRUE(
      r.Last()
          .value("error", "")
          .starts_with("not enough free space: the offer is 2097152 bytes, " + (small / "sub").string() + " has "))
      << r.raw.back();
  EXPECT_EQ(r.Last().count("kind"), 0u);
  // Nothing of the receiver's machine (its path, its free space) reaches the
  // sender.
  EXPECT_EQ(s.Last().value("error", ""), "TransferError: transfer rejected: offer too large");
  EXPECT_TRUE(filesIn(small).empty());

  // One that fits goes through.
  auto [sender2, code2] = sendFile(input("fits.bin", 300000));
  auto r2 = Finish(*Sidecar("recv", common({"--code", code2, "--out", small.string()})));
  EXPECT_EQ(r2.Types(), (Lines{"file", "complete"}));
  EXPECT_EQ(Finish(*sender2).status, 0);
}

// --confirm: the offer line even in the default stream, then one line of
// standard input decides.
TEST_F(HostEvents, ConfirmAnswers) {
  struct {
    const char* name;
    const char* answer;  // nullptr: the input ends
    bool taken;
  } cases[] = {{"accept", "accept\n", true}, {"reject", "reject\n", false}, {"end of input", nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, code] = sendFile(input("asked.bin", 70000));
    const fs::path out = dir_ / ("confirm-" + std::to_string(&c - cases));
    WithInput receiver(dir_ / ("fifo-" + std::to_string(&c - cases)), "recv",
                       common({"--confirm", "--code", code, "--out", out.string()}));
    nlohmann::json offer;
    ASSERT_TRUE(readUntil(*receiver.proc, "offer", &offer));
    EXPECT_EQ(offer.value("name", ""), "asked.bin");
    EXPECT_FALSE(fs::exists(out));  // nothing written while the host decides
    if (c.answer) receiver.Write(c.answer);
    receiver.Close();
    auto r = Finish(*receiver.proc);
    auto s = Finish(*sender);
    if (c.taken) {
      EXPECT_EQ(r.Types(), (Lines{"offer", "file", "complete"}));
      EXPECT_EQ(s.status, 0);
      continue;
    }
    EXPECT_EQ(r.Types(), (Lines{"offer", "error"}));
    EXPECT_EQ(r.Last().value("error", ""), "transfer rejected");
    EXPECT_EQ(s.Last().value("error", ""), "TransferError: transfer rejected");
    EXPECT_FALSE(fs::exists(out));
  }
}

// The question of --confirm has a life of its own: whichever side ends
// while it is open, the other side's host hears of it within two seconds
// (the farewell's bound), not at its own deadline, and a receiver never
// takes an offer its sender has given up on. The sender's --timeout is 30 s.
TEST_F(HostEvents, TheConfirmQuestionEnds) {
  using Clock = std::chrono::steady_clock;
  const auto since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
  enum class Ending { receiverCancelled, receiverTimeout, senderCancelled };
  struct {
    const char* name;
    bool file;
    Ending how;
    const char* receiverError;
    const char* senderError;
  } cases[] = {
      {"receiver cancelled at the question", true, Ending::receiverCancelled, "context canceled",
       "TransferError: transfer cancelled"},
      {"receiver's --timeout at the question", true, Ending::receiverTimeout, "context deadline exceeded",
       "TransferError: transfer failed on the receiving side"},
      {"text sender cancelled while the question is open", false, Ending::senderCancelled,
       "TransferError: transfer cancelled", "context canceled"},
      {"file sender cancelled while the question is open", true, Ending::senderCancelled,
       "TransferError: transfer cancelled", "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = std::to_string(&c - cases);
    std::unique_ptr<testsupport::Process> sender;
    std::string code;
    if (c.file) {
      std::tie(sender, code) = sendFile(input("asked" + n + ".bin", 70000));
    } else {
      sender = Sidecar("send-text", common({"--message", "are you there?"}));
      code = codeOf(*sender);
    }
    const fs::path out = dir_ / ("question-" + n);
    Lines args = common({"--confirm", "--code", code});
    if (c.how == Ending::receiverTimeout) args.insert(args.end(), {"--timeout", "4s"});
    if (c.file) args.insert(args.end(), {"--out", out.string()});
    const auto started = Clock::now();
    WithInput receiver(dir_ / ("fifo-question-" + n), c.file ? "recv" : "recv-text", args);
    ASSERT_TRUE(readUntil(*receiver.proc, "offer"));

    auto& ended = c.how == Ending::senderCancelled ? *sender : *receiver.proc;
    auto& told = c.how == Ending::senderCancelled ? *receiver.proc : *sender;
    if (c.how != Ending::receiverTimeout) ::kill(ended.Pid(), SIGINT);
    const auto acted = Clock::now();
    auto first = Finish(ended);
    if (c.how == Ending::receiverTimeout) {
      EXPECT_LT(since(started), 4.0 + 2.5);
    } else {
      EXPECT_LT(since(acted), 2.5);
    }
    const auto t = Clock::now();
    // The told side ends without anybody's help...
    const auto until = t + 3s;
    while (told.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()))) {
    }
    const double toldAfter = since(t);
    // ... and a host that answers late (here: whatever happened) cannot
    // make a receiver take an offer whose sender has given up.
    receiver.Write("accept\n");
    receiver.Close();
    auto second = Finish(told);
    EXPECT_LT(toldAfter, 2.5) << "the told side waited for its own deadline or for an answer";

    const auto& r = c.how == Ending::senderCancelled ? second : first;
    const auto& s = c.how == Ending::senderCancelled ? first : second;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.Types(), (Lines{"offer", "error"}));
    EXPECT_EQ(r.Last().value("error", ""), c.receiverError);
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.Types(), (Lines{"code", "error"}));
    EXPECT_EQ(s.Last().value("error", ""), c.senderError);
    EXPECT_FALSE(fs::exists(out));
  }
}

// The code and the message from standard input, never on the command line.
TEST_F(HostEvents, SecretsFromStandardInput) {
  const std::string text = "line one\nline two: caf\xc3\xa9";
  WithInput sender(dir_ / "fifo-send", "send-text", common({"--events", "extended", "--message-stdin"}));
  sender.Write(text);
  sender.Close();
  const std::string code = codeOf(*sender.proc);

  // With --confirm as well: the code line comes first.
  WithInput receiver(dir_ / "fifo-recv", "recv-text", common({"--code-stdin", "--confirm"}));
  receiver.Write(code + "\n");
  ASSERT_TRUE(readUntil(*receiver.proc, "offer"));
  receiver.Write("accept\n");
  auto r = Finish(*receiver.proc);
  EXPECT_EQ(Finish(*sender.proc).status, 0);
  ASSERT_EQ(r.Types(), (Lines{"offer", "message", "complete"}));
  EXPECT_EQ(r.events[1].value("message", ""), text);

  struct {
    const char* name;
    std::string input;
    const char* error;
  } bad[] = {
      {"empty", "", "message is required"},
      {"not UTF-8", "caf\xe9", "message is not UTF-8 text"},
      {"far too long", std::string(70000, 'x'), "message too long: more than 65536 bytes of text"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    WithInput p(dir_ / ("fifo-bad-" + std::to_string(&b - bad)), "send-text", common({"--message-stdin"}));
    p.Write(b.input);
    p.Close();
    auto o = Finish(*p.proc);
    EXPECT_EQ(o.raw, Lines{R"({"type":"error","error":")" + std::string(b.error) + "\"}"});
  }
}

TEST(Version, OneLine) {
  testsupport::Process p({testsupport::BinPath("sidecars/zelk-wormhole/zelk-wormhole"), "version"});
  EXPECT_EQ(p.Wait(10s), 0);
  ASSERT_EQ(p.StdoutLines().size(), 1u);
  auto j = nlohmann::json::parse(p.StdoutLines()[0]);
  EXPECT_EQ(p.StdoutLines()[0], R"({"type":"version","version":")" + j.value("version", "") + "\"}");
  EXPECT_TRUE(j.value("version", "").starts_with("v"));
}

}  // namespace
}  // namespace e2e

// Interrupted transfers resumed between real sidecar processes: a first
// run stops part way (the relay cuts it, or the receiver is killed), a
// second run with a new code into the same folder moves only what is
// missing, and the relay's own count says how much it carried. Every test
// runs inside a private network namespace with no direct path, so all
// bytes go through the local relay.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "sidecars/zelk-wormhole/e2e/peers.h"
#include "sidecars/zelk-wormhole/e2e/scratch_fixture.h"
#include "testing/servers.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TransitRelay;

constexpr std::size_t kSize = 4 << 20;

// How the first run stops.
enum class Interruption {
  cut,   // the relay closes both connections after 60 % of the file
  kill,  // the receiver is killed (SIGKILL) while the sender pauses at 60 %
};

// What the relay carried from the sender's side over a pair's life.
std::int64_t carried(const TransitRelay& relay) {
  std::int64_t n = 0;
  for (const auto& line : relay.Report()) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == "closed") n += j.value("a_to_b", std::int64_t{0});
  }
  return n;
}

// The code of a sender run with --events extended: its "code" line comes
// after a line or two of its own.
std::string extendedCode(testsupport::Process& p) {
  for (int i = 0; i < 5; ++i) {
    auto line = p.ReadLine(30s);
    if (!line) break;
    auto j = nlohmann::json::parse(*line, nullptr, false);
    if (j.is_object() && j.value("type", "") == "code") return j.at("code").get<std::string>();
  }
  throw std::runtime_error("no code line; stderr: " + p.StderrText());
}

class Resume : public ScratchFixture {
 protected:
  void SetUp() override {
    ScratchFixture::enter({}, "zw-resume-");
    if (!IsSkipped()) fs::create_directories(out());
  }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The size of the kept data in out(), 0 when there is none.
  std::uintmax_t keptData() const {
    for (const auto& e : fs::directory_iterator(out())) {
      std::error_code ec;
      if (e.path().filename().string().rfind(".zw-resume-", 0) == 0) return fs::file_size(e.path() / "data", ec);
    }
    return 0;
  }

  std::unique_ptr<testsupport::Process> receiver(const std::string& code, bool resume, bool extract = false) {
    std::vector<std::string> flags = {"--events", "extended", "--code", code, "--out", out().string()};
    if (resume) flags.push_back("--resume");
    if (extract) flags.push_back("--extract");
    return Sidecar("recv", common(flags));
  }
  std::unique_ptr<testsupport::Process> sender(const fs::path& path, const TransitRelay& relay) {
    return Sidecar("send-file",
                   common({"--events", "extended", "--transit", relay.Address(), "--path", path.string()}));
  }
  std::unique_ptr<testsupport::Process> testPeer(const fs::path& path, const TransitRelay& relay,
                                                 std::vector<std::string> more) {
    std::vector<std::string> a = {"--rendezvous",  server_->url(), "--appid",     kAppID,   "--transit",
                                  relay.Address(), "--path",       path.string(), "--name", path.filename().string()};
    a.insert(a.end(), more.begin(), more.end());
    return TestPeer("send-file", a);
  }
};

const nlohmann::json* findLine(const Outcome& o, const std::string& type) {
  for (const auto& e : o.events) {
    if (e.value("type", "") == type) return &e;
  }
  return nullptr;
}

TEST_F(Resume, InterruptedThenResumed) {
  if (IsSkipped()) return;
  const struct {
    const char* name;
    Interruption how;
    bool resume;                // the first run's receiver keeps what arrives
    bool change;                // the source changes between the runs (same name and size)
    bool plainSender;           // the second run's sender cannot resume
    double keptMin, keptMax;    // kept after the first run, a share of the file
    double movedMin, movedMax;  // what the relay carries the second time
  } cases[] = {
      {"cut at 60 %, resumed", Interruption::cut, true, false, false, 0.55, 0.60, 0.40, 0.45},
      {"receiver killed, resumed", Interruption::kill, true, false, false, 0.20, 0.60, 0.40, 0.81},
      {"the source changed", Interruption::cut, true, true, false, 0.55, 0.60, 1.0, 1.01},
      {"a sender without the extension", Interruption::cut, true, false, true, 0.55, 0.60, 1.0, 1.01},
      {"no --resume: nothing kept", Interruption::cut, false, false, false, 0, 0, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out());
    fs::create_directories(out());
    std::string data = RandomBytes(kSize, 11);
    const fs::path path = dir_ / "in" / "big.bin";
    std::ofstream(path, std::ios::binary) << data;
    const auto at60 = static_cast<std::int64_t>(kSize * 6 / 10);

    // The first run.
    std::int64_t kept = 0;
    if (c.how == Interruption::cut) {
      TransitRelay relay({"--cut-after", std::to_string(at60)});
      auto s = sender(path, relay);
      auto r = receiver(extendedCode(*s), c.resume);
      auto ro = Finish(*r);
      (void)Finish(*s);
      ASSERT_EQ(ro.status, 1);
      EXPECT_EQ(ro.Last().value("type", ""), "error");
      EXPECT_EQ(ro.Last().contains("kept"), c.resume) << ro.raw.back();
      kept = ro.Last().value("kept", std::int64_t{0});
      EXPECT_EQ(static_cast<std::uintmax_t>(kept), keptData());
    } else {
      TransitRelay relay;
      auto s = testPeer(path, relay, {"--pause-at", std::to_string(at60), "--pause-ms", "4000"});
      auto r = receiver(extendedCode(*s), c.resume);
      for (auto until = std::chrono::steady_clock::now() + 30s;
           keptData() < kSize / 2 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(5ms);
      }
      std::this_thread::sleep_for(300ms);  // everything before the pause has arrived
      r->Kill();
      (void)Finish(*r);
      (void)Finish(*s);
    }
    if (!c.resume) {
      EXPECT_EQ(entries(), std::vector<std::string>{});
      continue;
    }
    // The kept part, as the second run will see it.
    const auto keptShare = [&](std::int64_t n) { return static_cast<double>(n) / kSize; };
    if (c.how == Interruption::cut) {
      EXPECT_GE(keptShare(kept), c.keptMin);
      EXPECT_LE(keptShare(kept), c.keptMax);
    }
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].rfind(".zw-resume-", 0), 0u);

    if (c.change) {
      data[1000] ^= 0x5a;
      std::ofstream(path, std::ios::binary) << data;
    }

    // The second run: a new code, the same folder.
    TransitRelay relay;
    auto s = c.plainSender ? testPeer(path, relay, {"--without-resume", "1"}) : sender(path, relay);
    auto r = receiver(extendedCode(*s), true);
    auto ro = Finish(*r);
    auto so = Finish(*s);
    ASSERT_EQ(ro.status, 0) << (ro.raw.empty() ? "" : ro.raw.back());
    EXPECT_EQ(so.status, 0) << (so.raw.empty() ? "" : so.raw.back());
    EXPECT_EQ(ReadFile(out() / "big.bin"), data);
    EXPECT_EQ(entries(), std::vector<std::string>{"big.bin"});
    const double moved = static_cast<double>(carried(relay)) / kSize;
    EXPECT_GE(moved, c.movedMin);
    EXPECT_LE(moved, c.movedMax);
    // Both sides say where it went on from; progress counts from there.
    const auto* resumed = findLine(ro, "resume");
    if (c.movedMin < 1.0) {
      ASSERT_TRUE(resumed);
      const std::int64_t from = resumed->value("bytes", std::int64_t{0});
      if (c.how == Interruption::cut) {
        EXPECT_EQ(from, kept);
      }
      EXPECT_GE(keptShare(from), c.keptMin);
      EXPECT_EQ(resumed->value("total", std::int64_t{0}), std::int64_t(kSize));
      EXPECT_GE(findLine(ro, "progress")->value("bytes", std::int64_t{0}), from);
      EXPECT_TRUE(findLine(so, "resume"));
    } else {
      EXPECT_FALSE(resumed);
    }
  }
}

// A folder received as its zip stream: the sender's stream of the same
// folder is the same bytes again, so the second run goes on from the
// first's; a folder whose files changed (same names and sizes) moves whole,
// the sender making its stream afresh after the verdict.
TEST_F(Resume, AFoldersZipStreamResumes) {
  if (IsSkipped()) return;
  for (bool change : {false, true}) {
    SCOPED_TRACE(change ? "changed" : "unchanged");
    fs::remove_all(out());
    fs::create_directories(out());
    const fs::path folder = dir_ / "in" / "photos";
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (int i = 0; i < 4; ++i) {
      std::ofstream(folder / ("p" + std::to_string(i)), std::ios::binary) << RandomBytes(1 << 20, 20 + i);
    }
    {
      TransitRelay relay({"--cut-after", std::to_string((4 << 20) / 2)});
      auto s = sender(folder, relay);
      auto r = receiver(extendedCode(*s), true);
      auto ro = Finish(*r);
      (void)Finish(*s);
      ASSERT_EQ(ro.status, 1);
      EXPECT_GT(ro.Last().value("kept", std::int64_t{0}), 1 << 20);
    }
    if (change) std::ofstream(folder / "p0", std::ios::binary) << RandomBytes(1 << 20, 99);
    TransitRelay relay;
    auto s = sender(folder, relay);
    auto r = receiver(extendedCode(*s), true);
    auto ro = Finish(*r);
    ASSERT_EQ(ro.status, 0) << ro.raw.back();
    EXPECT_EQ(Finish(*s).status, 0);
    EXPECT_EQ(findLine(ro, "resume") != nullptr, !change);
    if (change) {
      EXPECT_GT(carried(relay), 4 << 20);
    } else {
      EXPECT_LT(carried(relay), (4 << 20) * 6 / 10);
    }
    // The zip is the one a whole run brings.
    const auto resumedZip = ReadFile(out() / "photos");
    fs::remove(out() / "photos");
    TransitRelay again;
    auto s2 = sender(folder, again);
    auto r2 = Sidecar("recv", common({"--code", extendedCode(*s2), "--out", out().string()}));
    ASSERT_EQ(Finish(*r2).status, 0);
    (void)Finish(*s2);
    EXPECT_EQ(ReadFile(out() / "photos"), resumedZip);
  }
}

// A folder received with --extract lands entry by entry as it arrives: a
// --resume run that stops keeps the tree landed up to its last boundary
// between entries, and the next run goes on from there and lands exactly
// the folder sent; a folder that changed (same names and sizes) moves
// whole and lands as it is now; without --resume nothing stays.
TEST_F(Resume, AFolderLandingAsItArrivesResumes) {
  if (IsSkipped()) return;
  const struct {
    const char* name;
    bool resume;
    bool change;
  } cases[] = {
      {"cut at 60 %, resumed", true, false},
      {"the folder changed", true, true},
      {"no --resume: nothing kept", false, false},
  };
  const fs::path folder = dir_ / "in" / "photos";
  constexpr std::size_t kFile = 600 << 10;
  constexpr std::int64_t kTotal = 7 * kFile + 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out());
    fs::create_directories(out());
    fs::remove_all(folder);
    for (int i = 0; i < 7; ++i) {
      const fs::path p = folder / (i < 4 ? "a" : "b/c") / ("p" + std::to_string(i));
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << RandomBytes(kFile, 40 + i);
    }
    std::ofstream(folder / "top.txt", std::ios::binary) << "hello";
    fs::create_directories(folder / "empty");

    std::int64_t kept = 0;
    {
      TransitRelay relay({"--cut-after", std::to_string(kTotal * 6 / 10)});
      auto s = sender(folder, relay);
      auto r = receiver(extendedCode(*s), c.resume, true);
      auto ro = Finish(*r);
      (void)Finish(*s);
      ASSERT_EQ(ro.status, 1);
      EXPECT_EQ(ro.Last().contains("kept"), c.resume) << ro.raw.back();
      kept = ro.Last().value("kept", std::int64_t{0});
    }
    if (!c.resume) {
      EXPECT_EQ(entries(), std::vector<std::string>{});
      continue;
    }
    // Kept up to a boundary: at most one file short of where it stopped.
    EXPECT_GE(kept, kTotal * 6 / 10 - static_cast<std::int64_t>(kFile) - (64 << 10));
    EXPECT_LE(kept, kTotal * 6 / 10);
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].rfind(".zw-resume-", 0), 0u);

    if (c.change) std::ofstream(folder / "a" / "p0", std::ios::binary) << RandomBytes(kFile, 99);
    TransitRelay relay;
    auto s = sender(folder, relay);
    auto r = receiver(extendedCode(*s), true, true);
    auto ro = Finish(*r);
    ASSERT_EQ(ro.status, 0) << ro.raw.back();
    EXPECT_EQ(Finish(*s).status, 0);
    EXPECT_TRUE(TreeOf(out() / "photos") == TreeOf(folder));
    EXPECT_EQ(entries(), std::vector<std::string>{"photos"});
    const auto* resumed = findLine(ro, "resume");
    const std::int64_t moved = carried(relay);
    if (c.change) {
      EXPECT_FALSE(resumed);
      EXPECT_GT(moved, kTotal);
    } else {
      ASSERT_TRUE(resumed);
      EXPECT_EQ(resumed->value("bytes", std::int64_t{0}), kept);
      // The rest, and the records' and the zip's own bytes (a few percent).
      EXPECT_GE(moved, kTotal - kept);
      EXPECT_LE(moved, kTotal - kept + kTotal / 20);
    }
  }
}

}  // namespace
}  // namespace e2e

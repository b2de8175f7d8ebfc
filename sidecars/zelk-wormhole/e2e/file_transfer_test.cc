// File transfers between real sidecar processes, over direct connections
// and through the local transit relay. Every test runs inside a private
// network namespace of its own: the sender advertises the test addresses
// put on lo there (or none), and nothing can reach a real interface.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "sidecars/zelk-wormhole/e2e/peers.h"
#include "sidecars/zelk-wormhole/e2e/scratch_fixture.h"
#include "testing/servers.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::RendezvousServer;
using testsupport::TransitRelay;

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

std::vector<std::string> events(const std::vector<std::string>& report, const std::string& kind) {
  std::vector<std::string> out;
  for (const auto& line : report) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == kind) out.push_back(line);
  }
  return out;
}

class FileTransfer : public ScratchFixture {
 protected:
  FileTransfer() { timeout_ = "30s"; }
  void enter(const std::vector<std::string>& addresses) { ScratchFixture::enter(addresses, "zw-e2e-"); }
  fs::path input(const std::string& name, const std::string& data) const {
    auto p = dir_ / "in" / name;
    writeFile(p, data);
    return p;
  }

  // send-file PATH with extra sender flags, then recv into out().
  std::pair<Outcome, Outcome> transfer(const fs::path& path, std::vector<std::string> senderFlags) {
    senderFlags.insert(senderFlags.begin(), {"--path", path.string()});
    auto sender = Sidecar("send-file", common(senderFlags));
    auto code = ReadCode(*sender);
    auto receiver = Sidecar("recv", common({"--code", code, "--out", out().string()}));
    auto r = Finish(*receiver);
    auto s = Finish(*sender);
    return {s, r};
  }
};

void expectDelivered(const Outcome& s, const Outcome& r, const fs::path& saved, const std::string& data,
                     const std::string& name) {
  EXPECT_EQ(s.status, 0) << (s.raw.empty() ? "" : s.raw.back());
  EXPECT_EQ(s.Types(), (std::vector<std::string>{"code", "complete"}));
  ASSERT_EQ(r.status, 0) << (r.raw.empty() ? "" : r.raw.back()) << "\n" << r.stderrText.substr(0, 3000);
  ASSERT_EQ(r.Types(), (std::vector<std::string>{"file", "complete"}));
  EXPECT_EQ(r.events[0].at("name"), name);
  EXPECT_EQ(r.events[0].at("path"), saved.string());
  EXPECT_EQ(r.events[0].value("bytes", 0), data.size());  // left out when zero
  EXPECT_EQ(ReadFile(saved), data);
}

const std::size_t kSizes[] = {0, 1, 16368, 16369, 3 * 1024 * 1024 + 7};

TEST_F(FileTransfer, DirectSizes) {
  enter({"10.99.0.1"});
  for (auto size : kSizes) {
    SCOPED_TRACE(size);
    auto data = RandomBytes(size, static_cast<unsigned>(size));
    auto path = input("direct-" + std::to_string(size) + ".bin", data);
    TransitRelay relay;
    auto [s, r] = transfer(path, {"--transit", relay.Address()});
    expectDelivered(s, r, out() / path.filename(), data, path.filename().string());
    // Direct worked, so the receiver never came to the relay.
    EXPECT_TRUE(events(relay.Report(), "paired").empty());
  }
}

TEST_F(FileTransfer, RelayOnlySizes) {
  enter({});
  for (auto size : kSizes) {
    SCOPED_TRACE(size);
    auto data = RandomBytes(size, static_cast<unsigned>(size) + 1);
    auto path = input("relay-" + std::to_string(size) + ".bin", data);
    TransitRelay relay;
    auto [s, r] = transfer(path, {"--transit", relay.Address()});
    expectDelivered(s, r, out() / path.filename(), data, path.filename().string());
    EXPECT_EQ(events(relay.Report(), "paired").size(), 1u);
  }
}

TEST_F(FileTransfer, SenderReachableAtTwoAddresses) {
  enter({"10.99.0.1", "10.99.0.2"});
  auto data = RandomBytes(100000, 7);
  auto path = input("two.bin", data);
  auto [s, r] = transfer(path, {"--direct-only"});
  expectDelivered(s, r, out() / "two.bin", data, "two.bin");
}

TEST_F(FileTransfer, DirectOnlySenderOffersNoRelay) {
  enter({"10.99.0.1"});
  TransitRelay relay;
  auto data = RandomBytes(5000, 9);
  auto path = input("direct-only.bin", data);
  auto [s, r] = transfer(path, {"--transit", relay.Address(), "--direct-only"});
  expectDelivered(s, r, out() / "direct-only.bin", data, "direct-only.bin");
  EXPECT_TRUE(events(relay.Report(), "request").empty());
}

TEST_F(FileTransfer, DirectoryOfferIsSavedAsItsZipStream) {
  enter({"10.99.0.1"});
  auto zip = RandomBytes(40000, 11);
  auto path = input("photos.zip", zip);
  auto sender = TestPeer("send-directory", {"--rendezvous", server_->url(), "--appid", kAppID, "--path", path.string(),
                                            "--dirname", "photos"});
  auto receiver = Sidecar("recv", common({"--code", ReadCode(*sender), "--out", out().string()}));
  auto r = Finish(*receiver);
  auto s = Finish(*sender);
  ASSERT_EQ(r.status, 0) << r.raw.back();
  EXPECT_EQ(r.events[0].at("type"), "file");
  EXPECT_EQ(r.events[0].at("name"), "photos");
  EXPECT_EQ(ReadFile(out() / "photos"), zip);
  EXPECT_EQ(s.Last().value("type", ""), "complete");
}

// A source that holds more than was offered (a file that grew after it
// was measured): the sender sends exactly the offered bytes, the receiver
// saves them, and both agree on their digest.
TEST_F(FileTransfer, OnlyTheOfferedBytesAreSent) {
  enter({"10.99.0.1"});
  auto zip = RandomBytes(40000, 13);
  auto path = input("longer.zip", zip);
  auto sender = TestPeer("send-directory", {"--rendezvous", server_->url(), "--appid", kAppID, "--path", path.string(),
                                            "--dirname", "longer", "--announce", "39990"});
  auto receiver = Sidecar("recv", common({"--code", ReadCode(*sender), "--out", out().string()}));
  auto r = Finish(*receiver);
  auto s = Finish(*sender);
  ASSERT_EQ(r.status, 0) << r.raw.back();
  EXPECT_EQ(r.events[0].at("bytes"), 39990);
  EXPECT_TRUE(ReadFile(out() / "longer") == zip.substr(0, 39990));
  EXPECT_EQ(s.status, 0) << s.raw.back();
  EXPECT_EQ(s.Last().value("type", ""), "complete");
}

TEST_F(FileTransfer, RejectedOffer) {
  enter({"10.99.0.1"});
  auto path = input("unwanted.bin", "no thanks");
  auto sender = Sidecar("send-file", common({"--path", path.string(), "--direct-only"}));
  auto receiver =
      TestPeer("recv", {"--rendezvous", server_->url(), "--appid", kAppID, "--code", ReadCode(*sender), "--reject"});
  auto r = Finish(*receiver);
  auto s = Finish(*sender);
  EXPECT_EQ(r.Last().value("type", ""), "rejected");
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.Last().at("error"), "TransferError: transfer rejected");
}

TEST_F(FileTransfer, ByteFlippedByTheRelayIsCaught) {
  enter({});
  // a-to-b is the sender's stream: its 87-byte header, "go\n", then the
  // first record's 4-byte length and 24-byte nonce; 20 bytes further is
  // inside the box.
  TransitRelay relay({"--flip-offset", std::to_string(87 + 3 + 28 + 20)});
  auto path = input("flipped.bin", RandomBytes(50000, 3));
  auto [s, r] = transfer(path, {"--transit", relay.Address()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.Last().at("error"), "decrypt message failed");
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.Last().value("type", ""), "error");
  EXPECT_FALSE(fs::exists(out() / "flipped.bin"));
}

TEST_F(FileTransfer, RelayCutMidwayLeavesNoPartialFileAndKeepsTheOldOne) {
  enter({});
  TransitRelay relay({"--cut-after", "200000"});
  auto path = input("cut.bin", RandomBytes(2 * 1024 * 1024, 5));
  fs::create_directories(out());
  writeFile(out() / "cut.bin", "the earlier file");
  auto [s, r] = transfer(path, {"--transit", relay.Address()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.Last().value("type", ""), "error");
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.Last().value("type", ""), "error");
  EXPECT_EQ(ReadFile(out() / "cut.bin"), "the earlier file");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(out())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"cut.bin"});
}

// A relay that cannot be used, as a sender meets one: nothing listens on
// its port (refused at once), or a firewall drops its packets (a connect
// that never completes). Returns the relay address, or empty (with *why)
// when the firewall rule cannot be set; the rule lives in the test's own
// network namespace and goes with it.
enum class DeadRelayKind { refused, dropped };

std::string deadRelayAddress(DeadRelayKind how, std::unique_ptr<TransitRelay>& keep, std::string* why) {
  if (how == DeadRelayKind::refused) {
    TransitRelay gone;  // a port that was just in use and is now closed
    return gone.Address();
  }
  keep = std::make_unique<TransitRelay>();
  const std::string port = keep->Address().substr(keep->Address().rfind(':') + 1);
  const std::string rule = "iptables -A INPUT -p tcp --dport " + port + " -j DROP";
  if (std::system(rule.c_str()) != 0) {
    *why = "cannot add a firewall rule in the private network namespace (iptables: scripts/install-deps.sh)";
    return "";
  }
  return keep->Address();
}

// The relay is a fallback: when it cannot be used, a transfer that can go
// direct completes direct, about as fast as without it; when no path works
// at all, the receiver ends with "failed to establish connection" and the
// sender is told, both promptly rather than at their deadline (30 s here).
// The bound leaves room for the receiver's 5-second relay phase.
class DeadRelay : public FileTransfer {
 protected:
  void transferEach(bool directPath) {
    for (auto how : {DeadRelayKind::refused, DeadRelayKind::dropped}) {
      SCOPED_TRACE(how == DeadRelayKind::refused ? "refused" : "dropped");
      std::unique_ptr<TransitRelay> keep;
      std::string why;
      const std::string relay = deadRelayAddress(how, keep, &why);
      if (relay.empty()) GTEST_SKIP() << why;
      auto data = RandomBytes(100000, 17);
      auto path = input("fallback.bin", data);
      fs::remove_all(out());
      const auto start = std::chrono::steady_clock::now();
      auto [s, r] = transfer(path, {"--transit", relay});
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_LT(took, std::chrono::seconds(12))
          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
      if (directPath) {
        expectDelivered(s, r, out() / "fallback.bin", data, "fallback.bin");
        continue;
      }
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.Types(), std::vector<std::string>{"error"});
      EXPECT_EQ(r.Last().value("error", ""), "failed to establish connection");
      EXPECT_EQ(s.status, 1);
      EXPECT_EQ(s.Types(), (std::vector<std::string>{"code", "error"}));
      EXPECT_EQ(s.Last().value("error", ""), "TransferError: transfer failed on the receiving side");
      EXPECT_FALSE(fs::exists(out() / "fallback.bin"));
    }
  }
};

TEST_F(DeadRelay, DirectPathStillWorks) {
  enter({"10.99.0.1"});
  transferEach(true);
}

// No direct hint at all (the sender's only address is loopback).
TEST_F(DeadRelay, NoPathAtAll) {
  enter({});
  transferEach(false);
}

// Two receives of one name into one folder with --keep-both: both files
// stay, and each "file" line names the path its file was saved under.
TEST_F(FileTransfer, KeepBothKeepsEachFileOfOneName) {
  enter({"10.99.0.1"});
  const std::string contents[] = {RandomBytes(5000, 21), RandomBytes(7000, 22)};
  const fs::path saved[] = {out() / "photo.jpg", out() / "photo (2).jpg"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    fs::create_directories(dir_ / "in" / std::to_string(i));
    auto path = dir_ / "in" / std::to_string(i) / "photo.jpg";
    writeFile(path, contents[i]);
    auto sender = Sidecar("send-file", common({"--path", path.string(), "--direct-only"}));
    auto receiver = Sidecar("recv", common({"--code", ReadCode(*sender), "--out", out().string(), "--keep-both"}));
    auto r = Finish(*receiver);
    auto s = Finish(*sender);
    expectDelivered(s, r, saved[i], contents[i], "photo.jpg");
  }
  EXPECT_EQ(ReadFile(saved[0]), contents[0]);
}

TEST_F(FileTransfer, OfferedNamesAreReducedToTheirBaseName) {
  enter({"10.99.0.1"});
  struct Case {
    std::string offered;
    std::string saved;  // empty: the run must fail
  } cases[] = {{"a/b/c.txt", "c.txt"}, {"..", ""}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    auto path = input("named.bin", "named content");
    auto sender = TestPeer(
        "send-file", {"--rendezvous", server_->url(), "--appid", kAppID, "--path", path.string(), "--name", c.offered});
    auto receiver = Sidecar("recv", common({"--code", ReadCode(*sender), "--out", out().string(), "--timeout", "5s"}));
    auto r = Finish(*receiver);
    sender->Kill();
    if (c.saved.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.Types(), std::vector<std::string>{"error"});
    } else {
      ASSERT_EQ(r.status, 0) << r.raw.back();
      EXPECT_EQ(r.events[0].at("name"), c.offered);
      EXPECT_EQ(r.events[0].at("path"), (out() / c.saved).string());
      EXPECT_EQ(ReadFile(out() / c.saved), "named content");
    }
  }
}

}  // namespace
}  // namespace e2e

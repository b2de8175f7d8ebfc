/*
 * Covers the client's settings and the file reader that feeds a transfer. The settings tests check
 * how a record's own fields, the process-wide defaults and the send options combine, and which
 * relay addresses are refused. Because the defaults are shared mutable globals, a test that
 * assigns them first creates a DefaultsGuard. The reader tests work on real files in a scratch
 * directory that the fixture makes and removes around each test.
 */
#include "wormhole/settings.h"

#include "wormhole/client.h"
#include "wormhole/transit/host_port.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace wormhole {
namespace {

// Restores the process-wide defaults a test changes.
class DefaultsGuard {
 public:
  // Copies the values at construction, so the guard has to be declared before the test's first
  // assignment.
  DefaultsGuard() : app_(WormholeCLIAppID), url_(DefaultRendezvousURL), relay_(DefaultTransitRelayAddress) {}
  // Runs on an early return from a failed ASSERT as well, so changed defaults do not leak into the
  // next test.
  ~DefaultsGuard() {
    WormholeCLIAppID = app_;
    DefaultRendezvousURL = url_;
    DefaultTransitRelayAddress = relay_;
  }

 private:
  std::string app_, url_, relay_;
};

TEST(Settings, WordCountHasAFloorOfTwo) {
  struct Case {
    int given;
    int want;
  } cases[] = {{0, 2}, {1, 2}, {-1, 2}, {-1000, 2}, {2, 2}, {3, 3}, {8, 8}};
  // wordCount keeps a value above 1 and answers 2 otherwise: 3 stays 3, while 1, 0 and -1000
  // become 2.
  for (const auto& c : cases) {
    Client cl;
    cl.PassPhraseComponentLength = c.given;
    EXPECT_EQ(cl.wordCount(), c.want) << "PassPhraseComponentLength " << c.given;
  }
}

TEST(Settings, EmptyFieldsFallBackToTheCurrentDefaults) {
  DefaultsGuard guard;
  Client zero;
  EXPECT_EQ(zero.appID(), WormholeCLIAppID);
  EXPECT_EQ(zero.url(), DefaultRendezvousURL);
  EXPECT_EQ(zero.relayAddr(), DefaultTransitRelayAddress);

  // The defaults are read when asked for, not copied when the record is made.
  WormholeCLIAppID = "example.test/other";
  DefaultRendezvousURL = "ws://127.0.0.1:1/v1";
  DefaultTransitRelayAddress = "127.0.0.1:2";
  EXPECT_EQ(zero.appID(), "example.test/other");
  EXPECT_EQ(zero.url(), "ws://127.0.0.1:1/v1");
  EXPECT_EQ(zero.relayAddr(), "127.0.0.1:2");

  // The defaults still hold the changed values here, so these checks show that a non-empty field
  // wins over them.
  Client set;
  set.AppID = "a.test/x";
  set.RendezvousURL = "ws://127.0.0.1:9/v1";
  set.TransitRelayAddress = "127.0.0.1:8";
  EXPECT_EQ(set.appID(), "a.test/x");
  EXPECT_EQ(set.url(), "ws://127.0.0.1:9/v1");
  EXPECT_EQ(set.relayAddr(), "127.0.0.1:8");
}

TEST(Settings, DefaultsHaveTheProtocolsFixedShape) {
  const std::string suffix = "/wormhole/text-or-file-xfer";
  ASSERT_GT(WormholeCLIAppID.size(), suffix.size());
  EXPECT_EQ(WormholeCLIAppID.substr(WormholeCLIAppID.size() - suffix.size()), suffix);

  EXPECT_EQ(DefaultRendezvousURL.rfind("ws://", 0), 0u) << DefaultRendezvousURL;
  // The expected tail ":4000/v1" is 8 characters long.
  EXPECT_EQ(DefaultRendezvousURL.substr(DefaultRendezvousURL.size() - 8), ":4000/v1");

  auto hp = transit::SplitHostPort(DefaultTransitRelayAddress);
  ASSERT_TRUE(hp) << hp.error().Text();
  EXPECT_FALSE(hp->first.empty());
  EXPECT_EQ(hp->second, "4001");
}

TEST(Settings, ValidateRelayAddr) {
  DefaultsGuard guard;
  // With the default emptied, a fresh record has no relay address from either source, and
  // validation returns before it splits anything.
  DefaultTransitRelayAddress = "";
  EXPECT_TRUE(Client{}.validateRelayAddr()) << "no relay at all is valid";

  struct Case {
    const char* own;
    const char* fallback;
    const char* err;  // nullptr: valid
  } cases[] = {
      {"", "", nullptr},
      {"host", "", "address host: missing port in address"},
      {"", "host", "address host: missing port in address"},
      {"[::1]:4001", "", nullptr},
      {"127.0.0.1:4001", "host", nullptr},  // the record's own value wins
      {"::1:4001", "", "address ::1:4001: too many colons in address"},
      {"[::1:4001", "", "address [::1:4001: missing ']' in address"},
      // Dialled here and offered as a hint: a host and a port number.
      {"host:99999", "", "address host:99999: invalid port \"99999\""},
      {"host:0", "", "address host:0: invalid port \"0\""},
      {"host:", "", "address host:: invalid port \"\""},
      {"host:http", "", "address host:http: invalid port \"http\""},
      {"host:65536", "", "address host:65536: invalid port \"65536\""},
      {"host:65535", "", nullptr},
      {"http://host:4001", "", "address http://host:4001: too many colons in address"},
      {":4001", "", "address :4001: missing host in address"},
      {"[]:4001", "", "address []:4001: missing host in address"},
  };
  for (const auto& c : cases) {
    // Set anew for each case, so no case depends on the one before it; the guard restores the
    // original at the end.
    DefaultTransitRelayAddress = c.fallback;
    Client cl;
    cl.TransitRelayAddress = c.own;
    auto st = cl.validateRelayAddr();
    if (c.err == nullptr) {
      EXPECT_TRUE(st) << c.own << " / " << c.fallback << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.own << " / " << c.fallback;
      EXPECT_EQ(st.error().Text(), c.err);
    }
  }
}

TEST(Settings, TransferTypeString) {
  EXPECT_EQ(String(TransferType::TransferFile), "TransferFile");
  EXPECT_EQ(String(TransferType::TransferDirectory), "TransferDirectory");
  EXPECT_EQ(String(TransferType::TransferText), "TransferText");
  // The enum has int as its fixed underlying type, so casting a number without an enumerator is
  // well defined and reaches the fallback text.
  EXPECT_EQ(String(static_cast<TransferType>(0)), "TransferTypeUnknown<0>");
  EXPECT_EQ(String(static_cast<TransferType>(4)), "TransferTypeUnknown<4>");
  EXPECT_EQ(String(static_cast<TransferType>(-7)), "TransferTypeUnknown<-7>");
}

TEST(Settings, ApplySendOptions) {
  auto none = ApplySendOptions({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->code, "");
  EXPECT_FALSE(none->progressFunc);

  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  // The lambda holds calls by reference, so calls has to outlive the options record that stores
  // the callback.
  auto both = ApplySendOptions({WithCode("41-galveston-spaniel"),
                                WithProgress([&](std::int64_t a, std::int64_t b) { calls.emplace_back(a, b); })});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->code, "41-galveston-spaniel");
  ASSERT_TRUE(both->progressFunc);
  both->progressFunc(3, 10);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_pair(std::int64_t{3}, std::int64_t{10}));

  // Later options see what earlier ones set, and override it.
  auto later = ApplySendOptions({WithCode("1-a-b"), WithCode("2-c-d")});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->code, "2-c-d");

  // The first failing option ends the application with its own error; the
  // options after it never run.
  Error first("first failure");
  // Stays 0 if the loop stops at the failing second option; the third would raise it.
  int ranAfter = 0;
  std::vector<SendOption> opts = {
      WithCode("1-a-b"),
      [&](sendOptions&) -> Status { return Fail(first); },
      [&](sendOptions&) -> Status {
        ++ranAfter;
        return Fail("second failure");
      },
  };
  auto r = ApplySendOptions(opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == first) << "the option's error travels unchanged";
  EXPECT_EQ(ranAfter, 0);
}

class FileReadSeekerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("zw-rs-" + std::to_string(::getpid()));
    // An earlier run that died before TearDown may have left a directory under the same process
    // id.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(FileReadSeekerTest, ReadsMeasuresAndRewinds) {
  auto path = dir_ / "data.bin";
  std::string content;
  // Since 7 is odd, the low byte of i * 7 goes through all 256 values before it repeats, so zero
  // and high bytes occur too. 70000 bytes make 17 full buffers of 4096 and a last one of 368.
  for (int i = 0; i < 70000; ++i) content.push_back(static_cast<char>(i * 7));
  content[5] = '\r';
  content[6] = '\n';  // binary mode: no translation
  {
    // The inner scope closes the stream, which flushes the content to disk before the reader opens
    // the file.
    std::ofstream o(path, std::ios::binary);
    o.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  auto f = FileReadSeeker::Open(path);
  ASSERT_TRUE(f) << f.error().Text();

  // Seeking to the end returns the size but leaves the position there, so the rewind below has to
  // come before the first read.
  auto size = (*f)->Seek(0, Whence::end);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 70000);
  auto start = (*f)->Seek(0, Whence::start);
  ASSERT_TRUE(start);
  EXPECT_EQ(*start, 0);

  std::string got;
  std::vector<std::uint8_t> buf(4096);
  while (true) {
    auto n = (*f)->Read(buf);
    // The end of the file arrives as an error, not as a count of zero; a different error fails the
    // test here and also ends the loop.
    if (!n) {
      EXPECT_TRUE(n.error() == ErrEOF()) << n.error().Text();
      break;
    }
    // A count of zero without an error would keep this loop running for ever.
    ASSERT_GT(*n, 0u);
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(got, content);
  // Reading once more at the end reports the end again.
  auto again = (*f)->Read(buf);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error() == ErrEOF());

  // Repositioning after the end reads again from the new place.
  auto mid = (*f)->Seek(69990, Whence::start);
  ASSERT_TRUE(mid);
  EXPECT_EQ(*mid, 69990);
  auto n = (*f)->Read(buf);
  ASSERT_TRUE(n);
  // 70000 - 69990 leaves 10 bytes, so the read is short although the buffer holds 4096.
  EXPECT_EQ(*n, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 10), content.substr(69990));

  auto back = (*f)->Seek(-4, Whence::end);
  ASSERT_TRUE(back);
  // An offset from the end is added to the size: 70000 - 4 = 69996.
  EXPECT_EQ(*back, 69996);

  // A position before the start is refused with the system's text for an invalid argument.
  auto negative = (*f)->Seek(-1, Whence::start);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Text(), "seek: Invalid argument");
}

TEST_F(FileReadSeekerTest, EmptyFile) {
  auto path = dir_ / "empty";
  { std::ofstream o(path, std::ios::binary); }
  auto f = FileReadSeeker::Open(path);
  ASSERT_TRUE(f);
  auto size = (*f)->Seek(0, Whence::end);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 0);
  std::vector<std::uint8_t> buf(16);
  // With nothing to read, the very first read reports the end.
  auto n = (*f)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error() == ErrEOF());
}

TEST_F(FileReadSeekerTest, OpenFailuresCarryTheSystemsText) {
  auto missing = dir_ / "missing.txt";
  auto r = FileReadSeeker::Open(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "open " + missing.string() + ": No such file or directory");

  // A directory is refused when it is opened, not later at the first read.
  auto d = FileReadSeeker::Open(dir_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "open " + dir_.string() + ": Is a directory");
}

#ifndef _WIN32
// Only a regular file has a size its bytes will match. A FIFO with no
// writer is refused at once instead of blocking the open; a device too.
TEST_F(FileReadSeekerTest, OnlyRegularFilesAreOpened) {
  auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The FIFO stands for a source that may never deliver, /dev/zero for one that never ends.
  for (const std::filesystem::path& p : {fifo, std::filesystem::path("/dev/zero")}) {
    SCOPED_TRACE(p.string());
    // The steady clock does not jump when the system time is set, so the limit measures real
    // waiting.
    auto start = std::chrono::steady_clock::now();
    auto r = FileReadSeeker::Open(p);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "open " + p.string() + ": not a regular file");
  }
}
#endif

}  // namespace
}  // namespace wormhole

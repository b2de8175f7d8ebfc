/*
 * Checks the resume records first as plain text, against a fixed proof and a list of malformed
 * inputs, and then the whole exchange between two ends. For the exchange, proveAndJudge joins two
 * transportCryptors over a loopback TCP connection, runs ProveResume and JudgeResume at the same
 * time, and hands back both results so that a test can compare what each side concluded.
 */
#include "wormhole/resume.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/crypto/hex.h"
#include "testing/run.h"
#include "wormhole/transit/transport_cryptor.h"

namespace wormhole {
namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// The known answer below depends on these exact bytes, so changing the key means computing that
// answer again.
std::array<std::uint8_t, 32> testKey() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

std::span<const std::uint8_t> bytesOf(std::string_view s) { return crypto::AsBytes(s); }

// Computed apart from this code (Python's hmac and hashlib, RFC 5869 by
// hand): key 00..1f, the first bytes "abc" repeated 1000 times.
TEST(Resume, ProofKnownAnswerAndRecords) {
  std::string first;
  for (int i = 0; i < 1000; ++i) first += "abc";
  const auto proof = ResumeProof(testKey(), 3000, crypto::Sha256Of(first));
  EXPECT_EQ(crypto::HexEncode(proof), "d8e0b7fe2376a294a60114d4c2c9a8bdf402c21ba9be81d062a970b7b690b702");
  // Another offset or other bytes give another proof.
  EXPECT_NE(ResumeProof(testKey(), 2999, crypto::Sha256Of(first)), proof);

  const std::string record = ProofRecord(3000, proof);
  // Compared as exact text, which also pins the order of the members and the absence of spaces.
  EXPECT_EQ(record, R"({"offset":3000,"proof":"d8e0b7fe2376a294a60114d4c2c9a8bdf402c21ba9be81d062a970b7b690b702"})");
  auto back = ReadProofRecord(bytesOf(record));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->offset, 3000);
  EXPECT_EQ(back->proof, proof);
  EXPECT_EQ(VerdictRecord(3000), R"({"offset":3000})");
  // An error becomes -1, which is no valid offset, so a refused record fails the check instead of
  // passing as 0.
  EXPECT_EQ(ReadVerdictRecord(bytesOf(R"({"offset":3000})"), 3000).value_or(-1), 3000);
  EXPECT_EQ(ReadVerdictRecord(bytesOf(R"({"offset":0})"), 3000).value_or(-1), 0);
}

TEST(Resume, MalformedRecordsAreRefused) {
  // Valid hex for 32 bytes, so the cases that use it whole are refused for their offset and not
  // for their proof.
  const std::string hex64(64, 'a');
  // In turn: no proof, no offset, a negative offset, 62 hex digits (31 bytes), an offset given as
  // a string, an array instead of an object, and empty text.
  for (const std::string& bad :
       {std::string(R"({"offset":5})"), R"({"proof":")" + hex64 + R"("})",
        R"({"offset":-1,"proof":")" + hex64 + R"("})", R"({"offset":5,"proof":")" + hex64.substr(2) + R"("})",
        R"({"offset":"5","proof":")" + hex64 + R"("})", std::string("[]"), std::string("")}) {
    auto r = ReadProofRecord(bytesOf(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "invalid resume proof from sender");
  }
  // Against an asked offset of 5: a well-formed 4 that is neither 5 nor 0, a float, a missing
  // offset, and text that is not JSON.
  for (const std::string& bad :
       {std::string(R"({"offset":4})"), std::string(R"({"offset":1.0})"), std::string(R"({})"), std::string("ok")}) {
    auto r = ReadVerdictRecord(bytesOf(bad), 5);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "invalid resume verdict from receiver");
  }
}

// The receiver's step; a receiver that fails ends the connection, as the
// transfer does, so that the sender does not wait for a verdict.
async::Task<Result<std::int64_t>> judgeThenClose(transit::transportCryptor& receiver,
                                                 std::span<const std::uint8_t, 32> key, crypto::Sha256State state) {
  auto r = co_await JudgeResume(receiver, key, state);
  // A returned error is an ordinary completion to the && in proveAndJudge and does not cancel the
  // other side; closing the connection is what ends the sender's read.
  if (!r) (void)receiver.Close();
  co_return r;
}

struct Judged {
  Result<std::int64_t> sender;
  Result<std::int64_t> receiver;
};

// A sender whose first bytes are `senderHas` proves them to a receiver
// that kept `receiverKept`, over a real connection.
Judged proveAndJudge(std::string senderHas, std::string receiverKept) {
  return testsupport::RunTask([&](asio::io_context& io) -> async::Task<Judged> {
    // The inner coroutine captures nothing and takes its strings by value, so they live in its own
    // frame while it is suspended, after the temporary closure is gone.
    return [](asio::io_context& io, std::string s, std::string r) -> async::Task<Judged> {
      // Port 0 lets the system pick a free port, which local_endpoint then reports. The acceptor
      // is already listening, so the connect can finish before async_accept is called.
      Tcp::acceptor acc(io, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      Tcp::socket a(io);
      co_await a.async_connect(acc.local_endpoint(), asio::use_awaitable);
      Tcp::socket b = co_await acc.async_accept(asio::use_awaitable);
      const auto key = testKey();
      // The two ends name the labels in opposite order, so that each one's reading key is the
      // other's writing key.
      transit::transportCryptor sender(std::move(a), key, transit::kReceiverRecordKeyLabel,
                                       transit::kSenderRecordKeyLabel);
      transit::transportCryptor receiver(std::move(b), key, transit::kSenderRecordKeyLabel,
                                         transit::kReceiverRecordKeyLabel);
      crypto::ResumableSha256 kept;
      kept.Update(crypto::AsBytes(r));
      const auto state = kept.State();
      const auto firstBytes = crypto::Sha256Of(s);
      // Both sides have to run together: awaited one after the other, ProveResume would wait for a
      // verdict that nobody had started to write.
      auto [proved, verdict] = co_await (ProveResume(sender, key, static_cast<std::int64_t>(s.size()), firstBytes) &&
                                         judgeThenClose(receiver, key, state));
      co_return Judged{proved, verdict};
    }(io, senderHas, receiverKept);
  });
}

TEST(Resume, BothSidesAgreeOnWhereTheBytesGoOn) {
  const std::string kept = "the first bytes of a long file, as the receiver kept them";
  auto same = proveAndJudge(kept, kept);
  EXPECT_EQ(same.sender.value_or(-1), std::int64_t(kept.size()));
  EXPECT_EQ(same.receiver.value_or(-1), std::int64_t(kept.size()));

  std::string changed = kept;
  // One flipped bit leaves the length alone, so the offsets agree and only the proof differs: both
  // sides get 0 and no error.
  changed[20] ^= 1;
  auto other = proveAndJudge(changed, kept);
  EXPECT_EQ(other.sender.value_or(-1), 0);
  EXPECT_EQ(other.receiver.value_or(-1), 0);

  // A proof for another count is no proof of these bytes.
  auto shorter = proveAndJudge(kept.substr(1), kept);
  // The sender's count is one less than the receiver's, so JudgeResume fails on the offset before
  // it compares any proof.
  ASSERT_FALSE(shorter.receiver);
  EXPECT_EQ(shorter.receiver.error().Text(), "invalid resume proof from sender");
}

}  // namespace
}  // namespace wormhole

/*
 * Pins down how a session message is sealed, opened and sent. A body is the hex form of a 24-byte
 * nonce followed by a box, which holds a 16-byte authenticator and then the ciphertext. Session
 * key, writer's side and phase must agree on both ends, so the failure cases alter one of them, or
 * the body, at a time. Sending is checked through a recording client in place of a network.
 */
#include "wormhole/session/sealed_message.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/crypto/as_bytes.h"
#include "internal/crypto/hex.h"
#include "testing/key_exchange_vectors.h"
#include "testing/run.h"
#include "wormhole/session/protocol_test_fakes.h"

namespace wormhole::session {
namespace {

using testfakes::SealedEvent;

// The wrong-key case uses 32 bytes of 8, so it has the right length and fails by content.
const std::vector<std::uint8_t> kKey(32, 7);

// The version body of the known-answer file: the writer's side and phase of
// its phase key, its fixed nonce, the exact bytes; and it opens back.
TEST(SealedMessage, VersionBodyMatchesKnownAnswer) {
  const auto& v = testsupport::KeyExchangeVectors();
  const auto key = crypto::HexDecode(v.at("shared_key_hex").get<std::string>()).value();
  const std::string side = v.at("phase_key").at("side").get<std::string>();
  const std::string phase = v.at("phase_key").at("phase").get<std::string>();
  const auto& sealed = v.at("sealed_version");
  const std::string plaintext = sealed.at("plaintext").get<std::string>();
  const std::string want = sealed.at("body_hex").get<std::string>();
  const auto nonceBytes = crypto::HexDecode(sealed.at("nonce_hex").get<std::string>()).value();
  // The copy below fills an array of fixed size; a longer nonce in the vectors would run past its
  // end, so the test stops here.
  ASSERT_EQ(nonceBytes.size(), crypto::kNonceBytes);
  crypto::Nonce nonce{};
  std::copy(nonceBytes.begin(), nonceBytes.end(), nonce.begin());

  EXPECT_EQ(SealMessageWithNonce(crypto::AsBytes(plaintext), nonce, key, side, phase), want);

  auto opened = OpenMessage({std::nullopt, side, phase, want}, key);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plaintext);
}

TEST(SealedMessage, EveryBodyHasAFreshNonce) {
  std::string a = SealMessage(crypto::AsBytes("x"), kKey, "s", "0"),
              b = SealMessage(crypto::AsBytes("x"), kKey, "s", "0");
  ASSERT_EQ(a.size(), b.size());
  // Key, side, phase and plaintext are equal, so a fresh nonce has to make the difference. It
  // takes the first 2 * 24 = 48 hex digits.
  EXPECT_NE(a.substr(0, 2 * crypto::kNonceBytes), b.substr(0, 2 * crypto::kNonceBytes));
}

TEST(SealedMessage, SplitNonce) {
  std::vector<std::uint8_t> b(30);
  // Each byte holds its own index, so a value shows where the cut fell: 0 to 23 in the nonce, 24
  // to 29 in the box.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  auto [nonce, box] = splitNonce(b);
  EXPECT_EQ(nonce[0], 0);
  EXPECT_EQ(nonce[23], 23);
  ASSERT_EQ(box.size(), 6u);
  EXPECT_EQ(box[0], 24);
}

TEST(SealedMessage, OpeningFailures) {
  auto good = SealedEvent(kKey, "a1b2c3d4e5", "3", R"({"offer":{"message":"hi"}})");
  // Swaps one hex digit for another valid one, so the body still decodes and the failure has to
  // come from authentication. Digit 3 lies in byte 1, within the nonce; digit 50 lies in byte 25,
  // within the authenticator at bytes 24 to 39.
  auto flip = [](std::string body, std::size_t at) {
    body[at] = body[at] == '0' ? '1' : '0';
    return body;
  };
  // Length decides the error. 23 bytes cannot hold a nonce and get the length text; 24 or 30 bytes
  // leave a box of 0 or 6 bytes, too short for the authenticator, which counts as a failed
  // decryption.
  struct Case {
    const char* name;
    rendezvous::MailboxEvent ev;
    std::vector<std::uint8_t> key;
    const char* text;  // nullptr: errDecryptFailed() itself
  } cases[] = {
      {"flipped nonce byte", {std::nullopt, good.Side, good.Phase, flip(good.Body, 3)}, kKey, nullptr},
      {"flipped authenticator byte", {std::nullopt, good.Side, good.Phase, flip(good.Body, 50)}, kKey, nullptr},
      {"flipped ciphertext byte",
       {std::nullopt, good.Side, good.Phase, flip(good.Body, good.Body.size() - 1)},
       kKey,
       nullptr},
      {"other writer side", {std::nullopt, "ffffffffff", good.Phase, good.Body}, kKey, nullptr},
      {"other phase", {std::nullopt, good.Side, "4", good.Body}, kKey, nullptr},
      {"other key", good, std::vector<std::uint8_t>(32, 8), nullptr},
      {"shorter than the authenticator",
       {std::nullopt, good.Side, good.Phase, good.Body.substr(0, 2 * 30)},
       kKey,
       nullptr},
      {"nonce only", {std::nullopt, good.Side, good.Phase, good.Body.substr(0, 2 * 24)}, kKey, nullptr},
      {"shorter than a nonce",
       {std::nullopt, good.Side, good.Phase, good.Body.substr(0, 2 * 23)},
       kKey,
       "sealed message too short"},
      {"empty body", {std::nullopt, good.Side, good.Phase, ""}, kKey, "sealed message too short"},
      {"odd length",
       {std::nullopt, good.Side, good.Phase, good.Body + "0"},
       kKey,
       "encoding/hex: odd length hex string"},
      {"not hexadecimal",
       {std::nullopt, good.Side, good.Phase, "zz" + good.Body},
       kKey,
       "encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const auto& c : cases) {
    genericMessage m;
    auto r = openAndUnmarshal(m, c.ev, c.key);
    ASSERT_FALSE(r.has_value()) << c.name;
    if (c.text == nullptr) {
      EXPECT_TRUE(r.error() == errDecryptFailed()) << c.name << ": " << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.text) << c.name;
      EXPECT_FALSE(r.error() == errDecryptFailed()) << c.name;
    }
  }
}

TEST(SealedMessage, OpensUppercaseBodiesAndReportsJsonErrors) {
  auto ev = SealedEvent(kKey, "a1b2c3d4e5", "0", R"({"answer":{"message_ack":"ok"}})");
  std::transform(ev.Body.begin(), ev.Body.end(), ev.Body.begin(), [](char c) { return std::toupper(c); });
  genericMessage m;
  ASSERT_TRUE(openAndUnmarshal(m, ev, kKey).has_value());
  ASSERT_TRUE(m.Answer);
  EXPECT_EQ(m.Answer->MessageAck, "ok");

  // Opens, but is no message: the JSON reader's error, not a decryption
  // failure.
  auto array = SealedEvent(kKey, "a1b2c3d4e5", "0", "[]");
  auto r = openAndUnmarshal(m, array, kKey);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error() == errDecryptFailed());
  appVersionsMsg v;
  EXPECT_FALSE(openAndUnmarshal(v, array, kKey).has_value());
  // An unknown member such as x does not make the reading fail.
  EXPECT_TRUE(openAndUnmarshal(v, SealedEvent(kKey, "s", "version", R"({"app_versions":{},"x":1})"), kKey));
}

TEST(SealedMessage, SendAddsTheSealedBodyAndReturnsTheAddError) {
  // The coroutine hands its results out because the ASSERT macros contain a plain return, which a
  // coroutine may not use; inside it only EXPECT works.
  auto [adds, err] = testsupport::RunTask(
      [](boost::asio::io_context& io) -> async::Task<std::pair<std::vector<testfakes::Added>, Status>> {
        testfakes::RecordingClient rc(io.get_executor());
        auto ctx = async::Context::Background(io.get_executor());
        auto ok = co_await sendEncryptedMessage(ctx, rc, crypto::AsBytes("hello"), kKey, "a1b2c3d4e5", "version");
        EXPECT_TRUE(ok.has_value());
        // Queued after the first send, so that one succeeds and the second meets the error. The
        // fake records the failed add too, hence two entries below.
        rc.failures.push_back(ErrCanceled());
        auto failed = co_await sendEncryptedMessage(ctx, rc, crypto::AsBytes("x"), kKey, "a1b2c3d4e5", "0");
        co_return std::pair{rc.adds, failed};
      });
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[0].phase, "version");
  // Two hex digits a byte: 24 of nonce, 16 of authenticator and 5 of "hello" make 45 bytes, 90
  // digits.
  EXPECT_EQ(adds[0].body.size(), 2u * (40 + 5));
  auto opened = OpenMessage({std::nullopt, "a1b2c3d4e5", "version", adds[0].body}, kKey);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "hello");
  EXPECT_EQ(adds[1].phase, "0");
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error() == ErrCanceled());
}

}  // namespace
}  // namespace wormhole::session

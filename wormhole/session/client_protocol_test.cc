// The session protocol object against an in-memory rendezvous client: the
// exact bodies it writes, and every way it refuses what the peer sends.
#include "wormhole/session/client_protocol.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

#include "internal/crypto/hex.h"
#include "testing/key_exchange_vectors.h"
#include "testing/run.h"
#include "wormhole/session/key_derivation.h"
#include "wormhole/session/msg_collector.h"
#include "wormhole/session/protocol_test_fakes.h"
#include "wormhole/session/spake2.h"

namespace wormhole::session {
namespace {

using rendezvous::MailboxEvent;
using testfakes::ErrorEvent;
using testfakes::RecordingClient;
using testfakes::SealedEvent;
using Bytes = std::vector<std::uint8_t>;

constexpr char kAppID[] = "example.org/wormhole-test";
// std::string, so that co_awaited calls get a named argument (see
// client_protocol.cc).
const std::string kCode = "3-oxford-tempest";
// The side names let the tests tell what the object under test wrote from what the peer is
// supposed to have sent.
constexpr char kMySide[] = "1111111111";
constexpr char kPeerSide[] = "2222222222";

// The message is hexadecimal twice over: pake_v1 holds the bytes as hex, and the JSON around it is
// hex-encoded again for the body. A message of 33 bytes gives 66 characters, 80 with the JSON
// around them, and so a body of 160. The phase can be replaced to test a message that arrives
// under the wrong name.
MailboxEvent pakeEvent(std::string_view pakeV1Hex, std::string phase = "pake") {
  return {std::nullopt, kPeerSide, std::move(phase), jsonHexMarshal(pakeMsg{std::string(pakeV1Hex)})};
}

// A message is one side byte followed by the element, so an element of 32 bytes gives 33. Keeping
// the parts separate lets the cases pair a good element with a wrong side, or a bad element with
// the right one.
Bytes messageOf(std::uint8_t side, std::span<const std::uint8_t> element) {
  Bytes m{side};
  m.insert(m.end(), element.begin(), element.end());
  return m;
}

// The element part of a message the object under test wrote as "pake".
Bytes ownElement(const RecordingClient& rc) {
  // The "pake" must be the first thing the client recorded; the side byte in front is then cut
  // off, leaving the bare element to send back.
  pakeMsg m;
  EXPECT_TRUE(jsonHexUnmarshal(rc.adds.at(0).body, m).has_value());
  auto b = crypto::HexDecode(m.Body).value();
  return Bytes(b.begin() + 1, b.end());
}

// Values computed by an independent implementation (see its "about").
using testsupport::KeyExchangeVector;

// The "pake" body of side one, from its fixed secret scalar (the low 32 of
// the 64 big-endian secret bytes), exactly as the independent
// implementation wrote it; and that body reads back as the message.
TEST(ClientProtocol, PakeBodyMatchesKnownAnswer) {
  std::array<std::uint8_t, 64> secret{};
  auto scalar = crypto::HexDecode(KeyExchangeVector("x_side_one_hex")).value();
  ASSERT_EQ(scalar.size(), 32u);
  // In big-endian order the low half is the second one, so the scalar goes in at offset 32 and the
  // zeros before it add nothing to the value.
  std::copy(scalar.begin(), scalar.end(), secret.begin() + 32);
  auto s = Spake2::StartWithSecretBytes(KeyExchangeVector("code"), KeyExchangeVector("appid"), secret);

  // The whole body is compared as text, so the JSON spacing and the case of the hex digits have to
  // match too, not just the decoded bytes.
  EXPECT_EQ(jsonHexMarshal(pakeMsg{crypto::HexEncode(s->Message())}), KeyExchangeVector("pake_body_side_one"));
  pakeMsg read;
  ASSERT_TRUE(jsonHexUnmarshal(KeyExchangeVector("pake_body_side_one"), read).has_value());
  EXPECT_EQ(read.Body, KeyExchangeVector("pake_message_side_one_hex"));
}

// WritePake adds its message under "pake", written as the body above.
TEST(ClientProtocol, WritePakeAddsTheMessageAsPakeBody) {
  auto adds = testsupport::RunTask([](boost::asio::io_context& io) -> async::Task<std::vector<testfakes::Added>> {
    auto rc = std::make_shared<RecordingClient>(io.get_executor());
    auto ctx = async::Context::Background(io.get_executor());
    auto proto = clientProtocol::newClientProtocol(ctx, rc, kMySide, kAppID);
    EXPECT_TRUE((co_await proto->WritePake(ctx, kCode)).has_value());
    // The recorded adds are copied out because the client goes away with the coroutine.
    co_return rc->adds;
  });
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].phase, "pake");
  pakeMsg m;
  ASSERT_TRUE(jsonHexUnmarshal(adds[0].body, m).has_value());
  auto message = crypto::HexDecode(m.Body).value();
  ASSERT_EQ(message.size(), Spake2::kMessageBytes);
  EXPECT_EQ(message[0], Spake2::kSymmetricSide);
  // The secret is not fixed in this test, so there is no literal to compare with. Decoding the
  // body and encoding it again must give the same text, which pins its form whatever the element
  // is.
  EXPECT_EQ(adds[0].body, jsonHexMarshal(pakeMsg{crypto::HexEncode(message)}));
}

// One ReadPake against crafted "pake" events. The events may depend on the
// element this side wrote (to reflect it).
struct PakeCase {
  const char* name;
  std::function<std::vector<MailboxEvent>(const Bytes& own)> events;
  // Whether the queue is closed after the events. The cases that expect the source to end need it;
  // in most others the single event settles the outcome.
  bool closeAfter;
  std::string want;                 // "" for success
  const Error* identity = nullptr;  // the error must be this very value
};

// Returns the error text, or "" on success, so that the table can compare one string. WritePake
// has to run before the events are built, both because ReadPake refuses to start without it and
// because the reflection cases need the element it wrote.
std::string runPakeCase(const PakeCase& c) {
  return testsupport::RunTask([&c](boost::asio::io_context& io) -> async::Task<std::string> {
    auto rc = std::make_shared<RecordingClient>(io.get_executor());
    auto ctx = async::Context::Background(io.get_executor());
    auto proto = clientProtocol::newClientProtocol(ctx, rc, kMySide, kAppID);
    EXPECT_TRUE((co_await proto->WritePake(ctx, kCode)).has_value());
    testfakes::Feed(io.get_executor(), rc->events, c.events(ownElement(*rc)), c.closeAfter);
    auto r = co_await proto->ReadPake(ctx);
    if (r) {
      EXPECT_EQ(proto->SharedKey().size(), 32u) << c.name;
      co_return "";
    }
    if (c.identity) {
      // Checks that the reader's error is passed through as the same value, not merely wrapped in
      // a similar text.
      EXPECT_TRUE(r.error() == *c.identity) << c.name;
    }
    // A refused message must leave no key behind, or later calls would go ahead and seal with it.
    EXPECT_TRUE(proto->SharedKey().empty()) << c.name;
    co_return r.error().Text();
  });
}

TEST(ClientProtocol, ReadPakeRefusals) {
  // The point arithmetic below calls libsodium directly, so it must be initialised first.
  // sodium_init returns 0 the first time and 1 if it has run already, and both are fine.
  ASSERT_GE(sodium_init(), 0);
  auto peer = Spake2::Start(kCode, kAppID);
  // A real exchange with the same code supplies a proper element; skipping the first byte removes
  // its side marker.
  Bytes valid(peer->Message().begin() + 1, peer->Message().end());
  Bytes identity(32, 0);
  // A point is encoded by its y in little-endian order, and the identity has y = 1, so the first
  // byte is 1 and the rest are 0.
  identity[0] = 1;
  // y = p + 1: a non-canonical spelling of the identity.
  Bytes nonCanonicalIdentity(32, 0xff);
  // The prime p is 2^255-19, which in little-endian order is ed, then ff thirty times, then 7f.
  // Adding one changes only the first byte, to ee, and the value reduces to 1, the identity's y.
  nonCanonicalIdentity[0] = 0xee;
  nonCanonicalIdentity[31] = 0x7f;
  // A point of order 8.
  Bytes order8 = crypto::HexDecode("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05").value();
  // A point of the curve outside the prime-order group: valid + order-8 point.
  Bytes mixed(32);
  // The addition requires points on the curve but not points of the prime-order group, so it can
  // build this mixture. The result is a good curve point and must be refused for its group alone.
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), valid.data(), order8.data()), 0);
  // An encoding that names no point: the first y for which libsodium finds
  // no x.
  Bytes offCurve(32, 0);
  // Adding a candidate to itself makes libsodium decode it, and the call fails if no x belongs to
  // that y. The search starts at 2 because 0 and 1 are points of small order and would test
  // something else.
  for (std::uint8_t y = 2;; ++y) {
    offCurve[0] = y;
    Bytes sum(32);
    if (crypto_core_ed25519_add(sum.data(), offCurve.data(), offCurve.data()) != 0) break;
  }
  auto hex = [](const Bytes& b) { return crypto::HexEncode(b); };
  auto one = [](MailboxEvent ev) { return std::vector<MailboxEvent>{std::move(ev)}; };
  static const Error kLost("WS Read: connection lost");

  // Most cases expect an exact text, which also pins the order of the checks: when two things are
  // wrong, the expected error shows which is found first. In "element too short", 64 hex
  // characters are kept, which is 32 bytes: the side byte and 31 bytes of the element.
  PakeCase cases[] = {
      {"body written by the independent implementation",
       [&](const Bytes&) {
         // Success here shows that the foreign body can be read and its element is accepted. It
         // does not show that the two sides agree on a key, since runPakeCase checks only the
         // key's length.
         return one(MailboxEvent{std::nullopt, kPeerSide, "pake", KeyExchangeVector("pake_body_side_one")});
       },
       false, ""},
      {"uppercase pake_v1",
       [&](const Bytes&) {
         std::string h = hex(messageOf('S', valid));
         // Only the inner hex digits are raised to upper case, before the JSON is built around
         // them. The next case raises the outer ones instead.
         for (auto& ch : h) ch = static_cast<char>(std::toupper(ch));
         return one(pakeEvent(h));
       },
       false, ""},
      {"uppercase body",
       [&](const Bytes&) {
         auto ev = pakeEvent(hex(messageOf('S', valid)));
         // The body is hexadecimal, so upper case changes its spelling and not the JSON inside;
         // the member name is still read as pake_v1.
         for (auto& ch : ev.Body) ch = static_cast<char>(std::toupper(ch));
         return one(ev);
       },
       false, ""},
      {"identity element", [&](const Bytes&) { return one(pakeEvent(hex(messageOf('S', identity)))); }, false,
       "Element is zero"},
      {"non-canonical identity",
       [&](const Bytes&) { return one(pakeEvent(hex(messageOf('S', nonCanonicalIdentity)))); }, false,
       "Element is not in right group"},
      {"low-order point", [&](const Bytes&) { return one(pakeEvent(hex(messageOf('S', order8)))); }, false,
       "Element is not in right group"},
      {"mixed-order point", [&](const Bytes&) { return one(pakeEvent(hex(messageOf('S', mixed)))); }, false,
       "Element is not in right group"},
      {"not a curve point", [&](const Bytes&) { return one(pakeEvent(hex(messageOf('S', offCurve)))); }, false,
       "Element is not in right group"},
      {"reflection", [&](const Bytes& own) { return one(pakeEvent(hex(messageOf('S', own)))); }, false,
       "Reflection attack  detected. Aborting"},
      // The element is looked at before the side byte.
      {"reflection with side A", [&](const Bytes& own) { return one(pakeEvent(hex(messageOf('A', own)))); }, false,
       "Reflection attack  detected. Aborting"},
      {"low-order point with side B", [&](const Bytes&) { return one(pakeEvent(hex(messageOf('B', order8)))); }, false,
       "Element is not in right group"},
      {"side A", [&](const Bytes&) { return one(pakeEvent(hex(messageOf('A', valid)))); }, false,
       "I'm in symmetric mode but got side A"},
      {"side B", [&](const Bytes&) { return one(pakeEvent(hex(messageOf('B', valid)))); }, false,
       "I'm in symmetric mode but got side B"},
      {"no bytes", [&](const Bytes&) { return one(pakeEvent("")); }, false, "SPAKE2 message is empty"},
      {"element too short", [&](const Bytes&) { return one(pakeEvent(hex(messageOf('S', valid)).substr(0, 64))); },
       false, "SPAKE2 message has 32 bytes, want 33"},
      {"pake_v1 not hexadecimal", [&](const Bytes&) { return one(pakeEvent("53x")); }, false,
       "encoding/hex: invalid byte: U+0078 'x'"},
      {"body not hexadecimal",
       [&](const Bytes&) {
         // All three digits are good ones, so the odd length is what fails. "53x" above is odd as
         // well but is refused for its x.
         return one(MailboxEvent{std::nullopt, kPeerSide, "pake", "abc"});
       },
       false, "encoding/hex: odd length hex string"},
      {"version while waiting for pake",
       [&](const Bytes&) { return one(pakeEvent(hex(messageOf('S', valid)), "version")); }, false,
       "got unexpected phase while waiting for pake: version"},
      {"source ended", [&](const Bytes&) { return std::vector<MailboxEvent>{}; }, true,
       "got unexpected phase while waiting for pake: "},
      {"reader failure", [&](const Bytes&) { return one(ErrorEvent(kLost)); }, true, "WS Read: connection lost",
       &kLost},
  };
  for (const auto& c : cases) EXPECT_EQ(runPakeCase(c), c.want) << c.name;

  // A body that is hexadecimal JSON of the wrong shape fails with the JSON
  // reader's error.
  PakeCase notAnObject{
      "array",
      [](const Bytes&) {
        return std::vector<MailboxEvent>{{std::nullopt, kPeerSide, "pake", crypto::HexEncode(std::string_view("[1]"))}};
      },
      false, ""};
  // The wording belongs to the JSON reader and is not fixed here; it is enough that the array is
  // refused.
  EXPECT_NE(runPakeCase(notAnObject), "");
}

TEST(ClientProtocol, ReadPakeEndsWithTheContext) {
  auto [err, waited] = testsupport::RunTask([](boost::asio::io_context& io) -> async::Task<std::pair<Status, bool>> {
    auto rc = std::make_shared<RecordingClient>(io.get_executor());
    auto root = async::Context::Background(io.get_executor());
    auto proto = clientProtocol::newClientProtocol(root, rc, kMySide, kAppID);
    EXPECT_TRUE((co_await proto->WritePake(root, kCode)).has_value());
    // Nothing is fed to the queue, so the deadline alone can end the wait. The protocol was made
    // with the root context, so the limit applies to this one call and not to the subscription.
    auto [ctx, cancel] = root.WithTimeout(std::chrono::milliseconds(50));
    auto start = std::chrono::steady_clock::now();
    auto r = co_await proto->ReadPake(ctx);
    // The limit is 50 ms but 40 is enough to pass, which leaves room for timer granularity while
    // still showing that the call really waited.
    co_return std::pair{r, std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(40)};
  });
  ASSERT_FALSE(err.has_value());
  // The context's own error must come through. The other branch of readPlaintext would have turned
  // it into an unexpected empty phase.
  EXPECT_TRUE(err.error() == ErrDeadlineExceeded());
  EXPECT_TRUE(waited);
}

// A protocol object past ReadPake, with a peer whose key is known here.
struct KeyedPeer {
  std::shared_ptr<RecordingClient> rc;
  std::shared_ptr<clientProtocol> proto;
  Bytes key;
};

// Takes a new protocol object through the key exchange against a bare Spake2 object that plays the
// peer. The key the peer computes is kept, so that tests can seal events for the object and open
// what it wrote.
async::Task<KeyedPeer> keyed(boost::asio::io_context& io, const async::Context& ctx) {
  KeyedPeer k;
  k.rc = std::make_shared<RecordingClient>(io.get_executor());
  k.proto = clientProtocol::newClientProtocol(ctx, k.rc, kMySide, kAppID);
  EXPECT_TRUE((co_await k.proto->WritePake(ctx, kCode)).has_value());
  auto peer = Spake2::Start(kCode, kAppID);
  // The queue is left open because the tests go on to feed it more events.
  testfakes::Feed(io.get_executor(), k.rc->events, {pakeEvent(crypto::HexEncode(peer->Message()))}, false);
  EXPECT_TRUE((co_await k.proto->ReadPake(ctx)).has_value());
  pakeMsg mine;
  EXPECT_TRUE(jsonHexUnmarshal(k.rc->adds.at(0).body, mine).has_value());
  // The peer finishes with the message that the object under test recorded as its first add, so
  // both sides have worked from each other's real output.
  auto key = peer->Finish(crypto::HexDecode(mine.Body).value()).value();
  // The bytes are copied because the key object ends with this function.
  k.key.assign(key.Bytes().begin(), key.Bytes().end());
  EXPECT_EQ(crypto::HexEncode(k.proto->SharedKey()), crypto::HexEncode(k.key));
  co_return k;
}

TEST(ClientProtocol, VersionPhaseBothWays) {
  static const Error kLost("WS Read: connection lost");
  struct Case {
    const char* name;
    // The events are made by a function because the key they are sealed with exists only once the
    // exchange of that case has run.
    std::function<std::vector<MailboxEvent>(const Bytes& key)> events;
    bool closeAfter;
    // "" stands for success and "?" for an error whose text is not fixed; anything else must match
    // exactly.
    std::string want;
    bool decryptFailed = false;
  } cases[] = {
      {"peer version",
       [](const Bytes& key) { return std::vector{SealedEvent(key, kPeerSide, "version", R"({"app_versions":{}})")}; },
       false, ""},
      {"other members",
       [](const Bytes& key) {
         return std::vector{SealedEvent(key, kPeerSide, "version", R"({"app_versions":{"v":1},"can":[1]})")};
       },
       false, ""},
      {"null", [](const Bytes& key) { return std::vector{SealedEvent(key, kPeerSide, "version", "null")}; }, false, ""},
      {"uppercase body",
       [](const Bytes& key) {
         auto ev = SealedEvent(key, kPeerSide, "version", "{}");
         for (auto& ch : ev.Body) ch = static_cast<char>(std::toupper(ch));
         return std::vector{ev};
       },
       false, ""},
      {"a JSON array", [](const Bytes& key) { return std::vector{SealedEvent(key, kPeerSide, "version", "[]")}; },
       false, "?"},
      {"other key",
       [](const Bytes&) {
         // The key has the right length but the wrong value, so the failure comes from opening the
         // message and not from the size of the key. The content would be acceptable under the
         // right key.
         return std::vector{SealedEvent(Bytes(32, 9), kPeerSide, "version", R"({"app_versions":{}})")};
       },
       false, "decrypt message failed", true},
      {"numbered phase first", [](const Bytes& key) { return std::vector{SealedEvent(key, kPeerSide, "0", "{}")}; },
       false, "got unexpected phase while waiting for version: 0"},
      {"reader failure", [](const Bytes&) { return std::vector{ErrorEvent(kLost)}; }, true, "WS Read: connection lost"},
      {"source ended", [](const Bytes&) { return std::vector<MailboxEvent>{}; }, true,
       "got unexpected phase while waiting for version: "},
  };
  for (const auto& c : cases) {
    auto [body, got] =
        testsupport::RunTask([&c](boost::asio::io_context& io) -> async::Task<std::pair<std::string, std::string>> {
          auto ctx = async::Context::Background(io.get_executor());
          // Each case gets its own exchange, so an event or a failure from one cannot reach the
          // next.
          auto k = co_await keyed(io, ctx);
          EXPECT_TRUE((co_await k.proto->WriteVersion(ctx)).has_value());
          EXPECT_EQ(k.rc->adds.back().phase, "version");
          // What this side wrote opens under the peer's key as exactly the
          // 19-byte version message.
          auto opened = OpenMessage({std::nullopt, kMySide, "version", k.rc->adds.back().body}, k.key);
          EXPECT_EQ(std::string(opened.value().begin(), opened.value().end()), R"({"app_versions":{}})");

          testfakes::Feed(io.get_executor(), k.rc->events, c.events(k.key), c.closeAfter);
          auto r = co_await k.proto->ReadVersion();
          if (r) co_return std::pair{k.rc->adds.back().body, std::string()};
          // The comparison works both ways: the wrong key must give this error, and the other
          // failures must not be mistaken for it.
          EXPECT_EQ(r.error() == errDecryptFailed(), c.decryptFailed) << c.name;
          if (c.want == "WS Read: connection lost") {
            EXPECT_TRUE(r.error() == kLost);
          }
          co_return std::pair{k.rc->adds.back().body, r.error().Text()};
        });
    // The body is 118 hex characters, or 59 bytes: 19 of plaintext and 40 that sealing adds.
    EXPECT_EQ(body.size(), 118u) << c.name;
    if (c.want == "?") {
      EXPECT_NE(got, "") << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(ClientProtocol, NumberedPhasesCountOnEvenAfterAFailedSend) {
  auto adds = testsupport::RunTask([](boost::asio::io_context& io) -> async::Task<std::vector<testfakes::Added>> {
    auto ctx = async::Context::Background(io.get_executor());
    auto k = co_await keyed(io, ctx);
    // Drops the "pake" that keyed() left in the record, so the list holds numbered phases only.
    k.rc->adds.clear();
    genericMessage m;
    m.Offer.emplace().Message = "hi";
    EXPECT_TRUE((co_await k.proto->WriteAppData(ctx, m)).has_value());
    // The second send fails; its number is gone all the same.
    k.rc->failures.push_back(ErrCanceled());
    auto failed = co_await k.proto->WriteAppData(ctx, m);
    EXPECT_TRUE(!failed && failed.error() == ErrCanceled());
    // Nine more sends follow the first and the failed one, which makes eleven numbers, 0 to 10.
    // Reusing the failed number would give "1" twice and end at "9".
    for (int i = 2; i <= 10; ++i) EXPECT_TRUE((co_await k.proto->WriteAppData(ctx, m)).has_value());
    for (const auto& a : k.rc->adds) {
      auto opened = OpenMessage({std::nullopt, kMySide, a.phase, a.body}, k.key);
      EXPECT_TRUE(opened.has_value()) << a.phase;
      if (opened) {
        EXPECT_EQ(std::string(opened->begin(), opened->end()), R"({"offer":{"message":"hi"}})");
      }
    }
    co_return k.rc->adds;
  });
  std::vector<std::string> phases;
  for (const auto& a : adds) phases.push_back(a.phase);
  EXPECT_EQ(phases, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
}

TEST(ClientProtocol, VerifierAndCollectPreconditions) {
  testsupport::RunTask([](boost::asio::io_context& io) -> async::Task<bool> {
    auto ctx = async::Context::Background(io.get_executor());
    auto rc = std::make_shared<RecordingClient>(io.get_executor());
    auto fresh = clientProtocol::newClientProtocol(ctx, rc, kMySide, kAppID);
    // An object that has only been created has no key, and each call that needs one must say so
    // with the same text.
    auto v = fresh->Verifier();
    EXPECT_TRUE(!v && v.error().Text() == "shared key not established yet");
    EXPECT_TRUE(fresh->SharedKey().empty());
    // Without a key a collector could open nothing the peer sealed.
    auto early = fresh->Collect();
    EXPECT_TRUE(!early && early.error().Text() == "shared key not established yet");

    auto k = co_await keyed(io, ctx);
    auto verifier = k.proto->Verifier();
    EXPECT_TRUE(verifier.has_value());
    if (verifier) {
      // The value is derived again from the peer's copy of the key. Equal results are what let two
      // people compare verifiers across the two sides.
      EXPECT_EQ(*verifier, deriveVerifier(k.key));
    }
    auto c = k.proto->Collect();
    EXPECT_TRUE(c.has_value());
    // The collector has a task of its own on this executor, so it is closed before the test's task
    // ends.
    if (c) (*c)->Close();
    co_return true;
  });
}

}  // namespace
}  // namespace wormhole::session

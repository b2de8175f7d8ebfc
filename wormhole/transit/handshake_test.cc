#include "wormhole/transit/handshake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "internal/crypto/hex.h"
#include "testing/key_exchange_vectors.h"
#include "wormhole/session/mailbox_limit.h"

namespace wormhole::transit {
namespace {

// Values computed by an independent implementation (see its "about").
using testsupport::KeyExchangeVector;

std::array<std::uint8_t, 32> transitKey() {
  auto b = crypto::HexDecode(KeyExchangeVector("transit_key_hex")).value();
  std::array<std::uint8_t, 32> k{};
  EXPECT_EQ(b.size(), k.size());
  std::copy_n(b.begin(), std::min(b.size(), k.size()), k.begin());
  return k;
}

TEST(HandshakeTexts, MatchKnownAnswers) {
  const auto k = transitKey();
  EXPECT_EQ(senderHandshakeHeader(k), KeyExchangeVector("sender_handshake"));
  EXPECT_EQ(receiverHandshakeHeader(k), KeyExchangeVector("receiver_handshake"));
  EXPECT_EQ(relayHandshakeHeader(k, "0123456789abcdef"), KeyExchangeVector("relay_request_side_0123456789abcdef"));
}

// Without a side given, every relay request draws a fresh one: the same
// token, 16 new hexadecimal digits.
TEST(HandshakeTexts, RelayRequestsDrawAFreshSide) {
  const auto k = transitKey();
  const std::string known = KeyExchangeVector("relay_request_side_0123456789abcdef");
  const std::regex form(known.substr(0, known.size() - 17) + "([0-9a-f]{16})\n");
  const std::string a = relayHandshakeHeader(k), b = relayHandshakeHeader(k);
  std::smatch ma, mb;
  ASSERT_TRUE(std::regex_match(a, ma, form)) << a;
  ASSERT_TRUE(std::regex_match(b, mb, form)) << b;
  EXPECT_NE(ma[1].str(), mb[1].str());
}

TEST(TransitMessage, BuiltFromListenerAndRelay) {
  const std::vector<std::string> addrs = {"10.0.0.7", "192.168.1.20"};

  // Neither a listener nor a relay: both abilities, an empty hint list.
  auto bare = BuildTransitMsg(std::nullopt, addrs, std::nullopt);
  ASSERT_TRUE(bare);
  ASSERT_TRUE(bare->AbilitiesV1);
  ASSERT_EQ(bare->AbilitiesV1->size(), 2u);
  EXPECT_EQ((*bare->AbilitiesV1)[0].Type, "direct-tcp-v1");
  EXPECT_EQ((*bare->AbilitiesV1)[1].Type, "relay-v1");
  ASSERT_TRUE(bare->HintsV1);
  EXPECT_TRUE(bare->HintsV1->empty());

  // Both: direct hints in address order, then the relay hint.
  auto both = BuildTransitMsg(40123, addrs, "transit.example.net:4001");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->AbilitiesV1->size(), 2u);
  const auto& h = *both->HintsV1;
  ASSERT_EQ(h.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(h[i].Type, "direct-tcp-v1");
    EXPECT_EQ(h[i].Hostname, addrs[i]);
    EXPECT_EQ(h[i].Port, 40123);
    EXPECT_EQ(h[i].Priority, 0.0);
    EXPECT_FALSE(h[i].Hints);
  }
  EXPECT_EQ(h[2].Type, "relay-v1");
  EXPECT_EQ(h[2].Hostname, "");
  EXPECT_EQ(h[2].Port, 0);
  EXPECT_EQ(h[2].Priority, 0.0);
  ASSERT_TRUE(h[2].Hints);
  ASSERT_EQ(h[2].Hints->size(), 1u);
  const auto& inner = (*h[2].Hints)[0];
  EXPECT_EQ(inner.Type, "direct-tcp-v1");
  EXPECT_EQ(inner.Hostname, "transit.example.net");
  EXPECT_EQ(inner.Port, 4001);
  EXPECT_EQ(inner.Priority, 2.0);

  // An IPv6 relay keeps its host without brackets.
  auto v6 = BuildTransitMsg(std::nullopt, {}, "[2001:db8::5]:4001");
  ASSERT_TRUE(v6);
  EXPECT_EQ((*(*v6->HintsV1)[0].Hints)[0].Hostname, "2001:db8::5");
}

// However many addresses the machine has, the transit message fits the
// mailbox: the direct hints are capped, keeping the first addresses (other
// than link-local ones, which go last) and dropping repeats.
TEST(TransitMessage, DirectHintsAreCappedToFitTheMailbox) {
  // 1000 addresses of the longest form, 15 characters, with a link-local
  // address and a repeat among the first ones.
  std::vector<std::string> addrs = {"169.254.10.100", "192.168.100.100", "192.168.100.100"};
  for (int i = 1; static_cast<int>(addrs.size()) < 1000; ++i) {
    addrs.push_back("192.168." + std::to_string(100 + i / 100) + "." + std::to_string(100 + i % 100));
  }
  auto m = BuildTransitMsg(65535, addrs, "transit.example.net:4001");
  ASSERT_TRUE(m);
  const auto direct = DirectAddresses(*m);
  ASSERT_EQ(direct.size(), kMaxDirectHints);
  EXPECT_EQ(direct[0].host, "192.168.100.100");  // once only
  for (std::size_t i = 1; i < direct.size(); ++i) EXPECT_EQ(direct[i].host, addrs[i + 2]) << i;
  EXPECT_EQ(RelayAddresses(*m).size(), 1u);

  session::genericMessage wrapped;
  wrapped.Transit = *m;
  // A generous phase: the transit message is one of the first few.
  const std::size_t record = session::MailboxRecordBound(session::ToJSON(wrapped).size(), "99");
  EXPECT_LE(record, session::kMailboxMessageMax);
  EXPECT_LT(record, session::kMailboxMessageMax / 2) << "not well under the limit";

  // With room to spare, a link-local address is kept, after the others.
  auto few = BuildTransitMsg(4000, {"169.254.1.2", "10.0.0.1", "10.0.0.1", "172.16.0.9", "169.254.1.2"}, std::nullopt);
  ASSERT_TRUE(few);
  std::vector<std::string> hosts;
  for (const auto& a : DirectAddresses(*few)) hosts.push_back(a.host);
  EXPECT_EQ(hosts, (std::vector<std::string>{"10.0.0.1", "172.16.0.9", "169.254.1.2"}));
}

TEST(TransitMessage, BadRelayAddressFails) {
  const struct {
    const char* relay;
    const char* err;
  } cases[] = {
      {"transit.example.net:http", "port isn't an integer? http"},
      {"transit.example.net:", "port isn't an integer? "},
      {"transit.example.net:65536", "port isn't an integer? 65536"},
      {"transit.example.net:+4001", "port isn't an integer? +4001"},
      {"transit.example.net", "address transit.example.net: missing port in address"},
      {"2001:db8::5:4001", "address 2001:db8::5:4001: too many colons in address"},
  };
  for (const auto& c : cases) {
    auto m = BuildTransitMsg(1234, {"10.0.0.7"}, c.relay);
    ASSERT_FALSE(m) << c.relay;
    EXPECT_EQ(m.error().Text(), c.err);
  }
}

TEST(PeerHints, AddressesFormedAndFiltered) {
  session::transitMsg m;
  m.HintsV1 = std::vector<session::transitHintsV1>{
      {"10.0.0.2", 4000, 0, "direct-tcp-v1", std::nullopt},
      {"fe80::1", 4000, 0, "direct-tcp-v1", std::nullopt},
      {"10.0.0.9", 4000, 0, "tor-tcp-v1", std::nullopt},
      {"", 0, 0, "relay-v1",
       std::vector<session::transitHintsV1Hint>{{"relay.example.net", 4001, 2.0, "direct-tcp-v1"},
                                                {"relay.example.net", 4002, 2.0, "tor-tcp-v1"},
                                                {"2001:db8::1", 4001, 2.0, "direct-tcp-v1"}}},
      // Only an inner hint of another type: no relay address.
      {"", 0, 0, "relay-v1", std::vector<session::transitHintsV1Hint>{{"10.1.1.1", 4001, 2.0, "tor-tcp-v1"}}},
      {"", 0, 0, "relay-v1", std::nullopt},
      // Inner hints count only below a relay hint.
      {"10.0.0.3", 4000, 0, "other",
       std::vector<session::transitHintsV1Hint>{{"10.1.1.2", 4001, 2.0, "direct-tcp-v1"}}},
  };
  auto texts = [](const std::vector<PeerAddress>& as) {
    std::vector<std::string> t;
    for (const auto& a : as) t.push_back(a.text);
    return t;
  };
  EXPECT_EQ(texts(DirectAddresses(m)), (std::vector<std::string>{"10.0.0.2:4000", "[fe80::1]:4000"}));
  EXPECT_EQ(texts(RelayAddresses(m)), (std::vector<std::string>{"relay.example.net:4001", "[2001:db8::1]:4001"}));
  EXPECT_TRUE(DirectAddresses(session::transitMsg{}).empty());
  EXPECT_TRUE(RelayAddresses(session::transitMsg{}).empty());
}

}  // namespace
}  // namespace wormhole::transit

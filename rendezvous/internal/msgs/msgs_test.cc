/*
 * Pins the wire format of the rendezvous messages in both directions. Encode is compared with
 * exact strings, so key order, escaping and the closing newline all count, while Describe gives a
 * separate, unquoted rendering of the same structs. Decode runs on literal JSON and returns either
 * a record or an error with text, so a test checks for a value before it reads fields. The tests
 * share no state and can run in any order.
 */
#include "rendezvous/internal/msgs/msgs.h"

#include <gtest/gtest.h>

namespace rendezvous::msgs {
namespace {

TEST(Encode, ExactBytesAllKeysInOrder) {
  Allocate allocate{"allocate", "1a2b"};
  EXPECT_EQ(Encode(allocate), "{\"type\":\"allocate\",\"id\":\"1a2b\"}\n");

  // The struct is filled by position, so these values must follow its member order. The nested
  // pair is written as a two-element JSON array, not as an object.
  Bind bind{"bind", "00ff", "0123456789", "example.com/app", {"skerrow", "v1.0.8"}};
  EXPECT_EQ(Encode(bind),
            "{\"type\":\"bind\",\"id\":\"00ff\",\"side\":\"0123456789\",\"appid\":\"example.com/app\","
            "\"client_version\":[\"skerrow\",\"v1.0.8\"]}\n");

  // Empty values are written, not left out.
  Close close{"close", "abcd", "", "happy"};
  EXPECT_EQ(Encode(close), "{\"type\":\"close\",\"id\":\"abcd\",\"mailbox\":\"\",\"mood\":\"happy\"}\n");

  // A nameplate travels as a string: the plus sign and leading zeros of "+007" must survive, which
  // a JSON number would not allow.
  Claim claim{"claim", "0001", "+007"};
  EXPECT_EQ(Encode(claim), "{\"type\":\"claim\",\"id\":\"0001\",\"nameplate\":\"+007\"}\n");
  Open open{"open", "0002", "mbx"};
  EXPECT_EQ(Encode(open), "{\"type\":\"open\",\"id\":\"0002\",\"mailbox\":\"mbx\"}\n");
  Release release{"release", "0003", "12"};
  EXPECT_EQ(Encode(release), "{\"type\":\"release\",\"id\":\"0003\",\"nameplate\":\"12\"}\n");

  // Phase names come from callers: standard JSON escaping.
  Add add{"add", "0004", "a\"b\\c\n", "00ff"};
  EXPECT_EQ(Encode(add), "{\"type\":\"add\",\"id\":\"0004\",\"phase\":\"a\\\"b\\\\c\\n\",\"body\":\"00ff\"}\n");
}

TEST(Encode, InvalidUTF8IsReplacedNotThrown) {
  // The explicit length of 4 covers the three letters and the byte 0xFF, which can never occur in
  // UTF-8.
  Bind bind{"bind", "00ff", "side", std::string("app\xff", 4), {"a", "b"}};
  std::string out;
  ASSERT_NO_THROW(out = Encode(bind));
  EXPECT_TRUE(out.ends_with("}\n"));
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. The one bad byte becomes
  // these three, and the text before it is kept.
  EXPECT_NE(out.find("\"appid\":\"app\xef\xbf\xbd\""), std::string::npos) << out;
}

// The text of an ack that names another record shows the record sent.
TEST(Describe, FieldsWithNames) {
  EXPECT_EQ(Describe(Add{"add", "1a2b", "pake", "abcd"}), "{Type:add ID:1a2b Phase:pake Body:abcd}");
  EXPECT_EQ(Describe(Allocate{"allocate", "1a2b"}), "{Type:allocate ID:1a2b}");
  EXPECT_EQ(Describe(Bind{"bind", "1a2b", "s1", "app", {"skerrow", "v1.0.8"}}),
            "{Type:bind ID:1a2b Side:s1 AppID:app ClientVersion:[skerrow v1.0.8]}");
  EXPECT_EQ(Describe(Claim{"claim", "1a2b", "7"}), "{Type:claim ID:1a2b Nameplate:7}");
  EXPECT_EQ(Describe(Close{"close", "1a2b", "", "scary"}), "{Type:close ID:1a2b Mailbox: Mood:scary}");
  EXPECT_EQ(Describe(Open{"open", "1a2b", "mb"}), "{Type:open ID:1a2b Mailbox:mb}");
  EXPECT_EQ(Describe(Release{"release", "1a2b", "7"}), "{Type:release ID:1a2b Nameplate:7}");
}

TEST(Decode, EnvelopeIsLenient) {
  struct Case {
    const char* raw;
    std::string type, id, error;
  };
  // A null value and a missing key both leave the field empty, and a bare null document gives an
  // empty record. Unknown keys and surrounding whitespace are accepted.
  const Case cases[] = {
      {R"({"type":"ack","id":"1a2b","server_tx":1.5})", "ack", "1a2b", ""},
      {R"({"type":"ack","id":null,"server_tx":null})", "ack", "", ""},
      {R"({"type":"error","error":"bad","orig":{"type":"claim"}})", "error", "", "bad"},
      {R"({"id":"x","unknown":[1,2,{}]})", "", "x", ""},
      {"null", "", "", ""},
      {R"(  {"type":"welcome"}  )", "welcome", "", ""},
  };
  for (const auto& c : cases) {
    auto r = GenericServerMsg::Decode(c.raw);
    // The fatal assertion ends the test at the first rejected row, because the lines below
    // dereference the result. The streamed r.error() is evaluated only on failure, when there is
    // an error to read.
    ASSERT_TRUE(r.has_value()) << c.raw << ": " << r.error().Text();
    EXPECT_EQ(r->Type, c.type) << c.raw;
    EXPECT_EQ(r->ID, c.id) << c.raw;
    EXPECT_EQ(r->Error, c.error) << c.raw;
  }
}

TEST(Decode, EnvelopeRejectsWrongTypesAndBadJSON) {
  const char* bad[] = {
      R"({"type":"ack","id":7})",           // number where a string belongs
      R"({"type":"ack","server_tx":"1"})",  // string where a number belongs
      R"({"type":5})",
      R"({"type":"ack","error":false})",
      R"({"type":"ack"} {"type":"ack"})",  // trailing data
      R"({"type":"ack")",                  // cut short
      "",
      R"(["ack"])",  // not an object
      "\"ack\"",
  };
  for (const char* raw : bad) {
    auto r = GenericServerMsg::Decode(raw);
    EXPECT_FALSE(r.has_value()) << "accepted " << raw;
  }
  // Rejection alone is not enough: the error text must contain the offending key in quotes.
  auto r = GenericServerMsg::Decode(R"({"type":"ack","id":7})");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("\"id\""), std::string::npos) << r.error().Text();
}

TEST(Decode, WelcomeKeepsItsInfoAndIgnoresExtraKeys) {
  auto r = Welcome::Decode(
      R"({"type":"welcome","server_tx":3,"welcome":{"motd":"hi","current_cli_version":"9","error":"no","extra":{"a":1}}})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Type, "welcome");
  EXPECT_EQ(r->Welcome.MOTD, "hi");
  EXPECT_EQ(r->Welcome.CurrentCLIVersion, "9");
  EXPECT_EQ(r->Welcome.Error, "no");

  // A null object is accepted like a null string, leaving the nested fields empty.
  auto empty = Welcome::Decode(R"({"type":"welcome","welcome":null})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Welcome.Error, "");

  // Type checks apply both to the nested object itself and to the fields inside it.
  EXPECT_FALSE(Welcome::Decode(R"({"type":"welcome","welcome":"hi"})").has_value());
  EXPECT_FALSE(Welcome::Decode(R"({"type":"welcome","welcome":{"error":1}})").has_value());
}

TEST(Decode, ReplyRecords) {
  auto m = Message::Decode(
      R"({"type":"message","id":"1a2b","side":"0123456789","phase":"pake","body":"abcd","server_rx":1,"server_tx":2})");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->ID, "1a2b");
  EXPECT_EQ(m->Side, "0123456789");
  EXPECT_EQ(m->Phase, "pake");
  EXPECT_EQ(m->Body, "abcd");
  EXPECT_FALSE(Message::Decode(R"({"type":"message","body":["ab"]})").has_value());
  EXPECT_FALSE(Message::Decode(R"({"type":"message","server_rx":"1"})").has_value());

  // The leading zeros are part of the nameplate, so the number 42 is refused rather than converted
  // to text.
  auto a = AllocatedResp::Decode(R"({"type":"allocated","nameplate":"0042"})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Nameplate, "0042");
  EXPECT_FALSE(AllocatedResp::Decode(R"({"type":"allocated","nameplate":42})").has_value());

  auto c = ClaimedResp::Decode(R"({"type":"claimed","mailbox":"mb1"})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Mailbox, "mb1");
  EXPECT_FALSE(ClaimedResp::Decode(R"({"type":"claimed","mailbox":{}})").has_value());

  EXPECT_TRUE(ReleasedResp::Decode(R"({"type":"released","server_tx":1})").has_value());
  // The unknown key type2 is of a kind the envelope test tolerates; the string in server_tx is the
  // wrong type.
  EXPECT_FALSE(ClosedResp::Decode(R"({"type":"closed","type2":1,"server_tx":"x"})").has_value());

  auto ack = Ack::Decode(R"({"type":"ack","id":null})");
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->ID, "");
}

}  // namespace
}  // namespace rendezvous::msgs

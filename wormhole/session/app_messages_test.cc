/*
 * Pins the JSON text of the application messages in both directions. Messages built in memory go
 * through ToJSON and are compared with literal strings, and hand-written texts go through
 * GenericMessageFromJSON, AppVersionsMsgFromJSON and PakeMsgFromJSON to show what is taken and
 * what is refused. Because whole strings are compared, member order, null against [] and the
 * spelling of numbers are part of the contract, and changing one of them breaks a test here. The
 * tests share no state and can run in any order.
 */
#include "wormhole/session/app_messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace wormhole::session {
namespace {

// The optional offer has to be created by emplace() before its text can be set. An empty text
// still counts as present: textOffer("") is written as {"offer":{"message":""}}, not as an empty
// offer.
genericMessage textOffer(std::string text) {
  genericMessage m;
  m.Offer.emplace().Message = std::move(text);
  return m;
}

// The two hints differ in shape on purpose. The direct one carries its own address and has no
// nested list, which is written as "hints":null; the relay one leaves its own host and port blank
// and nests the address one level down.
genericMessage directTransit() {
  genericMessage m;
  auto& t = m.Transit.emplace();
  t.AbilitiesV1 = std::vector<transitAbility>{{"direct-tcp-v1"}, {"relay-v1"}};
  // The initialisers are positional, in the order hostname, port, priority, type, hints, so the 0
  // after 4000 is the priority.
  transitHintsV1 direct{"10.0.0.2", 4000, 0, "direct-tcp-v1", std::nullopt};
  // The nested priority 2.0 is expected in the text as 2, without a decimal point, while the 0.5
  // set further down keeps its fraction.
  transitHintsV1 relay{"", 0, 0, "relay-v1",
                       std::vector<transitHintsV1Hint>{{"relay.example", 4001, 2.0, "direct-tcp-v1"}}};
  t.HintsV1 = std::vector<transitHintsV1>{direct, relay};
  return m;
}

TEST(AppMessages, WrittenShapes) {
  genericMessage fileOffer;
  fileOffer.Offer.emplace().File = offerFile{"a.txt", 1234};
  genericMessage dirOffer;
  // The three numbers differ so that swapped fields would show in the text: 10 becomes numbytes, 2
  // numfiles and 7 zipsize.
  dirOffer.Offer.emplace().Directory = offerDirectory{"d", "packed", 10, 2, 7};
  genericMessage textAnswer;
  textAnswer.Answer.emplace().MessageAck = "ok";
  genericMessage fileAnswer;
  fileAnswer.Answer.emplace().FileAck = "ok";
  genericMessage emptyAnswer;
  // An answer that is present but has neither ack is written as {"answer":{}}; the unset acks
  // leave no member behind.
  emptyAnswer.Answer.emplace();
  genericMessage noLists;
  noLists.Transit.emplace();
  genericMessage emptyLists;
  // A list that is present but empty is written as [], and an absent one, as in noLists, as null.
  // Both members appear in the text either way.
  emptyLists.Transit.emplace().AbilitiesV1.emplace();
  emptyLists.Transit->HintsV1.emplace();
  genericMessage versions;
  versions.AppVersions.emplace();
  genericMessage emptyError;
  // An empty error is still an error that is present, so the text must be {"error":""} and not {}.
  emptyError.Error = "";
  genericMessage rejection;
  rejection.Error = "transfer rejected";
  // The members are set in a different order from the one expected in the text (offer, answer,
  // transit, app_versions, error), so the written order cannot come from the order of assignment.
  genericMessage everything = textOffer("x");
  everything.Error = "e";
  everything.AppVersions.emplace();
  everything.Transit.emplace();
  everything.Answer.emplace().FileAck = "ok";
  genericMessage fraction = directTransit();
  (*fraction.Transit->HintsV1)[0].Priority = 0.5;

  // An empty json means that the exact text is not compared in the loop; such a case still goes
  // through the round trip. The fractional priority uses this and has its own check after the
  // loop.
  struct Case {
    const char* name;
    genericMessage m;
    std::string json;
  } cases[] = {
      {"text offer", textOffer("hello"), R"({"offer":{"message":"hello"}})"},
      {"empty text is present", textOffer(""), R"({"offer":{"message":""}})"},
      {"file offer", fileOffer, R"({"offer":{"file":{"filename":"a.txt","filesize":1234}}})"},
      {"directory offer", dirOffer,
       R"({"offer":{"directory":{"dirname":"d","mode":"packed","numbytes":10,"numfiles":2,"zipsize":7}}})"},
      {"text answer", textAnswer, R"({"answer":{"message_ack":"ok"}})"},
      {"file answer", fileAnswer, R"({"answer":{"file_ack":"ok"}})"},
      {"empty answer", emptyAnswer, R"({"answer":{}})"},
      {"transit", directTransit(),
       R"({"transit":{"abilities-v1":[{"type":"direct-tcp-v1"},{"type":"relay-v1"}],"hints-v1":[)"
       R"({"hostname":"10.0.0.2","port":4000,"priority":0,"type":"direct-tcp-v1","hints":null},)"
       R"({"hostname":"","port":0,"priority":0,"type":"relay-v1","hints":[)"
       R"({"hostname":"relay.example","port":4001,"priority":2,"type":"direct-tcp-v1"}]}]}})"},
      {"absent lists", noLists, R"({"transit":{"abilities-v1":null,"hints-v1":null}})"},
      {"empty lists", emptyLists, R"({"transit":{"abilities-v1":[],"hints-v1":[]}})"},
      {"fractional priority", fraction, ""},
      {"versions", versions, R"({"app_versions":{}})"},
      {"empty error", emptyError, R"({"error":""})"},
      {"rejection", rejection, R"({"error":"transfer rejected"})"},
      {"nothing", genericMessage{}, "{}"},
      {"member order", everything,
       R"({"offer":{"message":"x"},"answer":{"file_ack":"ok"},"transit":{"abilities-v1":null,"hints-v1":null},)"
       R"("app_versions":{},"error":"e"})"},
  };
  for (const auto& c : cases) {
    std::string got = ToJSON(c.m);
    if (!c.json.empty()) {
      EXPECT_EQ(got, c.json) << c.name;
    }
    // What is written reads back to the same message.
    auto back = GenericMessageFromJSON(got);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().Text();
    // The two messages are compared through their written form, so a member lost or altered on
    // reading shows up as a different second text.
    EXPECT_EQ(ToJSON(*back), got) << c.name;
  }
  // The length is 1 for the opening brace, 14 for the quoted name, 1 for the colon, 2 for {} and 1
  // for the closing brace: 19 in total.
  EXPECT_EQ(ToJSON(versions).size(), 19u);
  EXPECT_NE(ToJSON(fraction).find(R"("priority":0.5,)"), std::string::npos);
}

// The resume members (docs/resume.md) of our own offers and answers.
TEST(AppMessages, ResumeMembers) {
  genericMessage file;
  file.Offer.emplace().File = offerFile{"a.txt", 1234};
  // In an offer the resume member has no content, so its presence alone is the signal and it is
  // written as {}. In the answer below it carries an offset.
  file.Offer->Resume.emplace();
  EXPECT_EQ(ToJSON(file), R"({"offer":{"file":{"filename":"a.txt","filesize":1234},"resume-v1":{}}})");
  genericMessage dir;
  dir.Offer.emplace().Directory = offerDirectory{"d", "packed", 10, 2, 7};
  dir.Offer->Resume.emplace();
  EXPECT_EQ(ToJSON(dir),
            R"({"offer":{"directory":{"dirname":"d","mode":"packed","numbytes":10,"numfiles":2,"zipsize":7},)"
            R"("resume-v1":{}}})");
  genericMessage answer;
  answer.Answer.emplace().FileAck = "ok";
  answer.Answer->Resume.emplace().Offset = 4096;
  EXPECT_EQ(ToJSON(answer), R"({"answer":{"file_ack":"ok","resume-v1":{"offset":4096}}})");
  for (const auto* m : {&file, &dir, &answer}) {
    auto back = GenericMessageFromJSON(ToJSON(*m));
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(ToJSON(*back), ToJSON(*m));
  }
}

// Three rules of lenient reading meet here: unknown members are skipped at each level tried, null
// counts as absent, and a missing field takes its empty or zero value. Leniency ends at a wrong
// type, which the next test covers.
TEST(AppMessages, ReadingIsLenient) {
  auto m = GenericMessageFromJSON(
      R"({"offer":{"message":"hi","file":null,"extra":[1,2]},"unknown":{"a":1},"error":null,)"
      R"("transit":{"hints-v1":[null,{"hostname":"h","port":-1,"priority":1.25,"hints":null,"x":true}]}})");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  ASSERT_TRUE(m->Offer);
  EXPECT_EQ(m->Offer->Message, "hi");
  EXPECT_FALSE(m->Offer->File);
  EXPECT_FALSE(m->Offer->Directory);
  EXPECT_FALSE(m->Error);
  EXPECT_FALSE(m->Answer);
  ASSERT_TRUE(m->Transit);
  EXPECT_FALSE(m->Transit->AbilitiesV1);
  ASSERT_TRUE(m->Transit->HintsV1);
  // The null entry is not dropped from the list. It becomes a hint with default fields, so the
  // size stays 2 and the entry with "h" keeps index 1.
  ASSERT_EQ(m->Transit->HintsV1->size(), 2u);
  EXPECT_EQ((*m->Transit->HintsV1)[0].Hostname, "");
  EXPECT_EQ((*m->Transit->HintsV1)[1].Hostname, "h");
  // A negative port is read as it stands; the lower limit of 0 tested further down is a rule for
  // offered sizes and counts.
  EXPECT_EQ((*m->Transit->HintsV1)[1].Port, -1);
  EXPECT_EQ((*m->Transit->HintsV1)[1].Priority, 1.25);
  EXPECT_FALSE((*m->Transit->HintsV1)[1].Hints);

  // An empty object still makes the file present, with an empty name and size 0, whereas
  // "file":null in the first text leaves it absent.
  auto bare = GenericMessageFromJSON(R"({"offer":{"file":{}},"answer":{"message_ack":null}})");
  ASSERT_TRUE(bare.has_value());
  ASSERT_TRUE(bare->Offer && bare->Offer->File);
  EXPECT_EQ(bare->Offer->File->FileName, "");
  EXPECT_EQ(bare->Offer->File->FileSize, 0);
  EXPECT_EQ(bare->Answer->MessageAck, "");

  // The resume members' own members beyond those known are ignored.
  auto resume = GenericMessageFromJSON(R"({"offer":{"file":{"filename":"f","filesize":9},"resume-v1":{"later":1}},)"
                                       R"("answer":{"file_ack":"ok","resume-v1":{"offset":5,"later":[]}}})");
  ASSERT_TRUE(resume.has_value()) << resume.error().Text();
  EXPECT_TRUE(resume->Offer->Resume);
  ASSERT_TRUE(resume->Answer->Resume);
  EXPECT_EQ(resume->Answer->Resume->Offset, 5);
  EXPECT_FALSE(bare->Offer->Resume);

  // A bare null is read as a message with nothing in it, although other texts that are not
  // objects, such as [] and "offer", are refused.
  auto null = GenericMessageFromJSON("null");
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(ToJSON(*null), "{}");

  // This is 2^63-1, the largest value that fits. Read through a double it would round to 2^63, so
  // the exact comparison shows that integers keep their full precision.
  auto big = GenericMessageFromJSON(R"({"offer":{"file":{"filename":"f","filesize":9223372036854775807}}})");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->Offer->File->FileSize, INT64_MAX);
}

// One wrong type anywhere fails the whole message, with no partial result. Integer fields refuse a
// number written with a fraction or an exponent even if its value is whole, so 1.0 and 1e3 fail
// like 1.5. The port 4294967296 is 2^32 and fails for its size. Broken JSON, trailing text and
// empty input fail too.
TEST(AppMessages, TypeErrorsFailTheWholeMessage) {
  const char* bad[] = {
      R"({"offer":"hello"})",
      R"({"offer":{"message":7}})",
      R"({"offer":{"file":{"filesize":1.5}}})",
      R"({"offer":{"file":{"filesize":1.0}}})",
      R"({"offer":{"file":{"filesize":1e3}}})",
      R"({"offer":{"file":{"filesize":"12"}}})",
      R"({"offer":{"file":{"filesize":9223372036854775808}}})",
      R"({"offer":{"directory":{"numfiles":2.5}}})",
      R"({"answer":{"message_ack":true}})",
      R"({"offer":{"file":{},"resume-v1":true}})",
      R"({"answer":{"resume-v1":{"offset":"5"}}})",
      R"({"answer":{"resume-v1":{"offset":1.5}}})",
      R"({"answer":[]})",
      R"({"transit":{"abilities-v1":{"type":"relay-v1"}}})",
      R"({"transit":{"abilities-v1":["relay-v1"]}})",
      R"({"transit":{"hints-v1":[{"port":4000.5}]}})",
      R"({"transit":{"hints-v1":[{"port":4294967296}]}})",
      R"({"transit":{"hints-v1":[{"priority":"high"}]}})",
      R"({"transit":{"hints-v1":[{"hints":[{"port":"1"}]}]}})",
      R"({"app_versions":[]})",
      R"({"error":5})",
      R"([])",
      R"("offer")",
      R"({"offer":)",
      R"({} {})",
      "",
  };
  for (const char* text : bad) {
    auto m = GenericMessageFromJSON(text);
    EXPECT_FALSE(m.has_value()) << text;
    // The guard keeps error() from being called if a bad text is accepted by mistake; the
    // expectation above has then already reported it.
    if (!m) {
      EXPECT_FALSE(m.error().Text().empty());
    }
  }
  // The error has to name the member by its dotted path from the top of the message, so a failure
  // can be traced to one field.
  auto m = GenericMessageFromJSON(R"({"offer":{"file":{"filesize":1.5}}})");
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().Text().find("offer.file.filesize"), std::string::npos) << m.error().Text();
}

// An offered size or count is an integer from 0 to 2^63-1; anything else
// fails the whole message as it is read, before the receiver acts on it.
TEST(AppMessages, OfferedSizesMustBeInRange) {
  // The value is spliced in as raw JSON, so a caller can pass a number such as -1 or, with its own
  // quotes, a string such as "12".
  auto file = [](const std::string& v) { return R"({"offer":{"file":{"filename":"f","filesize":)" + v + "}}}"; };
  // Only the member under test is given. The other counts are missing and read as 0, which is in
  // range, so an error can come only from the chosen one.
  auto dir = [](const std::string& key, const std::string& v) {
    return R"({"offer":{"directory":{"dirname":"d",")" + key + R"(":)" + v + "}}}";
  };
  const std::string mismatch = "json: cannot unmarshal ";
  // Two different errors are expected. A value that fits int64 but is negative, such as -1, is
  // reported as out of range; one that does not fit, such as 2^63, or is not an integer, is a type
  // mismatch. 2^63 still fits an unsigned 64-bit integer and is quoted digit by digit, while 2^64
  // does not and is quoted as a double, 1.8446744073709552e+19.
  const struct {
    std::string json;
    std::string err;  // "" when accepted
  } cases[] = {
      {file("0"), ""},
      {file("9223372036854775807"), ""},
      {file("-0"), ""},
      {file("-1"), "invalid offer: filesize -1 out of range"},
      {file("-9223372036854775808"), "invalid offer: filesize -9223372036854775808 out of range"},
      {file("9223372036854775808"),
       mismatch + R"(number 9223372036854775808 into field "offer.file.filesize" of type int64)"},
      {file("18446744073709551616"),
       mismatch + R"(number 1.8446744073709552e+19 into field "offer.file.filesize" of type int64)"},
      {file("1.5"), mismatch + R"(number 1.5 into field "offer.file.filesize" of type int64)"},
      {file("-0.5"), mismatch + R"(number -0.5 into field "offer.file.filesize" of type int64)"},
      {file("1e300"), mismatch + R"(number 1e+300 into field "offer.file.filesize" of type int64)"},
      {file(R"("12")"), mismatch + R"(string into field "offer.file.filesize" of type int64)"},
      {dir("zipsize", "-5"), "invalid offer: zipsize -5 out of range"},
      {dir("numbytes", "-1"), "invalid offer: numbytes -1 out of range"},
      {dir("numfiles", "-2"), "invalid offer: numfiles -2 out of range"},
      {dir("zipsize", "2.5"), mismatch + R"(number 2.5 into field "offer.directory.zipsize" of type int64)"},
      {dir("numbytes", "9223372036854775807"), ""},
  };
  for (const auto& c : cases) {
    auto m = GenericMessageFromJSON(c.json);
    if (c.err.empty()) {
      EXPECT_TRUE(m.has_value()) << c.json << ": " << m.error().Text();
    } else {
      // If a bad value is accepted there is no error to read, so a marker text stands in and the
      // comparison fails with a clear message.
      EXPECT_EQ(m ? std::string("<accepted>") : m.error().Text(), c.err) << c.json;
    }
  }
}

TEST(AppMessages, VersionAndPakeRecords) {
  // For the version record an object with unknown or missing members is enough, and null is taken
  // as well; other JSON types and cut-off text are refused below.
  for (const char* ok : {"{}", R"({"app_versions":{}})", R"({"app_versions":{"x":1},"y":[1]})", "null"})
    EXPECT_TRUE(AppVersionsMsgFromJSON(ok).has_value()) << ok;
  for (const char* bad : {"[]", "1", R"("x")", "{", "true"})
    EXPECT_FALSE(AppVersionsMsgFromJSON(bad).has_value()) << bad;

  EXPECT_EQ(ToJSON(pakeMsg{"53ab"}), R"({"pake_v1":"53ab"})");
  EXPECT_EQ(PakeMsgFromJSON(R"({"pake_v1":"53ab","other":1})").value().Body, "53ab");
  // A missing pake_v1 is no error at this level: it reads as an empty string. ReadPake refuses it
  // later, when the exchange finds that the message has no bytes.
  EXPECT_EQ(PakeMsgFromJSON(R"({})").value().Body, "");
  EXPECT_FALSE(PakeMsgFromJSON(R"({"pake_v1":53})").has_value());
}

// Text that is not valid UTF-8 is still written, as valid JSON.
TEST(AppMessages, InvalidUtf8IsReplacedNotRefused) {
  // The literal is split because a hexadecimal escape takes as many digits as follow it: "\xffb"
  // would be read as one escape and swallow the b.
  std::string json =
      ToJSON(textOffer(std::string("a\xff"
                                   "b")));
  // The single byte 0xff becomes U+FFFD, which is EF BF BD in UTF-8, and its neighbours a and b
  // stay as they are.
  EXPECT_EQ(json,
            "{\"offer\":{\"message\":\"a\xef\xbf\xbd"
            "b\"}}");
  EXPECT_TRUE(nlohmann::json::accept(json));
}

}  // namespace
}  // namespace wormhole::session

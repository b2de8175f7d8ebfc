/*
 * Runs CheckFinalAck on literal records against one fixed digest: first two that must pass, then a
 * table of refusals, each with its exact error text. The table also pins the order of the checks:
 * an ack that is null or of the wrong type is reported even though the digest wouldn't match
 * either.
 */
#include "wormhole/final_ack.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace wormhole {
namespace {

constexpr std::string_view kOurs = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

[[nodiscard]] Status check(std::string_view record) {
  return CheckFinalAck({reinterpret_cast<const std::uint8_t*>(record.data()), record.size()}, kOurs);
}

TEST(FinalAck, AcceptsOnlyOkWithOurDigestInEitherCase) {
  EXPECT_TRUE(check(R"({"ack":"ok","sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"})"));
  // Uppercase hex, reversed member order and an unknown member x make no difference.
  EXPECT_TRUE(
      check(R"({"sha256":"9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08","ack":"ok","x":1})"));
}

TEST(FinalAck, RefusesEveryOtherRecordWithItsReason) {
  // Differs from kOurs only in the last digit, 9 instead of 8, so a comparison that stopped short
  // would show.
  const std::string theirs = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a09";
  // In the last case the missing sha256 reads as empty, which leaves two spaces before "vs".
  struct Case {
    std::string record;
    std::string error;
  } cases[] = {
      {"", "invalid character in final ack from receiver"},
      {R"(["ack","ok"])", "invalid character in final ack from receiver"},
      {R"({"ack":"ok"} trailing)", "invalid character in final ack from receiver"},
      {R"({"ack":true,"sha256":"00"})", "json: cannot unmarshal into field ack of type string"},
      {R"({"ack":"ok","sha256":7})", "json: cannot unmarshal into field sha256 of type string"},
      {R"({"ack":"no","sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"})",
       "got non ok final ack from receiver"},
      {R"({"ack":null})", "got non ok final ack from receiver"},
      {R"({"ack":"ok","sha256":")" + theirs + R"("})",
       "receiver sha256 mismatch " + theirs + " vs " + std::string(kOurs)},
      {R"({"ack":"ok"})", "receiver sha256 mismatch  vs " + std::string(kOurs)},
  };
  for (const auto& c : cases) {
    auto st = check(c.record);
    ASSERT_FALSE(st) << c.record;
    EXPECT_EQ(st.error().Text(), c.error) << c.record;
  }
}

}  // namespace
}  // namespace wormhole

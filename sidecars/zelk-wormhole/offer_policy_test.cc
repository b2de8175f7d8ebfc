#include "sidecars/zelk-wormhole/offer_policy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace sidecar {
namespace {

constexpr auto text = wormhole::TransferType::TransferText;
constexpr auto file = wormhole::TransferType::TransferFile;
constexpr auto directory = wormhole::TransferType::TransferDirectory;

TEST(OfferPolicy, Decisions) {
  const offerPolicy recvText{.recvText = true};
  const offerPolicy recv{.outDir = "out"};
  const offerPolicy extract{.outDir = "out", .extract = true};
  const std::string accept = "accept", ask = "ask";
  const struct {
    const char* name;
    offerPolicy policy;
    offerFacts offer;
    std::optional<std::int64_t> freeSpace;
    std::string want;  // accept, ask, or the refusal's text
  } cases[] = {
      {"nothing set", {}, {file, INT64_MAX}, {}, accept},
      {"--max-bytes: at the limit", {.maxBytes = 5000}, {file, 5000}, {}, accept},
      {"--max-bytes: over it",
       {.maxBytes = 4999},
       {file, 5000},
       {},
       "offer too large: 5000 bytes, more than --max-bytes 4999"},
      {"--max-bytes: a text too", {.maxBytes = 3}, {text, 4}, {}, "offer too large: 4 bytes, more than --max-bytes 3"},
      {"recv-text: a file at its limit", recvText, {file, 1 << 20}, {}, accept},
      {"recv-text: a file over it",
       recvText,
       {file, (1 << 20) + 1},
       {},
       "offer too large: 1048577 bytes, more than recv-text takes (1048576 bytes) without --max-bytes"},
      {"recv-text: a directory over it",
       recvText,
       {directory, 1 << 21, 1},
       {},
       "offer too large: 2097152 bytes, more than recv-text takes (1048576 bytes) without --max-bytes"},
      {"recv-text: a text is not held to it", recvText, {text, (1 << 20) + 1}, {}, accept},
      {"recv-text: --max-bytes replaces it", {.maxBytes = 1 << 22, .recvText = true}, {file, 1 << 21}, {}, accept},
      {"recv: the file fits", recv, {file, 100}, 100, accept},
      {"recv: it does not",
       recv,
       {file, 101},
       100,
       "not enough free space: the offer is 101 bytes, out has 100 bytes free"},
      {"recv: free space unknown", recv, {file, INT64_MAX}, {}, accept},
      // recv --resume: the kept bytes are on the disk already.
      {"--resume: the rest fits", recv, {file, 1000, 0, 900}, 100, accept},
      {"--resume: the rest does not",
       recv,
       {file, 1000, 0, 899},
       100,
       "not enough free space: the offer is 1000 bytes, 101 still to come, out has 100 bytes free"},
      {"--resume: --max-bytes is for the whole offer",
       {.maxBytes = 999, .outDir = "out"},
       {file, 1000, 0, 900},
       100,
       "offer too large: 1000 bytes, more than --max-bytes 999"},
      {"recv: a text takes no room", recv, {text, 101}, 100, accept},
      {"recv: without --extract a directory is its zip", recv, {directory, 100, 1000}, 100, accept},
      {"recv-text: no room consulted", recvText, {file, 101}, 100, accept},
      // An extracted folder: its zip and its files at once.
      {"--extract: both fit", extract, {directory, 100, 50}, 150, accept},
      {"--extract: both do not",
       extract,
       {directory, 100, 50},
       149,
       "not enough free space: the folder needs 150 bytes (its zip and its files), out has 149 bytes free"},
      {"--extract: a file offer is itself", extract, {file, 100, 50}, 100, accept},
      {"--extract: its files over --max-bytes",
       {.maxBytes = 5000, .outDir = "out", .extract = true},
       {directory, 4000, 10000},
       {},
       "offer too large: its files are 10000 bytes, more than --max-bytes 5000"},
      {"--extract: sizes whose sum overflows",
       extract,
       {directory, 10, INT64_MAX},
       INT64_MAX - 1,
       "not enough free space: the folder needs 9223372036854775807 bytes (its zip and its files), out has "
       "9223372036854775806 bytes free"},
      {"--extract: negative file bytes do not shrink the zip's",
       extract,
       {directory, 100, -50},
       99,
       "not enough free space: the folder needs 100 bytes (its zip and its files), out has 99 bytes free"},
      {"--confirm asks the host", {.confirm = true}, {file, 1}, {}, ask},
      {"--confirm: a refusal comes before the question",
       {.maxBytes = 1, .confirm = true},
       {file, 2},
       {},
       "offer too large: 2 bytes, more than --max-bytes 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = DecideOffer(c.policy, c.offer, c.freeSpace);
    EXPECT_EQ(!got ? got.error().Text() : *got == offerVerdict::askHost ? ask : accept, c.want);
    if (!got) {
      EXPECT_EQ(got.error().Kind(), ErrorKind::tooLarge);
    }
  }
}

}  // namespace
}  // namespace sidecar

/*
 * Checks DecideOffer with one table of policies, offers and free-space values, each row paired
 * with the verdict or the exact refusal text it must give. No disk or network is involved, since
 * the free space is just a number in the row. FolderRoom is covered through the extraction rows,
 * whose figures depend on its margin. OfferKind is not exercised here.
 */
#include "sidecars/zelk-wormhole/offer_policy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace sidecar {
namespace {

// Short names keep the type visible as the first value of each offer in the table.
constexpr auto kText = wormhole::TransferType::TransferText;
constexpr auto kFile = wormhole::TransferType::TransferFile;
constexpr auto kDirectory = wormhole::TransferType::TransferDirectory;

// Many rows come in pairs on either side of a boundary, so that a change from > to >= or a shifted
// margin fails one of them. With --extract, 50 bytes in 2 files need 1056818 bytes: that much free
// space is accepted, and one byte less is refused.
TEST(OfferPolicy, Decisions) {
  // These three differ only in what switches a rule on: recvText brings the in-memory limit,
  // outDir the free-space check, and extract the folder arithmetic. Rows that need another flag
  // spell out their own policy.
  const OfferPolicy recvText{.recvText = true};
  const OfferPolicy recv{.outDir = "out"};
  const OfferPolicy extract{.outDir = "out", .extract = true};
  // Stand for the two verdicts in the want column. Refusal texts begin with "offer too large" or
  // "not enough free space", so neither word can be mistaken for one.
  const std::string accept = "accept", ask = "ask";
  // Rows fill these members by position, and many fill OfferFacts that way too: type,
  // transferBytes, fileBytes, fileCount, keptBytes. Reordering the integer members of OfferFacts
  // would silently change what such rows mean. An empty {} in the freeSpace column is an unknown
  // amount, not zero.
  const struct {
    const char* name;
    OfferPolicy policy;
    OfferFacts offer;
    std::optional<std::int64_t> freeSpace;
    std::string want;  // accept, ask, or the refusal's text
  } cases[] = {
      {"nothing set", {}, {kFile, INT64_MAX}, {}, accept},
      {"--max-bytes: at the limit", {.maxBytes = 5000}, {kFile, 5000}, {}, accept},
      {"--max-bytes: over it",
       {.maxBytes = 4999},
       {kFile, 5000},
       {},
       "offer too large: 5000 bytes, more than --max-bytes 4999"},
      {"--max-bytes: a text too", {.maxBytes = 3}, {kText, 4}, {}, "offer too large: 4 bytes, more than --max-bytes 3"},
      {"recv-text: a file at its limit", recvText, {kFile, 1 << 20}, {}, accept},
      {"recv-text: a file over it",
       recvText,
       {kFile, (1 << 20) + 1},
       {},
       "offer too large: 1048577 bytes, more than recv-text takes (1048576 bytes) without --max-bytes"},
      {"recv-text: a directory over it",
       recvText,
       {kDirectory, 1 << 21, 1},
       {},
       "offer too large: 2097152 bytes, more than recv-text takes (1048576 bytes) without --max-bytes"},
      {"recv-text: a text is not held to it", recvText, {kText, (1 << 20) + 1}, {}, accept},
      {"recv-text: --max-bytes replaces it", {.maxBytes = 1 << 22, .recvText = true}, {kFile, 1 << 21}, {}, accept},
      {"recv: the file fits", recv, {kFile, 100}, 100, accept},
      {"recv: it does not",
       recv,
       {kFile, 101},
       100,
       "not enough free space: the offer is 101 bytes, out has 100 bytes free"},
      {"recv: free space unknown", recv, {kFile, INT64_MAX}, {}, accept},
      // recv --resume: the kept bytes are on the disk already.
      {"--resume: the rest fits", recv, {.type = kFile, .transferBytes = 1000, .keptBytes = 900}, 100, accept},
      {"--resume: the rest does not",
       recv,
       {.type = kFile, .transferBytes = 1000, .keptBytes = 899},
       100,
       "not enough free space: the offer is 1000 bytes, 101 still to come, out has 100 bytes free"},
      {"--resume: --max-bytes is for the whole offer",
       {.maxBytes = 999, .outDir = "out"},
       {.type = kFile, .transferBytes = 1000, .keptBytes = 900},
       100,
       "offer too large: 1000 bytes, more than --max-bytes 999"},
      {"recv: a text takes no room", recv, {kText, 101}, 100, accept},
      {"recv: without --extract a directory is its zip", recv, {kDirectory, 100, 1000}, 100, accept},
      {"recv-text: no room consulted", recvText, {kFile, 101}, 100, accept},
      // An extracted folder: its files and a margin, not its zip (a megabyte,
      // and 4096 bytes per file).
      {"--extract: the files fit", extract, {kDirectory, 1 << 30, 50, 2}, 50 + (1 << 20) + 8192, accept},
      {"--extract: they do not",
       extract,
       {kDirectory, 100, 50, 2},
       50 + (1 << 20) + 8191,
       "not enough free space: the folder needs 1056818 bytes (its files), out has 1056817 bytes free"},
      {"--extract --resume: only the files still to come",
       extract,
       {.type = kDirectory, .transferBytes = 5000, .fileBytes = 4000, .fileCount = 2, .keptBytes = 3000},
       1000 + (1 << 20) + 8192,
       accept},
      {"--extract --resume: they do not fit",
       extract,
       {.type = kDirectory, .transferBytes = 5000, .fileBytes = 4000, .fileCount = 2, .keptBytes = 2999},
       1001 + (1 << 20) + 8191,
       "not enough free space: the folder needs 1057769 bytes (its files), out has 1057768 bytes free"},
      {"--extract: a file offer is itself", extract, {kFile, 100, 50}, 100, accept},
      {"--extract: its files over --max-bytes",
       {.maxBytes = 5000, .outDir = "out", .extract = true},
       {kDirectory, 4000, 10000},
       {},
       "offer too large: its files are 10000 bytes, more than --max-bytes 5000"},
      {"--extract: sizes whose sum overflows",
       extract,
       {kDirectory, 10, INT64_MAX, INT64_MAX},
       INT64_MAX - 1,
       "not enough free space: the folder needs 9223372036854775807 bytes (its files), out has "
       "9223372036854775806 bytes free"},
      {"--extract: negative numbers ask for the margin",
       extract,
       {kDirectory, 100, -50, -1},
       (1 << 20) - 1,
       "not enough free space: the folder needs 1048576 bytes (its files), out has 1048575 bytes free"},
      {"--confirm asks the host", {.confirm = true}, {kFile, 1}, {}, ask},
      {"--confirm: a refusal comes before the question",
       {.maxBytes = 1, .confirm = true},
       {kFile, 2},
       {},
       "offer too large: 2 bytes, more than --max-bytes 1"},
  };
  // The expectations below are non-fatal, so a failing row does not keep the later ones from
  // running.
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, which would otherwise point at the same line for
    // every row.
    SCOPED_TRACE(c.name);
    const auto got = DecideOffer(c.policy, c.offer, c.freeSpace);
    // Folds the three possible outcomes into one string to compare with want. The error is tested
    // first because the verdict may be read only when there is one. Comparing the whole text also
    // pins the numbers in it, such as the 101 bytes still to come when 899 of 1000 are kept.
    EXPECT_EQ(!got ? got.error().Text() : *got == OfferVerdict::askHost ? ask : accept, c.want);
    if (!got) {
      // The kind is checked apart from the text, as the text does not show it. Both the size and
      // the free-space refusals must carry tooLarge.
      EXPECT_EQ(got.error().Kind(), ErrorKind::tooLarge);
    }
  }
}

}  // namespace
}  // namespace sidecar

// The receiving commands' policy on an offer: from what the offer
// announces, the flags and the free space where recv saves, whether to
// take it, to ask the host first (--confirm), or to refuse it with the
// error that ends the run. It only decides: writing the "offer" line and
// reading the host's answer are the command's (commands.cc).
#ifndef ZW_SIDECARS_ZELK_WORMHOLE_OFFER_POLICY_H_
#define ZW_SIDECARS_ZELK_WORMHOLE_OFFER_POLICY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "wormhole/settings.h"

namespace sidecar {

// recv-text holds a whole file in memory and prints it in one line: larger
// file and directory offers are declined unless --max-bytes says otherwise.
inline constexpr std::int64_t kRecvTextFileMax = std::int64_t{1} << 20;

// What the command line fixed.
struct OfferPolicy {
  std::int64_t maxBytes = 0;            // --max-bytes; 0: none
  bool recvText = false;                // recv-text: files and directories in memory
  std::optional<std::string> outDir{};  // recv: where a file goes
  bool confirm = false;                 // --confirm
  bool extract = false;                 // recv --extract: a directory offer becomes a folder
};

// What an offer announces.
struct OfferFacts {
  wormhole::TransferType type = wormhole::TransferType::TransferText;
  std::int64_t transferBytes = 0;  // the bytes that travel: the text, the file, a folder's zip
  std::int64_t fileBytes = 0;      // a directory offer: the bytes of its files once extracted
  std::int64_t fileCount = 0;      // a directory offer: the number of its files
  std::int64_t keptBytes = 0;      // recv --resume: bytes of it on the disk already, kept by an earlier run
};

// The room an extracted folder asks for: its files' bytes, and a margin for
// the blocks and records of the file system (a block more per file, and a
// megabyte).
inline constexpr std::int64_t kFolderRoomBase = std::int64_t{1} << 20;
inline constexpr std::int64_t kFolderRoomPerFile = 4096;
[[nodiscard]] std::int64_t FolderRoom(std::int64_t fileBytes, std::int64_t fileCount);

enum class OfferVerdict { accept, askHost };

// The decision on an offer. freeSpace is what the file system holding
// outDir has free (FreeBytes), nothing when unknown; only file and
// directory offers under recv consult it, for the bytes still to come (an
// offer's kept bytes are on the disk already). A refusal is the run's error, of
// kind tooLarge: "offer too large: ..." over --max-bytes or recv-text's
// limit, "not enough free space: ..." over the free space (for an
// extracted folder, FolderRoom: its zip is not kept).
[[nodiscard]] Result<OfferVerdict> DecideOffer(const OfferPolicy& policy, const OfferFacts& offer,
                                               std::optional<std::int64_t> freeSpace);

// The kind an "offer" line names: "text", "file" or "directory".
std::string_view OfferKind(wormhole::TransferType t);

}  // namespace sidecar

#endif  // ZW_SIDECARS_ZELK_WORMHOLE_OFFER_POLICY_H_

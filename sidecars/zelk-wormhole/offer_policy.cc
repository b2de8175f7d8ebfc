/*
 * Decides whether a receiving command may take an offer, working only on the values passed in.
 * DecideOffer applies the size limits first, then the free-space check, which uses FolderRoom when
 * a directory is to be extracted. The first rule that fails supplies the error, so an offer that
 * breaks two of them reports the earlier one. OfferKind separately turns an offer's type into a
 * word.
 */
#include "sidecars/zelk-wormhole/offer_policy.h"

#include <algorithm>
#include <cstdint>

namespace sidecar {

// Saturates instead of overflowing. Negative inputs count as 0, and the file count is capped so
// that the margin itself still fits in 64 bits. For 50 bytes in 2 files the result is 50 + 1048576
// + 8192 = 1056818.
std::int64_t FolderRoom(std::int64_t fileBytes, std::int64_t fileCount) {
  const std::int64_t files = std::max<std::int64_t>(fileBytes, 0);
  const std::int64_t count = std::clamp<std::int64_t>(fileCount, 0, (INT64_MAX - kFolderRoomBase) / kFolderRoomPerFile);
  const std::int64_t margin = kFolderRoomBase + count * kFolderRoomPerFile;
  // Compares by subtraction because files + margin could overflow before any test of the sum.
  return files > INT64_MAX - margin ? INT64_MAX : files + margin;
}

Result<OfferVerdict> DecideOffer(const OfferPolicy& p, const OfferFacts& o, std::optional<std::int64_t> freeSpace) {
  const bool isText = o.type == wormhole::TransferType::TransferText;
  if (p.maxBytes > 0 && o.transferBytes > p.maxBytes) {
    return Fail("offer too large: " + std::to_string(o.transferBytes) + " bytes, more than --max-bytes " +
                    std::to_string(p.maxBytes),
                ErrorKind::tooLarge);
  }
  if (p.maxBytes == 0 && p.recvText && !isText && o.transferBytes > kRecvTextFileMax) {
    return Fail("offer too large: " + std::to_string(o.transferBytes) + " bytes, more than recv-text takes (" +
                    std::to_string(kRecvTextFileMax) + " bytes) without --max-bytes",
                ErrorKind::tooLarge);
  }
  // An extracted folder's files count too; its zip is not kept (each entry
  // lands as it arrives), so its files need room, and a little more for
  // their file system's blocks and records.
  const bool folder = p.extract && o.type == wormhole::TransferType::TransferDirectory;
  // The first check saw only the zip's size, and files can be larger than their zip: with a limit
  // of 5000, a 4000-byte zip holding 10000 bytes of files is refused here.
  if (folder && p.maxBytes > 0 && o.fileBytes > p.maxBytes) {
    return Fail("offer too large: its files are " + std::to_string(o.fileBytes) + " bytes, more than --max-bytes " +
                    std::to_string(p.maxBytes),
                ErrorKind::tooLarge);
  }
  if (p.outDir && !isText) {
    // A folder kept by an earlier run holds about as many bytes of its
    // files as of its stream (recv --resume --extract).
    const std::int64_t kept = std::clamp<std::int64_t>(o.keptBytes, 0, o.transferBytes);
    // The kept count is measured on the stream and may exceed the files' bytes, hence the floor at
    // 0. The margin is asked in full even on a resume: 4000 bytes in 2 files with 3000 kept need
    // 1000 + 1048576 + 8192 = 1057768.
    const std::int64_t needed =
        folder ? FolderRoom(std::max<std::int64_t>(o.fileBytes - kept, 0), o.fileCount) : o.transferBytes - kept;
    // An unknown free space refuses nothing, and an exact fit passes.
    if (freeSpace && needed > *freeSpace) {
      if (folder) {
        return Fail("not enough free space: the folder needs " + std::to_string(needed) + " bytes (its files), " +
                        *p.outDir + " has " + std::to_string(*freeSpace) + " bytes free",
                    ErrorKind::tooLarge);
      }
      // The two numbers differ only when part of the offer is kept, so the message then gives
      // both: 1000 bytes with 899 kept leaves 101 to come.
      if (needed != o.transferBytes) {
        return Fail("not enough free space: the offer is " + std::to_string(o.transferBytes) + " bytes, " +
                        std::to_string(needed) + " still to come, " + *p.outDir + " has " + std::to_string(*freeSpace) +
                        " bytes free",
                    ErrorKind::tooLarge);
      }
      return Fail("not enough free space: the offer is " + std::to_string(o.transferBytes) + " bytes, " + *p.outDir +
                      " has " + std::to_string(*freeSpace) + " bytes free",
                  ErrorKind::tooLarge);
    }
  }
  // Reached only once no rule has refused, so the host is not asked about an offer that would fail
  // anyway.
  return p.confirm ? OfferVerdict::askHost : OfferVerdict::accept;
}

std::string_view OfferKind(wormhole::TransferType t) {
  switch (t) {
    case wormhole::TransferType::TransferText:
      return "text";
    case wormhole::TransferType::TransferFile:
      return "file";
    case wormhole::TransferType::TransferDirectory:
      return "directory";
  }
  // Reached only by a value outside the three cases above.
  return "unknown";
}

}  // namespace sidecar

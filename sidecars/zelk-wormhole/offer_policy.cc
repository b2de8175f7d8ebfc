#include "sidecars/zelk-wormhole/offer_policy.h"

#include <algorithm>
#include <cstdint>

namespace sidecar {

Result<offerVerdict> DecideOffer(const offerPolicy& p, const offerFacts& o, std::optional<std::int64_t> freeSpace) {
  const bool isText = o.type == wormhole::TransferType::TransferText;
  if (p.maxBytes > 0 && o.bytes > p.maxBytes) {
    return Fail(
        "offer too large: " + std::to_string(o.bytes) + " bytes, more than --max-bytes " + std::to_string(p.maxBytes),
        ErrorKind::tooLarge);
  }
  if (p.maxBytes == 0 && p.recvText && !isText && o.bytes > kRecvTextFileMax) {
    return Fail("offer too large: " + std::to_string(o.bytes) + " bytes, more than recv-text takes (" +
                    std::to_string(kRecvTextFileMax) + " bytes) without --max-bytes",
                ErrorKind::tooLarge);
  }
  // An extracted folder's files count too, and the zip stays until they
  // are all out: both must fit at once.
  const bool folder = p.extract && o.type == wormhole::TransferType::TransferDirectory;
  if (folder && p.maxBytes > 0 && o.files > p.maxBytes) {
    return Fail("offer too large: its files are " + std::to_string(o.files) + " bytes, more than --max-bytes " +
                    std::to_string(p.maxBytes),
                ErrorKind::tooLarge);
  }
  if (p.outDir && !isText) {
    const std::int64_t needed =
        folder ? (o.files > INT64_MAX - o.bytes ? INT64_MAX : o.bytes + std::max<std::int64_t>(o.files, 0))
               : o.bytes - std::clamp<std::int64_t>(o.kept, 0, o.bytes);
    if (freeSpace && needed > *freeSpace) {
      if (folder) {
        return Fail("not enough free space: the folder needs " + std::to_string(needed) +
                        " bytes (its zip and its files), " + *p.outDir + " has " + std::to_string(*freeSpace) +
                        " bytes free",
                    ErrorKind::tooLarge);
      }
      if (needed != o.bytes) {
        return Fail("not enough free space: the offer is " + std::to_string(o.bytes) + " bytes, " +
                        std::to_string(needed) + " still to come, " + *p.outDir + " has " + std::to_string(*freeSpace) +
                        " bytes free",
                    ErrorKind::tooLarge);
      }
      return Fail("not enough free space: the offer is " + std::to_string(o.bytes) + " bytes, " + *p.outDir + " has " +
                      std::to_string(*freeSpace) + " bytes free",
                  ErrorKind::tooLarge);
    }
  }
  return p.confirm ? offerVerdict::askHost : offerVerdict::accept;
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
  return "unknown";
}

}  // namespace sidecar

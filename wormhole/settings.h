// The transfer client's process-wide defaults, the options of the send
// operations, and the result and kind types. The settings record itself,
// wormhole::Client, is in client.h with the operations.
#ifndef ZW_WORMHOLE_SETTINGS_H_
#define ZW_WORMHOLE_SETTINGS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/async/context.h"
#include "internal/errors/error.h"

namespace wormhole {

// Process-wide defaults, read afresh by every operation; a program may
// change them before it starts an operation (the front end empties
// DefaultTransitRelayAddress for --direct-only).
extern std::string WormholeCLIAppID;
extern std::string DefaultRendezvousURL;
extern std::string DefaultTransitRelayAddress;

// The final outcome of a send.
struct SendResult {
  bool OK = false;
  std::optional<::Error> Error;
};

enum class TransferType : int { TransferFile = 1, TransferDirectory = 2, TransferText = 3 };
// "TransferFile", "TransferDirectory", "TransferText", or
// "TransferTypeUnknown<%d>".
std::string String(TransferType t);

// progressFunc(sentSoFar, total)
using progressFunc = std::function<void(std::int64_t, std::int64_t)>;

struct sendOptions {
  std::string code;
  wormhole::progressFunc progressFunc;
  // The offer goes without the resume member, as a sender that cannot
  // resume sends it.
  bool withoutResume = false;
};

// One option of a send operation: fills part of sendOptions, or fails.
using SendOption = std::function<Status(sendOptions&)>;
// Use this complete code instead of allocating a nameplate (the send
// operation checks its nameplate).
SendOption WithCode(std::string code);
// Report progress after every record (and once for a text).
SendOption WithProgress(progressFunc f);
// Offer a file or folder as a sender that cannot resume would: for tests
// of peers without that extension (docs/resume.md).
SendOption WithoutResume();

// Applies opts in order to a fresh record; the first failure is returned.
[[nodiscard]] Result<sendOptions> ApplySendOptions(const std::vector<SendOption>& opts);

}  // namespace wormhole

#endif  // ZW_WORMHOLE_SETTINGS_H_

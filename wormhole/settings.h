// The transfer client's settings record, its process-wide defaults, the
// options of the send operations, and the result and kind types.
#ifndef ZW_WORMHOLE_SETTINGS_H_
#define ZW_WORMHOLE_SETTINGS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/async/context.h"
#include "internal/async/queue.h"
#include "internal/async/signal.h"
#include "internal/errors/error.h"
#include "wormhole/read_seeker.h"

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
};

// One option of a send operation: fills part of sendOptions, or fails.
using SendOption = std::function<Status(sendOptions&)>;
// Use this complete code instead of allocating a nameplate (the send
// operation checks its nameplate).
SendOption WithCode(std::string code);
// Report progress after every record (and once for a text).
SendOption WithProgress(progressFunc f);

class IncomingMessage;
struct offerMsg;

// What a send operation returns at once: the code to show, and the queue
// on which exactly one SendResult arrives.
struct SendHandle {
  std::string code;
  std::shared_ptr<async::Queue<SendResult>> result;
  // Fires once the background task has ended entirely, after its closing
  // steps. After a failure, a caller about to end the process waits for it
  // (they take about two seconds at most), so that the peer has been told
  // and the mailbox closed.
  std::optional<async::Signal> finished;
};

// The settings record of every transfer operation. The zero record is valid
// and means that every default applies.
struct Client {
  std::string AppID;
  std::string RendezvousURL;
  std::string TransitRelayAddress;
  int PassPhraseComponentLength = 0;
  std::function<bool(const std::string&)> VerifierOk;

  [[nodiscard]] std::string appID() const;
  [[nodiscard]] std::string url() const;
  [[nodiscard]] std::string relayAddr() const;
  [[nodiscard]] int wordCount() const;
  // No error when relayAddr() is empty; otherwise the host:port splitting
  // error, if any.
  [[nodiscard]] Status validateRelayAddr() const;

  // Sends one text through the mailbox. Returns once the code is known; the
  // rest runs in a background task bounded by ctx.
  async::Task<Result<SendHandle>> SendText(const async::Context& ctx, std::string msg,
                                           std::vector<SendOption> opts = {}) const;
  // Offers one file of the source's size under fileName and streams it over
  // transit. The source must stay untouched until the result has arrived.
  async::Task<Result<SendHandle>> SendFile(const async::Context& ctx, std::string fileName,
                                           std::shared_ptr<ReadSeeker> source,
                                           std::vector<SendOption> opts = {}) const;
  // The send path behind SendFile, for a ready-made file or directory offer.
  async::Task<Result<SendHandle>> sendFileDirectory(const async::Context& ctx, offerMsg offer,
                                                    std::shared_ptr<ReadSeeker> source,
                                                    std::vector<SendOption> opts = {}) const;
  // Meets the sender named by code and waits for its offer. A text offer is
  // answered before the return; a file or directory offer is accepted by
  // the first Read of the returned message (or refused with Reject).
  async::Task<Result<std::shared_ptr<IncomingMessage>>> Receive(const async::Context& ctx,
                                                                std::string code) const;
};

// Applies opts in order to a fresh record; the first failure is returned.
Result<sendOptions> applySendOptions(const std::vector<SendOption>& opts);

// Splits "host:port" (IPv6 host in brackets) as the standard syntax does.
// Errors: "address %s: missing port in address", "address %s: too many
// colons in address", "address %s: missing ']' in address", ...
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);
// host:port, with brackets around a host that contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace wormhole

#endif  // ZW_WORMHOLE_SETTINGS_H_

// How send-text and send-file end: the one result of the send.
#ifndef ZW_SIDECARS_ZELK_WORMHOLE_SEND_RESULT_H_
#define ZW_SIDECARS_ZELK_WORMHOLE_SEND_RESULT_H_

#include "internal/async/context.h"
#include "internal/async/task.h"
#include "internal/errors/error.h"
#include "wormhole/client.h"

namespace sidecar {

// Waits for the send's result and returns it as the run's end ("send
// failed" when it is neither a success nor an error). A success writes the
// "complete" line. After a failure it also waits for the send's closing
// steps (the peer told, the mailbox closed: a few seconds at most), which
// the end of the process would otherwise cut off.
async::Task<Status> AwaitSendResult(const async::Context& ctx, const wormhole::SendHandle& handle);

}  // namespace sidecar

#endif  // ZW_SIDECARS_ZELK_WORMHOLE_SEND_RESULT_H_

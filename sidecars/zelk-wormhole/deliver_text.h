// How recv-text, and recv given a text, deliver what arrived: as a
// "message" line.
#ifndef ZW_SIDECARS_ZELK_WORMHOLE_DELIVER_TEXT_H_
#define ZW_SIDECARS_ZELK_WORMHOLE_DELIVER_TEXT_H_

#include "internal/async/task.h"
#include "internal/errors/error.h"
#include "wormhole/incoming_message.h"

namespace sidecar {

// Reads msg to its end into memory, then writes the "message" and
// "complete" lines. A file or directory offer (recv-text takes any) is
// accepted with the first read, followed by "progress" lines and the
// "acknowledging" phase when the host asked for them.
async::Task<Status> DeliverText(wormhole::IncomingMessage& msg);

}  // namespace sidecar

#endif  // ZW_SIDECARS_ZELK_WORMHOLE_DELIVER_TEXT_H_

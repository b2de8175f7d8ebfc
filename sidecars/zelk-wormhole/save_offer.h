// How recv saves a file or directory offer: under its final name only once
// every byte has arrived (save_file.h), or, with --extract, a directory
// offer as a folder (receive_folder.h). Either way the offer is accepted
// with the first read, and "progress" lines follow the bytes when the host
// asked for them.
#ifndef ZW_SIDECARS_ZELK_WORMHOLE_SAVE_OFFER_H_
#define ZW_SIDECARS_ZELK_WORMHOLE_SAVE_OFFER_H_

#include <string>

#include "internal/async/context.h"
#include "internal/async/task.h"
#include "internal/errors/error.h"
#include "sidecars/zelk-wormhole/save_file.h"
#include "wormhole/incoming_message.h"

namespace sidecar {

// Saves the offer under the offered name's last element inside `out`
// (created when missing), or, as `mode` says, under a free name beside it.
// Names that reduce to a directory ("", "..") fail before the offer is
// accepted, as do, on Windows, names that Windows treats specially, and,
// unless `mode` is keepBoth, a name a folder has. The save ends with ctx:
// pass the offer's (msg.ctx), which a failure the peer reports ends too.
async::Task<Result<SavedStream>> SaveOffer(const async::Context& ctx, wormhole::IncomingMessage& msg,
                                           const std::string& out, landing::ExistingFile mode);

// recv --extract: a directory offer saved as a folder inside `out`
// (ReceiveFolder), within the sizes its offer announced. The receive
// ends with ctx: pass the offer's (msg.ctx), which a failure the peer
// reports ends too.
async::Task<Result<SavedStream>> SaveFolder(const async::Context& ctx, wormhole::IncomingMessage& msg,
                                            const std::string& out);

}  // namespace sidecar

#endif  // ZW_SIDECARS_ZELK_WORMHOLE_SAVE_OFFER_H_

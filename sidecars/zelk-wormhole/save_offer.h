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

// recv --resume: SaveOffer, the bytes going through the offer's kept
// partial in `out` (kept_partial.h). An earlier run's partial is offered
// to a sender that can resume, and used only once it has proved its first
// bytes the same; otherwise it is dropped and everything moves. When the
// run fails what arrived stays kept, and CurrentRun().kept says how much.
// When another run holds the partial, the save goes as SaveOffer. Every
// disk call is made on the disk worker; a failure keeps what arrived,
// waiting at most a second for the disk to take it.
async::Task<Result<SavedStream>> SaveOfferKept(const async::Context& ctx, wormhole::IncomingMessage& msg,
                                               const std::string& out, landing::ExistingFile mode);
// The text that names msg's offer for keeping (FileIdentity,
// DirectoryIdentity).
std::string OfferIdentity(const wormhole::IncomingMessage& msg);

// recv --extract: a directory offer saved as a folder inside `out`
// (ReceiveFolder), within the sizes its offer announced; with `keep`
// (recv --resume --extract) through the offer's kept tree
// (ReceiveFolderKept), the "resume" line written as for a file. The
// receive ends with ctx: pass the offer's (msg.ctx), which a failure the
// peer reports ends too.
async::Task<Result<SavedStream>> SaveFolder(const async::Context& ctx, wormhole::IncomingMessage& msg,
                                            const std::string& out, bool keep = false);

}  // namespace sidecar

#endif  // ZW_SIDECARS_ZELK_WORMHOLE_SAVE_OFFER_H_

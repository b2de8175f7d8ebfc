// recv --extract: a directory offer received as a folder.
//
// The zip stream goes into a partial file in the output folder (as any
// received file does), is extracted (ExtractZip) into a private temporary
// folder beside it, ".<NAME>.zw-partial-<random>" (landing/partial.h), and
// that folder is synced and put in place under the offered name's last
// element, or, when a file or folder of that name exists, under the first
// free name of "NAME (2)", "NAME (3)", ...: never merged into or replacing
// anything, each name taken in one step of the file system. On any failure
// both temporaries are removed, and when the sync of the output folder
// after the rename fails, the rename is undone first: a failed receive
// keeps nothing, and nothing is ever written outside the output folder.
// Every disk call is made on the disk worker.
#ifndef ZW_SIDECARS_ZELK_WORMHOLE_RECEIVE_FOLDER_H_
#define ZW_SIDECARS_ZELK_WORMHOLE_RECEIVE_FOLDER_H_

#include <string>

#include "internal/async/context.h"
#include "internal/async/task.h"
#include "internal/errors/error.h"
#include "sidecars/zelk-wormhole/extract_zip.h"
#include "sidecars/zelk-wormhole/save_file.h"

namespace sidecar {

// Receives the zip stream that `read` delivers into out (created when
// missing) and extracts it as the folder `offered` names. `written` follows
// the zip stream's bytes; after the last one, hooks hear of the steps
// "extracting" and "syncing" and of the extraction's progress, and are
// asked before the rename. Returns the folder's path and the bytes of the
// files extracted. A name that reduces to no folder ("", ".", "..") fails
// before the first read, as does, on Windows, one that Windows treats
// specially.
async::Task<Result<SavedStream>> ReceiveFolder(const async::Context& ctx, const std::string& offered,
                                               const std::string& out, ZipLimits limits, ReadFunc read,
                                               WrittenFunc written, LandingHooks hooks);

}  // namespace sidecar

#endif  // ZW_SIDECARS_ZELK_WORMHOLE_RECEIVE_FOLDER_H_

// recv --extract: a directory offer received as a folder.
//
// The zip stream's entries land as they arrive: each piece goes to a zip
// reader (wormhole/directory/zip_reader.h) on the disk worker, which
// writes every entry into a private temporary folder in the output folder,
// ".<NAME>.zw-partial-<random>" (landing/partial.h), and checks the whole
// against the central directory at the end; no zip is kept. A zip of
// another writer (no entry size field) goes into a scratch file beside it
// instead, as any received file does, and is extracted (ExtractZip) after
// the last byte. The folder is then synced and put in place under the
// offered name's last element, or, when a file or folder of that name
// exists, under the first free name of "NAME (2)", "NAME (3)", ...: never
// merged into or replacing anything, each name taken in one step of the
// file system. On any failure the temporaries are removed, and when the
// sync of the output folder after the rename fails, the rename is undone
// first: a failed receive keeps nothing, and nothing is ever written
// outside the output folder. Every disk call is made on the disk worker.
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
// missing) as the folder `offered` names. `written` follows the zip
// stream's bytes; after the last one, hooks hear of the steps
// "extracting" (another writer's zip only, with the extraction's
// progress) and "syncing", and are asked before the rename. Returns the
// folder's path and the bytes of its files. The reader's and ExtractZip's
// errors are returned as they are; a stream that ends before its end
// record: "damaged zip: the stream ended before its end record"; another
// writer's zip without room for itself and its files: "not enough free
// space: the folder needs N bytes (its zip and its files), DIR has M bytes
// free" (too_large). A name that reduces to no folder ("", ".", "..")
// fails before the first read, as does, on Windows, one that Windows
// treats specially.
async::Task<Result<SavedStream>> ReceiveFolder(const async::Context& ctx, const std::string& offered,
                                               const std::string& out, ZipLimits limits, ReadFunc read,
                                               WrittenFunc written, LandingHooks hooks);

}  // namespace sidecar

#endif  // ZW_SIDECARS_ZELK_WORMHOLE_RECEIVE_FOLDER_H_

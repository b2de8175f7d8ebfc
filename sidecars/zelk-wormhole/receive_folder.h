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

#include <cstdint>
#include <functional>
#include <string>

#include "internal/async/context.h"
#include "internal/async/task.h"
#include "internal/crypto/resumable_sha256.h"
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

// recv --resume --extract: ReceiveFolder, the folder landing in the kept
// tree of its offer in out (KeptTree, kept_partial.h; identity names the
// offer) rather than a temporary folder. An earlier run's tree is taken up
// at its checkpoint (the entries and the digest state at a boundary
// between the stream's entries): steps.offerKept hears that state before
// steps.start answers the offer and says where the stream goes on from,
// the checkpoint's offset (the sender proved its first bytes the same)
// or 0 (the kept tree is emptied, and everything comes again: never a
// mixed folder). While the stream arrives, checkpoints are recorded as
// CheckpointDue says; when the run fails, one more at the last boundary
// that arrived, and CurrentRun().kept says how much is kept (a kept
// folder that holds nothing goes). Once the folder is whole it takes its
// place as ReceiveFolder's does, and the kept folder goes. Another
// writer's zip keeps nothing: it is extracted into the tree after its
// last byte. When another run holds the kept folder, this is
// ReceiveFolder.
struct KeptFolderSteps {
  std::function<void(const crypto::Sha256State&)> offerKept;
  std::function<async::Task<Result<std::int64_t>>()> start;
};
async::Task<Result<SavedStream>> ReceiveFolderKept(const async::Context& ctx, const std::string& offered,
                                                   const std::string& out, const std::string& identity,
                                                   ZipLimits limits, ReadFunc read, WrittenFunc written,
                                                   LandingHooks hooks, KeptFolderSteps steps);

}  // namespace sidecar

#endif  // ZW_SIDECARS_ZELK_WORMHOLE_RECEIVE_FOLDER_H_

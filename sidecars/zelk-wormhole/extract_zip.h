// Extracting a received zip archive into a folder, refusing whatever could
// reach outside it, replace something, or be more than the offer announced.
//
// The archive is read through libzip (its central directory, checked
// against every local header; each entry's CRC-32 and size checked as it is
// read). Before anything is written every entry is checked:
//   - its name: relative, parts joined by "/", UTF-8, no "\", no control
//     character, no empty, "." or ".." part, no drive or volume prefix
//     ("C:"), and on Windows no part that Windows treats specially
//     (WindowsPartProblem: device names, ":", a final "." or " ", ...);
//   - its kind, by its external attributes: a folder (its name ends with
//     "/") or a regular file; a symbolic link or any other special file is
//     refused;
//   - that no two entries land on the same path (on Windows also when they
//     differ only in case), and that no file stands where another entry
//     needs a folder;
//   - its compression: stored or deflated, not encrypted;
//   - the number of files and the sum of their announced sizes against the
//     offer ("numfiles", "numbytes").
// Names without the UTF-8 flag are CP437, which libzip turns into UTF-8
// (its control bytes become symbols); a name with the flag that holds a
// control character other than tab, line feed and carriage return libzip
// refuses itself ("damaged zip: Zip archive inconsistent").
// Folders are not counted against "numfiles": each costs the archive at
// least 76 bytes, so their number is bounded by the size the offer
// announced. While extracting, the bytes written are counted, so that an
// entry that inflates past its announced size, or past what the offer
// announced in all, stops there.
//
// Everything is written below the folder given, held open, each part of a
// path reached relative to the folder above it (landing/tree_writer.h), on
// the disk worker: folders with the usual permission bits (0777 less the
// umask), files with 0666 less the umask; nothing else of the archive's
// attributes is applied, no link is created or followed, and every file is
// created exclusively (never onto an existing one; on Windows also not
// onto one whose 8.3 alias its name is).
#ifndef ZW_SIDECARS_ZELK_WORMHOLE_EXTRACT_ZIP_H_
#define ZW_SIDECARS_ZELK_WORMHOLE_EXTRACT_ZIP_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/async/context.h"
#include "internal/async/task.h"
#include "internal/errors/error.h"
#include "landing/file.h"
#include "landing/folder.h"

namespace sidecar {

// What the offer announced: the files' total size, their number, and the
// zip's size.
struct ZipLimits {
  std::int64_t fileBytes = 0;
  std::int64_t fileCount = 0;
  std::int64_t zipBytes = 0;
};

// Why an entry's name cannot be extracted, or "" when it can: the shared
// rule for entry names (EntryNameProblem, this system's rules) in the words
// hosts see. The name as the archive holds it (a folder's ends with "/").
std::string ZipEntryProblem(std::string_view name);

// A problem of the shared rule in the words hosts see: "it has a \"..\"
// part" reads "a \"..\" part", "it is empty" "an empty name", "it is
// absolute" "an absolute name", "it is not UTF-8 text" "not UTF-8 text";
// the Windows texts as they are.
std::string HostNameProblem(std::string problem);

// Extracts the archive `zip` (a file open for reading) into dir, an empty
// folder held open, reading and writing on the disk worker. Returns the
// number of file bytes written. Errors (kind file unless said):
//   "zip entry %q: <problem>"                        a name ZipEntryProblem refuses
//   "zip entry %q is a symbolic link" / "... is a special file"
//   "zip entry %q is encrypted", "zip entry %q: unsupported compression method %d"
//   "zip entries %q and %q land on the same path"
//   "the folder holds more than the %d files its offer announced"  (kind too_large)
//   "the folder holds more than the %d bytes its offer announced"  (kind too_large)
//   "damaged zip: <libzip's text>", "damaged zip: entry %q: <libzip's text>"
//   the operating system's errors reading the zip or writing dir
//   ("read PATH: ...", "mkdir PATH: ...", "open PATH: ...", "write PATH: ...")
//   the end of ctx, at once, between pieces or while one is written.
// Whatever was written into dir stays there on failure: the caller removes
// the folder. `progress`, when set, is told the file bytes written so far
// and the total the entries announce, after each piece and once at the end.
// zip and dir are shared with the worker until its last step is done.
async::Task<Result<std::int64_t>> ExtractZip(const async::Context& ctx, std::shared_ptr<const landing::File> zip,
                                             std::shared_ptr<const landing::Folder> dir, ZipLimits limits,
                                             std::function<void(std::int64_t done, std::int64_t total)> progress = {});

}  // namespace sidecar

#endif  // ZW_SIDECARS_ZELK_WORMHOLE_EXTRACT_ZIP_H_

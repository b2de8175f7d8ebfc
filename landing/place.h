// Putting a temporary entry (a partial file, a temporary folder) in place
// under its final name, in one step of the file system: a folder in the
// way is never replaced or merged into, a file is replaced only when asked,
// and a taken name otherwise gives way to the next free one, each name
// taken atomically, never by looking first: of several receives into one
// folder at once, each ends under a name of its own.
//
// Used by partial.h, which syncs the folder after a placement and undoes
// it when that fails.
#ifndef ZW_LANDING_PLACE_H_
#define ZW_LANDING_PLACE_H_

#include <string>

#include "internal/errors/error.h"
#include "landing/file.h"
#include "landing/folder.h"

namespace landing {

// How a name is taken without replacing anything, best first: renameat2
// with RENAME_NOREPLACE (Linux); where the file system does not support
// that, a hard link under the name and the removal of the temporary name
// (files only); where it has no hard links either, an empty entry created
// exclusively under the name (which others then see as taken) and the
// rename onto it (a rename replaces an empty folder, and only the one made
// there: if someone filled it meanwhile, the rename fails and it is left to
// them). A placement starts with firstWay and moves down as the file
// system requires; tests start lower to cover each way. (Windows: a rename
// through the entry's own handle that replaces nothing.)
enum class NameWay { renameNoReplace, hardLink, reserve };
extern NameWay firstWay;

// What a placement does when the target's name is taken.
enum class IfTaken {
  // A file takes the place of the file there (never of a folder: "rename
  // TEMP TARGET: Is a directory").
  replace,
  // The first free name: NAME, then KeepBothName (a file) or
  // NumberedFolderName (a folder) with 2, 3, ... up to kFreeNames.
  nextFree,
};

// How an entry was put in place, which decides how it is undone.
enum class Placing {
  moved,      // under a name that was free: undone by moving it back
  exchanged,  // onto a file, whose older self now has the temporary name
              // (renameat2 RENAME_EXCHANGE): undone by exchanging back
  replaced,   // onto a file, which is gone: cannot be undone
};

struct Placement {
  std::string name;  // the final name, in the folder
  std::string text;  // the final path as the caller shows it
  Placing how = Placing::moved;
};

// The entry being placed: `temp` in `from`, to take its name in `dir` (the
// same folder, or one on the same file system); on Windows moved through
// `handle`, its own, opened with DELETE access (Place only: Unplace works
// by name).
struct Moving {
  const Folder& from;
  std::string temp;
  const Folder& dir;
  NativeHandle handle;
  bool folder = false;
};

// Puts the entry in place under `target` (a name in dir; `targetText`
// its path as the caller shows it, kept for the final name when it is
// free). Errors (kind file):
//   "rename TEMP NAME: <the system's text>"
//   "rename TEMP TARGET: every name up to \"NAME (10000).EXT\" is taken"
//   Windows, replacing: "replace TARGET: the file is in use by another
//   program", "replace TARGET: <Windows' text>".
// TEMP is from.ChildText of the temporary name, NAME dir.ChildText.
[[nodiscard]] Result<Placement> Place(const Moving& m, const std::string& target, const std::string& targetText,
                                      IfTaken ifTaken);
// Undoes a placement that was `moved` or `exchanged`: the entry is back
// under its temporary name in `from` (an older file it took the place of
// back under its own). "rename NAME TEMP: ..." on failure.
[[nodiscard]] Status Unplace(const Moving& m, const Placement& p);

// The sync of a folder after an entry of it took its name (tests watch and
// fail it): Folder::Sync by default.
extern Status (*directorySync)(const Folder& dir);

}  // namespace landing

#endif  // ZW_LANDING_PLACE_H_

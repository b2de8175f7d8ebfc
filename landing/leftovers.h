// The temporaries of runs, live and dead: each run holds its own while it
// uses them, so that a later run into the same folder can tell what a
// killed run left behind (which nobody holds any more) and remove it,
// leaving alone what a live run is writing.
//
// Holding: on POSIX systems an exclusive flock on the temporary's own
// descriptor (a partial file's, a temporary folder's), taken right after it
// is made; the kernel lets go of it when the process ends, however it ends.
// On Windows the handle a temporary is made with does not share deletion,
// which is the hold: no other process can remove or rename the entry while
// it is open.
//
// Only names of the form PartialName gives (".<name>.zw-partial-" and 16
// lowercase hexadecimal characters) are ever removed; names reserved for
// what is kept on purpose (kResumePrefix) never are.
#ifndef ZW_LANDING_LEFTOVERS_H_
#define ZW_LANDING_LEFTOVERS_H_

#include <chrono>
#include <filesystem>
#include <string>

#include "internal/errors/error.h"
#include "landing/file.h"

namespace landing {

// Takes the hold of a temporary this process has just made, open as h
// (POSIX: flock LOCK_EX|LOCK_NB; Windows: nothing more than the handle).
// false when another run's clean-up has it, or has removed it already (no
// name leads to it any more): the caller then makes another.
[[nodiscard]] bool HoldTemporary(NativeHandle h);

// Removes from dir every temporary that no live run holds, files and
// folders (with all they hold) alike, never following a link; links are
// left as they are. Returns how many it removed. Failures to remove one
// are skipped; "open DIR: ..." / "read DIR: ..." when dir cannot be read.
[[nodiscard]] Result<int> RemoveLeftovers(const std::filesystem::path& dir);

// The temporaries of this process that exist now (a few at most), for
// RemoveTracked. On Windows `h` is the handle that holds the entry, through
// which it is removed.
void TrackTemporary(const std::filesystem::path& path, NativeHandle h);
void ForgetTemporary(const std::filesystem::path& path);
// Removes every tracked temporary (files, and folders with all they hold),
// waiting for that at most `limit`: for a process that must end at once (a
// second interrupt), which runs no destructors. What is not removed by then
// stays for the next run's RemoveLeftovers.
void RemoveTracked(std::chrono::milliseconds limit);

}  // namespace landing

#endif  // ZW_LANDING_LEFTOVERS_H_

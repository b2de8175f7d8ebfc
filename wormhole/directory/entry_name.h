// The rule for the names of a folder's entries, one for both sides: the
// sender refuses, before its offer, every name that a receiver on any
// system would refuse, and a receiver refuses what it could not write
// where it runs.
//
// A name is the path inside the archive: relative, its parts joined by "/",
// a folder's ending with "/". Refused everywhere: an empty name, an
// absolute one ("/..."), a drive or volume prefix ("C:..."), bytes that are
// not UTF-8 text, a control character (C0, DEL, C1), a "\", an empty, "."
// or ".." part. Refused on Windows (so by every sender): a part that
// Windows treats specially (WindowsPartProblem).
#ifndef ZW_WORMHOLE_DIRECTORY_ENTRY_NAME_H_
#define ZW_WORMHOLE_DIRECTORY_ENTRY_NAME_H_

#include <string>
#include <string_view>
#include <vector>

namespace wormhole::directory {

// Whose rules a name is checked against.
enum class NameRules {
  // This system's: a receiver's, for what it writes here.
  here,
  // Every system's: a sender's, for what any receiver writes.
  everywhere,
};

// Why the name cannot land, or "" when it can. The texts read after
// "...: ", e.g. "it has a control character", "it is not UTF-8 text",
// "\"CON\" is a device name on Windows".
[[nodiscard]] std::string EntryNameProblem(std::string_view name, NameRules rules);

// Why Windows would not store a file under `part` (one part of a path, no
// "/"), or "": a device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9,
// with any extension, in any case), a ":" (an alternate data stream), a
// character Windows forbids in names (<>"|?* and control characters), or a
// last character "." or " ".
[[nodiscard]] std::string WindowsPartProblem(std::string_view part);

// The parts of a name, a folder's final "/" left out.
[[nodiscard]] std::vector<std::string_view> NameParts(std::string_view name);

}  // namespace wormhole::directory

#endif  // ZW_WORMHOLE_DIRECTORY_ENTRY_NAME_H_

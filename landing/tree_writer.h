// Writing a tree of folders and files below a folder held open (a
// temporary folder that an extraction fills), by relative paths: parts
// joined by "/", each reached relative to the folder above it, never
// through a link. Every folder and file is made here, never an existing
// one; a folder the writer made itself is opened again as it is needed
// (an entry's folders may come before or after it). The folders on the
// way to the last entry are kept open while the next entries share them.
//
// Its calls block: they are made on the disk worker, by whatever takes a
// folder's entries apart (a zip reader). Errors are the layer's
// (folder.h): "mkdir <path>: ...", "open <path>: ...", "write <path>: ...".
#ifndef ZW_LANDING_TREE_WRITER_H_
#define ZW_LANDING_TREE_WRITER_H_

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/error.h"
#include "landing/file.h"
#include "landing/folder.h"

namespace landing {

class TreeWriter {
 public:
  // root must outlive the writer.
  explicit TreeWriter(const Folder& root) : root_(root) {}
  TreeWriter(const TreeWriter&) = delete;
  TreeWriter& operator=(const TreeWriter&) = delete;

  // Makes the folder at path, and the folders above it that this writer
  // has not made yet (FolderUse::content). A folder it made already is
  // fine.
  [[nodiscard]] Status MakeFolder(std::string_view path);
  // A folder at path that an earlier writer of this tree made (a landing
  // taken up again): opened as it is needed, never made again.
  void AdoptFolder(std::string_view path) { made_.insert(std::string(path)); }
  // Creates the file at path (its folders as MakeFolder makes them) and
  // makes it the one Write writes; a file still open is closed first.
  [[nodiscard]] Status BeginFile(std::string_view path);
  [[nodiscard]] Status Write(std::span<const std::uint8_t> bytes);
  // Closes the file as durability says.
  [[nodiscard]] Status EndFile(Durability durability = Durability::withTree);
  // Lets go of every folder and file it holds open (they must all be
  // closed before the root is put in place).
  void Close();

 private:
  // Makes the open chain lead to the folder `parts` names (all of it).
  [[nodiscard]] Status reach(const std::vector<std::string>& parts);

  const Folder& root_;
  // The open folders from the root down: each one's path and handle.
  std::vector<std::pair<std::string, Folder>> chain_;
  // The folders made so far, by path.
  std::set<std::string> made_;
  File file_;
};

}  // namespace landing

#endif  // ZW_LANDING_TREE_WRITER_H_

// A folder's tree, listed the platform's way for a folder send, and its
// files opened later as the listing saw them: relative to the folders it
// listed, never through a link, and only while each is still the same file.
#ifndef ZW_INTERNAL_FILES_TREE_H_
#define ZW_INTERNAL_FILES_TREE_H_

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace files {

// Which file a name leads to: the device and inode (on Windows, the
// volume's serial number and the file index).
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

struct TreeEntry {
  // Relative to the listed folder, parts joined by "/". UTF-8 on Windows;
  // elsewhere the names' bytes as the file system holds them.
  std::string path;
  bool folder = false;
  std::int64_t size = 0;   // a file's size in bytes
  std::int64_t mtime = 0;  // last modification, seconds since 1970 (UTC)
  FileId id;
};

// What a listing left out, by kind.
struct LeftOut {
  // Symbolic links; on Windows every reparse point, junctions included.
  std::int64_t links = 0;
  // FIFOs, sockets, devices.
  std::int64_t special = 0;
};

class FolderTree {
 public:
  // Lists every folder and regular file below root, depth first: a folder
  // comes before what it holds, and the names within one folder in byte
  // order. Links and special files are left out (and counted), and no link
  // is followed below root (root itself may be one: it is what the user
  // named). Root stays open until the tree is destroyed. A folder that
  // cannot be read fails the listing with "open <path>: <the system's
  // text>" (kind file).
  [[nodiscard]] static Result<std::unique_ptr<FolderTree>> List(const std::filesystem::path& root);
  ~FolderTree();
  FolderTree(const FolderTree&) = delete;
  FolderTree& operator=(const FolderTree&) = delete;

  [[nodiscard]] const std::vector<TreeEntry>& Entries() const { return entries_; }
  [[nodiscard]] const LeftOut& Skipped() const { return leftOut_; }
  // root / an entry's path, in the platform's own form.
  [[nodiscard]] std::filesystem::path LocalPath(const std::string& relative) const;

  // Opens the file of entry `index` for reading, unbuffered, positioned at
  // its start; the caller closes it. It is reached from root through the
  // folders the listing saw, each opened without following a link, and it
  // must still be what the listing saw: a regular file with the same
  // identity and size. Otherwise the open fails, kind file, with
  //   "file changed while it was sent: PATH was replaced" (a link, another
  //     file, a folder or a special file at PATH, or at one of its folders),
  //   "file changed while it was sent: PATH ended after N of M bytes" or
  //   "... PATH grew past M bytes" (the same file, another size),
  //   "open PATH: <the system's text>" (gone, unreadable).
  // Folders are kept open from one file to the next while they are shared.
  [[nodiscard]] Result<std::FILE*> OpenFile(std::size_t index);
  // Whether OpenFile(index) would open the file now (the same checks and
  // errors); nothing stays open.
  [[nodiscard]] Status CheckFile(std::size_t index);

  static constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);

 private:
  struct Handles;  // the platform's open root and folders
  FolderTree();
  [[nodiscard]] Status walk(std::size_t folder, const std::string& prefix);
  // Makes the open folders lead from root to `folder` (kNoParent: root).
  [[nodiscard]] Status openFolders(std::size_t folder);
  [[nodiscard]] Error replaced(const std::string& relative) const;
  // OpenFile's open and checks: the platform's handle, as a number.
  [[nodiscard]] Result<std::uintptr_t> openListed(std::size_t index);

  std::filesystem::path root_;
  std::vector<TreeEntry> entries_;
  // Each entry's folder (an index into entries_), or kNoParent for root.
  std::vector<std::size_t> parent_;
  LeftOut leftOut_;
  std::unique_ptr<Handles> os_;
};

// "file changed while it was sent: PATH ended after N of M bytes", and
// "... PATH grew past M bytes": a file that no longer has the size it was
// listed with (kind file).
[[nodiscard]] Error EndedEarly(std::string_view path, std::int64_t got, std::int64_t listed);
[[nodiscard]] Error GrewPast(std::string_view path, std::int64_t listed);

// The local time of a moment in seconds since 1970 (UTC); false when the
// system cannot tell it.
[[nodiscard]] bool LocalTime(std::int64_t unixSeconds, std::tm* out);

}  // namespace files

#endif  // ZW_INTERNAL_FILES_TREE_H_

// A folder this process holds open while it writes into it, and the
// entries below it, each reached relative to it: a path from the top is
// never walked again, and a link is never followed below it. Once a
// temporary folder is made and opened, swapping a folder on the way to it
// for a link leads nowhere: what is written lands in the folder held.
//
// POSIX systems: descriptors, and openat, mkdirat, unlinkat and fstatat
// with O_NOFOLLOW / AT_SYMLINK_NOFOLLOW. Windows, whose own calls take
// paths: a folder is held open without FILE_SHARE_DELETE (temporary and
// content folders), so it can be neither renamed nor removed while held
// and the paths through it keep leading to it, and every entry below is
// opened as itself (FILE_FLAG_OPEN_REPARSE_POINT), a link or junction
// refused. Names are UTF-8 on Windows; elsewhere the bytes the file system
// holds.
//
// Every call blocks: they are made on the disk worker (disk_worker.h).
// Errors read "<op> <path>: <the system's text>", kind file (disk_error.h),
// the path the entry's own (ChildText).
#ifndef ZW_LANDING_FOLDER_H_
#define ZW_LANDING_FOLDER_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "landing/file.h"

namespace landing {

// What a folder is made for: the permission bits it gets (POSIX systems;
// the kernel takes the umask away from each).
enum class FolderUse {
  // A temporary folder that received bytes land in: 0700, nobody else's
  // to read or change until it is put in place (MakeUsual).
  temporary,
  // A folder inside a temporary one: 0777 less the umask.
  content,
  // An output folder (recv's --out and its missing parents): 0755 less the
  // umask.
  output,
};

// What a name in a folder is, as itself (a link is not followed).
enum class EntryKind { none, file, folder, link, other };

class Folder {
 public:
  Folder();
  ~Folder();
  Folder(Folder&& o) noexcept;
  Folder& operator=(Folder&& o) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Opens the folder at path; a link there is followed (it is what the
  // user named). An empty path is the current folder. "open <path>: ...".
  // On Linux a folder this process may write into but not read is held
  // all the same (O_PATH): what it cannot do then is list it (Names) or
  // sync it (Sync does nothing).
  // `shownAs`, when given, names the folder in the error instead.
  [[nodiscard]] static Result<Folder> Open(const std::filesystem::path& path, std::string_view shownAs = {});
  // Makes one folder at path (its parent exists) as `use` says:
  // "mkdir <path>: ..." ("File exists" when the name is taken).
  [[nodiscard]] static Status MakeAt(const std::filesystem::path& path, FolderUse use);

  [[nodiscard]] bool IsOpen() const;
  [[nodiscard]] NativeHandle Native() const { return h_; }
  // The path it was opened by ("" for the current folder), and as errors
  // show it ("." for the current folder).
  [[nodiscard]] const std::filesystem::path& Path() const { return path_; }
  [[nodiscard]] std::string Text() const;
  // An entry's path, and as errors show it.
  [[nodiscard]] std::filesystem::path ChildPath(const std::string& name) const;
  [[nodiscard]] std::string ChildText(const std::string& name) const;

  // The entries below. A name is one path element: "", ".", ".." or a
  // name holding a separator fails with "<op> <path>: Invalid argument".

  // Makes a folder and opens it (as OpenFolder): "mkdir <path>: ...".
  [[nodiscard]] Result<Folder> MakeFolder(const std::string& name, FolderUse use) const;
  // Opens a folder, never through a link: "open <path>: ..." (a link:
  // "Not a directory").
  [[nodiscard]] Result<Folder> OpenFolder(const std::string& name) const;
  // Creates a file, exclusively: never onto an existing entry (on Windows
  // also none that the name is a short 8.3 alias of), never through a
  // link. 0666 less the umask on POSIX systems; on Windows held without
  // sharing writes or deletion. "open <path>: ..." ("File exists").
  // `shownAs`, when given, names the file in the error and labels it.
  [[nodiscard]] Result<File> MakeFile(const std::string& name, std::string_view shownAs = {}) const;
  // Opens a regular file for reading, never through a link.
  [[nodiscard]] Result<File> OpenFile(const std::string& name) const;
  // Opens the regular file name for reading and writing, making it when
  // missing, never through a link (a file kept on purpose from one run to
  // the next). With `exclusive` it is held for this process as long as it
  // is open (POSIX systems: flock; Windows: LockFileEx on a byte far past
  // its end): nothing when another process holds it. "open <path>: ...".
  [[nodiscard]] Result<std::optional<File>> OpenOrMakeFile(const std::string& name, bool exclusive) const;
  // Opens a regular file this process made earlier, to write on and to put
  // in place (PartialFile::Adopt), never through a link; on Windows held
  // without sharing writes or deletion.
  [[nodiscard]] Result<File> OpenToMove(const std::string& name) const;
  // What name is: "stat <path>: ..." on failure; none when nothing has it.
  [[nodiscard]] Result<EntryKind> KindOf(const std::string& name) const;
  // The names it holds: "read <path>: ...".
  [[nodiscard]] Result<std::vector<std::string>> Names() const;
  // Removes name: a file or a link as itself, a folder with everything it
  // holds, never following a link. Nothing there is no failure.
  // "remove <path>: ...".
  [[nodiscard]] Status Remove(const std::string& name) const;

  // The folder's entries on the device (an fsync of the folder): "sync
  // <path>: ...". A file system that does not sync folders, a folder held
  // without reading rights, and Windows (whose file systems journal their
  // names) do nothing.
  [[nodiscard]] Status Sync() const;
  // Everything written below the folder on the device: on Linux one sync
  // of its file system (syncfs), rather than one per file; elsewhere
  // nothing, every file having been synced as it was closed
  // (Durability::withTree). "sync <path>: ...".
  [[nodiscard]] Status SyncTree() const;
  // A temporary folder about to be put in place gets the bits a content
  // folder gets (0777 less the umask): "chmod <path>: ...". Nothing on
  // Windows.
  [[nodiscard]] Status MakeUsual() const;

 private:
  Folder(NativeHandle h, std::filesystem::path path, bool readable)
      : h_(h), path_(std::move(path)), readable_(readable) {}
  void closeNow();

  NativeHandle h_;
  std::filesystem::path path_;
  // Opened for reading (not only as a path).
  bool readable_ = false;
};

// The file-system form of a UTF-8 name or path (wide on Windows).
[[nodiscard]] std::filesystem::path PathOf(std::string_view utf8);

}  // namespace landing

#endif  // ZW_LANDING_FOLDER_H_

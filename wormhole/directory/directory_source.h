// DirectorySource: a folder on disk as the zip stream that a directory
// offer announces and a directory send streams (ZipStream), with the
// offer's numbers.
#ifndef ZW_WORMHOLE_DIRECTORY_DIRECTORY_SOURCE_H_
#define ZW_WORMHOLE_DIRECTORY_DIRECTORY_SOURCE_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "internal/errors/error.h"
#include "internal/files/tree.h"
#include "wormhole/directory/zip_stream.h"
#include "wormhole/read_seeker.h"

namespace wormhole::directory {

// The "mode" of a directory offer: the value peers expect, whatever the
// entries' compression (stored, here).
inline constexpr const char* kDirectoryMode = "zipfile/deflated";

class DirectorySource : public ReadSeeker {
 public:
  // Lists the folder at root: every folder below it (empty ones too) and
  // every regular file; symbolic links and special files are left out, and
  // counted (files::FolderTree). Fails before anything is sent when the
  // tree cannot be listed, when a file cannot be opened for reading ("open
  // PATH: ..."), and when a name could not be saved by a receiver on some
  // system (EntryNameProblem with NameRules::everywhere: one that is not
  // UTF-8 text, that holds a "\" or a control character, or a part Windows
  // treats specially): "open PATH: the name cannot be sent: <the problem>".
  // All of kind file.
  //
  // While the stream is read, each file is opened when its turn comes,
  // through the folders the listing saw and never through a link, and only
  // while it is the file the listing saw: otherwise reading fails with
  // "file changed while it was sent: PATH was replaced" (or the texts of a
  // size change, see ZipStream::Read).
  [[nodiscard]] static Result<std::unique_ptr<DirectorySource>> Open(const std::filesystem::path& root,
                                                                     bool forceZip64 = false);

  // The offer's numbers: the files' total size, their number, and the zip
  // stream's exact size.
  [[nodiscard]] std::int64_t NumBytes() const { return numBytes_; }
  [[nodiscard]] std::int64_t NumFiles() const { return numFiles_; }
  [[nodiscard]] std::int64_t ZipSize() const { return zip_->Size(); }
  // What the listing left out: links and special files.
  [[nodiscard]] const files::LeftOut& Skipped() const { return skipped_; }

  // The zip stream, read from its start (see ZipStream::read).
  [[nodiscard]] Result<std::size_t> Read(std::span<std::uint8_t> out) override;
  // Only to the start: the stream is produced while it is read, not
  // stored, so going back to the start after reads makes it afresh (each
  // file is opened and read again, as the listing saw it).
  [[nodiscard]] Result<std::int64_t> Seek(std::int64_t offset, Whence whence) override;

 private:
  DirectorySource(std::unique_ptr<ZipStream> zip, ZipOpener open, bool forceZip64, std::int64_t numBytes,
                  std::int64_t numFiles, files::LeftOut skipped)
      : zip_(std::move(zip)),
        open_(std::move(open)),
        forceZip64_(forceZip64),
        numBytes_(numBytes),
        numFiles_(numFiles),
        skipped_(skipped) {}
  std::unique_ptr<ZipStream> zip_;
  ZipOpener open_;
  bool forceZip64_;
  std::int64_t numBytes_;
  std::int64_t numFiles_;
  files::LeftOut skipped_;
  bool started_ = false;
};

}  // namespace wormhole::directory

#endif  // ZW_WORMHOLE_DIRECTORY_DIRECTORY_SOURCE_H_

/*
 * Turns a folder on disk into a zip stream. Open lists the tree, makes a ZipEntry of each listed
 * item, adds up the offer's numbers and hands entries and opener to a ZipStream. Read draws from
 * that stream and marks it as started; Seek uses the mark to decide whether it must be built anew.
 */
#include "wormhole/directory/directory_source.h"

#include "internal/files/os_file.h"
#include "internal/files/tree.h"
#include "wormhole/directory/entry_name.h"

namespace wormhole::directory {

Result<std::unique_ptr<DirectorySource>> DirectorySource::Open(const std::filesystem::path& root, bool forceZip64) {
  auto listed = files::FolderTree::List(root);
  if (!listed) return Fail(listed.error());
  // Shared because the opener below holds the tree too, and needs it long after Open has returned.
  std::shared_ptr<files::FolderTree> tree = std::move(*listed);
  const auto& listing = tree->Entries();
  std::vector<ZipEntry> entries;
  entries.reserve(listing.size());
  std::int64_t numBytes = 0;
  std::int64_t numFiles = 0;
  for (std::size_t i = 0; i < listing.size(); ++i) {
    const auto& t = listing[i];
    const std::string local = files::PathText(tree->LocalPath(t.path));
    ZipEntry e;
    e.folder = t.folder;
    e.name = t.folder ? t.path + "/" : t.path;
    // Sent only if a receiver anywhere could write it.
    if (auto problem = EntryNameProblem(e.name, NameRules::everywhere); !problem.empty()) {
      return Fail("open " + local + ": the name cannot be sent: " + problem, ErrorKind::file);
    }
    e.size = t.size;
    DosDateTime(t.mtime, &e.dosDate, &e.dosTime);
    e.origin = local;
    // The index in the listing is how the opener finds this file again when its bytes are due.
    e.listed = i;
    if (!t.folder) {
      // Readable now, or the send fails before anything is offered.
      if (auto st = tree->CheckFile(i); !st) return Fail(st.error());
      numBytes += t.size;
      ++numFiles;
    }
    entries.push_back(std::move(e));
  }
  // Each file is opened when its turn comes, as the listing saw it.
  ZipOpener open = [tree](const ZipEntry& e) -> Result<std::unique_ptr<ReadSeeker>> {
    auto f = tree->OpenFile(e.listed);
    if (!f) return Fail(f.error());
    return std::unique_ptr<ReadSeeker>(FileReadSeeker::Adopt(*f));
  };
  const files::LeftOut skipped = tree->Skipped();
  // The opener is not moved here: the source keeps it as well, for the stream that Seek makes.
  auto zip = std::make_unique<ZipStream>(std::move(entries), open, forceZip64);
  return std::unique_ptr<DirectorySource>(
      new DirectorySource(std::move(zip), std::move(open), forceZip64, numBytes, numFiles, skipped));
}

Result<std::size_t> DirectorySource::Read(std::span<std::uint8_t> out) {
  // Set before the read, so a read that fails also makes the next Seek start afresh.
  started_ = true;
  return zip_->Read(out);
}

Result<std::int64_t> DirectorySource::Seek(std::int64_t offset, Whence whence) {
  if (offset != 0 || whence != Whence::start) return Fail("seek: a directory's zip stream goes back to its start only");
  if (started_) {
    // The new stream is complete before the assignment destroys the old one, whose entries it is
    // built from.
    zip_ = std::make_unique<ZipStream>(zip_->Entries(), open_, forceZip64_);
    started_ = false;
  }
  return 0;
}

}  // namespace wormhole::directory

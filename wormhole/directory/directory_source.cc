#include "wormhole/directory/directory_source.h"

#include "internal/files/os_file.h"
#include "internal/files/tree.h"

namespace wormhole::directory {

namespace {

// Why a name could not be saved as it is on the other side, or "".
std::string nameProblem(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return "it has a control character";
    if (c == '\\') return "it has a \"\\\"";
    if (c < 0x80) {
      ++i;
      continue;
    }
    // A well-formed UTF-8 sequence: no overlong forms, no surrogates,
    // nothing past U+10FFFF.
    const int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len == 0 || c > 0xF4 || i + len > name.size()) return "it is not UTF-8 text";
    std::uint32_t cp = c & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(name[i + k]);
      if ((cc & 0xC0) != 0x80) return "it is not UTF-8 text";
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return "it is not UTF-8 text";
    }
    if (cp >= 0x80 && cp < 0xA0) return "it has a control character";
    i += len;
  }
  return "";
}

}  // namespace

Result<std::unique_ptr<DirectorySource>> DirectorySource::Open(const std::filesystem::path& root, bool forceZip64) {
  auto listed = files::FolderTree::List(root);
  if (!listed) return Fail(listed.error());
  std::shared_ptr<files::FolderTree> tree = std::move(*listed);
  const auto& listing = tree->Entries();
  std::vector<ZipEntry> entries;
  entries.reserve(listing.size());
  std::int64_t numBytes = 0;
  std::int64_t numFiles = 0;
  for (std::size_t i = 0; i < listing.size(); ++i) {
    const auto& t = listing[i];
    const std::string local = files::PathText(tree->LocalPath(t.path));
    if (auto problem = nameProblem(t.path); !problem.empty()) {
      return Fail("open " + local + ": the name cannot be sent: " + problem, ErrorKind::file);
    }
    ZipEntry e;
    e.folder = t.folder;
    e.name = t.folder ? t.path + "/" : t.path;
    e.size = t.size;
    DosDateTime(t.mtime, &e.dosDate, &e.dosTime);
    e.origin = local;
    e.listed = i;
    if (!t.folder) {
      // Readable now, or the send fails before anything is offered.
      auto probe = tree->OpenFile(i);
      if (!probe) return Fail(probe.error());
      std::fclose(*probe);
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
  auto zip = std::make_unique<ZipStream>(std::move(entries), std::move(open), forceZip64);
  return std::unique_ptr<DirectorySource>(new DirectorySource(std::move(zip), numBytes, numFiles, skipped));
}

Result<std::size_t> DirectorySource::Read(std::span<std::uint8_t> out) {
  started_ = true;
  return zip_->Read(out);
}

Result<std::int64_t> DirectorySource::Seek(std::int64_t offset, Whence whence) {
  if (offset == 0 && whence == Whence::start && !started_) return 0;
  return Fail("seek: a directory's zip stream is read once, from its start");
}

}  // namespace wormhole::directory

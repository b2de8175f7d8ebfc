#include "landing/partial.h"

#include <cerrno>
#include <system_error>

#ifdef _WIN32
// winsock2.h before windows.h: a unity batch may put Asio, which needs it
// first, after this file.
#include <winsock2.h>

#include <windows.h>
#endif

#include "internal/files/os_file.h"
#include "landing/leftovers.h"
#include "landing/names.h"

namespace landing {

namespace {

namespace fs = std::filesystem;

// How many times a temporary is made again when another run's clean-up
// took the one just made (leftovers.h).
constexpr int kMakeAttempts = 3;

// The folder part and the last element of a target.
struct TargetParts {
  fs::path dir;
  std::string name;
};

TargetParts partsOf(const std::string& target) {
  const fs::path t = PathOf(target);
  return {t.parent_path(), files::PathText(t.filename())};
}

// A kept partial at path, to be placed as target: the folder that holds it
// and the one target names, both open.
struct AdoptedEnds {
  TargetParts at, to;
  Folder from, dir;
};

Result<AdoptedEnds> openEnds(const std::string& path, const std::string& target) {
  AdoptedEnds e{partsOf(path), partsOf(target), {}, {}};
  auto from = Folder::Open(e.at.dir);
  if (!from) return Fail(from.error());
  auto dir = Folder::Open(e.to.dir, target);
  if (!dir) return Fail(dir.error());
  e.from = std::move(*from);
  e.dir = std::move(*dir);
  return e;
}

// Syncs dir, into which an entry was just placed under `placed`. Until the
// sync is done, a process that must end at once removes the entry
// (RemoveTracked) when `track` says so: its save has not succeeded.
Status syncPlaced(const Folder& dir, const fs::path& placed, NativeHandle h, bool track) {
  if (track) TrackTemporary(placed, h);
  auto synced = directorySync(dir);
  ForgetTemporary(placed);
  return synced;
}

}  // namespace

Result<std::unique_ptr<PartialFile>> PartialFile::Create(const std::string& target, ExistingFile mode) {
  return make(target, mode, false);
}

Result<std::unique_ptr<PartialFile>> PartialFile::Scratch(const std::string& target) {
  return make(target, ExistingFile::replace, true);
}

Result<std::unique_ptr<PartialFile>> PartialFile::make(const std::string& target, ExistingFile mode, bool scratch) {
  const auto parts = partsOf(target);
  if (!scratch && mode == ExistingFile::replace) {
    // A folder is never replaced: such an offer is refused before a byte
    // arrives. (The rename refuses one that comes meanwhile.)
    std::error_code ec;
    if (fs::is_directory(fs::status(PathOf(target), ec))) return Fail(files::OsError("open", target, EISDIR));
  }
  auto dir = Folder::Open(parts.dir, target);
  if (!dir) return Fail(dir.error());
  std::unique_ptr<PartialFile> p(new PartialFile());
  p->dir_ = std::move(*dir);
  p->target_ = target;
  p->name_ = parts.name;
  p->final_ = target;
  p->mode_ = mode;
  for (int attempt = 1;; ++attempt) {
    const std::string tempName = PartialName(parts.name);
    auto f = p->dir_.MakeFile(tempName, target);
    if (!f) return Fail(f.error());
    if (HoldTemporary(f->Native())) {
      p->file_ = std::move(*f);
      p->tempName_ = tempName;
      break;
    }
    if (attempt == kMakeAttempts) return Fail(files::OsError("open", target, EAGAIN));
  }
  p->temp_ = p->dir_.ChildText(p->tempName_);
  TrackTemporary(p->dir_.ChildPath(p->tempName_), p->file_.Native());
  return p;
}

Result<std::unique_ptr<PartialFile>> PartialFile::Adopt(const std::string& path, const std::string& target,
                                                        ExistingFile mode) {
  auto ends = openEnds(path, target);
  if (!ends) return Fail(ends.error());
  auto f = ends->from.OpenToMove(ends->at.name);
  if (!f) return Fail(f.error());
  f->SetLabel(target);
  std::unique_ptr<PartialFile> p(new PartialFile());
  p->from_ = std::move(ends->from);
  p->dir_ = std::move(ends->dir);
  p->file_ = std::move(*f);
  p->keep_ = true;
  p->target_ = target;
  p->name_ = ends->to.name;
  p->final_ = target;
  p->mode_ = mode;
  p->tempName_ = ends->at.name;
  p->temp_ = p->from_.ChildText(ends->at.name);
  return p;
}

PartialFile::~PartialFile() {
  if (!placed_) {
    discard();
    return;
  }
  if (placed_->how == Placing::exchanged) {
    (void)from().Remove(tempName_);
    older_ = File();
  }
}

void PartialFile::discard() {
  if (keep_) {
    file_ = File();
    return;
  }
  if (!dir_.IsOpen()) return;
#ifdef _WIN32
  // Through the handle: no other may delete the file while it is open.
  if (file_.IsOpen()) {
    FILE_DISPOSITION_INFO gone{TRUE};
    if (SetFileInformationByHandle(file_.Native(), FileDispositionInfo, &gone, sizeof gone)) {
      ForgetTemporary(dir_.ChildPath(tempName_));
      file_ = File();
      return;
    }
  }
  file_ = File();
  (void)dir_.Remove(tempName_);
#else
  // Removed while still held.
  (void)dir_.Remove(tempName_);
  file_ = File();
#endif
  ForgetTemporary(dir_.ChildPath(tempName_));
}

Status PartialFile::Write(std::span<const std::uint8_t> data) { return file_.Write(data); }

Status PartialFile::Flush() {
  if (auto st = file_.Sync(); !st) {
    discard();
    return st;
  }
  return {};
}

Status PartialFile::Place() {
  if (!file_.IsOpen()) return Fail("write " + target_ + ": file already closed", ErrorKind::file);
  const Moving m{from(), tempName_, dir_, file_.Native(), false};
  auto p = landing::Place(m, name_, target_, mode_ == ExistingFile::keepBoth ? IfTaken::nextFree : IfTaken::replace);
  if (!p) {
    discard();
    return Fail(p.error());
  }
  placed_ = *p;
  final_ = p->text;
  ForgetTemporary(dir_.ChildPath(tempName_));
  if (p->how == Placing::exchanged) {
    // The older file now has the temporary name: held as a temporary, so
    // that no clean-up takes it before it is known whether it stays.
    if (auto older = from().OpenFile(tempName_); older && HoldTemporary(older->Native())) older_ = std::move(*older);
  }
  // A file that replaced nothing is removed by a process that must end
  // before the sync is done.
  auto synced = syncPlaced(dir_, dir_.ChildPath(p->name), file_.Native(), p->how == Placing::moved);
  if (!synced) {
    Unplace();
    return synced;
  }
  // Let go of the file: it is the user's now, to open, move or delete
  // (on Windows the handle would stand in the way).
  file_ = File();
  return {};
}

void PartialFile::Unplace() {
  if (!placed_ || placed_->how == Placing::replaced) return;
  const Moving m{from(), tempName_, dir_, file_.Native(), false};
  if (!landing::Unplace(m, *placed_)) return;
  placed_.reset();
  final_ = target_;
  older_ = File();
  discard();
}

Result<std::unique_ptr<PartialFolder>> PartialFolder::Make(const std::string& target) {
  const auto parts = partsOf(target);
  auto dir = Folder::Open(parts.dir);
  if (!dir) return Fail(dir.error());
  std::unique_ptr<PartialFolder> p(new PartialFolder());
  p->dir_ = std::move(*dir);
  p->target_ = target;
  p->name_ = parts.name;
  p->final_ = target;
  for (int attempt = 1;; ++attempt) {
    const std::string tempName = PartialName(parts.name);
    auto root = p->dir_.MakeFolder(tempName, FolderUse::temporary);
    if (!root) return Fail(root.error());
    if (HoldTemporary(root->Native())) {
      p->root_ = std::move(*root);
      p->tempName_ = tempName;
      break;
    }
    if (attempt == kMakeAttempts) return Fail(files::OsError("mkdir", p->dir_.ChildText(tempName), EAGAIN));
  }
  p->temp_ = p->dir_.ChildText(p->tempName_);
  TrackTemporary(p->dir_.ChildPath(p->tempName_), p->root_.Native());
  return p;
}

Result<std::unique_ptr<PartialFolder>> PartialFolder::Adopt(const std::string& path, const std::string& target) {
  auto ends = openEnds(path, target);
  if (!ends) return Fail(ends.error());
  auto root = ends->from.OpenFolder(ends->at.name);
  if (!root) return Fail(root.error());
  std::unique_ptr<PartialFolder> p(new PartialFolder());
  p->from_ = std::move(ends->from);
  p->dir_ = std::move(ends->dir);
  p->root_ = std::move(*root);
  p->keep_ = true;
  p->target_ = target;
  p->name_ = ends->to.name;
  p->final_ = target;
  p->tempName_ = ends->at.name;
  p->temp_ = p->from_.ChildText(ends->at.name);
  return p;
}

PartialFolder::~PartialFolder() {
  if (placed_ || !dir_.IsOpen() || keep_) return;
#ifdef _WIN32
  // Let go first: the held handle does not share deletion.
  root_ = Folder();
  (void)dir_.Remove(tempName_);
#else
  (void)dir_.Remove(tempName_);
  root_ = Folder();
#endif
  ForgetTemporary(dir_.ChildPath(tempName_));
}

Status PartialFolder::SyncTree() const { return root_.SyncTree(); }

Status PartialFolder::Place() {
  if (auto st = root_.MakeUsual(); !st) return st;
  const Moving m{from(), tempName_, dir_, root_.Native(), true};
  auto p = landing::Place(m, name_, target_, IfTaken::nextFree);
  if (!p) return Fail(p.error());
  placed_ = *p;
  final_ = p->text;
  if (!keep_) ForgetTemporary(dir_.ChildPath(tempName_));
  auto synced = syncPlaced(dir_, dir_.ChildPath(p->name), root_.Native(), true);
  if (!synced) {
    Unplace();
    return synced;
  }
  root_ = Folder();
  return {};
}

void PartialFolder::Unplace() {
  if (!placed_) return;
  const Moving m{from(), tempName_, dir_, root_.Native(), true};
  if (!landing::Unplace(m, *placed_)) return;
  placed_.reset();
  final_ = target_;
}

}  // namespace landing

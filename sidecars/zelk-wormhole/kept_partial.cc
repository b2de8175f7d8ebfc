#include "sidecars/zelk-wormhole/kept_partial.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#ifdef _WIN32
// winsock2.h before windows.h: a unity batch may put Asio, which needs it
// first, after this file.
#include <winsock2.h>

#include <windows.h>
#endif

#include "internal/crypto/hex.h"
#include "internal/crypto/sha256.h"
#include "internal/files/os_file.h"
#include "landing/folder.h"
#include "sidecars/zelk-wormhole/paths.h"
#include "wormhole/directory/entry_name.h"

namespace sidecar {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "ZWRESUM1";
constexpr std::size_t kHeaderBytes = 8 + 32;
constexpr std::size_t kStateBytes = crypto::Sha256State::kEncodedBytes;
constexpr std::size_t kCheckBytes = 8;
constexpr std::size_t kRecordBytes = 8 + kStateBytes + kCheckBytes;

constexpr const char* kDataName = "data";
constexpr const char* kStateName = "state";

// The folder form (KeptTree): its journal's magic, the tree's name, and a
// checkpoint's fixed part (offset and digest state) before its entries.
constexpr std::string_view kTreeMagic = "ZWRESTR1";
constexpr const char* kTreeName = "tree";
constexpr std::size_t kTreeFixedBytes = 8 + kStateBytes;

void putBig64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
std::uint64_t getBig64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

std::array<std::uint8_t, kHeaderBytes> header(std::string_view identity, std::string_view magic = kMagic) {
  std::array<std::uint8_t, kHeaderBytes> h{};
  std::memcpy(h.data(), magic.data(), magic.size());
  const auto d = crypto::Sha256Of(identity);
  std::memcpy(h.data() + magic.size(), d.data(), d.size());
  return h;
}

std::array<std::uint8_t, kRecordBytes> record(const crypto::Sha256State& state) {
  std::array<std::uint8_t, kRecordBytes> r{};
  putBig64(r.data(), state.bytes);
  const auto enc = state.Encode();
  std::memcpy(r.data() + 8, enc.data(), enc.size());
  const auto check = crypto::Sha256Of(std::span<const std::uint8_t>(r.data(), 8 + kStateBytes));
  std::memcpy(r.data() + 8 + kStateBytes, check.data(), kCheckBytes);
  return r;
}

// The journal's last sound checkpoint and the length of its sound part,
// for a data file of dataSize bytes. Nothing when the header is not this
// identity's.
struct JournalScan {
  std::int64_t soundBytes = 0;
  std::optional<crypto::Sha256State> last;
};
std::optional<JournalScan> scan(const std::vector<std::uint8_t>& j, std::string_view identity, std::int64_t dataSize) {
  const auto h = header(identity);
  if (j.size() < kHeaderBytes || std::memcmp(j.data(), h.data(), kHeaderBytes) != 0) return std::nullopt;
  JournalScan out{.soundBytes = static_cast<std::int64_t>(kHeaderBytes), .last = std::nullopt};
  std::uint64_t previous = 0;
  for (std::size_t at = kHeaderBytes; at + kRecordBytes <= j.size(); at += kRecordBytes) {
    const std::uint8_t* r = j.data() + at;
    const auto check = crypto::Sha256Of(std::span<const std::uint8_t>(r, 8 + kStateBytes));
    if (std::memcmp(check.data(), r + 8 + kStateBytes, kCheckBytes) != 0) break;
    const std::uint64_t offset = getBig64(r);
    auto state = crypto::Sha256State::Decode(std::span<const std::uint8_t, kStateBytes>(r + 8, kStateBytes));
    if (!state || state->bytes != offset || offset < previous || offset > static_cast<std::uint64_t>(dataSize)) {
      break;
    }
    previous = offset;
    out.last = *state;
    out.soundBytes = static_cast<std::int64_t>(at + kRecordBytes);
  }
  return out;
}

// A checkpoint of the folder form: the length of what follows up to the
// check (4 bytes), the offset, the digest state, the entries taken since
// the checkpoint before (ZipReader::EncodeEntries), then the first 8 bytes
// of SHA-256 of everything before them.
std::vector<std::uint8_t> treeRecord(const crypto::Sha256State& state, std::span<const KeptTree::Entry> fresh) {
  const auto entries = wormhole::directory::ZipReader::EncodeEntries(fresh);
  const std::size_t body = kTreeFixedBytes + entries.size();
  std::vector<std::uint8_t> r(4 + body);
  for (int i = 0; i < 4; ++i) r[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(body >> (8 * (3 - i)));
  putBig64(r.data() + 4, state.bytes);
  const auto enc = state.Encode();
  std::memcpy(r.data() + 12, enc.data(), enc.size());
  std::memcpy(r.data() + 4 + kTreeFixedBytes, entries.data(), entries.size());
  const auto check = crypto::Sha256Of(std::span<const std::uint8_t>(r));
  r.insert(r.end(), check.begin(), check.begin() + kCheckBytes);
  return r;
}

// The folder form's journal: its last sound checkpoint, the entries before
// it, and the length of its sound part. Nothing when the header is not
// this identity's folder form.
struct TreeScan {
  std::int64_t soundBytes = 0;
  std::optional<crypto::Sha256State> last;
  std::vector<KeptTree::Entry> entries;
};
std::optional<TreeScan> scanTree(const std::vector<std::uint8_t>& j, std::string_view identity) {
  const auto h = header(identity, kTreeMagic);
  if (j.size() < kHeaderBytes || std::memcmp(j.data(), h.data(), kHeaderBytes) != 0) return std::nullopt;
  TreeScan out{.soundBytes = static_cast<std::int64_t>(kHeaderBytes), .last = std::nullopt, .entries = {}};
  std::size_t sound = 0;
  std::uint64_t previous = 0;
  for (std::size_t at = kHeaderBytes; j.size() - at >= 4 + kTreeFixedBytes + kCheckBytes;) {
    const std::uint8_t* r = j.data() + at;
    std::size_t body = 0;
    for (int i = 0; i < 4; ++i) body = (body << 8) | r[i];
    if (body < kTreeFixedBytes || body > j.size() - at - 4 - kCheckBytes) break;
    const auto check = crypto::Sha256Of(std::span<const std::uint8_t>(r, 4 + body));
    if (std::memcmp(check.data(), r + 4 + body, kCheckBytes) != 0) break;
    const std::uint64_t offset = getBig64(r + 4);
    auto state = crypto::Sha256State::Decode(std::span<const std::uint8_t, kStateBytes>(r + 12, kStateBytes));
    if (!state || state->bytes != offset || offset < previous) break;
    auto fresh = wormhole::directory::ZipReader::DecodeEntries(
        std::span<const std::uint8_t>(r + 4 + kTreeFixedBytes, body - kTreeFixedBytes));
    if (!fresh) break;
    out.entries.insert(out.entries.end(), fresh->begin(), fresh->end());
    sound = out.entries.size();
    previous = offset;
    out.last = *state;
    at += 4 + body + kCheckBytes;
    out.soundBytes = static_cast<std::int64_t>(at);
  }
  out.entries.resize(sound);
  return out;
}

std::vector<std::uint8_t> readAll(const landing::File& f) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[4096];
  for (std::int64_t at = 0;;) {
    auto n = f.ReadAt(at, buf);
    if (!n || *n == 0) return out;
    out.insert(out.end(), buf, buf + *n);
    at += static_cast<std::int64_t>(*n);
  }
}

// Whether a run holds the kept partial `name` in dir now.
bool held(const landing::Folder& dir, const std::string& name) {
  auto folder = dir.OpenFolder(name);
  if (!folder) return false;
  auto kind = folder->KindOf(kStateName);
  if (!kind || *kind != landing::EntryKind::file) return false;
  auto state = folder->OpenOrMakeFile(kStateName, true);
  return state && !state->has_value();
}

void hide(const fs::path& folder) {
#ifdef _WIN32
  const DWORD attrs = GetFileAttributesW(folder.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(folder.c_str(), attrs | FILE_ATTRIBUTE_HIDDEN);
#else
  (void)folder;  // the leading "." hides it
#endif
}

}  // namespace

std::string FileIdentity(std::string_view name, std::int64_t size) {
  return "file\n" + std::string(name) + "\n" + std::to_string(size) + "\n";
}

std::string DirectoryIdentity(std::string_view dirname, std::int64_t zipSize, std::int64_t numBytes,
                              std::int64_t numFiles) {
  return "directory\n" + std::string(dirname) + "\n" + std::to_string(zipSize) + "\n" + std::to_string(numBytes) +
         "\n" + std::to_string(numFiles) + "\n";
}

std::string KeptFolderName(std::string_view identity) {
  const auto d = crypto::Sha256Of(identity);
  return std::string(kKeptPrefix) + crypto::HexEncode(std::span<const std::uint8_t>(d.data(), 16));
}

std::int64_t KeptBytes(const std::string& dir, std::string_view identity) {
  auto out = landing::Folder::Open(FsPath(dir));
  if (!out) return 0;
  auto folder = out->OpenFolder(KeptFolderName(identity));
  if (!folder) return 0;
  auto data = folder->OpenFile(kDataName);
  auto state = folder->OpenFile(kStateName);
  if (!data || !state) return 0;
  auto dataSize = data->Size();
  if (!dataSize) return 0;
  auto found = scan(readAll(*state), identity, *dataSize);
  return found && found->last ? static_cast<std::int64_t>(found->last->bytes) : 0;
}

void RemoveStaleKept(const std::string& dir, std::chrono::system_clock::time_point now) {
  auto out = landing::Folder::Open(FsPath(dir));
  if (!out) return;
  auto names = out->Names();
  if (!names) return;
  for (const auto& name : *names) {
    if (name.rfind(kKeptPrefix, 0) != 0) continue;
    auto kind = out->KindOf(name);
    if (!kind || *kind != landing::EntryKind::folder) continue;
    // The journal's time is the last time a run wrote to it; without one,
    // the folder's.
    const fs::path path = out->ChildPath(name);
    std::error_code t;
    auto written = fs::last_write_time(path / kStateName, t);
    if (t) written = fs::last_write_time(path, t);
    if (t) continue;
    const auto at = std::chrono::file_clock::to_sys(written);
    if (now - at < kKeptLifetime || held(*out, name)) continue;
    (void)out->Remove(name);
  }
}

namespace {

// A kept folder opened and held: the output folder, the kept one, its name
// and path as errors show it, and its journal (locked).
struct OpenedKept {
  landing::Folder out;
  landing::Folder folder;
  std::string name;
  std::string text;
  landing::File state;
};

// Nothing when another run holds it.
Result<std::optional<OpenedKept>> openKept(const std::string& dir, std::string_view identity) {
  OpenedKept k;
  k.name = KeptFolderName(identity);
  auto out = landing::Folder::Open(FsPath(dir));
  if (!out) return Fail(out.error());
  k.text = out->ChildText(k.name);
  // Private, as temporaries are; kept from one run to the next.
  auto kind = out->KindOf(k.name);
  if (!kind) return Fail(kind.error());
  auto folder = *kind == landing::EntryKind::none ? out->MakeFolder(k.name, landing::FolderUse::temporary)
                                                  : out->OpenFolder(k.name);
#ifdef _WIN32
  // On Windows a run that keeps a folder holds it open without sharing its
  // deletion, so another run cannot open it as its own: it is that run's
  // when its journal is locked, seen through an open that shares all.
  if (!folder && *kind == landing::EntryKind::folder) {
    if (auto shared = landing::Folder::Open(out->ChildPath(k.name))) {
      auto state = shared->OpenOrMakeFile(kStateName, true);
      if (state && !state->has_value()) return std::optional<OpenedKept>();
    }
  }
#endif
  if (!folder) return Fail(folder.error());
  if (*kind == landing::EntryKind::none) hide(out->ChildPath(k.name));
  auto state = folder->OpenOrMakeFile(kStateName, true);
  if (!state) return Fail(state.error());
  // Held by another run.
  if (!state->has_value()) return std::optional<OpenedKept>();
  k.out = std::move(*out);
  k.folder = std::move(*folder);
  k.state = std::move(**state);
  // Its errors name the kept folder.
  k.state.SetLabel(k.text);
  return std::optional<OpenedKept>(std::move(k));
}

}  // namespace

Result<std::unique_ptr<KeptPartial>> KeptPartial::Open(const std::string& dir, std::string_view identity) {
  auto opened = openKept(dir, identity);
  if (!opened) return Fail(opened.error());
  if (!*opened) return std::unique_ptr<KeptPartial>();
  auto& o = **opened;
  auto data = o.folder.OpenOrMakeFile(kDataName, false);
  if (!data) return Fail(data.error());
  std::unique_ptr<KeptPartial> k(new KeptPartial(o.text, std::string(identity)));
  k->out_ = std::move(o.out);
  k->name_ = o.name;
  k->state_ = std::move(o.state);
  k->data_ = std::move(**data);  // (never held: opened without exclusive)
  k->data_.SetLabel(o.text);
  if (auto st = k->load(); !st) return Fail(st.error());
  return k;
}

Status KeptPartial::load() {
  auto dataSize = data_.Size();
  if (!dataSize) return Fail(dataSize.error());
  size_ = *dataSize;
  const auto j = readAll(state_);
  auto found = scan(j, identity_, size_);
  if (found) {
    journal_ = found->soundBytes;
    checkpoint_ = found->last;
    // Appends follow the sound part; a torn or damaged tail goes.
    return state_.Truncate(journal_);
  }
  // A journal of another offer (or none yet): start a fresh one.
  return StartAt(0);
}

KeptPartial::~KeptPartial() = default;

Status KeptPartial::StartAt(std::int64_t offset) {
  if (offset != 0 && offset != KeptSoFar()) return Fail("kept partial: no checkpoint at " + std::to_string(offset));
  if (auto st = data_.Truncate(offset); !st) return st;
  size_ = offset;
  if (offset == 0) {
    checkpoint_.reset();
    if (auto st = state_.Truncate(0); !st) return st;
    const auto h = header(identity_);
    if (auto st = state_.Write(h); !st) return st;
    journal_ = static_cast<std::int64_t>(kHeaderBytes);
  }
  return {};
}

Status KeptPartial::Write(std::span<const std::uint8_t> bytes) {
  if (auto st = data_.Write(bytes); !st) return st;
  size_ += static_cast<std::int64_t>(bytes.size());
  return {};
}

Status KeptPartial::Record(const crypto::Sha256State& state) {
  if (static_cast<std::int64_t>(state.bytes) != size_) {
    return Fail("kept partial: a checkpoint of " + std::to_string(state.bytes) + " bytes for " + std::to_string(size_) +
                " written");
  }
  // The bytes reach the disk before the checkpoint that counts them is
  // written: a checkpoint never counts bytes a crash could lose.
  if (auto st = data_.Sync(); !st) return st;
  const auto r = record(state);
  // A torn record is cut off the next time the journal is read.
  if (auto st = state_.Write(r); !st) return st;
  journal_ += static_cast<std::int64_t>(r.size());
  checkpoint_ = state;
  return {};
}

Result<std::unique_ptr<landing::PartialFile>> KeptPartial::TakeData(const std::string& target,
                                                                    landing::ExistingFile mode) {
  if (auto st = data_.Sync(); !st) return Fail(st.error());
  data_ = landing::File();
  return landing::PartialFile::Adopt(files::PathText(out_.ChildPath(name_) / kDataName), target, mode);
}

Result<std::string> KeptPartial::Commit(const std::string& target, landing::ExistingFile mode,
                                        const std::function<Status()>& mayRename) {
  auto file = TakeData(target, mode);
  if (!file) return Fail(file.error());
  if (mayRename) {
    if (auto st = mayRename(); !st) return Fail(st.error());
  }
  if (auto st = (*file)->Place(); !st) return Fail(st.error());
  std::string path = (*file)->Path();
  file->reset();
  Remove();
  return path;
}

void KeptPartial::Remove() {
  data_ = landing::File();
  // (On Windows the held journal would stand in the way.)
  state_ = landing::File();
  if (out_.IsOpen()) (void)out_.Remove(name_);
}

std::int64_t KeptTreeBytes(const std::string& dir, std::string_view identity) {
  auto out = landing::Folder::Open(FsPath(dir));
  if (!out) return 0;
  auto folder = out->OpenFolder(KeptFolderName(identity));
  if (!folder) return 0;
  auto state = folder->OpenFile(kStateName);
  auto tree = folder->KindOf(kTreeName);
  if (!state || !tree || *tree != landing::EntryKind::folder) return 0;
  auto found = scanTree(readAll(*state), identity);
  return found && found->last ? static_cast<std::int64_t>(found->last->bytes) : 0;
}

Result<std::unique_ptr<KeptTree>> KeptTree::Open(const std::string& dir, std::string_view identity) {
  auto opened = openKept(dir, identity);
  if (!opened) return Fail(opened.error());
  if (!*opened) return std::unique_ptr<KeptTree>();
  auto& o = **opened;
  std::unique_ptr<KeptTree> k(new KeptTree(o.text, std::string(identity)));
  k->out_ = std::move(o.out);
  k->kept_ = std::move(o.folder);
  k->name_ = o.name;
  k->state_ = std::move(o.state);
  if (auto st = k->load(); !st) return Fail(st.error());
  return k;
}

KeptTree::~KeptTree() = default;

Status KeptTree::load() {
  auto found = scanTree(readAll(state_), identity_);
  if (found && found->last) {
    if (auto root = kept_.OpenFolder(kTreeName)) {
      root_ = std::move(*root);
      checkpoint_ = found->last;
      entries_ = std::move(found->entries);
      recorded_ = entries_.size();
      // Appends follow the sound part; a torn or damaged tail goes.
      return state_.Truncate(found->soundBytes);
    }
  }
  // Another offer's journal, the other form's, one without a checkpoint,
  // or a checkpoint without its tree: start afresh.
  return Drop();
}

Status KeptTree::Drop() {
  root_ = landing::Folder();
  checkpoint_.reset();
  entries_.clear();
  recorded_ = 0;
  if (auto st = kept_.Remove(kDataName); !st) return st;
  if (auto st = kept_.Remove(kTreeName); !st) return st;
  auto root = kept_.MakeFolder(kTreeName, landing::FolderUse::temporary);
  if (!root) return Fail(root.error());
  root_ = std::move(*root);
  if (auto st = state_.Truncate(0); !st) return st;
  const auto h = header(identity_, kTreeMagic);
  return state_.Write(h);
}

Status KeptTree::Prune() {
  // What the entries landed: their folders (those above each entry too)
  // and their files with their sizes.
  std::set<std::string> folders;
  std::map<std::string, std::uint64_t> files;
  for (const auto& e : entries_) {
    const auto parts = wormhole::directory::NameParts(e.name);
    std::string path;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if (k > 0) path += '/';
      path += parts[k];
      if (k + 1 < parts.size() || e.folder) {
        folders.insert(path);
      } else {
        files[path] = e.size;
      }
    }
  }
  std::size_t foldersSeen = 0;
  std::size_t filesSeen = 0;
  const std::function<Status(const landing::Folder&, const std::string&)> walk =
      [&](const landing::Folder& f, const std::string& prefix) -> Status {
    auto names = f.Names();
    if (!names) return Fail(names.error());
    for (const auto& n : *names) {
      const std::string path = prefix.empty() ? n : prefix + "/" + n;
      auto kind = f.KindOf(n);
      if (!kind) return Fail(kind.error());
      if (*kind == landing::EntryKind::folder && folders.contains(path)) {
        auto sub = f.OpenFolder(n);
        if (!sub) return Fail(sub.error());
        if (auto st = walk(*sub, path); !st) return st;
        ++foldersSeen;
        continue;
      }
      if (*kind == landing::EntryKind::file && files.contains(path)) {
        auto file = f.OpenFile(n);
        if (!file) return Fail(file.error());
        auto size = file->Size();
        if (!size) return Fail(size.error());
        if (static_cast<std::uint64_t>(*size) != files.at(path)) {
          return Fail("kept tree: " + f.ChildText(n) + " is not of its entry's size", ErrorKind::file);
        }
        ++filesSeen;
        continue;
      }
      if (auto st = f.Remove(n); !st) return st;
    }
    return {};
  };
  if (auto st = walk(root_, ""); !st) return st;
  if (foldersSeen != folders.size() || filesSeen != files.size()) {
    return Fail("kept tree: " + folder_ + " lacks entries its journal records", ErrorKind::file);
  }
  return {};
}

Status KeptTree::Record(const crypto::Sha256State& state, std::span<const Entry> entries) {
  if (entries.size() < recorded_ || state.bytes < static_cast<std::uint64_t>(KeptSoFar())) {
    return Fail("kept tree: a checkpoint before the last one", ErrorKind::file);
  }
  // Every file landed before the checkpoint reaches the disk before the
  // checkpoint that counts it is written.
  if (auto st = root_.SyncTree(); !st) return st;
  const auto r = treeRecord(state, entries.subspan(recorded_));
  // A torn record is cut off the next time the journal is read.
  if (auto st = state_.Write(r); !st) return st;
  entries_.insert(entries_.end(), entries.begin() + static_cast<std::ptrdiff_t>(recorded_), entries.end());
  recorded_ = entries.size();
  checkpoint_ = state;
  return {};
}

Result<std::unique_ptr<landing::PartialFolder>> KeptTree::TakeTree(const std::string& target) {
  // (On Windows the handle held here would stand in the way.)
  root_ = landing::Folder();
  return landing::PartialFolder::Adopt(files::PathText(kept_.ChildPath(kTreeName)), target);
}

void KeptTree::Remove() {
  root_ = landing::Folder();
  kept_ = landing::Folder();
  state_ = landing::File();
  if (out_.IsOpen()) (void)out_.Remove(name_);
}

}  // namespace sidecar

#include "sidecars/zelk-wormhole/kept_partial.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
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

void putBig64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
std::uint64_t getBig64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

std::array<std::uint8_t, kHeaderBytes> header(std::string_view identity) {
  std::array<std::uint8_t, kHeaderBytes> h{};
  std::memcpy(h.data(), kMagic.data(), kMagic.size());
  const auto d = crypto::Sha256Of(identity);
  std::memcpy(h.data() + kMagic.size(), d.data(), d.size());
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

Result<std::unique_ptr<KeptPartial>> KeptPartial::Open(const std::string& dir, std::string_view identity) {
  const std::string name = KeptFolderName(identity);
  auto out = landing::Folder::Open(FsPath(dir));
  if (!out) return Fail(out.error());
  const std::string folderText = out->ChildText(name);
  // Private, as temporaries are; kept from one run to the next.
  auto kind = out->KindOf(name);
  if (!kind) return Fail(kind.error());
  auto folder =
      *kind == landing::EntryKind::none ? out->MakeFolder(name, landing::FolderUse::temporary) : out->OpenFolder(name);
  if (!folder) return Fail(folder.error());
  if (*kind == landing::EntryKind::none) hide(out->ChildPath(name));
  auto state = folder->OpenOrMakeFile(kStateName, true);
  if (!state) return Fail(state.error());
  // Held by another run.
  if (!state->has_value()) return std::unique_ptr<KeptPartial>();
  auto data = folder->OpenOrMakeFile(kDataName, false);
  if (!data) return Fail(data.error());
  std::unique_ptr<KeptPartial> k(new KeptPartial(folderText, std::string(identity)));
  k->out_ = std::move(*out);
  k->name_ = name;
  k->state_ = std::move(**state);
  k->data_ = std::move(**data);  // (never held: opened without exclusive)
  // Their errors name the kept folder.
  k->state_.SetLabel(folderText);
  k->data_.SetLabel(folderText);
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

}  // namespace sidecar

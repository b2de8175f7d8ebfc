#include "sidecars/zelk-wormhole/kept_partial.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "internal/crypto/hex.h"
#include "internal/crypto/sha256.h"
#include "internal/files/os_file.h"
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

// Write-behind, as a save does (save_file.h): once a window of this many
// bytes is complete its writeback starts, so that a checkpoint's flush
// finds little left to write.
constexpr std::int64_t kWriteBehindWindow = std::int64_t{8} << 20;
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

std::vector<std::uint8_t> readAll(std::FILE* f) {
  std::vector<std::uint8_t> out;
  if (std::fseek(f, 0, SEEK_SET) != 0) return out;
  std::uint8_t buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
  return out;
}

std::int64_t sizeOf(std::FILE* f) {
#ifdef _WIN32
  return _filelengthi64(_fileno(f));
#else
  struct stat st {};
  return ::fstat(fileno(f), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
#endif
}

[[nodiscard]] int truncateTo(std::FILE* f, std::int64_t n) {
  if (std::fflush(f) != 0) return errno != 0 ? errno : EIO;
#ifdef _WIN32
  if (_chsize_s(_fileno(f), n) != 0) return errno != 0 ? errno : EIO;
  if (_fseeki64(f, n, SEEK_SET) != 0) return errno != 0 ? errno : EIO;
#else
  if (::ftruncate(fileno(f), static_cast<off_t>(n)) != 0) return errno;
  if (::fseeko(f, static_cast<off_t>(n), SEEK_SET) != 0) return errno;
#endif
  return 0;
}

[[nodiscard]] int flushToDevice(std::FILE* f) {
  if (std::fflush(f) != 0) return errno != 0 ? errno : EIO;
#ifdef _WIN32
  if (_commit(_fileno(f)) != 0) return errno != 0 ? errno : EIO;
#else
  if (::fdatasync(fileno(f)) != 0) return errno;
#endif
  return 0;
}

// Opens path for reading and writing, making it when missing, never
// through a link. With `exclusive` it is held for this process (a lock on
// POSIX systems, no sharing on Windows): EWOULDBLOCK when another holds
// it. Sets errno and returns nothing on failure.
std::FILE* openRw(const fs::path& path, bool exclusive) {
#ifdef _WIN32
  int fd = -1;
  const int share = exclusive ? _SH_DENYRW : _SH_DENYNO;
  if (_wsopen_s(&fd, path.c_str(), _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT, share, _S_IREAD | _S_IWRITE) != 0) {
    if (errno == EACCES && exclusive) errno = EWOULDBLOCK;
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "r+b");
  if (f == nullptr) _close(fd);
  return f;
#else
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return nullptr;
  if (exclusive && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err == EAGAIN ? EWOULDBLOCK : err;
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, "r+b");
  if (f == nullptr) ::close(fd);
  return f;
#endif
}

// Whether a run holds the kept partial in folder now.
bool held(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder / kStateName, ec)) return false;
  std::FILE* f = openRw(folder / kStateName, true);
  if (f == nullptr) return errno == EWOULDBLOCK;
  std::fclose(f);
  return false;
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
  const fs::path folder = FsPath(dir) / FsPath(KeptFolderName(identity));
  std::error_code ec;
  const auto dataSize = fs::file_size(folder / kDataName, ec);
  if (ec) return 0;
  std::FILE* f = files::OpenFile(folder / kStateName, "rb");
  if (f == nullptr) return 0;
  const auto j = readAll(f);
  std::fclose(f);
  auto found = scan(j, identity, static_cast<std::int64_t>(dataSize));
  return found && found->last ? static_cast<std::int64_t>(found->last->bytes) : 0;
}

void RemoveStaleKept(const std::string& dir, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(FsPath(dir), ec)) {
    const std::string name = files::PathText(e.path().filename());
    if (name.rfind(kKeptPrefix, 0) != 0) continue;
    std::error_code kind;
    if (!e.is_directory(kind) || e.is_symlink(kind)) continue;
    // The journal's time is the last time a run wrote to it; without one,
    // the folder's.
    std::error_code t;
    auto written = fs::last_write_time(e.path() / kStateName, t);
    if (t) written = fs::last_write_time(e.path(), t);
    if (t) continue;
    const auto at = std::chrono::file_clock::to_sys(written);
    if (now - at < kKeptLifetime || held(e.path())) continue;
    std::error_code gone;
    fs::remove_all(e.path(), gone);
  }
}

Result<std::unique_ptr<KeptPartial>> KeptPartial::Open(const std::string& dir, std::string_view identity) {
  const fs::path folder = FsPath(dir) / FsPath(KeptFolderName(identity));
  const std::string folderText = files::PathText(folder);
  std::error_code ec;
  if (fs::create_directory(folder, ec)) hide(folder);
  if (ec) return Fail(files::OsError("open", folderText, ec.value()));
  if (fs::is_symlink(fs::symlink_status(folder, ec)) || !fs::is_directory(folder, ec)) {
    return Fail(files::OsError("open", folderText, ENOTDIR));
  }
  std::unique_ptr<KeptPartial> k(new KeptPartial(folderText, std::string(identity)));
  errno = 0;
  k->state_ = openRw(folder / kStateName, true);
  if (k->state_ == nullptr) {
    if (errno == EWOULDBLOCK) return std::unique_ptr<KeptPartial>();
    return Fail(files::OsError("open", folderText, errno != 0 ? errno : EIO));
  }
  std::setvbuf(k->state_, nullptr, _IONBF, 0);
  errno = 0;
  k->data_ = openRw(folder / kDataName, false);
  if (k->data_ == nullptr) return Fail(files::OsError("open", folderText, errno != 0 ? errno : EIO));
  std::setvbuf(k->data_, nullptr, _IONBF, 0);
  if (auto st = k->load(); !st) return Fail(st.error());
  return k;
}

Status KeptPartial::load() {
  size_ = sizeOf(data_);
  if (size_ < 0) return Fail(files::OsError("open", folder_, errno != 0 ? errno : EIO));
  writebackStarted_ = size_ - size_ % kWriteBehindWindow;
  const auto j = readAll(state_);
  auto found = scan(j, identity_, size_);
  if (found) {
    journal_ = found->soundBytes;
    checkpoint_ = found->last;
    // Appends follow the sound part; a torn or damaged tail goes.
    if (static_cast<std::int64_t>(j.size()) != journal_) {
      if (const int err = truncateTo(state_, journal_); err != 0) return Fail(files::OsError("write", folder_, err));
    }
    return {};
  }
  // A journal of another offer (or none yet): start a fresh one.
  return StartAt(0);
}

KeptPartial::~KeptPartial() {
  if (data_ != nullptr) std::fclose(data_);
  if (state_ != nullptr) std::fclose(state_);
}

Status KeptPartial::StartAt(std::int64_t offset) {
  if (offset != 0 && offset != KeptSoFar()) return Fail("kept partial: no checkpoint at " + std::to_string(offset));
  if (const int err = truncateTo(data_, offset); err != 0) return Fail(files::OsError("write", folder_, err));
  size_ = offset;
  writebackStarted_ = offset - offset % kWriteBehindWindow;
  if (offset == 0) {
    checkpoint_.reset();
    if (const int err = truncateTo(state_, 0); err != 0) return Fail(files::OsError("write", folder_, err));
    const auto h = header(identity_);
    if (std::fwrite(h.data(), 1, h.size(), state_) != h.size()) {
      return Fail(files::OsError("write", folder_, errno != 0 ? errno : EIO));
    }
    journal_ = static_cast<std::int64_t>(kHeaderBytes);
  }
  return {};
}

Status KeptPartial::Write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), data_) != bytes.size()) {
    return Fail(files::OsError("write", folder_, errno != 0 ? errno : EIO));
  }
  size_ += static_cast<std::int64_t>(bytes.size());
  writeBehind();
  return {};
}

void KeptPartial::writeBehind() {
#ifdef __linux__
  // Not checked: a device error stays recorded on the file and is reported
  // by the next flush.
  const int fd = fileno(data_);
  if (writebackStarted_ > size_) writebackStarted_ = size_ - size_ % kWriteBehindWindow;
  while (size_ - writebackStarted_ >= kWriteBehindWindow) {
    ::sync_file_range(fd, writebackStarted_, kWriteBehindWindow, SYNC_FILE_RANGE_WRITE);
    if (writebackStarted_ >= kWriteBehindWindow) {
      const off_t done = writebackStarted_ - kWriteBehindWindow;
      ::sync_file_range(fd, done, kWriteBehindWindow,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      ::posix_fadvise(fd, done, kWriteBehindWindow, POSIX_FADV_DONTNEED);
    }
    writebackStarted_ += kWriteBehindWindow;
  }
#endif
}

Status KeptPartial::Record(const crypto::Sha256State& state) {
  if (static_cast<std::int64_t>(state.bytes) != size_) {
    return Fail("kept partial: a checkpoint of " + std::to_string(state.bytes) + " bytes for " + std::to_string(size_) +
                " written");
  }
  // The bytes reach the disk before the checkpoint that counts them is
  // written: a checkpoint never counts bytes a crash could lose.
  if (const int err = flushToDevice(data_); err != 0) return Fail(files::OsError("write", folder_, err));
  const auto r = record(state);
  errno = 0;
  if (std::fwrite(r.data(), 1, r.size(), state_) != r.size()) {
    const int err = errno != 0 ? errno : EIO;
    // A torn record is cut off the next time the journal is read.
    return Fail(files::OsError("write", folder_, err));
  }
  journal_ += static_cast<std::int64_t>(r.size());
  checkpoint_ = state;
  return {};
}

Result<std::unique_ptr<landing::PartialFile>> KeptPartial::TakeData(const std::string& target,
                                                                    landing::ExistingFile mode) {
  if (const int err = flushToDevice(data_); err != 0) return Fail(files::OsError("write", folder_, err));
  std::fclose(data_);
  data_ = nullptr;
  return landing::PartialFile::Adopt(files::PathText(FsPath(folder_) / kDataName), target, mode);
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
  if (data_ != nullptr) {
    std::fclose(data_);
    data_ = nullptr;
  }
  if (state_ != nullptr) {
    std::fclose(state_);
    state_ = nullptr;
  }
  std::error_code ec;
  fs::remove_all(FsPath(folder_), ec);
}

}  // namespace sidecar

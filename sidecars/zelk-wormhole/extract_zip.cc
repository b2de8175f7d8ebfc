#include "sidecars/zelk-wormhole/extract_zip.h"

#include <zip.h>

#include <cerrno>
#include <map>
#include <memory>
#include <vector>

#ifdef _WIN32
// windows.h before the headers that use it.
#include <windows.h>
#endif

#include "internal/encoding/quote.h"
#include "internal/files/os_file.h"
#include "landing/disk_worker.h"
#include "landing/tree_writer.h"
#include "sidecars/zelk-wormhole/paths.h"
#include "wormhole/directory/entry_name.h"
#include "wormhole/directory/zip_format.h"

namespace sidecar {

namespace {

namespace fs = std::filesystem;

// The bytes of one file written in one step of the disk worker, between
// two looks at the context.
constexpr std::size_t kExtractChunk = std::size_t{256} << 10;

std::string quotedName(std::string_view s) { return encoding::Quote(std::string(s)); }

// libzip reads the archive through this source: the received file, read
// at 64-bit positions.
struct ArchiveFile {
  const landing::File* f = nullptr;
  std::int64_t size = 0;
  std::int64_t at = 0;
  zip_error_t error;
};

zip_int64_t archiveCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* a = static_cast<ArchiveFile*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      a->at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      auto n = a->f->ReadAt(a->at, {static_cast<std::uint8_t*>(data), static_cast<std::size_t>(len)});
      if (!n) {
        zip_error_set(&a->error, ZIP_ER_READ, EIO);
        return -1;
      }
      a->at += static_cast<std::int64_t>(*n);
      return static_cast<zip_int64_t>(*n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = static_cast<zip_uint64_t>(a->size);
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&a->error, data, len);
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t to = zip_source_seek_compute_offset(static_cast<zip_uint64_t>(a->at),
                                                            static_cast<zip_uint64_t>(a->size), data, len, &a->error);
      if (to < 0) return -1;
      a->at = to;
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return a->at;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&a->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The key two paths share when they land on the same place: the path
// itself, and on Windows its upper case (names there differ in case only
// on the surface).
std::string pathKey(std::string_view path) {
#ifdef _WIN32
  std::wstring wide = FsPath(path).native();
  if (!wide.empty()) CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
  return files::PathText(fs::path(wide));
#else
  return std::string(path);
#endif
}

// One entry as the checks found it.
struct EntryPlan {
  zip_uint64_t index = 0;
  std::string name;
  bool folder = false;
  std::int64_t size = 0;
};

std::string zipText(zip_error_t* e) { return zip_error_strerror(e); }

[[nodiscard]] bool readAt(const landing::File& f, std::int64_t at, std::uint8_t* out, std::size_t n) {
  auto got = f.ReadAt(at, {out, n});
  return got && *got == n;
}

// The entries' names as the central directory holds them: libzip hands
// names out as C strings, with any NUL in them made a space. Called once
// libzip has read the archive, so only its bounds are checked here.
[[nodiscard]] Result<std::vector<std::string>> rawNames(const landing::File& f, std::int64_t size,
                                                        std::uint64_t count) {
  const auto damaged = [] { return Fail("damaged zip: the central directory cannot be read", ErrorKind::file); };
  namespace d = wormhole::directory;
  // The end record: the last signature within its largest possible size.
  const std::int64_t tail = std::min<std::int64_t>(size, d::kEndSize + 0xFFFF);
  if (tail < static_cast<std::int64_t>(d::kEndSize)) return damaged();
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(tail));
  if (!readAt(f, size - tail, buf.data(), buf.size())) return damaged();
  const std::span<const std::uint8_t> tailBytes(buf);
  std::optional<d::EndRecord> endRecord;
  std::size_t end = 0;
  for (std::size_t i = buf.size() - d::kEndSize + 1; i-- > 0 && !endRecord;) {
    endRecord = d::ReadEndRecord(tailBytes.subspan(i, d::kEndSize));
    end = i;
  }
  if (!endRecord) return damaged();
  std::uint64_t start = endRecord->centralOffset;
  if (start == d::kMarker32 && end >= d::kZip64LocatorSize) {
    if (auto locator = d::ReadZip64Locator(tailBytes.subspan(end - d::kZip64LocatorSize, d::kZip64LocatorSize))) {
      std::uint8_t record[d::kZip64EndSize];
      if (!readAt(f, static_cast<std::int64_t>(locator->endOffset), record, sizeof record)) return damaged();
      auto zip64End = d::ReadZip64End(record);
      if (!zip64End) return damaged();
      start = zip64End->centralOffset;
    }
  }
  std::vector<std::string> out;
  std::int64_t at = static_cast<std::int64_t>(start);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint8_t h[d::kCentralHeaderSize];
    if (!readAt(f, at, h, sizeof h)) return damaged();
    auto central = d::ReadCentralHeader(h);
    if (!central) return damaged();
    std::string name(central->nameLength, '\0');
    if (!name.empty() && !readAt(f, at + static_cast<std::int64_t>(d::kCentralHeaderSize),
                                 reinterpret_cast<std::uint8_t*>(name.data()), name.size())) {
      return damaged();
    }
    out.push_back(std::move(name));
    at += static_cast<std::int64_t>(d::kCentralHeaderSize + central->nameLength + central->extraLength +
                                    central->commentLength);
  }
  return out;
}

// One extraction, made in steps on the disk worker: Open checks every
// entry before anything is written, then each Step writes up to one piece
// of a file (and the folders and empty files before it). Owned by the
// coroutine and by the step in progress, and destroyed on the worker.
class ZipExtraction {
 public:
  ZipExtraction(std::shared_ptr<const landing::File> zip, std::shared_ptr<const landing::Folder> dir, ZipLimits limits)
      : zip_(std::move(zip)), dir_(std::move(dir)), writer_(*dir_), limits_(limits) {
    source_.f = zip_.get();
    zip_error_init(&source_.error);
  }
  ~ZipExtraction() {
    in_.reset();
    archive_.reset();
    zip_error_fini(&source_.error);
  }
  ZipExtraction(const ZipExtraction&) = delete;
  ZipExtraction& operator=(const ZipExtraction&) = delete;

  [[nodiscard]] Status Open();
  // Whether every entry is out.
  [[nodiscard]] Result<bool> Step();

  [[nodiscard]] std::int64_t Written() const { return written_; }
  [[nodiscard]] std::int64_t Announced() const { return announced_; }

 private:
  std::shared_ptr<const landing::File> zip_;
  std::shared_ptr<const landing::Folder> dir_;
  landing::TreeWriter writer_;
  ZipLimits limits_;
  ArchiveFile source_;
  std::unique_ptr<zip_t, ZipCloser> archive_;
  std::vector<EntryPlan> plan_;
  std::int64_t announced_ = 0;
  // The entry being written, the one open in the archive, its bytes so
  // far, and the file bytes written in all.
  std::size_t next_ = 0;
  std::unique_ptr<zip_file_t, ZipFileCloser> in_;
  std::int64_t got_ = 0;
  std::int64_t written_ = 0;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(kExtractChunk);
};

Status ZipExtraction::Open() {
  auto size = zip_->Size();
  if (!size) return Fail(size.error());
  source_.size = *size;
  zip_error_t openError;
  zip_error_init(&openError);
  zip_source_t* src = zip_source_function_create(archiveCallback, &source_, &openError);
  if (src == nullptr) return Fail("damaged zip: " + zipText(&openError), ErrorKind::file);
  archive_.reset(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &openError));
  if (!archive_) {
    zip_source_free(src);
    const std::string why =
        zip_error_code_zip(&openError) == ZIP_ER_EXISTS ? "two entries have the same name" : zipText(&openError);
    zip_error_fini(&openError);
    return Fail("damaged zip: " + why, ErrorKind::file);
  }
  zip_error_fini(&openError);

  // Every entry checked before anything is written.
  const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
  auto raw = rawNames(*source_.f, source_.size, static_cast<std::uint64_t>(count));
  if (!raw) return Fail(raw.error());
  // What each path is: a file, a folder an entry names, or a folder that
  // only holds entries.
  enum class Taken { file, folder, parent };
  std::map<std::string, std::pair<Taken, std::string>> paths;
  std::int64_t files = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_.get(), index, ZIP_FL_ENC_GUESS, &st) != 0 || st.name == nullptr) {
      return Fail("damaged zip: " + std::string(zip_strerror(archive_.get())), ErrorKind::file);
    }
    const std::string name = st.name;
    if ((*raw)[index].find('\0') != std::string::npos) {
      return Fail("zip entry " + quotedName((*raw)[index]) + ": a NUL character", ErrorKind::file);
    }
    if (auto problem = ZipEntryProblem(name); !problem.empty()) {
      return Fail("zip entry " + quotedName(name) + ": " + problem, ErrorKind::file);
    }
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive_.get(), index, 0, &system, &attributes) != 0) {
      return Fail("damaged zip: " + std::string(zip_strerror(archive_.get())), ErrorKind::file);
    }
    const bool folder = name.back() == '/';
    if (system == ZIP_OPSYS_UNIX || system == ZIP_OPSYS_OS_X) {
      const std::uint32_t type = (attributes >> 16) & 0170000;
      if (type == 0120000) return Fail("zip entry " + quotedName(name) + " is a symbolic link", ErrorKind::file);
      if (type != 0 && type != 0100000 && type != 0040000) {
        return Fail("zip entry " + quotedName(name) + " is a special file", ErrorKind::file);
      }
      if (type == 0040000 && !folder) {
        return Fail("zip entry " + quotedName(name) + " is a folder whose name does not end with \"/\"",
                    ErrorKind::file);
      }
    } else if (system == ZIP_OPSYS_DOS || system == ZIP_OPSYS_WINDOWS_NTFS || system == ZIP_OPSYS_VFAT) {
      // FILE_ATTRIBUTE_REPARSE_POINT: a link or a junction.
      if ((attributes & 0x400) != 0) {
        return Fail("zip entry " + quotedName(name) + " is a symbolic link", ErrorKind::file);
      }
    }
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      return Fail("zip entry " + quotedName(name) + " is encrypted", ErrorKind::file);
    }
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
      return Fail(
          "zip entry " + quotedName(name) + ": unsupported compression method " + std::to_string(st.comp_method),
          ErrorKind::file);
    }
    const auto size = static_cast<std::int64_t>(st.size);
    if (folder && size != 0) {
      return Fail("damaged zip: entry " + quotedName(name) + ": a folder that holds bytes", ErrorKind::file);
    }

    // Its path, and the folders above it.
    const auto ps = wormhole::directory::NameParts(name);
    std::string path;
    for (std::size_t k = 0; k < ps.size(); ++k) {
      if (k > 0) path += '/';
      path += ps[k];
      const bool last = k + 1 == ps.size();
      const Taken want = !last ? Taken::parent : folder ? Taken::folder : Taken::file;
      auto [it, fresh] = paths.try_emplace(pathKey(path), want, name);
      if (fresh) continue;
      // Folders above many entries are one folder; a folder entry may name
      // one that other entries needed first. Anything else lands twice.
      const Taken had = it->second.first;
      if (want == Taken::parent && had != Taken::file) continue;
      if (want == Taken::folder && had == Taken::parent) {
        it->second.first = Taken::folder;
        continue;
      }
      return Fail(
          "zip entries " + quotedName(it->second.second) + " and " + quotedName(name) + " land on the same path",
          ErrorKind::file);
    }
    if (!folder) {
      if (++files > limits_.fileCount) {
        return Fail(
            "the folder holds more than the " + std::to_string(limits_.fileCount) + " files its offer announced",
            ErrorKind::tooLarge);
      }
      announced_ += size;
      if (size < 0 || announced_ > limits_.fileBytes) {
        return Fail(
            "the folder holds more than the " + std::to_string(limits_.fileBytes) + " bytes its offer announced",
            ErrorKind::tooLarge);
      }
    }
    plan_.push_back({index, name, folder, size});
  }

  return {};
}

Result<bool> ZipExtraction::Step() {
  while (next_ < plan_.size()) {
    const auto& e = plan_[next_];
    if (!in_) {
      if (e.folder) {
        if (auto st = writer_.MakeFolder(std::string_view(e.name).substr(0, e.name.size() - 1)); !st) {
          return Fail(st.error());
        }
        ++next_;
        continue;
      }
      zip_file_t* opened = zip_fopen_index(archive_.get(), e.index, 0);
      if (opened == nullptr) {
        return Fail("damaged zip: entry " + quotedName(e.name) + ": " + zip_strerror(archive_.get()), ErrorKind::file);
      }
      in_.reset(opened);
      got_ = 0;
      // Created here, never onto an existing file or through a link.
      if (auto st = writer_.BeginFile(e.name); !st) return Fail(st.error());
    }
    const zip_int64_t n = zip_fread(in_.get(), buf_.data(), buf_.size());
    if (n < 0) {
      return Fail("damaged zip: entry " + quotedName(e.name) + ": " + zip_file_strerror(in_.get()), ErrorKind::file);
    }
    if (n == 0) {
      if (got_ != e.size) {
        return Fail("damaged zip: entry " + quotedName(e.name) + ": fewer bytes than its size", ErrorKind::file);
      }
      // Synced with the whole folder (one sync of its file system) where
      // the system can do that, else now.
      if (auto st = writer_.EndFile(landing::Durability::withTree); !st) return Fail(st.error());
      in_.reset();
      ++next_;
      continue;
    }
    got_ += n;
    written_ += n;
    if (got_ > e.size) {
      return Fail("damaged zip: entry " + quotedName(e.name) + ": more bytes than its size", ErrorKind::file);
    }
    if (written_ > limits_.fileBytes) {
      return Fail("the folder holds more than the " + std::to_string(limits_.fileBytes) + " bytes its offer announced",
                  ErrorKind::tooLarge);
    }
    if (auto st = writer_.Write({buf_.data(), static_cast<std::size_t>(n)}); !st) return Fail(st.error());
    return false;
  }
  // Nothing below the folder stays open: it is to be put in place.
  writer_.Close();
  archive_.reset();
  return true;
}

}  // namespace

std::string HostNameProblem(std::string problem) {
  if (problem == "it is empty") return "an empty name";
  if (problem == "it is absolute") return "an absolute name";
  if (problem == "it is not UTF-8 text") return "not UTF-8 text";
  if (problem.starts_with("it has ")) return problem.substr(7);
  return problem;
}

std::string ZipEntryProblem(std::string_view name) {
  return HostNameProblem(wormhole::directory::EntryNameProblem(name, wormhole::directory::NameRules::here));
}

async::Task<Result<std::int64_t>> ExtractZip(const async::Context& ctx, std::shared_ptr<const landing::File> zip,
                                             std::shared_ptr<const landing::Folder> dir, ZipLimits limits,
                                             std::function<void(std::int64_t done, std::int64_t total)> progress) {
  auto& disk = landing::Disk();
  auto ex = landing::ShareOnWorker(disk, std::make_unique<ZipExtraction>(std::move(zip), std::move(dir), limits));
  auto open = [ex] { return ex->Open(); };
  if (auto st = co_await disk.Run(ctx, open); !st) co_return Fail(st.error());
  auto step = [ex] { return ex->Step(); };
  while (true) {
    auto done = co_await disk.Run(ctx, step);
    if (!done) co_return Fail(done.error());
    if (progress) progress(ex->Written(), ex->Announced());
    if (*done) co_return ex->Written();
  }
}

}  // namespace sidecar

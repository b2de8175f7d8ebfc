// ReadSeeker: a byte source that can be read and repositioned (the file a
// send offers), and FileReadSeeker, one over a file on disk.
#ifndef ZW_WORMHOLE_READ_SEEKER_H_
#define ZW_WORMHOLE_READ_SEEKER_H_

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>

#include "internal/errors/error.h"

namespace wormhole {

enum class Whence { start, end };

class ReadSeeker {
 public:
  virtual ~ReadSeeker() = default;
  // Up to out.size() bytes; 0 bytes with ErrEOF() at the end.
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<std::uint8_t> out) = 0;
  // The new position from the start.
  [[nodiscard]] virtual Result<std::int64_t> Seek(std::int64_t offset, Whence whence) = 0;
};

class FileReadSeeker : public ReadSeeker {
 public:
  // Opens path for reading; the operating system's error text on failure.
  [[nodiscard]] static Result<std::unique_ptr<FileReadSeeker>> Open(const std::filesystem::path& path);
  // Takes an open file, read from where it is (one of a folder's files,
  // opened as its listing saw it: files::FolderTree::OpenFile).
  [[nodiscard]] static std::unique_ptr<FileReadSeeker> Adopt(std::FILE* f);
  ~FileReadSeeker() override;
  FileReadSeeker(const FileReadSeeker&) = delete;
  FileReadSeeker& operator=(const FileReadSeeker&) = delete;

  [[nodiscard]] Result<std::size_t> Read(std::span<std::uint8_t> out) override;
  [[nodiscard]] Result<std::int64_t> Seek(std::int64_t offset, Whence whence) override;

 private:
  explicit FileReadSeeker(std::FILE* f) : f_(f) {}
  std::FILE* f_;
};

}  // namespace wormhole

#endif  // ZW_WORMHOLE_READ_SEEKER_H_

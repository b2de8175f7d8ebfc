#include "wormhole/read_seeker.h"

#include <cerrno>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include "internal/files/os_file.h"

namespace wormhole {

namespace {

// 64-bit positions on every platform: a plain fseek takes a long, which is
// 32 bits wide on Windows.
int seek64(std::FILE* f, std::int64_t off, int origin) {
#ifdef _WIN32
  return _fseeki64(f, off, origin);
#else
  return fseeko(f, static_cast<off_t>(off), origin);
#endif
}

std::int64_t tell64(std::FILE* f) {
#ifdef _WIN32
  return _ftelli64(f);
#else
  return static_cast<std::int64_t>(ftello(f));
#endif
}

}  // namespace

Result<std::unique_ptr<FileReadSeeker>> FileReadSeeker::Open(const std::filesystem::path& path) {
  // Only a regular file has a size to offer that its bytes will match: a
  // directory has no bytes of its own (sending one, as a zip stream, would
  // start here), a FIFO or a device has no size (and /dev/zero never ends).
  const auto notRegular = [&](int fileType) -> Error {
    if (fileType == 'd') return files::OsError("open", files::PathText(path), EISDIR);
    return Error("open " + files::PathText(path) + ": not a regular file", ErrorKind::file);
  };
#ifdef _WIN32
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st)) {
    return Fail(notRegular(std::filesystem::is_directory(st) ? 'd' : '-'));
  }
  errno = 0;
  std::FILE* f = files::OpenFile(path, "rb");
  if (f == nullptr) return Fail(files::OsError("open", files::PathText(path), errno != 0 ? errno : ENOENT));
#else
  // Opened without blocking: a FIFO with no writer would otherwise hold the
  // open forever. The flag is cleared once the file is known to be regular.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(files::OsError("open", files::PathText(path), errno != 0 ? errno : ENOENT));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int type = S_ISDIR(st.st_mode) ? 'd' : '-';
    ::close(fd);
    return Fail(notRegular(type));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    const int err = errno != 0 ? errno : EIO;
    ::close(fd);
    return Fail(files::OsError("open", files::PathText(path), err));
  }
#endif
  // Reads are large (many records at a time); a stdio buffer would only
  // split them into a direct read and a small buffered one.
  std::setvbuf(f, nullptr, _IONBF, 0);
  return std::unique_ptr<FileReadSeeker>(new FileReadSeeker(f));
}

std::unique_ptr<FileReadSeeker> FileReadSeeker::Adopt(std::FILE* f) {
  return std::unique_ptr<FileReadSeeker>(new FileReadSeeker(f));
}

FileReadSeeker::~FileReadSeeker() {
  if (f_ != nullptr) std::fclose(f_);
}

Result<std::size_t> FileReadSeeker::Read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  errno = 0;
  std::size_t n = std::fread(out.data(), 1, out.size(), f_);
  if (n > 0) return n;
  if (std::ferror(f_)) {
    int err = errno != 0 ? errno : EIO;
    std::clearerr(f_);
    return Fail(files::OsError("read", err));
  }
  return Fail(ErrEOF());
}

Result<std::int64_t> FileReadSeeker::Seek(std::int64_t offset, Whence whence) {
  errno = 0;
  if (seek64(f_, offset, whence == Whence::end ? SEEK_END : SEEK_SET) != 0) {
    return Fail(files::OsError("seek", errno != 0 ? errno : EINVAL));
  }
  std::int64_t pos = tell64(f_);
  if (pos < 0) return Fail(files::OsError("seek", errno != 0 ? errno : EINVAL));
  return pos;
}

}  // namespace wormhole

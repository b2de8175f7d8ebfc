// Saving a received stream under its final name only once it is complete.
//
// The bytes go into a hidden temporary file in the target's directory
// (".<name>.zw-partial-<random>"), which is renamed onto the target after
// the last byte. A transfer that fails midway therefore neither leaves a
// truncated file under the final name nor destroys a file of that name
// that was there before: the temporary file is removed on every failure.
//
// Where the system allows it, a large file is written back to the device
// while it arrives, and what has reached the device leaves the page cache:
// the final flush then has little left to do, and a transfer of gigabytes
// neither crowds other data out of memory nor keeps claiming fresh pages.
#ifndef ZW_SIDECARS_ZELK_WORMHOLE_SAVE_FILE_H_
#define ZW_SIDECARS_ZELK_WORMHOLE_SAVE_FILE_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "internal/async/task.h"
#include "internal/errors/error.h"

namespace sidecar {

class partialFile {
 public:
  // Creates the temporary file beside target. Fails as creating target
  // itself would: "open <target>: <the system's text>", also when target
  // names an existing directory.
  [[nodiscard]] static Result<std::unique_ptr<partialFile>> create(const std::string& target);
  // Closes the file and, unless committed, removes it.
  ~partialFile();
  partialFile(const partialFile&) = delete;
  partialFile& operator=(const partialFile&) = delete;

  // "write <target>: <the system's text>".
  [[nodiscard]] Status write(std::span<const std::uint8_t> data);
  // Flushes the bytes to the device and renames the file onto target,
  // replacing what was there. On failure the temporary file is removed.
  [[nodiscard]] Status commit();

  [[nodiscard]] const std::string& tempPath() const { return temp_; }

 private:
  partialFile(std::FILE* f, std::string target, std::string temp)
      : f_(f), target_(std::move(target)), temp_(std::move(temp)) {}
  void discard();
  void writeBehind();

  std::FILE* f_;
  std::string target_;
  std::string temp_;
  bool committed_ = false;
  // Bytes written so far, and how far writing them back has been started.
  std::int64_t written_ = 0;
  std::int64_t writebackStarted_ = 0;
};

// Removes the temporary files of every save still in progress. For a
// process that must end at once (a second interrupt during clean-up),
// which runs no destructors.
void removePartialFiles();

// One read of a byte stream: up to out.size() bytes, errEOF() at the end.
using readFunc = std::function<async::Task<Result<std::size_t>>(std::span<std::uint8_t> out)>;

// Told the number of bytes written to the partial file so far, after each
// write (a large piece at a time).
using writtenFunc = std::function<void(std::int64_t)>;

// Saves the stream under target: creates the partial file (before the
// first read, so a failure there reads nothing), copies every byte read
// until errEOF(), then commits. Returns the number of bytes saved; a read
// error is returned unchanged. `written`, when set, follows the writes.
async::Task<Result<std::int64_t>> saveStream(const std::string& target, readFunc read, writtenFunc written = {});

}  // namespace sidecar

#endif  // ZW_SIDECARS_ZELK_WORMHOLE_SAVE_FILE_H_

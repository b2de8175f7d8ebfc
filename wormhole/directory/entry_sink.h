// EntrySink: where a folder's entries land as a zip reader takes them from
// the stream (ZipReader). The reader has checked each entry before it
// calls the sink: its name (entry_name.h), its path (no two entries land
// on one, no file stands where a folder is needed), its size against the
// offer. Paths are relative, their parts joined by "/", without a final
// "/"; every folder is begun once, before anything inside it (a folder
// that no entry names, only the paths below it, is begun all the same).
//
// The calls come in this order: any number of BeginFolder and of
// BeginFile, Write..., EndFile; then Finish once the whole archive has
// been checked, or Abort on any failure (of the reader's checks, of a sink
// call, or when the caller gives up). After Finish or Abort no call
// follows. An error a call returns ends the reading: the reader returns
// it and calls Abort.
#ifndef ZW_WORMHOLE_DIRECTORY_ENTRY_SINK_H_
#define ZW_WORMHOLE_DIRECTORY_ENTRY_SINK_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "internal/errors/error.h"

namespace wormhole::directory {

class EntrySink {
 public:
  virtual ~EntrySink() = default;

  [[nodiscard]] virtual Status BeginFolder(std::string_view path) = 0;
  // A file of `size` bytes: exactly that many follow through Write.
  [[nodiscard]] virtual Status BeginFile(std::string_view path, std::uint64_t size) = 0;
  [[nodiscard]] virtual Status Write(std::span<const std::uint8_t> bytes) = 0;
  // The file's bytes are all there, and their CRC-32 and size are those
  // its data descriptor gives.
  [[nodiscard]] virtual Status EndFile() = 0;
  // Every entry is as the central directory lists it; the archive ended
  // with its last byte.
  [[nodiscard]] virtual Status Finish() = 0;
  // Whatever was begun is to be undone.
  virtual void Abort() = 0;
};

}  // namespace wormhole::directory

#endif  // ZW_WORMHOLE_DIRECTORY_ENTRY_SINK_H_

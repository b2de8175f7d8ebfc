// ZipStream: a standard zip archive of a list of folders and files,
// produced while it is read, in one pass over each file, in memory that does
// not grow with the files' sizes (only with their number: the central
// directory at the end lists every entry).
//
// Its exact size is known before the first byte: every file entry is
// stored (not compressed), so its bytes in the archive are its size, and
// the sizes of the headers follow from the names and sizes alone. Since a
// file's CRC-32 is known only once its bytes have gone out, each file entry
// sets bit 3 of its flags: its local header carries zeros for the CRC and
// the sizes, and a data descriptor after the bytes carries them (the
// central directory carries them too). Its local header also holds the
// entry's size in an extra field of the folder stream's own (kEntrySizeId,
// zip_format.h), so that a reader knows where the bytes end before they
// arrive. Names are UTF-8 (bit 11). The records' layout: zip_format.h.
//
// ZIP64 is used where a value does not fit its 32-bit (or 16-bit) field: a
// file of 0xFFFFFFFF bytes or more gets a ZIP64 field in its local header
// (and a data descriptor with 8-byte sizes), an entry whose sizes or local
// header offset do not fit gets one in its central directory entry, and an
// archive of 0xFFFF entries or more, or whose central directory starts or
// ends past 0xFFFFFFFF bytes, gets the ZIP64 end records. forceZip64 uses
// all of them for every entry (valid, only larger): tests use it to check
// the ZIP64 forms with small files.
#ifndef ZW_WORMHOLE_DIRECTORY_ZIP_STREAM_H_
#define ZW_WORMHOLE_DIRECTORY_ZIP_STREAM_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "wormhole/read_seeker.h"

namespace wormhole::directory {

// One entry of the archive.
struct ZipEntry {
  // The path inside the archive: relative, parts joined by "/", UTF-8. A
  // folder's name ends with "/".
  std::string name;
  bool folder = false;
  // A file's size in bytes, as measured before the archive is offered.
  std::int64_t size = 0;
  // The modification time in MS-DOS form (local time, two-second steps).
  std::uint16_t dosTime = 0;
  std::uint16_t dosDate = 0;
  // Where a file's bytes come from, as error texts name it (the local path).
  std::string origin;
  // The opener's own number for the entry (its place in a folder's listing).
  std::size_t listed = 0;
};

// Opens the bytes of a file entry, when its turn comes.
using ZipOpener = std::function<Result<std::unique_ptr<ReadSeeker>>(const ZipEntry&)>;

class ZipStream {
 public:
  ZipStream(std::vector<ZipEntry> entries, ZipOpener open, bool forceZip64 = false);

  // The exact number of bytes the archive has.
  [[nodiscard]] std::int64_t Size() const { return size_; }
  [[nodiscard]] const std::vector<ZipEntry>& Entries() const { return entries_; }

  // The next bytes of the archive, up to out.size(); ErrEOF() after the
  // last. A file that ends before its measured size fails with "file changed
  // while it was sent: <origin> ended after N of M bytes", one that holds
  // more with "file changed while it was sent: <origin> grew past M bytes"
  // (kind file); an error of the opener or of a file read is returned as it
  // is. After an error every read returns it again.
  [[nodiscard]] Result<std::size_t> Read(std::span<std::uint8_t> out);

 private:
  // Where each entry lies and which ZIP64 forms it takes.
  struct Layout {
    std::uint64_t offset = 0;  // of its local header
    bool zip64Local = false;   // ZIP64 sizes in the local header and data descriptor
    bool zip64Size = false;    // ZIP64 sizes in the central directory entry
    bool zip64Offset = false;  // ZIP64 offset in the central directory entry
    std::uint32_t crc = 0;     // known once its bytes have been read
  };
  enum class Part { localHeader, data, descriptor, central, end, done };

  [[nodiscard]] std::string localHeader(std::size_t i) const;
  [[nodiscard]] std::string descriptor(std::size_t i) const;
  [[nodiscard]] std::string centralEntry(std::size_t i) const;
  [[nodiscard]] std::string endRecords() const;
  // Reads file bytes of the current entry into out.
  [[nodiscard]] Result<std::size_t> readData(std::span<std::uint8_t> out);
  // Fills pending_ with the header bytes of the part reading is at.
  void advance();
  // After a file's descriptor or a folder's header: the next entry's local
  // header, or the central directory after the last.
  void nextEntry();

  std::vector<ZipEntry> entries_;
  std::vector<Layout> layout_;
  ZipOpener open_;
  bool forceZip64_;
  std::uint64_t centralStart_ = 0;
  std::uint64_t centralSize_ = 0;
  bool zip64End_ = false;
  std::int64_t size_ = 0;

  // Where reading is: a part of entry index_, and the header bytes of that
  // part not yet handed out.
  Part part_ = Part::localHeader;
  std::size_t index_ = 0;
  std::string pending_;
  std::size_t pendingAt_ = 0;
  std::unique_ptr<ReadSeeker> file_;
  std::int64_t fileRead_ = 0;
  std::uint32_t crc_ = 0;
  std::optional<Error> failed_;
};

// The MS-DOS date and time of a moment given in seconds since 1970 (UTC),
// in the machine's local time; moments before 1980 give 1980-01-01 00:00,
// after 2107 the last moment of 2107.
void DosDateTime(std::int64_t unixSeconds, std::uint16_t* dosDate, std::uint16_t* dosTime);

}  // namespace wormhole::directory

#endif  // ZW_WORMHOLE_DIRECTORY_ZIP_STREAM_H_

// ZipReader: a folder's zip stream taken apart as it arrives, pushed in
// pieces of any size, each entry landing through an EntrySink while its
// bytes come, and the whole checked against the central directory at the
// end. The stream's layout is the folder stream's (zip_stream.h,
// zip_format.h): stored entries, each file's local header with bit 3,
// zeros for the CRC and sizes, and the entry size field, a data descriptor
// right after the bytes.
//
// Checked at each local header, before any of its bytes reaches the sink:
// the name (EntryNameProblem, this system's rules), that no two entries
// land on one path (on Windows also when they differ only in case) and no
// file stands where a folder is needed, that the entry is stored and not
// encrypted, that a folder holds no bytes, and the number of files and
// their sizes against the offer. At each data descriptor: that it is
// exactly where the size field said, with the CRC-32 and size of the bytes
// that came. At the end: each central header against its local header
// (name bytes, flags, method, CRC, sizes, offset; none more, none fewer),
// its external attributes (no symbolic link or other special file), the
// ZIP64 end record and locator where there are any, the end record; the
// end record's last byte must be the stream's, the stream exactly the size
// its offer announced, and no byte may stand between two records.
//
// A zip of another writer: when the first file entry has no size field
// (or, before it, a folder entry is not as the folder stream writes them),
// Feed says `foreign` and the sink has heard nothing: the caller takes the
// two-step way (save the zip, then extract it), writing first the bytes
// Retained() holds, then the whole piece of that Feed, then the rest. The
// bytes before the first file entry are kept for that, up to a bound; a
// stream whose first file entry comes later is taken as foreign too. In a
// stream whose first file entry has the size field, a later file entry
// without it, or an entry not stored, is damaged. A stream without any file
// entry (folders alone, or nothing) is read whole. The folders before the
// first file entry reach the sink only once it has come.
//
// Errors (kind file unless said), after which the sink has been aborted:
//   "zip entry %q: <the name's problem>"
//   "zip entry %q is encrypted", "... is a symbolic link", "... is a special
//     file", "... is a folder whose name does not end with \"/\""
//   "zip entries %q and %q land on the same path"
//   "the folder holds more than the %d files its offer announced" (too_large)
//   "the folder holds more than the %d bytes its offer announced" (too_large)
//   "the folder's zip holds more than the %d bytes its offer announced"
//     (too_large)
//   "damaged zip: ..." for every other disagreement
//   a sink call's error, as it is.
// After an error every Feed returns it again.
//
// Checkpoints (recv --resume): once the stream is known to be the folder
// stream, each time the reader stands at a boundary between entries (a
// data descriptor taken, or a folder entry, and the next record not begun)
// it notes where (LastBoundary). A later reader of the same stream takes
// up from there with Restore: it gets the entries taken up to that offset
// (Entries, written down with EncodeEntries) and holds them to every check
// a reader of the whole stream would have (their names, paths and flags,
// the offer's limits, and at the end the central directory), as they come
// from the disk and may be damaged. The sink hears nothing of the restored
// entries: what they landed is there already.
#ifndef ZW_WORMHOLE_DIRECTORY_ZIP_READER_H_
#define ZW_WORMHOLE_DIRECTORY_ZIP_READER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "wormhole/directory/entry_sink.h"
#include "wormhole/directory/zip_format.h"

namespace wormhole::directory {

class ZipReader {
 public:
  // What the offer announced: the files' total size ("numbytes"), their
  // number ("numfiles") and the zip stream's size ("zipsize").
  struct Limits {
    std::int64_t bytes = 0;
    std::int64_t files = 0;
    std::int64_t zipSize = 0;
  };
  enum class State {
    // More bytes are wanted.
    reading,
    // The end record's last byte came, every check passed, and the sink
    // has been finished.
    finished,
    // Another writer's zip (see above).
    foreign,
  };

  // An entry as its local header and data descriptor gave it.
  struct Entry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    bool folder = false;
    bool zip64 = false;  // a ZIP64 field in its local header
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  // A boundary between entries: the stream's bytes before it, and how many
  // entries they hold.
  struct Boundary {
    std::uint64_t offset = 0;
    std::size_t entries = 0;
    friend bool operator==(const Boundary&, const Boundary&) = default;
  };

  // How many bytes before the first file entry are kept (folder entries
  // only) to be handed back when the stream turns out to be foreign.
  static constexpr std::size_t kRetainLimit = std::size_t{1} << 20;

  // The sink must outlive the reader.
  ZipReader(EntrySink& sink, Limits limits, std::size_t retainLimit = kRetainLimit);
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Takes the next bytes of the stream. Once it has said `finished` or
  // `foreign` it says so again (and takes no more bytes: any after
  // `finished` pass the size the offer announced).
  [[nodiscard]] Result<State> Feed(std::span<const std::uint8_t> bytes);

  // The caller gives up (the transfer failed): the sink is aborted unless
  // it was finished or aborted already, or the stream is foreign.
  void Abort();

  // The bytes fed before the call that said `foreign`.
  [[nodiscard]] const std::vector<std::uint8_t>& Retained() const { return retained_; }
  // File bytes handed to the sink so far.
  [[nodiscard]] std::int64_t FileBytes() const { return fileBytes_; }
  // Stream bytes taken so far.
  [[nodiscard]] std::uint64_t Consumed() const { return offset_; }

  // The last boundary between entries the stream has passed (see above);
  // nothing before the first, after the central directory began, or
  // after an error.
  [[nodiscard]] std::optional<Boundary> LastBoundary() const;
  // The entries taken so far, in stream order (the first `entries` of a
  // Boundary are those before it).
  [[nodiscard]] const std::vector<Entry>& Entries() const { return entries_; }
  // A reader that has taken nothing yet goes on as one that took the
  // stream's first `offset` bytes, holding `entries` and standing at the
  // boundary after them. Fails, leaving the reader as it was, with
  // "damaged checkpoint: ..." (kind file) when they are not what such a
  // reader could hold: its own checks refuse one, they overlap or run past
  // offset, the offer's limits, or no file entry among them.
  [[nodiscard]] Status Restore(std::uint64_t offset, std::span<const Entry> entries);

  // Entries as bytes, and back: nothing when the bytes are not a sequence
  // of whole entries as EncodeEntries writes them.
  [[nodiscard]] static std::vector<std::uint8_t> EncodeEntries(std::span<const Entry> entries);
  [[nodiscard]] static std::optional<std::vector<Entry>> DecodeEntries(std::span<const std::uint8_t> bytes);

 private:
  enum class Step {
    signature,
    localHeader,
    localRest,
    data,
    descriptor,
    centralHeader,
    centralRest,
    zip64End,
    zip64Locator,
    endRecord,
    endComment,
    done,
  };
  // What a path inside the folder is: a file, a folder an entry names, a
  // folder that only holds entries.
  enum class Taken { file, folder, parent };
  using LocalEntry = Entry;
  [[nodiscard]] Status takeRecord();
  [[nodiscard]] Status onSignature();
  [[nodiscard]] Status onLocalEntry();
  // Each returns why the entry is refused, or nothing.
  [[nodiscard]] std::optional<Error> checkLocal(const LocalHeader& h, std::span<const std::uint8_t> extra,
                                                LocalEntry* e);
  // The checks that hold wherever an entry comes from (its local header
  // or a checkpoint): its name, flags and method; a file's number and size
  // against the offer (counted).
  [[nodiscard]] static std::optional<Error> checkKind(const LocalEntry& e);
  [[nodiscard]] std::optional<Error> countFile(const LocalEntry& e);
  [[nodiscard]] std::optional<Error> claimPaths(const LocalEntry& e, std::vector<std::string>* folders);
  [[nodiscard]] Status onDescriptor();
  [[nodiscard]] Status onCentralEntry();
  [[nodiscard]] Status onZip64End();
  [[nodiscard]] Status onZip64Locator();
  [[nodiscard]] Status onEndRecord();
  [[nodiscard]] Status beginCentral();
  [[nodiscard]] Status beginQueued();
  void expect(Step step, std::size_t size);
  void becomeOurs();
  Result<State> fail(const Error& e);

  EntrySink& sink_;
  Limits limits_;
  std::size_t retainLimit_;

  State state_ = State::reading;
  std::optional<Error> failed_;
  bool sinkClosed_ = false;
  // Known to be the folder stream: a file entry with the size field came,
  // or the central directory did before any file entry.
  bool ours_ = false;
  std::vector<std::uint8_t> retained_;
  // Folders to begin once the stream is known to be ours.
  std::vector<std::string> queued_;

  Step step_ = Step::signature;
  std::vector<std::uint8_t> record_;
  std::size_t want_ = 4;
  std::uint64_t offset_ = 0;
  std::uint64_t recordAt_ = 0;
  std::uint64_t dataLeft_ = 0;
  std::uint32_t crc_ = 0;
  bool descriptorZip64_ = false;
  std::optional<Boundary> boundary_;

  std::vector<LocalEntry> entries_;
  std::map<std::string, std::pair<Taken, std::string>> paths_;
  std::int64_t files_ = 0;
  std::int64_t announced_ = 0;
  std::int64_t fileBytes_ = 0;

  bool centralBegun_ = false;
  std::uint64_t centralStart_ = 0;
  std::uint64_t centralEnd_ = 0;
  std::size_t centralRead_ = 0;
  bool zip64End_ = false;
  std::uint64_t zip64EndAt_ = 0;
};

}  // namespace wormhole::directory

#endif  // ZW_WORMHOLE_DIRECTORY_ZIP_READER_H_

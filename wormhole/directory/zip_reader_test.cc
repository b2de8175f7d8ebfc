/*
 * Runs the streaming ZIP reader over archives held in memory and checks what each Feed returns and
 * what reaches the sink. Good streams come from written(), which runs the real ZipStream writer;
 * faulty and foreign ones come from BuildZip, whose spec lets a test bend a single header field.
 * Most tests pass the archive through feed(), which cuts it into pieces and leaves the last state
 * and the sink in an Outcome. A reading ends as finished, as foreign (another writer's zip, with
 * the sink untouched) or as an error that aborts the sink. The checkpoint tests call Restore on a
 * fresh reader before its first Feed, then feed only the bytes after the boundary.
 */
#include "wormhole/directory/zip_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <ranges>

#include "testing/memory_sink.h"
#include "testing/zip_builder.h"
#include "wormhole/directory/zip_stream.h"

namespace wormhole::directory {
namespace {

using testsupport::BuildZip;
using testsupport::MemorySink;
using testsupport::ZipFile;
using testsupport::ZipFolder;
using testsupport::ZipSpec;
using State = ZipReader::State;

// A view, not a copy: the text behind s must outlive the Feed call that takes the span.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Limits that let everything through but the stream's size, which is
// exact.
ZipReader::Limits roomFor(const std::string& zip) { return {1 << 30, 1 << 20, static_cast<std::int64_t>(zip.size())}; }

// The sink lives here rather than in feed(), so a test can still look at it once the reader is
// gone. state holds the last Feed's answer and stays at reading when there were no bytes to feed.
struct Outcome {
  Result<State> state = State::reading;
  MemorySink sink;
};

// Feeds zip in pieces of `piece` bytes, up to the first error or state
// other than reading.
void feed(const std::string& zip, ZipReader::Limits limits, std::size_t piece, Outcome* out) {
  // The reader is new for each call, so nothing carries over between two runs on the same zip.
  ZipReader reader(out->sink, limits);
  // substr shortens the last piece to what is left: 100 bytes in pieces of 30 go in as 30, 30, 30
  // and 10. piece must not be 0, or the loop would never move on.
  for (std::size_t at = 0; at < zip.size(); at += piece) {
    out->state = reader.Feed(bytesOf(std::string_view(zip).substr(at, piece)));
    // Stopping here keeps the deciding answer in out->state; a further Feed would overwrite it.
    if (!out->state || *out->state != State::reading) return;
  }
}

// The writer's stream for these entries, with the files' bytes.
std::string written(std::vector<ZipEntry> entries, std::map<std::string, std::string> files, bool zip64) {
  // Serves one file's bytes from memory, front to back. The stream takes it through the ReadSeeker
  // interface, so it has to offer Seek as well.
  class Source : public ReadSeeker {
   public:
    explicit Source(std::string s) : s_(std::move(s)) {}
    Result<std::size_t> Read(std::span<std::uint8_t> out) override {
      // The end is reported by a call of its own, after the one that gave the last bytes. For an
      // empty file the very first Read reports it.
      if (at_ == s_.size()) return Fail(ErrEOF());
      const std::size_t n = std::min(out.size(), s_.size() - at_);
      std::memcpy(out.data(), s_.data() + at_, n);
      at_ += n;
      return n;
    }
    // Refuses every seek, so these sources serve only a stream that is read once from its start.
    Result<std::int64_t> Seek(std::int64_t, Whence) override { return Fail("no seeking"); }

   private:
    std::string s_;
    std::size_t at_ = 0;
  };
  // The opener finds a file's bytes by entry name alone. files.at throws for a name that is not in
  // the map, so a file entry needs an item there even when it is empty, as {"e", ""} is.
  ZipStream z(
      std::move(entries),
      [files](const ZipEntry& e) -> Result<std::unique_ptr<ReadSeeker>> {
        return std::unique_ptr<ReadSeeker>(std::make_unique<Source>(files.at(e.name)));
      },
      zip64);
  std::string all;
  std::vector<std::uint8_t> buf(1 << 16);
  while (true) {
    auto n = z.Read(buf);
    // Leaves the loop on a real failure just as on the end of the stream. The size check below
    // tells them apart: a stream that broke off early is shorter than z.Size().
    if (!n) break;
    all.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns a string.
  EXPECT_EQ(static_cast<std::int64_t>(all.size()), z.Size());
  return all;
}

// The name has to bring its own closing "/", as in "d/".
ZipEntry folderEntry(std::string name) { return {std::move(name), true, 0, 0, 0x21, ""}; }
// size is stated ahead of the bytes, so it must equal the length of the file's item in the map
// given to written(): 5 for "hello".
ZipEntry fileEntry(std::string name, std::int64_t size) { return {std::move(name), false, size, 0, 0x21, "src"}; }

// What the writer streams, the reader lands: every folder before what it
// holds, every file with its bytes, in both forms, in one piece and in
// records' worth.
TEST(ZipReader, ReadsWhatTheWriterStreams) {
  // log is the exact order of sink calls. Folder paths appear there without their closing "/", a
  // file's line ends with its size, and writes leave no line. The file whose bytes look like
  // records holds five 4-byte signatures and 26 letters, 46 bytes in all: the reader has to go by
  // the size and not search for the next signature.
  struct Case {
    std::string what;
    std::vector<ZipEntry> entries;
    std::map<std::string, std::string> files;
    std::vector<std::string> log;
  } cases[] = {
      {"a tree",
       {folderEntry("d/"), folderEntry("d/empty/"), fileEntry("d/a.txt", 5), fileEntry("e", 0), folderEntry("d/sub/"),
        fileEntry("d/sub/\u65e5.bin", 3)},
       {{"d/a.txt", "hello"}, {"e", ""}, {"d/sub/\u65e5.bin", std::string("\0\xff\x50", 3)}},
       {"folder d", "folder d/empty", "file d/a.txt 5", "end d/a.txt", "file e 0", "end e", "folder d/sub",
        "file d/sub/\u65e5.bin 3", "end d/sub/\u65e5.bin", "finish"}},
      {"folders alone", {folderEntry("a/"), folderEntry("a/b/")}, {}, {"folder a", "folder a/b", "finish"}},
      {"nothing", {}, {}, {"finish"}},
      {"a file whose bytes look like records",
       {fileEntry("x", 46)},
       {{"x", "PK\x07\x08PK\x01\x02PK\x03\x04PK\x05\x06PK\x06\x06" + std::string(26, 'P')}},
       {"file x 46", "end x", "finish"}},
  };
  for (const auto& c : cases) {
    for (bool zip64 : {false, true}) {
      // A piece of 1 << 20 bytes is larger than any of these archives, so the first size hands
      // over the whole stream in one Feed.
      for (std::size_t piece : {std::size_t{1} << 20, std::size_t{30}}) {
        SCOPED_TRACE(c.what + (zip64 ? ", zip64" : "") + ", pieces of " + std::to_string(piece));
        const std::string zip = written(c.entries, c.files, zip64);
        Outcome o;
        feed(zip, roomFor(zip), piece, &o);
        // The text after << is evaluated only when the check fails, so error() is not called on a
        // good result. The same holds for broken[0] below, which would otherwise index an empty
        // list.
        ASSERT_TRUE(o.state) << o.state.error().Text();
        EXPECT_EQ(*o.state, State::finished);
        EXPECT_EQ(o.sink.log, c.log);
        EXPECT_EQ(o.sink.files, c.files);
        EXPECT_TRUE(o.sink.broken.empty()) << o.sink.broken[0];
      }
    }
  }
}

// 65,535 entries take the ZIP64 end records without forceZip64.
TEST(ZipReader, ReadsTheZip64EndRecordsOfManyEntries) {
  std::vector<ZipEntry> entries;
  std::map<std::string, std::string> files;
  // 0xFFFF is the largest value of the plain end record's 16-bit entry count, and the ZIP format
  // keeps it as the marker that sends a reader to the ZIP64 record.
  for (int i = 0; i < 0xFFFF; ++i) {
    entries.push_back(fileEntry(std::to_string(i), 1));
    files[std::to_string(i)] = "x";
  }
  const std::string zip = written(entries, files, false);
  // Counted from the end: the end record takes 22 bytes and the ZIP64 locator before it 20, so the
  // locator's signature starts 42 bytes before the end. Without this check the test could pass on
  // an archive that has no ZIP64 records at all.
  ASSERT_EQ(zip.substr(zip.size() - 42, 4), "PK\x06\x07");
  Outcome o;
  // Both limits are met exactly: 65,535 files of one byte each are 65,535 bytes. Reaching a limit
  // is allowed, and only going past it is refused.
  feed(zip, {0xFFFF, 0xFFFF, static_cast<std::int64_t>(zip.size())}, 1 << 16, &o);
  ASSERT_TRUE(o.state) << o.state.error().Text();
  EXPECT_EQ(*o.state, State::finished);
  EXPECT_EQ(o.sink.files.size(), 0xFFFFu);
}

// Every boundary between two pieces: each record, name, extra field and
// file cut at every byte gives the same result, a good stream's and a
// damaged one's.
TEST(ZipReader, PiecesOfEverySize) {
  const std::string good =
      written({folderEntry("d/"), fileEntry("d/a.txt", 5), fileEntry("e", 0)}, {{"d/a.txt", "hello"}, {"e", ""}}, true);
  ZipSpec spec{{ZipFile("a", "hello"), ZipFile("b", "bytes")}};
  // One flipped bit in the descriptor of the second file. Entry "a" still reads well, so the error
  // has to come at the end of "b", after its bytes have gone to the sink.
  spec.entries[1].descriptorValues.crc ^= 1;
  const std::string bad = BuildZip(spec);
  for (std::size_t piece = 1; piece <= good.size(); ++piece) {
    SCOPED_TRACE(piece);
    Outcome o;
    feed(good, roomFor(good), piece, &o);
    ASSERT_TRUE(o.state) << o.state.error().Text();
    EXPECT_EQ(*o.state, State::finished);
    EXPECT_EQ(o.sink.files, (std::map<std::string, std::string>{{"d/a.txt", "hello"}, {"e", ""}}));
    EXPECT_TRUE(o.sink.broken.empty());
    // A piece longer than the archive is the same single Feed as one of exactly its length, so
    // larger sizes would only repeat that run.
    if (piece > bad.size()) continue;
    Outcome b;
    feed(bad, roomFor(bad), piece, &b);
    ASSERT_FALSE(b.state);
    EXPECT_EQ(b.state.error().Text(), "damaged zip: entry \"b\": its bytes do not have the CRC-32 it gives");
    EXPECT_TRUE(b.sink.aborted);
  }
}

// Hostile zips: each row one fault, and the refusal it gets. A refusal
// at a local header comes before any of that entry's bytes reach the sink.
TEST(ZipReader, RefusesHostileZips) {
  using Spec = std::function<void(ZipSpec&)>;
  // Makes a change to one entry of the base archive built in the loop below: 0 is "a.txt", 1 is
  // "d/" and 2 is "d/b.txt". The index matters, since entry 2 is met only after a good file has
  // been read.
  const auto entry = [](std::size_t i, std::function<void(testsupport::ZipSpecEntry&)> f) -> Spec {
    return [i, f](ZipSpec& s) { f(s.entries[i]); };
  };
  // Puts an entry after the three good ones, so those are read before the fault is met.
  const auto add = [](testsupport::ZipSpecEntry e) -> Spec { return [e](ZipSpec& s) { s.entries.push_back(e); }; };
  // error is the whole text and is compared exactly. The third limit, the stream's size, is a
  // placeholder that the loop fills in. kind is "file" for damaged or refused content, and any
  // other value stands for ErrorKind::tooLarge. The announced limits count files and their bytes:
  // with room for one file, "d/" still passes and "d/b.txt" is refused; with room for 9 bytes, its
  // 5 on top of the 5 of "a.txt" are too many.
  struct Case {
    std::string what;
    Spec change;
    std::string error;
    std::string untouched;  // a path no byte may reach; "" for none
    ZipReader::Limits limits{1 << 20, 100, 0};
    std::string kind = "file";
    // Then changed byte by byte, when set.
    std::function<void(std::string&)> bytes = nullptr;
  } cases[] = {
      {"a \"..\" part", add(ZipFile("../x", "up")), "zip entry \"../x\": it has a \"..\" part", "../x"},
      {"absolute", add(ZipFile("/etc/x", "up")), "zip entry \"/etc/x\": it is absolute", "/etc/x"},
      {"a drive", add(ZipFile("c:x", "up")), "zip entry \"c:x\": it has a drive or volume prefix", "c:x"},
      {"a backslash", add(ZipFile("d\\x", "up")), "zip entry \"d\\\\x\": it has a \"\\\"", "d\\x"},
      {"a NUL", add(ZipFile(std::string("x\0y", 3), "up")), "zip entry \"x\\x00y\": it has a control character", ""},
      {"not UTF-8", add(ZipFile("\xc0\xae\xc0\xae/x", "up")),
       "zip entry \"\\xc0\\xae\\xc0\\xae/x\": it is not UTF-8 text", ""},
      {"an empty part", add(ZipFile("d//x", "up")), "zip entry \"d//x\": it has an empty or \".\" part", "d//x"},
      {"two files on one path", add(ZipFile("a.txt", "again")),
       "zip entries \"a.txt\" and \"a.txt\" land on the same path", ""},
      {"a file where a folder is needed", add(ZipFile("a.txt/x", "under")),
       "zip entries \"a.txt\" and \"a.txt/x\" land on the same path", "a.txt/x"},
      {"a folder where a file is", add(ZipFolder("a.txt/")),
       "zip entries \"a.txt\" and \"a.txt/\" land on the same path", ""},
      {"a file where a folder is", add(ZipFile("d", "x")), "zip entries \"d/\" and \"d\" land on the same path", "d"},
      {"encrypted", add([] {
         // Only the local header carries the flag, so the refusal has to come from there and not
         // wait for the central directory.
         auto e = ZipFile("s", "secret");
         e.local.flags |= kFlagEncrypted;
         return e;
       }()),
       "zip entry \"s\" is encrypted", "s"},
      {"deflated", add([] {
         // Again a change to the local header alone; method 0, stored, is the one the reader
         // takes.
         auto e = ZipFile("z", "squeezed");
         e.local.method = 8;
         return e;
       }()),
       "damaged zip: entry \"z\": compression method 8, not stored", "z"},
      {"a later file without the size field", entry(2, [](auto& e) { e.sizeField.reset(); }),
       "damaged zip: entry \"d/b.txt\": a file without the entry size field", "d/b.txt"},
      {"a size field of 4 bytes",
       entry(2,
             [](auto& e) {
               // The usual field is dropped and one written by hand in its place: the id 7a 77,
               // the length 4, then the value 5, low byte first. The value is the file's true
               // size, so only the width is wrong; the regular field is 8 bytes wide.
               e.sizeField.reset();
               e.localExtra = std::string("\x7a\x77\x04\x00\x05\x00\x00\x00", 8);
             }),
       "damaged zip: entry \"d/b.txt\": an entry size field of the wrong size", "d/b.txt"},
      {"two size fields",
       entry(2, [](auto& e) { e.localExtra = std::string("\x7a\x77\x08\x00", 4) + std::string(8, '\0'); }),
       "damaged zip: entry \"d/b.txt\": malformed extra fields", "d/b.txt"},
      {"an extra field past its end", entry(2, [](auto& e) { e.localExtra = std::string("\x99\x99\x09\x00", 4); }),
       "damaged zip: entry \"d/b.txt\": malformed extra fields", "d/b.txt"},
      {"a folder with bit 3", entry(1, [](auto& e) { e.local.flags |= kFlagDescriptor; }),
       "damaged zip: entry \"d/\": a folder that holds bytes", ""},
      {"a folder with a size field", entry(1, [](auto& e) { e.sizeField = 0; }),
       "damaged zip: entry \"d/\": a folder that holds bytes", ""},
      {"a folder with a size", entry(1, [](auto& e) { e.local.size = 1; }),
       "damaged zip: entry \"d/\": CRC or sizes in its local header", ""},
      {"a CRC in a local header", entry(2, [](auto& e) { e.local.crc = e.descriptorValues.crc; }),
       "damaged zip: entry \"d/b.txt\": CRC or sizes in its local header", "d/b.txt"},
      {"no bit 3", entry(2, [](auto& e) { e.local.flags &= ~kFlagDescriptor; }),
       "damaged zip: entry \"d/b.txt\": a file without a data descriptor", "d/b.txt"},
      {"no UTF-8 flag", entry(2, [](auto& e) { e.local.flags &= ~kFlagUtf8; }),
       "damaged zip: entry \"d/b.txt\": a name not marked as UTF-8", "d/b.txt"},
      {"more files than announced",
       [](ZipSpec&) {},
       "the folder holds more than the 1 files its offer announced",
       "d/b.txt",
       {1 << 20, 1, 0},
       "too_large"},
      {"more bytes than announced",
       [](ZipSpec&) {},
       "the folder holds more than the 9 bytes its offer announced",
       "d/b.txt",
       {9, 100, 0},
       "too_large"},
      {"a size past the stream's end", entry(2, [](auto& e) { e.sizeField = 1000; }),
       "damaged zip: entry \"d/b.txt\": its bytes run past the size its offer announced", "d/b.txt"},
      {"a size field short of the bytes", entry(2, [](auto& e) { e.sizeField = 3; }),
       "damaged zip: entry \"d/b.txt\": no data descriptor where its size ends", ""},
      {"a size field past the bytes", entry(0, [](auto& e) { e.sizeField = 7; }),
       "damaged zip: entry \"a.txt\": no data descriptor where its size ends", ""},
      {"a wrong CRC", entry(0, [](auto& e) { e.descriptorValues.crc ^= 0x80000000; }),
       "damaged zip: entry \"a.txt\": its bytes do not have the CRC-32 it gives", ""},
      {"a wrong size in the descriptor", entry(0, [](auto& e) { e.descriptorValues.compressedSize = 4; }),
       "damaged zip: entry \"a.txt\": its data descriptor gives another size", ""},
      {"a descriptor without its signature",
       [](ZipSpec& s) {
         // The entry's own descriptor is left out, and the next entry brings 12 bytes in front of
         // it: 4 in the place of the CRC, then the size 5 twice. The reader looks for the
         // signature where the file's bytes end and finds these instead.
         s.entries[0].descriptor = false;
         s.entries[1].before = std::string("\x15\x99\x1d\xc9\x05\x00\x00\x00\x05\x00\x00\x00", 12);
       },
       "damaged zip: entry \"a.txt\": no data descriptor where its size ends", ""},
      {"bytes between entries", entry(2, [](auto& e) { e.before = "junk"; }),
       "damaged zip: unexpected bytes at offset 100", "d/b.txt"},
      {"bytes after the end record", [](ZipSpec& s) { s.after = "x"; },
       "damaged zip: it ends after 344 of the 345 bytes its offer announced", ""},
      {"another name in the central directory", entry(2, [](auto& e) { e.centralName = "d/c.txt"; }),
       "damaged zip: entry \"d/b.txt\": the central directory gives another name", ""},
      {"other flags", entry(2, [](auto& e) { e.central.flags = kFlagUtf8; }),
       "damaged zip: entry \"d/b.txt\": the central directory gives another flags", ""},
      {"another method", entry(2, [](auto& e) { e.central.method = 8; }),
       "damaged zip: entry \"d/b.txt\": the central directory gives another compression method", ""},
      {"another CRC", entry(2, [](auto& e) { e.central.crc ^= 1; }),
       "damaged zip: entry \"d/b.txt\": the central directory gives another CRC-32", ""},
      {"another size", entry(2, [](auto& e) { e.central.size = 4; }),
       "damaged zip: entry \"d/b.txt\": the central directory gives another size", ""},
      {"another offset", entry(2, [](auto& e) { e.central.localOffset = 1; }),
       "damaged zip: entry \"d/b.txt\": the central directory gives another offset", ""},
      {"an entry missing from the central directory", entry(2, [](auto& e) { e.inCentral = false; }),
       "damaged zip: the central directory lists fewer entries than the archive holds", ""},
      {"an entry only in the central directory", add([] {
         // Written to the central directory but not among the local entries, so the directory
         // lists four entries where the reader has met three.
         auto e = ZipFile("ghost", "");
         e.inLocal = false;
         return e;
       }()),
       "damaged zip: the central directory lists more entries than the archive holds", ""},
      {"a symbolic link", entry(0, [](auto& e) { e.central.externalAttributes = std::uint32_t{0120777} << 16; }),
       "zip entry \"a.txt\" is a symbolic link", ""},
      {"a FIFO", entry(0, [](auto& e) { e.central.externalAttributes = std::uint32_t{0010644} << 16; }),
       "zip entry \"a.txt\" is a special file", ""},
      {"a reparse point",
       entry(0,
             [](auto& e) {
               // The high byte of madeBy names the system and so decides how the attributes are
               // read. With NTFS there, the reparse bit 0x400 counts; the rows around this one put
               // a Unix mode in the upper 16 bits instead.
               e.central.madeBy = (kSystemNtfs << 8) | 45;
               e.central.externalAttributes = 0x400 | 0x20;
             }),
       "zip entry \"a.txt\" is a symbolic link", ""},
      {"a folder named as a file",
       entry(0, [](auto& e) { e.central.externalAttributes = std::uint32_t{040755} << 16; }),
       "zip entry \"a.txt\" is a folder whose name does not end with \"/\"", ""},
      {"a ZIP64 field short of its markers",
       entry(2,
             [](auto& e) {
               // By the ZIP format, a size equal to the 32-bit marker says that the real value
               // stands in the entry's ZIP64 field. Only one of the two sizes is marked, and the
               // other stays a plain 5.
               e.central.size = kMarker32;
               e.central.compressedSize = 5;
             }),
       "damaged zip: entry \"d/b.txt\": a ZIP64 field that does not fit", ""},
      {"an end record with another count",
       [](ZipSpec&) {},
       "damaged zip: the end record does not describe the central directory",
       "",
       {1 << 20, 100, 0},
       "file",
       [](std::string& z) { z[z.size() - 22 + 10] = 9; }},
      {"an end record with a marker and no ZIP64 record",
       [](ZipSpec&) {},
       "damaged zip: the end record does not describe the central directory",
       "",
       {1 << 20, 100, 0},
       "file",
       [](std::string& z) { z.replace(z.size() - 22 + 16, 4, "\xff\xff\xff\xff"); }},
      {"a ZIP64 end record with another count",
       [](ZipSpec& s) { s.zip64End = true; },
       "damaged zip: the ZIP64 end record does not describe the central directory",
       "",
       {1 << 20, 100, 0},
       "file",
       [](std::string& z) { z[z.size() - 22 - 20 - 56 + 32] = 9; }},
      {"a ZIP64 end record without its locator",
       [](ZipSpec& s) { s.zip64End = true; },
       "damaged zip: no ZIP64 end locator after the ZIP64 end record",
       "",
       {1 << 20, 100, 0},
       "file",
       [](std::string& z) { z[z.size() - 22 - 20] = 'X'; }},
      {"a local header after the central directory",
       [](ZipSpec&) {},
       "damaged zip: a local header after the central directory",
       "",
       {1 << 20, 100, 0},
       "file",
       [](std::string& z) { z.insert(z.size() - 22, std::string("PK\x03\x04", 4) + std::string(26, '\0')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Sizes to reckon with: "a.txt" takes 68 bytes (30 header, 5 name, 12 size field, 5 data, 16
    // descriptor), "d/" takes 32 and "d/b.txt" 70. Junk before the third entry is therefore found
    // at offset 100. The central directory adds 3 * 46 + 14 = 152 and the end record 22, which
    // makes the 344 bytes in the row with a trailing byte.
    ZipSpec spec{{ZipFile("a.txt", "hello"), ZipFolder("d/"), ZipFile("d/b.txt", "bytes")}};
    c.change(spec);
    std::string zip = BuildZip(spec);
    // These edits count back from the end of the archive: 22 bytes of end record, 20 of locator,
    // 56 of ZIP64 end record. In the end record, 10 is the total entry count and 16 the central
    // directory's offset; in the ZIP64 record, 32 is the total count. They fit only rows that add
    // nothing after the end record.
    if (c.bytes) c.bytes(zip);
    auto limits = c.limits;
    // Taken after the byte edits, because one of them inserts 30 bytes. With the size measured
    // earlier, that row would also have a wrong stream size, a second fault.
    limits.zipSize = static_cast<std::int64_t>(zip.size());
    // Pieces of 7 bytes cut through every record, and the refusal must read the same as for the
    // archive in one piece.
    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{7}}) {
      Outcome o;
      feed(zip, limits, piece, &o);
      ASSERT_FALSE(o.state) << "read without complaint";
      EXPECT_EQ(o.state.error().Text(), c.error);
      EXPECT_EQ(o.state.error().Kind(), c.kind == "file" ? ErrorKind::file : ErrorKind::tooLarge);
      EXPECT_TRUE(o.sink.aborted);
      EXPECT_FALSE(o.sink.finished);
      EXPECT_TRUE(o.sink.broken.empty()) << o.sink.broken[0];
      if (!c.untouched.empty()) {
        // Checks just the path named in the row; "a.txt" may well have landed before the fault was
        // met.
        EXPECT_FALSE(o.sink.files.contains(c.untouched));
      }
    }
  }
}

// Another writer's zip: the sink hears nothing, and the bytes come back
// in order (those kept, the piece that showed it, the rest).
TEST(ZipReader, TellsAnotherWritersZip) {
  // The same lack that is damage in a later file: before the first good file, it only shows that
  // another writer made the zip. Nothing has reached the sink by then, so no error is needed.
  auto plain = ZipFile("a.txt", "hello");
  plain.sizeField.reset();
  // Bit 3 and a real descriptor on a folder. After a good file such a folder is refused as damage,
  // but as the first entry it marks the zip as foreign.
  auto streamedFolder = ZipFolder("d/");
  streamedFolder.local.flags |= kFlagDescriptor;
  streamedFolder.descriptor = true;
  // A hundred folder headers come to 10 * 33 + 90 * 34 = 3,390 bytes, well past the 1000 the last
  // row lets the reader keep. It has to give up before it reaches the file "late".
  std::vector<testsupport::ZipSpecEntry> manyFolders;
  for (int i = 0; i < 100; ++i) manyFolders.push_back(ZipFolder("f" + std::to_string(i) + "/"));
  manyFolders.push_back(ZipFile("late", "x"));
  struct Case {
    std::string what;
    std::string zip;
    // How many bytes the reader may hold back while it does not yet know whose zip it has.
    std::size_t retain = ZipReader::kRetainLimit;
  } cases[] = {
      {"a first file without the size field", BuildZip({{ZipFolder("d/"), ZipFolder("d/e/"), plain}})},
      {"a folder with a data descriptor", BuildZip({{streamedFolder, ZipFile("d/a.txt", "x")}})},
      {"a folder with a name refused", BuildZip({{ZipFolder("../"), ZipFile("a", "x")}})},
      {"something else first", std::string(40, 'M') + BuildZip({{ZipFile("a", "x")}})},
      {"folders past the bound", BuildZip({manyFolders}), 1000},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{13}, std::size_t{1} << 20}) {
      SCOPED_TRACE(c.what + ", pieces of " + std::to_string(piece));
      MemorySink sink;
      ZipReader reader(sink, roomFor(c.zip), c.retain);
      std::string back;
      std::size_t at = 0;
      for (; at < c.zip.size(); at += piece) {
        const auto bytes = std::string_view(c.zip).substr(at, piece);
        auto state = reader.Feed(bytesOf(bytes));
        ASSERT_TRUE(state) << state.error().Text();
        if (*state == State::foreign) {
          // Retained() gives the bytes of the earlier pieces only. The piece that led to the
          // answer is not in it and is added whole from the caller's side; adding it twice or
          // leaving it out would break the comparison below.
          back.assign(reader.Retained().begin(), reader.Retained().end());
          back += bytes;
          break;
        }
        ASSERT_EQ(*state, State::reading);
      }
      // Leaving the loop by break keeps at inside the archive. At or past the end means that every
      // piece was taken and none was answered with foreign.
      ASSERT_LT(at, c.zip.size()) << "not taken as foreign";
      // at + piece can lie past the end, where substr would throw; the clamp turns that case into
      // an empty rest.
      back += c.zip.substr(std::min(c.zip.size(), at + piece));
      EXPECT_EQ(back, c.zip);
      EXPECT_TRUE(sink.log.empty()) << sink.log[0];
      // The answer is final: a further Feed still says foreign and is not an error.
      auto again = reader.Feed(bytesOf("x"));
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, State::foreign);
      // The sink was never begun, so giving up the reader must not reach it.
      reader.Abort();
      EXPECT_FALSE(sink.aborted);
    }
  }
}

// Paths that no folder entry names are begun as folders all the same, in
// order, once each; on Windows, names that differ only in case land on
// one path (folders so named are one folder, files so named are refused).
TEST(ZipReader, FoldersAndCase) {
  // The first file already begins "x" and "x/y", so the "x/" entry after it must not begin "x" a
  // second time.
  const std::string zip = BuildZip({{ZipFile("x/y/z.txt", "1"), ZipFolder("x/"), ZipFile("x/Y/Z.TXT", "2")}});
  Outcome o;
  feed(zip, roomFor(zip), 1 << 20, &o);
#ifdef _WIN32
  ASSERT_FALSE(o.state);
  EXPECT_EQ(o.state.error().Text(), "zip entries \"x/y/z.txt\" and \"x/Y/Z.TXT\" land on the same path");
#else
  ASSERT_TRUE(o.state) << o.state.error().Text();
  // "x/Y" is a folder of its own here, while "x" is shared with the first file and not begun
  // again.
  EXPECT_EQ(o.sink.log, (std::vector<std::string>{"folder x", "folder x/y", "file x/y/z.txt 1", "end x/y/z.txt",
                                                  "folder x/Y", "file x/Y/Z.TXT 1", "end x/Y/Z.TXT", "finish"}));
#endif
  EXPECT_TRUE(o.sink.broken.empty());
}

// A reader restored at any boundary between entries of a stream, from its
// entries written down and read back, goes on as the one that read it
// whole: the same sink calls after the boundary, the same files, and the
// central directory held against every entry, the restored ones too.
TEST(ZipReader, GoesOnFromEveryBoundary) {
  const std::map<std::string, std::string> files = {{"d/a.txt", "hello"}, {"e", ""}, {"d/sub/z", "xyz"}};
  for (bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64 ? "zip64" : "plain");
    const std::string zip = written({folderEntry("d/"), fileEntry("d/a.txt", 5), fileEntry("e", 0),
                                     folderEntry("d/sub/"), folderEntry("f/"), fileEntry("d/sub/z", 3)},
                                    files, zip64);
    // Fed a byte at a time: each boundary, and how much of the log came
    // before it.
    MemorySink whole;
    // This reader sees the whole stream and is the measure for the restored ones below. Its
    // Entries() also supply what each of them is restored from.
    ZipReader reader(whole, roomFor(zip));
    std::vector<std::pair<ZipReader::Boundary, std::size_t>> boundaries;
    // One byte per Feed, so that no boundary is missed: a longer piece could pass two of them, and
    // LastBoundary() tells only the latest.
    for (std::size_t at = 0; at < zip.size(); ++at) {
      ASSERT_TRUE(reader.Feed(bytesOf(std::string_view(zip).substr(at, 1))));
      auto b = reader.LastBoundary();
      // LastBoundary() keeps its value while the next entry is being read, so only a change is
      // noted. The log's length at that moment marks which sink calls belong before the boundary.
      if (b && (boundaries.empty() || boundaries.back().first != *b)) boundaries.emplace_back(*b, whole.log.size());
    }
    ASSERT_TRUE(whole.finished);
    // After "d/a.txt", "e", "d/sub/", "f/", "d/sub/z" ("d/" comes before the
    // first file: the stream is not known to be ours yet).
    ASSERT_EQ(boundaries.size(), 5u);
    for (const auto& [b, logged] : boundaries) {
      SCOPED_TRACE(b.offset);
      // The entries up to the boundary, folders included: after "d/a.txt" they are two, "d/" and
      // the file itself.
      const auto span = std::span(reader.Entries()).first(b.entries);
      const auto decoded = ZipReader::DecodeEntries(ZipReader::EncodeEntries(span));
      ASSERT_TRUE(decoded);
      EXPECT_TRUE(std::ranges::equal(*decoded, span));
      Outcome o;
      // The limits are those of the whole stream and not of the rest, since the restored entries
      // and the offset count against them.
      ZipReader later(o.sink, roomFor(zip));
      ASSERT_TRUE(later.Restore(b.offset, *decoded));
      EXPECT_EQ(later.LastBoundary(), b);
      // Fed from the boundary on. Bytes before it must not be given again, as the restored entries
      // stand for them.
      o.state = later.Feed(bytesOf(std::string_view(zip).substr(b.offset)));
      ASSERT_TRUE(o.state) << o.state.error().Text();
      EXPECT_EQ(*o.state, State::finished);
      // The restored reader makes only the calls that were still to come. Folders begun before the
      // boundary are not begun again, even when a later file lies in one of them.
      EXPECT_EQ(o.sink.log,
                std::vector<std::string>(whole.log.begin() + static_cast<std::ptrdiff_t>(logged), whole.log.end()));
      // Equal from whichever boundary the reader started, so the files read before it are part of
      // the total.
      EXPECT_EQ(later.FileBytes(), reader.FileBytes());
      EXPECT_TRUE(o.sink.broken.empty());
      // A restored entry unlike the stream's is found at the central
      // directory.
      auto changed = *decoded;
      // The change has to get through Restore and differ only from what the central directory
      // says. For a folder that is a flag bit Restore does not refuse, for a file one bit of its
      // CRC.
      if (changed.back().folder) {
        changed.back().flags ^= 0x0002;
      } else {
        changed.back().crc ^= 1;
      }
      Outcome c;
      ZipReader odd(c.sink, roomFor(zip));
      ASSERT_TRUE(odd.Restore(b.offset, changed));
      c.state = odd.Feed(bytesOf(std::string_view(zip).substr(b.offset)));
      ASSERT_FALSE(c.state);
      // Only the start is compared, because the rest names the entry and whether its flags or its
      // CRC-32 differ.
      EXPECT_TRUE(c.state.error().Text().starts_with("damaged zip: entry ")) << c.state.error().Text();
      EXPECT_TRUE(c.sink.aborted);
    }
  }
}

// Entries read back from the disk are not trusted: damaged bytes do not
// decode, and entries no reader of the stream could hold are refused,
// the reader left as it was.
TEST(ZipReader, RefusesDamagedCheckpoints) {
  const std::string zip =
      written({fileEntry("a", 5), folderEntry("d/"), fileEntry("d/b", 3)}, {{"a", "hello"}, {"d/b", "xyz"}}, false);
  MemorySink sink;
  ZipReader whole(sink, roomFor(zip));
  ASSERT_TRUE(whole.Feed(bytesOf(zip)));
  // "a" and "d/", the first two of three entries; "d/b" is the one still to be read.
  const std::vector<ZipReader::Entry> good(whole.Entries().begin(), whole.Entries().begin() + 2);
  // A folder's record is its header and name alone, with no extra field, bytes or descriptor after
  // it, so the boundary lies right behind the two bytes of the name.
  const std::uint64_t at = good[1].offset + kLocalHeaderSize + 2;  // after "d/"
  const auto bytes = ZipReader::EncodeEntries(good);
  const std::size_t first = ZipReader::EncodeEntries(std::span(good).first(1)).size();
  for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
    // The encoding is one entry's record after another with no count in front, so a cut exactly
    // between the two is a valid list of one entry. Every other cut falls inside a record.
    if (cut == first) continue;
    EXPECT_FALSE(ZipReader::DecodeEntries(std::span(bytes).first(cut)).has_value()) << cut;
  }
  auto badBits = bytes;
  // Sets the last byte of the last entry's record to a value the decoder does not accept; the
  // length stays right, so this is not a cut record.
  badBits.back() = 4;
  EXPECT_FALSE(ZipReader::DecodeEntries(badBits).has_value());

  using Change = std::function<void(std::vector<ZipReader::Entry>&, std::uint64_t&)>;
  // A row changes the entries, the offset or both through the references it gets. error is only a
  // part of the expected text. Limits left at zero mean that the stream's usual ones apply.
  const struct {
    const char* what;
    Change change;
    ZipReader::Limits limits;
    const char* error;
  } cases[] = {
      {"past the stream",
       [&](auto&, auto& n) { n = zip.size() + 1; },
       {},
       "damaged checkpoint: past the stream's size"},
      {"a first entry not at 0", [](auto& e, auto&) { e[0].offset = 1; }, {}, "not where the entry before it ends"},
      {"overlapping entries", [](auto& e, auto&) { e[1].offset = 10; }, {}, "not where the entry before it ends"},
      {"running past the offset", [](auto&, auto& n) { n -= 1; }, {}, "runs past the checkpoint"},
      {"a \"..\" name", [](auto& e, auto&) { e[0].name = "../a"; }, {}, "zip entry \"../a\": "},
      {"encrypted", [](auto& e, auto&) { e[0].flags |= 1; }, {}, "is encrypted"},
      {"compressed", [](auto& e, auto&) { e[0].method = 8; }, {}, "compression method 8"},
      {"a folder with bytes", [](auto& e, auto&) { e[1].size = 1; }, {}, "a folder that holds bytes"},
      {"a folder without \"/\"", [](auto& e, auto&) { e[1].folder = false; }, {}, "does not end with"},
      {"a file without a descriptor", [](auto& e, auto&) { e[0].flags &= ~kFlagDescriptor; }, {}, "data descriptor"},
      {"one path twice", [](auto& e, auto&) { e[1].name = "a/"; }, {}, "land on the same path"},
      {"no file",
       [](auto& e, auto&) {
         // Moves the folder that is left to offset 0, so that the rule for the first entry holds
         // and the missing file is all there is to refuse. A reader has no boundary before its
         // first file, so such a checkpoint cannot come from one.
         e.erase(e.begin());
         e[0].offset = 0;
       },
       {},
       "no file entry"},
      {"more files than the offer", [](auto&, auto&) {}, {100, 0, 0}, "more than the 0 files"},
      {"more bytes than the offer", [](auto&, auto&) {}, {4, 100, 0}, "more than the 4 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Copies, so that one row's change does not leak into the next.
    auto entries = good;
    auto offset = at;
    c.change(entries, offset);
    auto limits = roomFor(zip);
    // Both announced limits are replaced together as soon as one is set, which is how {100, 0, 0}
    // can mean room for no file at all. In the other row, the 5 bytes of "a" go past a limit of 4.
    if (c.limits.files != 0 || c.limits.bytes != 0) {
      limits.bytes = c.limits.bytes;
      limits.files = c.limits.files;
    }
    Outcome o;
    ZipReader reader(o.sink, limits);
    auto st = reader.Restore(offset, entries);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("damaged checkpoint: ")) << st.error().Text();
    EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << st.error().Text();
    // The entries are judged before the sink is told anything, so a refusal leaves no folder or
    // file begun.
    EXPECT_TRUE(o.sink.log.empty());
    // The reader is as it was: it reads the stream from its start (where
    // its limits let it).
    if (c.limits.files == 0 && c.limits.bytes == 0) {
      o.state = reader.Feed(bytesOf(zip));
      ASSERT_TRUE(o.state) << o.state.error().Text();
      EXPECT_EQ(*o.state, State::finished);
    }
  }
  // Only a reader that has taken nothing is restored.
  Outcome o;
  ZipReader begun(o.sink, roomFor(zip));
  // Ten bytes are less than a 30-byte local header. Even with no entry read yet, the reader counts
  // as begun and refuses the entries.
  ASSERT_TRUE(begun.Feed(bytesOf(std::string_view(zip).substr(0, 10))));
  EXPECT_FALSE(begun.Restore(at, good));
}

// A sink's failure ends the reading with its error; a caller that gives up
// aborts the sink once; a stream that stops short is not finished.
TEST(ZipReader, SinkFailuresAndTheCallersEnd) {
  const std::string zip = BuildZip({{ZipFile("a", "hello"), ZipFolder("d/"), ZipFile("d/b", "bytes")}});
  // One failure for each kind of call the sink gets, down to the last: a failing finish must abort
  // the sink too.
  for (std::string call : {"file a 5", "write a", "end a", "folder d", "finish"}) {
    SCOPED_TRACE(call);
    Outcome o;
    o.sink.failOn = call;
    feed(zip, roomFor(zip), 3, &o);
    ASSERT_FALSE(o.state);
    EXPECT_EQ(o.state.error().Text(), "sink failed: " + call);
    EXPECT_TRUE(o.sink.aborted);
    EXPECT_TRUE(o.sink.broken.empty()) << o.sink.broken[0];
  }
  MemorySink sink;
  ZipReader reader(sink, roomFor(zip));
  // The header, name and size field of "a" take 30 + 1 + 12 = 43 bytes, so 45 bytes stop two bytes
  // into "hello": the file is begun and not ended.
  auto state = reader.Feed(bytesOf(std::string_view(zip).substr(0, 45)));
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, State::reading);
  reader.Abort();
  // The second call must add nothing, which is why the log below holds a single "abort" and no
  // "end a".
  reader.Abort();
  EXPECT_EQ(sink.log, (std::vector<std::string>{"file a 5", "abort"}));
  EXPECT_TRUE(sink.broken.empty());
  // The stream, all of it, against an offer that announced more.
  Outcome o;
  // Nobody tells the reader that the stream is over. It finds out at the end record, where the
  // bytes taken so far are one fewer than announced, and answers with an error in place of
  // finished.
  feed(zip, {100, 100, static_cast<std::int64_t>(zip.size()) + 1}, 1 << 20, &o);
  ASSERT_FALSE(o.state);
  EXPECT_EQ(o.state.error().Text(), "damaged zip: it ends after " + std::to_string(zip.size()) + " of the " +
                                        std::to_string(zip.size() + 1) + " bytes its offer announced");
  Outcome longer;
  // The other way round, with one byte more than announced, the error is of the kind for a broken
  // limit and not for a damaged file.
  feed(zip, {100, 100, static_cast<std::int64_t>(zip.size()) - 1}, 1 << 20, &longer);
  ASSERT_FALSE(longer.state);
  EXPECT_EQ(longer.state.error().Kind(), ErrorKind::tooLarge);
}

}  // namespace
}  // namespace wormhole::directory

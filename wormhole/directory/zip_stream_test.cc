#include "wormhole/directory/zip_stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>

#include "internal/crypto/hex.h"

namespace wormhole::directory {
namespace {

// A file's bytes from memory; `fill` bytes of zeros when set instead.
class MemorySource : public ReadSeeker {
 public:
  explicit MemorySource(std::string data) : data_(std::move(data)) {}
  MemorySource(std::uint64_t zeros, bool) : zeros_(zeros) {}
  Result<std::size_t> Read(std::span<std::uint8_t> out) override {
    const std::uint64_t total = zeros_ ? zeros_ : data_.size();
    if (at_ >= total) return Fail(ErrEOF());
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), total - at_));
    if (zeros_) {
      std::memset(out.data(), 0, n);
    } else {
      std::memcpy(out.data(), data_.data() + at_, n);
    }
    at_ += n;
    return n;
  }
  Result<std::int64_t> Seek(std::int64_t, Whence) override { return Fail("no seeking"); }

 private:
  std::string data_;
  std::uint64_t zeros_ = 0;
  std::uint64_t at_ = 0;
};

// Files by name: their bytes, which may differ from the measured size.
ZipOpener openFrom(std::map<std::string, std::string> files) {
  return [files = std::move(files)](const ZipEntry& e) -> Result<std::unique_ptr<ReadSeeker>> {
    auto it = files.find(e.name);
    if (it == files.end()) return Fail("open " + e.origin + ": no such file", ErrorKind::file);
    return std::unique_ptr<ReadSeeker>(std::make_unique<MemorySource>(it->second));
  };
}

ZipEntry folder(std::string name) { return {std::move(name), true, 0, 0x6000, 0x5821, ""}; }
ZipEntry file(std::string name, std::int64_t size) { return {name, false, size, 0x6000, 0x5821, "/src/" + name}; }

// The whole stream, read `chunk` bytes at a time.
Result<std::string> readAll(ZipStream& z, std::size_t chunk) {
  std::string all;
  std::vector<std::uint8_t> buf(chunk);
  while (true) {
    auto n = z.Read(buf);
    if (!n) {
      if (n.error() == ErrEOF()) return all;
      return Fail(n.error());
    }
    all.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

std::string hex(const std::string& s) {
  return crypto::HexEncode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Known answers, built apart from this code from the format's description
// and read without complaint by Python's zipfile, Info-ZIP's unzip, bsdtar
// (from a file and from a pipe) and 7-Zip: a folder "d/" and a file
// "d/a.txt" holding "hi", dated 2024-01-01 12:00:00, plain and with every
// ZIP64 form. The file's local header ends with the entry size field
// (7a77 0800, then 2 in 8 bytes), after the ZIP64 field where there is one.
constexpr const char* kPlain =
    "504b03041400000800000060215800000000000000000000000002000000642f504b0304140008080000006021580000000000000000000000"
    "0007000c00642f612e7478747a77080002000000000000006869504b0708ac2a93d80200000002000000504b01022d03140000080000006021"
    "58000000000000000000000000020000000000000000001000ed4100000000642f504b01022d0314000808000000602158ac2a93d802000000"
    "02000000070000000000000000000000a48120000000642f612e747874504b0506000000000200020065000000630000000000";
constexpr const char* kZip64 =
    "504b03042d00000800000060215800000000ffffffffffffffff02001400642f0100100000000000000000000000000000000000504b03042d"
    "00080800000060215800000000ffffffffffffffff07002000642f612e74787401001000000000000000000000000000000000007a77080002"
    "000000000000006869504b0708ac2a93d802000000000000000200000000000000504b01022d032d00000800000060215800000000ffffffff"
    "ffffffff02001c000000000000001000ed41ffffffff642f01001800000000000000000000000000000000000000000000000000504b01022d"
    "032d000808000000602158ac2a93d8ffffffffffffffff07001c000000000000000000a481ffffffff642f612e747874010018000200000000"
    "00000002000000000000003400000000000000504b06062c000000000000002d032d0000000000000000000200000000000000020000000000"
    "00009d000000000000009300000000000000504b060700000000300100000000000001000000504b050600000000ffffffffffffffffffffff"
    "ff0000";

TEST(ZipStream, KnownAnswers) {
  for (bool z64 : {false, true}) {
    SCOPED_TRACE(z64 ? "zip64" : "plain");
    const std::string expected = z64 ? kZip64 : kPlain;
    // Chunks that cut every header and the data in odd places.
    for (std::size_t chunk : {1, 7, 100, 65536}) {
      ZipStream z({folder("d/"), file("d/a.txt", 2)}, openFrom({{"d/a.txt", "hi"}}), z64);
      EXPECT_EQ(z.Size() * 2, static_cast<std::int64_t>(expected.size()));
      auto all = readAll(z, chunk);
      ASSERT_TRUE(all) << all.error().Text();
      EXPECT_EQ(hex(*all), expected) << chunk;
    }
  }
}

// The standard zip readers take the stream, the entry size field included,
// plain and in every ZIP64 form (the forms a folder send uses only past
// 4 GiB or 65,535 entries).
TEST(ZipStream, StandardToolsReadBothForms) {
#ifdef _WIN32
  GTEST_SKIP() << "the standard tools run on Linux";
#else
  const std::string dir = ::testing::TempDir() + "zw-zip64-" + std::to_string(::getpid());
  ASSERT_EQ(std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
  const std::string tools[][2] = {
      {"python3",
       "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
       "assert z.read(\"d/a.txt\") == b\"hi\"' ZIP"},
      {"unzip", "unzip -tq ZIP"},
      {"bsdtar", "bsdtar -xOf ZIP d/a.txt | grep -qx hi"},
      {"bsdtar", "bsdtar -xOf - d/a.txt <ZIP | grep -qx hi"},
      {"7zz", "7zz t ZIP"},
  };
  int ran = 0;
  for (bool z64 : {false, true}) {
    ZipStream z({folder("d/"), folder("d/empty/"), file("d/a.txt", 2), file("e", 0)},
                openFrom({{"d/a.txt", "hi"}, {"e", ""}}), z64);
    auto all = readAll(z, 4096);
    ASSERT_TRUE(all);
    const std::string zip = dir + (z64 ? "/zip64.zip" : "/plain.zip");
    {
      std::FILE* f = std::fopen(zip.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(all->data(), 1, all->size(), f);
      std::fclose(f);
    }
    for (const auto& [program, command] : tools) {
      SCOPED_TRACE(program + (z64 ? " zip64" : " plain"));
      if (std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) != 0) {
        std::cout << "skipped: " << program << " is not installed (bash scripts/install-deps.sh installs it)\n";
        continue;
      }
      std::string cmd = command;
      cmd.replace(cmd.find("ZIP"), 3, zip);
      const std::string err = dir + "/" + program + ".err";
      EXPECT_EQ(std::system((cmd + " >/dev/null 2>" + err).c_str()), 0) << cmd;
      std::FILE* e = std::fopen(err.c_str(), "rb");
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(std::fgetc(e), EOF) << cmd << " complained";
      std::fclose(e);
      ++ran;
    }
  }
  (void)std::system(("rm -rf " + dir).c_str());
  if (ran == 0) GTEST_SKIP() << "no zip reader installed (bash scripts/install-deps.sh installs them)";
#endif
}

TEST(ZipStream, EmptyArchiveIsTheEndRecordAlone) {
  ZipStream z({}, openFrom({}));
  auto all = readAll(z, 4096);
  ASSERT_TRUE(all);
  EXPECT_EQ(hex(*all), "504b0506" + std::string(36, '0'));
  EXPECT_EQ(z.Size(), 22);
}

std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(s[at + i]);
  return v;
}
std::uint64_t le64(const std::string& s, std::size_t at) { return le32(s, at) | std::uint64_t{le32(s, at + 4)} << 32; }

// 0xFFFF entries do not fit the end record's 16-bit counts: the ZIP64 end
// records carry them.
TEST(ZipStream, ManyEntriesTakeTheZip64EndRecords) {
  for (std::size_t count : {0xFFFEu, 0xFFFFu}) {
    SCOPED_TRACE(count);
    std::vector<ZipEntry> entries;
    for (std::size_t i = 0; i < count; ++i) entries.push_back(folder("f" + std::to_string(i) + "/"));
    ZipStream z(std::move(entries), openFrom({}));
    auto all = readAll(z, 1 << 20);
    ASSERT_TRUE(all);
    ASSERT_EQ(static_cast<std::int64_t>(all->size()), z.Size());
    const std::size_t end = all->size() - 22;
    EXPECT_EQ(le32(*all, end), 0x06054b50u);
    const bool zip64 = count >= 0xFFFF;
    EXPECT_EQ(le32(*all, end - 20) == 0x07064b50u, zip64);
    if (zip64) {
      EXPECT_EQ(le32(*all, end + 8) & 0xFFFF, 0xFFFFu);
      const std::size_t record = le64(*all, end - 12);
      EXPECT_EQ(le32(*all, record), 0x06064b50u);
      EXPECT_EQ(le64(*all, record + 32), count);
    } else {
      EXPECT_EQ(le32(*all, end + 8) & 0xFFFF, count);
    }
  }
}

// A file of 4 GiB or more: ZIP64 sizes in its local header, its data
// descriptor and its central directory entry.
TEST(ZipStream, FileOverFourGiB) {
  const std::uint64_t size = (std::uint64_t{1} << 32) + 3;
  ZipOpener zeros = [size](const ZipEntry&) -> Result<std::unique_ptr<ReadSeeker>> {
    return std::unique_ptr<ReadSeeker>(std::make_unique<MemorySource>(size, true));
  };
  ZipStream z({file("big", static_cast<std::int64_t>(size))}, zeros);
  // Everything but the file's bytes, which are zeros.
  std::string head;
  std::string tail;
  std::vector<std::uint8_t> buf(8 << 20);
  std::uint64_t total = 0;
  while (true) {
    auto n = z.Read(buf);
    if (!n) {
      ASSERT_EQ(n.error(), ErrEOF()) << n.error().Text();
      break;
    }
    if (total < 80) head.append(reinterpret_cast<const char*>(buf.data()), std::min<std::size_t>(*n, 80));
    total += *n;
    tail.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
  }
  EXPECT_EQ(static_cast<std::int64_t>(total), z.Size());
  // Local header: sizes marked, a ZIP64 field of zeros (bit 3: they
  // follow), the entry size field.
  EXPECT_EQ(hex(head.substr(0, 65)),
            "504b03042d000808000000602158"
            "00000000"
            "ffffffffffffffff"
            "03002000"
            "626967"
            "01001000" +
                std::string(32, '0') +
                "7a770800"
                "0300000001000000");
  // Data descriptor (24 bytes), central entry (46 + 3 + 20), and since the
  // central directory starts past 4 GiB, the ZIP64 end record (56) and its
  // locator (20) before the end record (22).
  std::uint32_t crc = 0;
  {
    std::vector<std::uint8_t> zero(1 << 20, 0);
    std::uint64_t left = size;
    uLong c = crc32_z(0, nullptr, 0);
    while (left > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zero.size()));
      c = crc32_z(c, zero.data(), n);
      left -= n;
    }
    crc = static_cast<std::uint32_t>(c);
  }
  const std::size_t desc = tail.size() - 22 - 20 - 56 - 69 - 24;
  EXPECT_EQ(le32(tail, desc), 0x08074b50u);
  EXPECT_EQ(le32(tail, desc + 4), crc);
  EXPECT_EQ(le64(tail, desc + 8), size);
  EXPECT_EQ(le64(tail, desc + 16), size);
  const std::size_t central = desc + 24;
  EXPECT_EQ(le32(tail, central), 0x02014b50u);
  EXPECT_EQ(le32(tail, central + 16), crc);
  EXPECT_EQ(le32(tail, central + 20), 0xFFFFFFFFu);
  EXPECT_EQ(le64(tail, central + 49 + 4), size);
  EXPECT_EQ(le64(tail, central + 49 + 12), size);
  const std::size_t record = central + 69;
  EXPECT_EQ(le32(tail, record), 0x06064b50u);
  EXPECT_EQ(le64(tail, record + 48), size + 65 + 24);  // where the central directory starts
  EXPECT_EQ(le32(tail, record + 56 + 20 + 16), 0xFFFFFFFFu);
}

TEST(ZipStream, FileThatChangedFailsTheStream) {
  struct Case {
    std::string holds;
    std::string error;
  } cases[] = {
      {"1234", "file changed while it was sent: /src/a ended after 4 of 5 bytes"},
      {"123456", "file changed while it was sent: /src/a grew past 5 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holds);
    ZipStream z({file("a", 5), file("b", 1)}, openFrom({{"a", c.holds}, {"b", "x"}}));
    auto all = readAll(z, 3);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().Text(), c.error);
    EXPECT_EQ(all.error().Kind(), ErrorKind::file);
    // And it stays failed.
    std::uint8_t byte;
    auto again = z.Read({&byte, 1});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), all.error());
  }
  // A file that cannot be opened any more: the opener's error.
  ZipStream gone({file("a", 1)}, openFrom({}));
  auto all = readAll(gone, 100);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Text(), "open /src/a: no such file");
}

}  // namespace
}  // namespace wormhole::directory

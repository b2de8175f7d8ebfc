// Folders both ways between real sidecar processes: send-file of a folder,
// recv --extract, the zip the sidecar sends as standard zip readers see it,
// and crafted zips from the test peer that an extracting receiver refuses.
// Every test runs inside a private network namespace of its own.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "sidecars/zelk-wormhole/e2e/peers.h"
#include "sidecars/zelk-wormhole/e2e/scratch_fixture.h"
#include "testing/servers.h"
#include "testing/zip_builder.h"
#include "wormhole/directory/zip_format.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::RendezvousServer;

void writeAll(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << data;
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class FolderTransfer : public ScratchFixture {
 protected:
  void SetUp() override { enter({"10.99.0.1"}, "zw-e2e-folder-"); }

  // send-file of a folder with the sidecar, then recv with these flags.
  std::pair<Outcome, Outcome> transfer(const fs::path& folder, std::vector<std::string> recvFlags) {
    auto sender = Sidecar("send-file", common({"--path", folder.string(), "--direct-only"}));
    auto code = ReadCode(*sender);
    recvFlags.insert(recvFlags.begin(), {"--code", code, "--out", out().string()});
    auto receiver = Sidecar("recv", common(recvFlags));
    auto r = Finish(*receiver);
    auto s = Finish(*sender);
    return {s, r};
  }
};

struct Shape {
  std::string label;
  std::function<void(const fs::path&)> make;
};

const Shape kShapes[] = {
    {"nested",
     [](const fs::path& r) {
       writeAll(r / "root.txt", "at the top");
       writeAll(r / "a" / "top.bin", RandomBytes(100000, 1));
       writeAll(r / "a" / "b" / "c" / "deep.txt", RandomBytes(20000, 2));
     }},
    {"an empty folder", [](const fs::path& r) { fs::create_directories(r / "empty" / "emptier"); }},
    {"empty files",
     [](const fs::path& r) {
       writeAll(r / "empty.txt", "");
       writeAll(r / "x" / "also empty", "");
     }},
    {"non-ASCII names",
     [](const fs::path& r) {
       writeAll(r / "héllo ✓ привет 🙂" / "файл.txt", "ü");
       writeAll(r / "日本語.txt", "日本");
     }},
    {"3000 small files",
     [](const fs::path& r) {
       for (int i = 0; i < 3000; ++i) {
         writeAll(r / ("d" + std::to_string(i % 30)) / ("f" + std::to_string(i)), std::to_string(i * 7));
       }
     }},
    {"nothing at all", [](const fs::path&) {}},
};

std::int64_t fileBytes(const std::map<std::string, std::string>& tree) {
  std::int64_t n = 0;
  for (const auto& [path, bytes] : tree) n += static_cast<std::int64_t>(bytes.size());
  return n;
}

TEST_F(FolderTransfer, ShapesArriveAsTheyWere) {
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.label);
    const fs::path folder = dir_ / "in" / "photos";
    fs::remove_all(folder);
    fs::create_directories(folder);
    shape.make(folder);
    fs::remove_all(out());
    auto [s, r] = transfer(folder, {"--extract"});
    EXPECT_EQ(s.status, 0) << (s.raw.empty() ? "" : s.raw.back());
    ASSERT_EQ(r.status, 0) << (r.raw.empty() ? "" : r.raw.back()) << r.stderrText.substr(0, 2000);
    ASSERT_EQ(r.Types(), (std::vector<std::string>{"file", "complete"}));
    const auto sent = TreeOf(folder);
    EXPECT_EQ(r.events[0].at("name"), "photos");
    EXPECT_EQ(r.events[0].at("path"), (out() / "photos").string());
    EXPECT_EQ(r.events[0].value("bytes", 0), fileBytes(sent));
    EXPECT_TRUE(TreeOf(out() / "photos") == sent);
    // Nothing else: the zip and the temporary folder are gone.
    EXPECT_EQ(namesIn(out()), std::vector<std::string>{"photos"});
  }
}

// A file or folder of the offered name is never merged into or replaced:
// the folder takes the next free name.
TEST_F(FolderTransfer, ExistingNamesAreKept) {
  const fs::path folder = dir_ / "in" / "photos";
  writeAll(folder / "new.txt", "new");
  writeAll(out() / "photos" / "old.txt", "old");
  writeAll(out() / "photos (2)", "a file");
  auto [s, r] = transfer(folder, {"--extract"});
  ASSERT_EQ(r.status, 0) << (r.raw.empty() ? "" : r.raw.back());
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(r.events[0].at("path"), (out() / "photos (3)").string());
  EXPECT_TRUE(TreeOf(out() / "photos (3)") == TreeOf(folder));
  EXPECT_TRUE(TreeOf(out() / "photos") == (std::map<std::string, std::string>{{"old.txt", "old"}}));
  EXPECT_EQ(ReadFile(out() / "photos (2)"), "a file");
}

// The zip the sidecar sends, saved as it arrives (recv without --extract),
// read and extracted by the standard zip readers without complaint.
TEST_F(FolderTransfer, StandardToolsReadTheZip) {
  const fs::path folder = dir_ / "in" / "photos";
  kShapes[0].make(folder);
  kShapes[1].make(folder);
  kShapes[2].make(folder);
  kShapes[3].make(folder);
  auto [s, r] = transfer(folder, {});
  ASSERT_EQ(r.status, 0) << (r.raw.empty() ? "" : r.raw.back());
  const fs::path zip = out() / "photos";
  ASSERT_TRUE(fs::is_regular_file(zip));
  const auto sent = TreeOf(folder);

  struct Tool {
    std::string program;  // looked for on PATH
    std::string command;  // ZIP and DEST replaced
  } tools[] = {
      {"python3",
       "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
       "z.extractall(sys.argv[2])' ZIP DEST"},
      {"unzip", "unzip -tq ZIP >/dev/null && unzip -q ZIP -d DEST"},
      {"bsdtar", "bsdtar -xf ZIP -C DEST"},
      {"7zz", "7zz t ZIP >/dev/null && 7zz x -y -oDEST ZIP >/dev/null"},
      {"7z", "7z t ZIP >/dev/null && 7z x -y -oDEST ZIP >/dev/null"},
  };
  int ran = 0;
  bool sevenZip = false;
  for (const auto& t : tools) {
    SCOPED_TRACE(t.program);
    if (t.program == "7z" && sevenZip) continue;
    if (std::system(("command -v " + t.program + " >/dev/null 2>&1").c_str()) != 0) {
      std::cout << "skipped: " << t.program << " is not installed (bash scripts/install-deps.sh installs it)\n";
      continue;
    }
    sevenZip = sevenZip || t.program.starts_with("7z");
    const fs::path dest = dir_ / ("by-" + t.program);
    fs::create_directories(dest);
    std::string cmd = t.command;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"ZIP", "'" + zip.string() + "'"},
                                   std::pair<std::string, std::string>{"DEST", "'" + dest.string() + "'"}}) {
      for (std::size_t at; (at = cmd.find(from)) != std::string::npos;) cmd.replace(at, from.size(), to);
    }
    const fs::path err = dir_ / ("by-" + t.program + ".err");
    const int status = std::system(("LC_ALL=C.UTF-8 " + cmd + " 2>'" + err.string() + "'").c_str());
    EXPECT_EQ(status, 0) << cmd;
    EXPECT_EQ(ReadFile(err), "") << cmd;
    EXPECT_TRUE(TreeOf(dest) == sent) << cmd;
    ++ran;
  }
  if (ran == 0) GTEST_SKIP() << "no zip reader installed (bash scripts/install-deps.sh installs them)";
}

// A zip made by hand, entry by entry, for the refusals.
struct RawEntry {
  RawEntry(std::string n, std::string d, std::uint16_t m = 0, std::uint32_t a = 0100644u << 16,
           std::optional<std::uint32_t> c = std::nullopt, std::optional<std::uint32_t> s = std::nullopt)
      : name(std::move(n)), data(std::move(d)), method(m), attributes(a), crc(c), size(s) {}
  std::string name;
  std::string data;
  std::uint16_t method;  // 8: data is deflated here; any other: stored as it is
  std::uint32_t attributes;
  std::optional<std::uint32_t> crc;   // default: the data's
  std::optional<std::uint32_t> size;  // the announced size; default: the data's
};

std::string deflated(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Another writer's zip, or (streamed) one laid out as the sidecar streams a
// folder: each file's CRC and sizes in a data descriptor after its bytes,
// its local header holding zeros and the entry's size in its own field.
std::string zipOf(const std::vector<RawEntry>& entries, bool streamed = false) {
  namespace d = wormhole::directory;
  testsupport::ZipSpec spec;
  for (const auto& e : entries) {
    const std::string body = e.method == 8 ? deflated(e.data) : e.data;
    const auto crc = e.crc.value_or(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    const auto size = e.size.value_or(static_cast<std::uint32_t>(e.data.size()));
    const bool folder = e.name.ends_with("/");
    auto z = folder ? testsupport::ZipFolder(e.name) : testsupport::ZipFile(e.name, body);
    z.local.method = z.central.method = e.method;
    z.central.externalAttributes = e.attributes;
    z.central.crc = crc;
    z.central.size = size;
    if (!folder && streamed) {
      z.descriptorValues = {crc, body.size(), size};
    } else if (!folder) {
      z.local.flags = z.central.flags = d::kFlagUtf8;
      z.sizeField.reset();
      z.descriptor = false;
      z.local.crc = crc;
      z.local.compressedSize = static_cast<std::uint32_t>(body.size());
      z.local.size = size;
    }
    spec.entries.push_back(std::move(z));
  }
  return testsupport::BuildZip(spec);
}

// Each refusal: the receiver ends with its error (kind file, or too_large
// for more than the offer announced), the sender hears that the receiving
// side failed, nothing of the zip is left in the output folder (an older
// file there stays) and nothing was written outside it.
TEST_F(FolderTransfer, HostileZipsAreRefused) {
  const std::string absolute = (dir_ / "abs.txt").string();
  const std::string bomb(10 << 20, '\0');
  const std::string valid = zipOf({{"a.txt", "some text"}, {"b.txt", "more text"}});
  struct Case {
    std::string label;
    std::string zip;
    std::string error;
    std::string kind = "file";
    std::vector<std::string> offer = {};  // --numbytes, --numfiles
  } cases[] = {
      {"dot-dot", zipOf({{"../evil.txt", "x"}}), "zip entry \"../evil.txt\": a \"..\" part"},
      {"dot-dot inside", zipOf({{"a/../../evil.txt", "x"}}), "zip entry \"a/../../evil.txt\": a \"..\" part"},
      {"absolute", zipOf({{absolute, "x"}}), "zip entry \"" + absolute + "\": an absolute name"},
      {"drive", zipOf({{"C:evil.txt", "x"}}), "zip entry \"C:evil.txt\": a drive or volume prefix"},
      {"backslash", zipOf({{"..\\evil.txt", "x"}}), "zip entry \"..\\\\evil.txt\": a \"\\\""},
      {"control character", zipOf({{"a\nb.txt", "x"}}), "zip entry \"a\\nb.txt\": a control character"},
      {"NUL", zipOf({{std::string("a\0/../../evil.txt", 17), "x"}}),
       "zip entry \"a\\x00/../../evil.txt\": a NUL character"},
      {"symbolic link", zipOf({{"link", "../../etc", 0, 0120777u << 16}}), "zip entry \"link\" is a symbolic link"},
      {"FIFO", zipOf({{"fifo", "", 0, 0010644u << 16}}), "zip entry \"fifo\" is a special file"},
      {"same name twice", zipOf({{"a.txt", "1"}, {"a.txt", "2"}}), "damaged zip: two entries have the same name"},
      {"a file where a folder goes", zipOf({{"a", "1"}, {"a/b.txt", "2"}}),
       "zip entries \"a\" and \"a/b.txt\" land on the same path"},
      {"more files than announced", zipOf({{"1", "1"}, {"2", "2"}, {"3", "3"}}),
       "the folder holds more than the 2 files its offer announced", "too_large"},
      {"more bytes than announced",
       zipOf({{"big.bin", bomb, 8}}),
       "the folder holds more than the 1000 bytes its offer announced",
       "too_large",
       {"--numbytes", "1000"}},
      {"a size that lies", zipOf({{"bomb.bin", bomb, 8, 0100644u << 16, std::nullopt, 100}}),
       "damaged zip: entry \"bomb.bin\": more bytes than its size"},
      {"truncated", valid.substr(0, valid.size() - 30), "damaged zip: Not a zip archive"},
      {"CRC mismatch", zipOf({{"a.txt", "some text", 0, 0100644u << 16, 12345}}),
       "damaged zip: entry \"a.txt\": CRC error"},
      {"unsupported method", zipOf({{"a.bz2", "BZh91AY&SY", 12}}),
       "zip entry \"a.bz2\": unsupported compression method 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(out());
    writeAll(out() / "keep.txt", "an older file");
    const fs::path zip = dir_ / "crafted.zip";
    writeAll(zip, c.zip);
    const auto before = TreeOf(dir_);
    std::vector<std::string> peer = {"--rendezvous", server_->url(), "--appid",   kAppID,
                                     "--path",       zip.string(),   "--dirname", "photos"};
    peer.insert(peer.end(), c.offer.begin(), c.offer.end());
    auto sender = TestPeer("send-directory", peer);
    auto receiver = Sidecar(
        "recv", common({"--code", ReadCode(*sender), "--out", out().string(), "--extract", "--events", "extended"}));
    auto r = Finish(*receiver);
    auto s = Finish(*sender);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.Last().value("error", ""), c.error);
    EXPECT_EQ(r.Last().value("kind", ""), c.kind);
    EXPECT_EQ(s.Last().value("error", ""), "TransferError: transfer failed on the receiving side");
    EXPECT_EQ(namesIn(out()), std::vector<std::string>{"keep.txt"});
    EXPECT_TRUE(TreeOf(dir_) == before);
  }
}

// A zip laid out as the sidecar streams it lands entry by entry, with no
// step "extracting" after the last byte; another writer's zip (no entry
// size field) is saved whole and then extracted. Both land the same tree.
TEST_F(FolderTransfer, BothLayoutsLand) {
  const std::string big = RandomBytes(300000, 3);
  for (const bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "another writer's");
    fs::remove_all(out());
    const fs::path zip = dir_ / "crafted.zip";
    writeAll(zip, zipOf({{"d/a.txt", "alpha"}, {"b.bin", big}}, streamed));
    auto sender = TestPeer("send-directory", {"--rendezvous", server_->url(), "--appid", kAppID, "--path", zip.string(),
                                              "--dirname", "photos"});
    auto r = Finish(*Sidecar(
        "recv", common({"--code", ReadCode(*sender), "--out", out().string(), "--extract", "--events", "extended"})));
    auto s = Finish(*sender);
    ASSERT_EQ(r.status, 0) << r.Last().dump();
    EXPECT_TRUE(TreeOf(out() / "photos") ==
                (std::map<std::string, std::string>{{"d/", ""}, {"d/a.txt", "alpha"}, {"b.bin", big}}));
    EXPECT_EQ(namesIn(out()), std::vector<std::string>{"photos"});
    std::vector<std::string> phases;
    for (const auto& e : r.events) {
      if (e.value("type", "") == "phase") phases.push_back(e.value("phase", ""));
    }
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "extracting"), streamed ? 0 : 1);
  }
}

// A streamed zip whose entries land as they arrive, refused at an entry
// after others have landed, or only by its central directory at the end:
// the temporary folder goes with everything written into it.
TEST_F(FolderTransfer, AStreamedZipRefusedMidwayLeavesNothing) {
  const std::string big = RandomBytes(3 << 20, 4);
  const struct {
    std::string label;
    std::vector<RawEntry> entries;
    std::string error;
  } cases[] = {
      {"a name", {{"a/big.bin", big}, {"../evil.txt", "x"}}, "zip entry \"../evil.txt\": a \"..\" part"},
      {"a NUL", {{"a/big.bin", big}, {std::string("b\0.txt", 6), "x"}}, "zip entry \"b\\x00.txt\": a NUL character"},
      {"a CRC",
       {{"a/big.bin", big}, {"b.txt", "x", 0, 0100644u << 16, 12345}},
       "damaged zip: entry \"b.txt\": its bytes do not have the CRC-32 it gives"},
      {"a link the central directory tells",
       {{"a/big.bin", big}, {"link", "../../etc", 0, 0120777u << 16}},
       "zip entry \"link\" is a symbolic link"},
  };
  // With --resume too: the entries landed before the refusal are not kept
  // (a checkpoint falls after the first, in a piece before the refusal's).
  const RawEntry pad{"pad.bin", RandomBytes(512 << 10, 5)};
  for (bool resume : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label + (resume ? ", --resume" : ""));
      fs::remove_all(out());
      writeAll(out() / "keep.txt", "an older file");
      const fs::path zip = dir_ / "crafted.zip";
      auto entries = c.entries;
      entries.insert(entries.begin() + 1, pad);
      writeAll(zip, zipOf(entries, true));
      const auto before = TreeOf(dir_);
      auto sender = TestPeer("send-directory", {"--rendezvous", server_->url(), "--appid", kAppID, "--path",
                                                zip.string(), "--dirname", "photos", "--numfiles", "3"});
      std::vector<std::string> flags = {"--code",    ReadCode(*sender), "--out",   out().string(),
                                        "--extract", "--events",        "extended"};
      if (resume) flags.push_back("--resume");
      auto r = Finish(*Sidecar("recv", common(flags)));
      auto s = Finish(*sender);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.Last().value("error", ""), c.error);
      EXPECT_EQ(r.Last().value("kind", ""), "file");
      EXPECT_EQ(r.Last().contains("kept"), resume);
      EXPECT_EQ(r.Last().value("kept", std::int64_t{0}), 0);
      EXPECT_EQ(s.Last().value("error", ""), "TransferError: transfer failed on the receiving side");
      EXPECT_EQ(namesIn(out()), std::vector<std::string>{"keep.txt"});
      EXPECT_TRUE(TreeOf(dir_) == before);
    }
  }
}

// --max-bytes and the free space count an extracted folder's files: an
// offer over either is declined
// before anything is written, as any offer too large.
TEST_F(FolderTransfer, LimitsCountTheFiles) {
  const std::string zip = zipOf({{"a.txt", "some text"}});
  struct Case {
    std::string numBytes;
    std::vector<std::string> flags;
    std::string error;
  } cases[] = {
      {"10000", {"--max-bytes", "5000"}, "offer too large: its files are 10000 bytes, more than --max-bytes 5000"},
      // More than any disk here has, with a zip of a few bytes.
      {"1000000000000000", {}, "not enough free space: the folder needs "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove_all(out());
    fs::create_directories(out());
    const fs::path path = dir_ / "small.zip";
    writeAll(path, zip);
    auto sender = TestPeer("send-directory", {"--rendezvous", server_->url(), "--appid", kAppID, "--path",
                                              path.string(), "--dirname", "photos", "--numbytes", c.numBytes});
    std::vector<std::string> flags = {"--code",    ReadCode(*sender), "--out",   out().string(),
                                      "--extract", "--events",        "extended"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    auto r = Finish(*Sidecar("recv", common(flags)));
    auto s = Finish(*sender);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.Last().value("error", "").starts_with(c.error)) << r.Last().value("error", "");
    EXPECT_EQ(r.Last().value("kind", ""), "too_large");
    EXPECT_EQ(s.Last().value("error", ""), "TransferError: transfer rejected: offer too large");
    EXPECT_TRUE(namesIn(out()).empty());
  }
}

}  // namespace
}  // namespace e2e

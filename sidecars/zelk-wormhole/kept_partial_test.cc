/*
 * Runs kept partials and kept trees against real files in a scratch directory, with the end of a
 * run played by destroying the object that holds the lock. The resume tests write, record
 * checkpoints, let go, damage or extend what is on the disk, then open again and compare what
 * still counts. Letting go has to come before the next open of the same identity, because a held
 * one yields nothing. The fixture's identity_ picks the folder that its helpers work on, so a test
 * that changes it moves them all.
 */
#include "sidecars/zelk-wormhole/kept_partial.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ranges>
#include <string>

#include "internal/crypto/as_bytes.h"

namespace sidecar {
namespace {

namespace fs = std::filesystem;

class KeptPartials : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; the removal below clears
    // what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("zw-kept-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Uses EXPECT, since ASSERT cannot stand in a function that returns a value. A partial held
  // elsewhere comes back as null without a failure here, so callers check the pointer.
  std::unique_ptr<KeptPartial> open() {
    auto k = KeptPartial::Open(dir_.string(), identity_);
    EXPECT_TRUE(k) << k.error().Text();
    return k ? std::move(*k) : nullptr;
  }
  fs::path folder() const { return dir_ / KeptFolderName(identity_); }

  // Writes `bytes` and records a checkpoint after each of `cuts` (counts).
  void receive(KeptPartial& k, crypto::ResumableSha256& h, const std::string& bytes, std::vector<std::size_t> cuts) {
    // Cuts are absolute counts and must ascend from Size(): from 0, {1000, 3001} writes 1000 and
    // then 2001 bytes. A cut below `at` would wrap the unsigned subtraction. The digest passed in
    // must already cover the first `at` bytes.
    std::size_t at = static_cast<std::size_t>(k.Size());
    for (std::size_t cut : cuts) {
      auto piece = crypto::AsBytes(bytes).subspan(at, cut - at);
      ASSERT_TRUE(k.Write(piece));
      h.Update(piece);
      // Record wants a state whose count is Size(), so the same piece goes to the data and the
      // digest first.
      ASSERT_TRUE(k.Record(h.State()));
      at = cut;
    }
  }

  fs::path dir_;
  std::string identity_ = FileIdentity("big.iso", 5000);
};

TEST_F(KeptPartials, NamesComeFromTheWholeOffer) {
  const std::string f = KeptFolderName(FileIdentity("a.bin", 10));
  EXPECT_EQ(f.rfind(".zw-resume-", 0), 0u);
  // The prefix has 11 characters, and 16 digest bytes at two hex digits each give 32.
  EXPECT_EQ(f.size(), 11u + 32u);
  EXPECT_NE(f, KeptFolderName(FileIdentity("a.bin", 11)));
  EXPECT_NE(f, KeptFolderName(FileIdentity("b.bin", 10)));
  EXPECT_NE(KeptFolderName(DirectoryIdentity("d", 10, 20, 3)), KeptFolderName(DirectoryIdentity("d", 10, 20, 4)));
  // Same name and first number as the file offer, yet another folder: the kind of offer is part of
  // the identity.
  EXPECT_NE(KeptFolderName(DirectoryIdentity("a.bin", 10, 0, 0)), f);
}

// A later run finds the last checkpoint; bytes after it (a run killed
// between two checkpoints) are cut off when it goes on.
TEST_F(KeptPartials, ALaterRunGoesOnFromTheLastCheckpoint) {
  const std::string bytes(5000, 'x');
  // Lives outside the block so that the state at 3001 can be compared with the one read back. The
  // 500 unrecorded bytes do not go through it.
  crypto::ResumableSha256 h;
  {
    auto k = open();
    ASSERT_TRUE(k);
    EXPECT_FALSE(k->Checkpoint());
    receive(*k, h, bytes, {1000, 3001});
    ASSERT_TRUE(k->Write(crypto::AsBytes(bytes).subspan(3001, 500)));  // never recorded
  }
  EXPECT_EQ(KeptBytes(dir_.string(), identity_), 3001);
  // One byte more in the offered size makes it another offer, with nothing kept.
  EXPECT_EQ(KeptBytes(dir_.string(), FileIdentity("big.iso", 5001)), 0);
  auto k = open();
  ASSERT_TRUE(k && k->Checkpoint());
  EXPECT_EQ(*k->Checkpoint(), h.State());
  // Opening does not cut the tail: 3001 recorded and 500 unrecorded bytes are still there until
  // StartAt(3001).
  EXPECT_EQ(k->Size(), 3501);
  ASSERT_TRUE(k->StartAt(3001));
  EXPECT_EQ(fs::file_size(folder() / "data"), 3001u);
  EXPECT_FALSE(k->StartAt(2000));  // no checkpoint there
  // Starting again from 0 drops everything kept.
  ASSERT_TRUE(k->StartAt(0));
  EXPECT_FALSE(k->Checkpoint());
  EXPECT_EQ(fs::file_size(folder() / "data"), 0u);
  k.reset();
  EXPECT_EQ(KeptBytes(dir_.string(), identity_), 0);
}

// What a crash or a damaged disk can leave: the last sound checkpoint that
// the data reaches counts, and nothing else.
TEST_F(KeptPartials, DamagedJournalsAndShortData) {
  const std::string bytes(5000, 'y');
  const struct {
    const char* name;
    std::function<void(const fs::path& folder)> damage;
    // What should count after the damage, given checkpoints at 2000 and 4000. Data cut to 3999
    // bytes no longer reaches the second, so the count falls back to 2000.
    std::int64_t kept;
  } cases[] = {
      {"untouched", [](const fs::path&) {}, 4000},
      {"a torn record at the end",
       [](const fs::path& f) { std::ofstream(f / "state", std::ios::app | std::ios::binary) << std::string(50, '\1'); },
       4000},
      {"the last record damaged",
       [](const fs::path& f) {
         const auto size = fs::file_size(f / "state");
         // Opened for both reading and writing, which changes the byte in place; a plain output
         // stream would empty the journal.
         std::fstream s(f / "state", std::ios::in | std::ios::out | std::ios::binary);
         s.seekp(static_cast<std::streamoff>(size - 30));
         s.put('\x55');
       },
       2000},
      {"data shorter than the last checkpoint", [](const fs::path& f) { fs::resize_file(f / "data", 3999); }, 2000},
      {"no data", [](const fs::path& f) { fs::remove(f / "data"); }, 0},
      {"another offer's journal",
       [](const fs::path& f) {
         std::fstream s(f / "state", std::ios::in | std::ios::out | std::ios::binary);
         // Damage this near the front costs the whole journal, so neither checkpoint counts.
         s.seekp(12);
         s.put('\x55');
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one identity and so one folder; each must begin with none.
    fs::remove_all(folder());
    {
      auto k = open();
      ASSERT_TRUE(k);
      crypto::ResumableSha256 h;
      receive(*k, h, bytes, {2000, 4000});
    }
    c.damage(folder());
    EXPECT_EQ(KeptBytes(dir_.string(), identity_), c.kept);
    auto k = open();
    ASSERT_TRUE(k);
    EXPECT_EQ(k->KeptSoFar(), c.kept);
    // A run that goes on appends after the sound part of the journal.
    ASSERT_TRUE(k->StartAt(c.kept));
    // The new run's digest is fed the kept bytes again to match the data. From 2000 kept, the next
    // piece is then 2500 bytes, up to 4500.
    crypto::ResumableSha256 h;
    h.Update(crypto::AsBytes(bytes).first(static_cast<std::size_t>(c.kept)));
    receive(*k, h, bytes, {4500});
    k.reset();
    EXPECT_EQ(KeptBytes(dir_.string(), identity_), 4500);
  }
}

TEST_F(KeptPartials, OneRunAtATimeAndTheCommitTakesTheFolderAway) {
  auto k = open();
  ASSERT_TRUE(k);
  // Both opens are in one process, so the lock has to work between two objects and not just
  // between processes. Being held is no error: the result is good and the pointer in it is null.
  auto second = KeptPartial::Open(dir_.string(), identity_);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);  // held by the first

  crypto::ResumableSha256 h;
  receive(*k, h, std::string(5000, 'z'), {5000});
  auto path = k->Commit((dir_ / "big.iso").string(), landing::ExistingFile::replace, {});
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, (dir_ / "big.iso").string());
  EXPECT_EQ(fs::file_size(dir_ / "big.iso"), 5000u);
  // The folder is gone while k still exists; the commit removes it, not the destructor.
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(KeptPartials, AStaleOneGoesUnlessARunHoldsIt) {
  const auto now = std::chrono::system_clock::now();
  // Eight days, one past the kept lifetime. File times have their own clock, so this cannot be
  // derived from `now` directly.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 8);
  auto make = [&](const std::string& identity) {
    auto k = KeptPartial::Open(dir_.string(), identity);
    EXPECT_TRUE(k && *k);
    return k ? std::move(*k) : nullptr;
  };
  auto stale = make(FileIdentity("stale", 1));
  auto heldOld = make(FileIdentity("held", 1));
  auto fresh = make(FileIdentity("fresh", 1));
  const fs::path staleDir = dir_ / KeptFolderName(FileIdentity("stale", 1));
  const fs::path heldDir = dir_ / KeptFolderName(FileIdentity("held", 1));
  const fs::path freshDir = dir_ / KeptFolderName(FileIdentity("fresh", 1));
  // Let go, so that age alone decides. The held one is made just as old and keeps its lock; the
  // fresh one is let go but young.
  stale.reset();
  fs::last_write_time(staleDir / "state", old);
  fs::last_write_time(heldDir / "state", old);
  fresh.reset();
  fs::create_directories(dir_ / ".zw-partial-not-ours");
  std::ofstream(dir_ / ".zw-resume-a-file") << "not a folder";
  // Aged as well, so that only its being a file, not a folder, can spare it.
  fs::last_write_time(dir_ / ".zw-resume-a-file", old);

  RemoveStaleKept(dir_.string(), now);
  EXPECT_FALSE(fs::exists(staleDir));
  EXPECT_TRUE(fs::exists(heldDir));
  EXPECT_TRUE(fs::exists(freshDir));
  EXPECT_TRUE(fs::exists(dir_ / ".zw-partial-not-ours"));
  EXPECT_TRUE(fs::exists(dir_ / ".zw-resume-a-file"));
  // The lock is the one thing that changes before the second clean-up, so it was what kept the
  // folder.
  heldOld.reset();
  RemoveStaleKept(dir_.string(), now);
  EXPECT_FALSE(fs::exists(heldDir));
}

// The folder form: checkpoints carry the entries landed before them; a
// later run finds the last sound one, and its tree cut back to what those
// entries landed. A journal that does not bear the tree out keeps nothing.
TEST_F(KeptPartials, AKeptTreeGoesOnFromItsLastCheckpoint) {
  // Set before anything is opened, as folder() and the lambdas below read it at each call. The
  // numbers fit the entries: 500 stream bytes, 3 + 2 file bytes, 2 files.
  identity_ = DirectoryIdentity("photos", 500, 5, 2);
  using Entry = KeptTree::Entry;
  // The offsets fix which entries a checkpoint covers: one at 60 comes after "a" and before "d/"
  // at 100, one at 200 after all three.
  const std::vector<Entry> entries = {{.name = "a", .offset = 0, .size = 3},
                                      {.name = "d/", .offset = 100, .folder = true},
                                      {.name = "d/b", .offset = 140, .size = 2}};
  const std::string stream(500, 's');
  const auto stateAt = [&](std::size_t n) {
    crypto::ResumableSha256 h;
    h.Update(crypto::AsBytes(stream).first(n));
    return h.State();
  };
  const auto tree = [&] { return folder() / "tree"; };
  const auto openTree = [&] {
    auto k = KeptTree::Open(dir_.string(), identity_);
    EXPECT_TRUE(k && *k);
    return k && *k ? std::move(*k) : nullptr;
  };
  const struct {
    const char* name;
    std::function<void()> damage;
    std::int64_t kept;
    std::size_t entries;
    std::vector<std::string> left;  // in the tree once pruned; none: Prune fails
  } cases[] = {
      {"untouched", [] {}, 200, 3, {"a", "d", "d/b"}},
      {"a torn record at the end",
       [&] { std::ofstream(folder() / "state", std::ios::app | std::ios::binary) << std::string(150, '\1'); },
       200,
       3,
       {"a", "d", "d/b"}},
      {"the last record damaged",
       [&] {
         const auto size = fs::file_size(folder() / "state");
         std::fstream s(folder() / "state", std::ios::in | std::ios::out | std::ios::binary);
         // Spoils the record at 200, leaving the one at 60 with its single entry; pruning must
         // then take away "d" and all in it.
         s.seekp(static_cast<std::streamoff>(size - 20));
         s.put('\x55');
       },
       60,
       1,
       {"a"}},
      {"a file of another size", [&] { fs::resize_file(tree() / "a", 2); }, 200, 3, {}},
      {"a file gone", [&] { fs::remove(tree() / "d" / "b"); }, 200, 3, {}},
      {"no tree", [&] { fs::remove_all(tree()); }, 0, 0, {}},
      {"the zip kept as data instead",
       [&] {
         // Leaves a sound checkpoint at 300, but of the other form, which must not count for a
         // tree. The partial is let go when the lambda returns, so the tree can be opened after
         // it.
         fs::remove(folder() / "state");
         auto k = KeptPartial::Open(dir_.string(), identity_);
         ASSERT_TRUE(k && *k);
         crypto::ResumableSha256 h;
         receive(**k, h, stream, {300});
       },
       0,
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    {
      auto k = openTree();
      ASSERT_TRUE(k);
      EXPECT_FALSE(k->Checkpoint());
      EXPECT_FALSE(KeptTree::Open(dir_.string(), identity_).value());  // held
      std::ofstream(tree() / "a") << "abc";
      ASSERT_TRUE(k->Record(stateAt(60), std::span(entries).first(1)));
      // "d/e" is there before the checkpoint at 200 but no entry names it, so pruning has to
      // remove it too.
      fs::create_directories(tree() / "d" / "e");
      std::ofstream(tree() / "d" / "b") << "bc";
      ASSERT_TRUE(k->Record(stateAt(200), entries));
      // Checkpoints must move forward: 100 is below the 200 already recorded and is refused.
      EXPECT_FALSE(k->Record(stateAt(100), entries));  // before the last one
      // Left over from after the last checkpoint, as if the run ended in the middle of a file;
      // "d/c" and "f" must not survive pruning.
      std::ofstream(tree() / "d" / "c") << "being written";
      fs::create_directories(tree() / "f");
    }
    c.damage();
    EXPECT_EQ(KeptTreeBytes(dir_.string(), identity_), c.kept);
    auto k = openTree();
    ASSERT_TRUE(k);
    EXPECT_EQ(k->KeptSoFar(), c.kept);
    ASSERT_EQ(k->Entries().size(), c.entries);
    EXPECT_TRUE(std::ranges::equal(k->Entries(), std::span(entries).first(c.entries)));
    // What the tree holds is looked at once the run lets go of it (Windows
    // refuses to list by path a folder held without sharing its deletion).
    if (c.kept == 0) {
      k.reset();
      // is_empty throws on a missing path, so this also shows that opening made the tree again
      // where it had been deleted.
      EXPECT_TRUE(fs::is_empty(tree()));
      EXPECT_FALSE(fs::exists(folder() / "data"));
      continue;
    }
    // The journal can be sound while the tree is not: with "a" cut to 2 bytes against its entry's
    // 3, the open still reports 200 and the mismatch shows only here.
    auto pruned = k->Prune();
    if (c.left.empty()) {
      EXPECT_FALSE(pruned);
      ASSERT_TRUE(k->Drop());
      EXPECT_EQ(k->KeptSoFar(), 0);
      k.reset();
      EXPECT_TRUE(fs::is_empty(tree()));
      continue;
    }
    ASSERT_TRUE(pruned) << pruned.error().Text();
    k.reset();
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(tree())) {
      // The generic form has "/" on Windows too, to match the expected "d/b".
      left.push_back(fs::relative(e.path(), tree()).generic_string());
    }
    // Directory iteration has no set order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
  }
  // The whole tree takes its place; the kept folder goes.
  auto k = openTree();
  ASSERT_TRUE(k);
  // No checkpoint is recorded for this file: handing the tree over does not depend on one.
  std::ofstream(tree() / "a") << "abc";
  auto placed = k->TakeTree((dir_ / "photos").string());
  ASSERT_TRUE(placed) << placed.error().Text();
  ASSERT_TRUE((*placed)->Place());
  EXPECT_EQ((*placed)->Path(), (dir_ / "photos").string());
  // Comes after Place, since Remove deletes everything in the kept folder, and a tree not yet
  // moved out would go with it.
  k->Remove();
  // Gone once the run lets go of it and of the placed tree (Windows
  // deletes a folder when the last handle on it closes).
  k.reset();
  placed->reset();
  std::string placedBytes;
  std::ifstream(dir_ / "photos" / "a") >> placedBytes;
  EXPECT_EQ(placedBytes, "abc");
  EXPECT_FALSE(fs::exists(folder()));
}

}  // namespace
}  // namespace sidecar

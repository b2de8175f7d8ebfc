#include "landing/leftovers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "landing/names.h"
#include "landing/partial.h"
#include "landing/test_scratch.h"

namespace landing {
namespace {

namespace fs = std::filesystem;

class LeftoversTest : public ScratchTest {};

// The clean-up removes what no live run holds (a file, a folder with all it
// holds and a link in it, left as a killed run leaves them), and leaves the
// temporaries a live run holds, names kept on purpose, and anything else.
TEST_F(LeftoversTest, RemovesWhatNoLiveRunHolds) {
  auto liveFile = PartialFile::Create(at("live.bin"));
  ASSERT_TRUE(liveFile) << liveFile.error().Text();
  auto liveFolder = PartialFolder::Make(at("live"));
  ASSERT_TRUE(liveFolder) << liveFolder.error().Text();
  write(dir_ / ".dead.bin.zw-partial-0123456789abcdef", "left behind");
  fs::create_directories(dir_ / ".dead.zw-partial-00000000ffffffff" / "sub");
  write(dir_ / ".dead.zw-partial-00000000ffffffff" / "sub" / "f", "left behind");
  fs::create_directories(dir_ / "outside");
  write(dir_ / "outside" / "keep", "keep");
#ifndef _WIN32
  fs::create_directory_symlink(dir_ / "outside", dir_ / ".dead.zw-partial-00000000ffffffff" / "link");
  // A link with a temporary's name is not this program's: left alone.
  fs::create_symlink(dir_ / "outside", dir_ / ".link.zw-partial-0000000000000000");
#endif
  fs::create_directories(dir_ / ".zw-resume-00112233445566778899aabbccddeeff");
  write(dir_ / ".zw-resume-00112233445566778899aabbccddeeff" / "data", "resume me");
  write(dir_ / "dead.bin", "a user's file");

  auto removed = RemoveLeftovers(dir_);
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(*removed, 2);
  std::vector<std::string> want = {
      ".zw-resume-00112233445566778899aabbccddeeff", files::PathText(fs::path((*liveFile)->TempPath()).filename()),
      files::PathText(fs::path((*liveFolder)->TempPath()).filename()), "dead.bin", "outside"};
#ifndef _WIN32
  want.push_back(".link.zw-partial-0000000000000000");
#endif
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(), want);
  EXPECT_EQ(read(dir_ / "outside" / "keep"), "keep");

  // Once the run lets go of them, they go too.
  liveFile->reset();
  liveFolder->reset();
  auto again = RemoveLeftovers(dir_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0) << "a run removes its own temporaries";
}

#ifndef _WIN32
// A run killed midway (SIGKILL: no destructor, no clean-up) leaves its
// partial file and temporary folder; the next run into the same folder
// removes them, and not those of a run that is still at work.
TEST_F(LeftoversTest, AKilledRunsTemporariesGoAtTheNextRun) {
  // Each child makes a partial file and a temporary folder with a file in
  // it, says so, and waits to be killed.
  const auto start = [&](const std::string& name) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      auto f = PartialFile::Create(at(name + ".bin"));
      auto d = PartialFolder::Make(at(name));
      bool ok = f && (*f)->Write({reinterpret_cast<const std::uint8_t*>("part"), 4}) && d;
      if (ok) {
        auto inside = (*d)->Root().MakeFile("inside.txt");
        ok = inside.has_value();
      }
      const char c = ok ? 'r' : 'x';
      (void)!::write(ready[1], &c, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'r');
    ::close(ready[0]);
    return pid;
  };
  const auto stop = [](pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  };
  const auto temporaries = [&](const std::string& name) {
    int n = 0;
    for (const auto& e : names()) n += e.starts_with("." + name) && IsPartialName(e);
    return n;
  };

  const pid_t killed = start("killed");
  const pid_t live = start("live");
  stop(killed);
  ASSERT_EQ(temporaries("killed"), 2);
  auto removed = RemoveLeftovers(dir_);
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(temporaries("killed"), 0);
  EXPECT_EQ(temporaries("live"), 2);
  stop(live);
  removed = RemoveLeftovers(dir_);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(names(), std::vector<std::string>{});
}
#endif

// A process that must end at once removes its tracked temporaries, within
// the time it is given.
TEST_F(LeftoversTest, RemoveTrackedTakesThisProcesssTemporaries) {
  auto file = PartialFile::Create(at("a.bin"));
  ASSERT_TRUE(file);
  auto folder = PartialFolder::Make(at("b"));
  ASSERT_TRUE(folder);
  ASSERT_TRUE((*folder)->Root().MakeFile("inside.txt"));
  ASSERT_EQ(names().size(), 2u);
  RemoveTracked(std::chrono::seconds(5));
#ifdef _WIN32
  // Through the handles that hold them: gone once those are closed.
  file->reset();
  folder->reset();
#endif
  EXPECT_EQ(names(), std::vector<std::string>{});
}

#ifndef _WIN32
// A process that must end at once while a placement's folder sync runs
// removes what took a free name: its save has not succeeded.
TEST_F(LeftoversTest, RemoveTrackedTakesAnEntryWhoseSyncHasNotEnded) {
  auto file = PartialFile::Create(at("a.bin"));
  ASSERT_TRUE(file);
  slowSyncMs = 2000;
  std::thread placing([&] { (void)(*file)->Place(); });
  while (!fs::exists(dir_ / "a.bin")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  RemoveTracked(std::chrono::seconds(5));
  EXPECT_EQ(names(), std::vector<std::string>{});
  placing.join();
  slowSyncMs = 0;
}
#endif

}  // namespace
}  // namespace landing

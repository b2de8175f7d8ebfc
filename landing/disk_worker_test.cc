#include "landing/disk_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "landing/partial.h"
#include "landing/test_scratch.h"
#include "landing/write_stream.h"
#include "testing/run.h"

namespace landing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ends ctx (by cancel) after d, on ctx's executor.
void cancelAfter(boost::asio::io_context& io, async::CancelFunc cancel, std::chrono::milliseconds d) {
  auto t = std::make_shared<boost::asio::steady_timer>(io, d);
  t->async_wait([t, cancel](boost::system::error_code ec) {
    if (!ec) cancel();
  });
}

// How long a sync takes in the test below.
constexpr int kSlowSyncMs = 3000;

class DiskWorkerTest : public ScratchTest {
 protected:
  void TearDown() override {
    slowSyncMs = 0;
    ScratchTest::TearDown();
  }
  static std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }
};

// What a step gave its caller, and how long after its context ended.
struct Waited {
  Status result;
  std::chrono::milliseconds late;
};

// While a sync takes 3 s, the step's caller is answered within a second of
// the cancel or the deadline; the abandoned step goes on to its end on the
// worker, and what it left is undone there: a partial file is removed, a
// file or folder already renamed into place goes again (an older file it
// replaced is back under its name).
TEST_F(DiskWorkerTest, AnAbandonedStepIsAnsweredAtOnceAndUndone) {
  enum class Ending { cancel, deadline };
  enum class Step { flushFile, placeFile, replaceFile, placeFolder };
  const struct {
    std::string label;
    Step what;
    Ending end;
  } cases[] = {
      {"flushing a file, cancelled", Step::flushFile, Ending::cancel},
  // Windows has no folder sync: its placements have no slow step.
#ifndef _WIN32
      {"placing a file, past the deadline", Step::placeFile, Ending::deadline},
      {"replacing a file, cancelled", Step::replaceFile, Ending::cancel},
      {"placing a folder, cancelled", Step::placeFolder, Ending::cancel},
#endif
  };
  DiskWorker w;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& n : names()) fs::remove_all(dir_ / PathOf(n));
    write(dir_ / "old.txt", "old");
    slowSyncMs = 0;
    const std::string target = at(c.what == Step::replaceFile ? "old.txt" : "new");
    auto r = testsupport::RunTask([&](boost::asio::io_context& io) -> async::Task<Waited> {
      auto [base, cancel] = async::Context::Background(io.get_executor()).WithCancel();
      async::Context ctx = base;
      const auto ends = Clock::now() + 200ms;
      if (c.end == Ending::cancel) {
        cancelAfter(io, cancel, 200ms);
      } else {
        ctx = base.WithTimeout(200ms).first;
      }
      std::shared_ptr<PartialFile> file;
      std::shared_ptr<PartialFolder> folder;
      if (c.what == Step::placeFolder) {
        auto make = [target] { return PartialFolder::Make(target); };
        auto made = co_await w.Run(ctx, make);
        if (!made) co_return Waited{Fail(made.error()), 0ms};
        folder = ShareOnWorker(w, std::move(*made));
      } else {
        auto make = [target] { return PartialFile::Create(target); };
        auto made = co_await w.Run(ctx, make);
        if (!made) co_return Waited{Fail(made.error()), 0ms};
        file = ShareOnWorker(w, std::move(*made));
        auto fill = [file] { return file->Write(bytes("new")); };
        (void)co_await w.Run(ctx, fill);
      }
      slowSyncMs = kSlowSyncMs;
      Status st;
      if (c.what == Step::flushFile) {
        auto flush = [file] { return file->Flush(); };
        st = co_await w.Run(ctx, flush);
      } else if (file) {
        auto place = [file] { return file->Place(); };
        std::function<void(Status&)> undo = [file](Status& s) {
          if (s) file->Unplace();
        };
        st = co_await w.Run(ctx, place, undo);
      } else {
        auto place = [folder] { return folder->Place(); };
        std::function<void(Status&)> undo = [folder](Status& s) {
          if (s) folder->Unplace();
        };
        st = co_await w.Run(ctx, place, undo);
      }
      co_return Waited{st, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ends)};
    });
    ASSERT_FALSE(r.result);
    EXPECT_TRUE(r.result.error() == (c.end == Ending::cancel ? ErrCanceled() : ErrDeadlineExceeded()))
        << r.result.error().Text();
    EXPECT_LT(r.late, 1000ms);
    std::cout << c.label << ": answered " << r.late.count() << " ms after the end, the sync taking " << kSlowSyncMs
              << " ms\n";
    // Once the worker is past the slow sync, nothing of the save is left.
    EXPECT_TRUE(w.Settle(20s));
    EXPECT_EQ(names(), std::vector<std::string>{"old.txt"});
    EXPECT_EQ(read(dir_ / "old.txt"), "old");
  }
}

// A step whose caller has stopped waiting before it started never runs;
// steps run one at a time in the order they were queued.
TEST_F(DiskWorkerTest, StepsRunInOrderAndAbandonedOnesNotAtAll) {
  DiskWorker w;
  std::vector<int> ran;
  std::atomic<bool> late{false};
  auto r = testsupport::RunTask([&](boost::asio::io_context& io) -> async::Task<Status> {
    auto ctx = async::Context::Background(io.get_executor());
    for (int i = 0; i < 3; ++i) {
      auto step = [&ran, i]() -> Status {
        ran.push_back(i);
        return {};
      };
      auto st = co_await w.Run(ctx, step);
      if (!st) co_return st;
    }
    // The worker is busy for 600 ms; the next step's caller gives up
    // after 100.
    w.Post([] { std::this_thread::sleep_for(600ms); });
    auto [brief, cancel] = ctx.WithTimeout(100ms);
    auto step = [&late]() -> Status {
      late = true;
      return {};
    };
    auto st = co_await w.Run(brief, step);
    cancel();
    co_return st;
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == ErrDeadlineExceeded());
  EXPECT_TRUE(w.Settle(5s));
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(late);
}

// Pieces reach the sink whole and in order, with never more than the limit
// queued while the sink is slower than the writer; the sink's first failure
// is the stream's from then on, and the sink is not called again.
TEST_F(DiskWorkerTest, AWriteStreamIsBoundedOrderedAndStopsAtAFailure) {
  DiskWorker w;
  constexpr std::size_t kLimit = 64 << 10;
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing" : "whole");
    std::mutex mu;
    std::string got;
    int calls = 0;
    const Error full("write x: No space left on device", ErrorKind::file);
    WriteStream::Sink sink = [&](std::span<const std::uint8_t> piece) -> Status {
      std::this_thread::sleep_for(2ms);
      std::lock_guard lock(mu);
      ++calls;
      if (failing && calls == 5) return Fail(full);
      got.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return {};
    };
    std::string sent;
    std::size_t mostQueued = 0;
    auto r = testsupport::RunTask([&](boost::asio::io_context& io) -> async::Task<Status> {
      auto ctx = async::Context::Background(io.get_executor());
      WriteStream s(w, sink, kLimit);
      for (int i = 0; i < 60; ++i) {
        const std::string piece(10000 + i, static_cast<char>('a' + i % 26));
        const auto view = bytes(piece);
        auto st = co_await s.Write(ctx, view);
        mostQueued = std::max(mostQueued, s.Queued());
        if (!st) co_return st;
        sent += piece;
      }
      co_return co_await s.Finish(ctx);
    });
    EXPECT_TRUE(w.Settle(5s));
    EXPECT_LE(mostQueued, kLimit);
    EXPECT_GT(mostQueued, kLimit / 2) << "the writer ran ahead of the sink";
    if (!failing) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_TRUE(got == sent);
      EXPECT_EQ(calls, 60);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error() == full);
      EXPECT_EQ(calls, 5);
      EXPECT_EQ(got, sent.substr(0, got.size()));
    }
  }
}

}  // namespace
}  // namespace landing

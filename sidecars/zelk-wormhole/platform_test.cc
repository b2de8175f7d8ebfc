#include "sidecars/zelk-wormhole/platform.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "sidecars/zelk-wormhole/paths.h"

#ifdef _WIN32
// windows.h before the headers that use it.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#endif

namespace sidecar {
namespace {

TEST(OfferedNames, CheckedOnWindowsOnly) {
#ifdef _WIN32
  // The base name is what would be created: the volume and the directory
  // parts of an offered path are dropped first.
  EXPECT_TRUE(CheckOfferedName("C:\\Users\\x\\report.txt"));
  EXPECT_TRUE(CheckOfferedName("CON\\report.txt"));
  auto device = CheckOfferedName("C:\\Users\\x\\NUL.txt");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().Text(), "offered name \"C:\\\\Users\\\\x\\\\NUL.txt\": \"NUL\" is a device name on Windows");
  auto stream = CheckOfferedName("C:evil.txt:hidden");
  ASSERT_FALSE(stream);
  EXPECT_NE(stream.error().Text().find("alternate data stream"), std::string::npos);
#else
  for (const char* name : {"CON", "a:b", "what?", "name."}) EXPECT_TRUE(CheckOfferedName(name)) << name;
#endif
}

#ifdef _WIN32

TEST(Platform, Utf8AndUtf16) {
  const std::string utf8 = "h\u00e9llo \u2713 \u043f\u0440\u0438\u0432\u0435\u0442 \U0001F642";
  const std::wstring wide = L"h\u00e9llo \u2713 \u043f\u0440\u0438\u0432\u0435\u0442 \U0001F642";
  EXPECT_EQ(Utf8FromWide(wide), utf8);
  EXPECT_EQ(WideFromUtf8(utf8), wide);
  EXPECT_EQ(Utf8FromWide(std::wstring(1, wchar_t(0xD800))), "\xEF\xBF\xBD");  // unpaired surrogate
  EXPECT_EQ(FsPath(utf8).wstring(), wide);
}

TEST(Platform, StdoutIsBinary) {
  PrepareStdout();
  // _setmode answers with the mode it replaces.
  EXPECT_EQ(_setmode(_fileno(stdout), _O_TEXT), _O_BINARY);
  PrepareStdout();
}

TEST(Platform, ConsoleEventsInterruptTheRun) {
  boost::asio::io_context io;
  int interrupts = 0;
  std::thread::id ranOn;
  InterruptWatch control(io, [&] {
    ++interrupts;
    ranOn = std::this_thread::get_id();
  });
  // Not events of a run's end: left to the next handler.
  EXPECT_FALSE(HandleConsoleControl(CTRL_LOGOFF_EVENT));
  EXPECT_TRUE(HandleConsoleControl(CTRL_C_EVENT));
  EXPECT_TRUE(HandleConsoleControl(CTRL_BREAK_EVENT));
  EXPECT_EQ(interrupts, 0) << "the handler runs on a thread of its own: it only posts";
  io.run();
  io.restart();
  EXPECT_EQ(interrupts, 2);
  EXPECT_EQ(ranOn, std::this_thread::get_id());

  // Closing the console: the interrupt is posted and the handler never
  // returns, since Windows ends the process when it does.
  std::thread([] { HandleConsoleControl(CTRL_CLOSE_EVENT); }).detach();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (interrupts < 3 && std::chrono::steady_clock::now() < until) {
    io.run_for(std::chrono::milliseconds(20));
    io.restart();
  }
  EXPECT_EQ(interrupts, 3);
}

// The handler stays once a run is over: an event then ends nothing (the
// process goes on to write its last line), and is counted for a later run.
TEST(Platform, TheHandlerStaysAfterTheRun) {
  boost::asio::io_context io;
  {
    InterruptWatch control(io, [] {});
  }
  EXPECT_TRUE(HandleConsoleControl(CTRL_C_EVENT));
  EXPECT_TRUE(HandleConsoleControl(CTRL_BREAK_EVENT));
  int interrupts = 0;
  InterruptWatch next(io, [&] { ++interrupts; });
  io.run();
  EXPECT_EQ(interrupts, 2);
}

#endif

}  // namespace
}  // namespace sidecar

#include "sidecars/zelk-wormhole/platform.h"

#include <boost/asio/post.hpp>
#include <cstdio>
#include <mutex>

#ifdef _WIN32
// windows.h before the headers that use it.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#endif

namespace sidecar {

#ifdef _WIN32

std::string utf8FromWide(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wideFromUtf8(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::vector<std::string> commandLineArgs(int, char**) {
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  if (wargv == nullptr) return args;
  for (int i = 1; i < n; ++i) args.push_back(utf8FromWide(wargv[i]));
  LocalFree(wargv);
  return args;
}

void prepareStdout() { _setmode(_fileno(stdout), _O_BINARY); }

namespace {

// The installed handler's target; the handler runs on a thread of its own.
std::mutex controlMu;
boost::asio::io_context* controlIo = nullptr;
std::function<void()> controlInterrupt;

BOOL WINAPI consoleHandler(DWORD event) { return handleConsoleControl(event); }

}  // namespace

int handleConsoleControl(unsigned long event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  {
    std::lock_guard lock(controlMu);
    if (controlIo == nullptr) return FALSE;
    boost::asio::post(*controlIo, controlInterrupt);
  }
  if (event == CTRL_CLOSE_EVENT) {
    // Returning would end the process now, before the run has told its
    // peer and written its last line.
    for (;;) Sleep(INFINITE);
  }
  return TRUE;
}

consoleControl::consoleControl(boost::asio::io_context& io, std::function<void()> interrupt) {
  std::lock_guard lock(controlMu);
  controlIo = &io;
  controlInterrupt = std::move(interrupt);
  SetConsoleCtrlHandler(consoleHandler, TRUE);
}

consoleControl::~consoleControl() {
  SetConsoleCtrlHandler(consoleHandler, FALSE);
  std::lock_guard lock(controlMu);
  controlIo = nullptr;
  controlInterrupt = nullptr;
}

#else

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

void prepareStdout() {}

consoleControl::consoleControl(boost::asio::io_context&, std::function<void()>) {}
consoleControl::~consoleControl() = default;

#endif

}  // namespace sidecar

#include "sidecars/zelk-wormhole/platform.h"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "sidecars/zelk-wormhole/event.h"

#ifdef _WIN32
// windows.h before the headers that use it.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <tlhelp32.h>
#else
#include <poll.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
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

std::vector<std::string> CommandLineArgs(int, char**) {
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  if (wargv == nullptr) return args;
  for (int i = 1; i < n; ++i) args.push_back(utf8FromWide(wargv[i]));
  LocalFree(wargv);
  return args;
}

void PrepareStdout() { _setmode(_fileno(stdout), _O_BINARY); }

namespace {

// The installed handler's target; the handler runs on a thread of its own.
// Without a run, events are counted while CatchEarlySignals has asked for
// it, and left to the next handler otherwise.
std::mutex controlMu;
boost::asio::io_context* controlIo = nullptr;
std::function<void()> controlInterrupt;
bool catching = false;
int earlyEvents = 0;

BOOL WINAPI consoleHandler(DWORD event) { return handleConsoleControl(event); }

}  // namespace

void CatchEarlySignals() {
  std::lock_guard lock(controlMu);
  if (catching) return;
  catching = true;
  SetConsoleCtrlHandler(consoleHandler, TRUE);
}

int TakeEarlySignals() {
  std::lock_guard lock(controlMu);
  return std::exchange(earlyEvents, 0);
}

int handleConsoleControl(unsigned long event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  {
    std::lock_guard lock(controlMu);
    if (controlIo != nullptr) {
      boost::asio::post(*controlIo, controlInterrupt);
    } else if (catching) {
      ++earlyEvents;
    } else {
      return FALSE;
    }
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

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

void PrepareStdout() {}

consoleControl::consoleControl(boost::asio::io_context&, std::function<void()>) {}
consoleControl::~consoleControl() = default;

namespace {

// Written by the signal handler, read once the run's own handlers are in
// place (they replace it, so nothing writes it then).
volatile std::sig_atomic_t earlyCount = 0;

extern "C" void CountSignal(int) { earlyCount = earlyCount + 1; }

#ifdef __linux__
// The parent when the process started, and whether that has been recorded.
// Constant-initialised: CatchEarlySignals may run before any initialiser.
pid_t initialParent = 0;
bool parentRecorded = false;

extern "C" void IgnoreSignal(int) {}

// The signal the kernel sends when the parent ends. Not one a host sends:
// its arrival is checked against the parent recorded at start.
int parentDeathSignal() { return SIGRTMIN; }
#endif

}  // namespace

void CatchEarlySignals() {
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigset_t unblock;
  sigemptyset(&unblock);
  sa.sa_handler = CountSignal;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    (void)sigaction(s, &sa, nullptr);
    sigaddset(&unblock, s);
  }
#ifdef __linux__
  sa.sa_handler = IgnoreSignal;
  (void)sigaction(parentDeathSignal(), &sa, nullptr);
  sigaddset(&unblock, parentDeathSignal());
  if (!parentRecorded) {
    parentRecorded = true;
    initialParent = getppid();
    (void)prctl(PR_SET_PDEATHSIG, parentDeathSignal());
    // A parent that ended before the request left nobody to send the
    // signal: hostWatch compares the parent again.
  }
#endif
  (void)sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

int TakeEarlySignals() {
  const int n = earlyCount;
  earlyCount = 0;
  return n;
}

#endif

// What the watching threads need to reach the run: its io_context, until
// the watch goes away.
struct hostWatch::state {
  std::mutex mu;
  boost::asio::io_context* io = nullptr;
  std::function<void()> gone;

  void Post() {
    std::lock_guard lock(mu);
    if (io != nullptr) boost::asio::post(*io, gone);
  }
};

#ifdef _WIN32

namespace {

DWORD parentProcessId() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) {
      parent = e.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snap);
  return parent;
}

ULONGLONG creationTime(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

struct hostWatch::parentSignal {};

hostWatch::hostWatch(boost::asio::io_context& io, std::function<void()> gone) : st_(std::make_shared<state>()) {
  st_->io = &io;
  st_->gone = gone;
  OnWriteFailure(gone);
  // The parent by its process id, which Windows reuses: a process of that
  // id created after this one is not the parent, which has ended then.
  const DWORD pid = parentProcessId();
  if (pid == 0) return;
  HANDLE parent = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (parent == nullptr) {
    // No such process any more; a parent this process may not open (of
    // another user) is not watched.
    if (GetLastError() == ERROR_INVALID_PARAMETER) boost::asio::post(io, gone);
    return;
  }
  if (creationTime(parent) > creationTime(GetCurrentProcess())) {
    CloseHandle(parent);
    boost::asio::post(io, gone);
    return;
  }
  std::thread([st = st_, parent] {
    if (WaitForSingleObject(parent, INFINITE) == WAIT_OBJECT_0) st->Post();
    CloseHandle(parent);
  }).detach();
}

#else

#ifdef __linux__
// The parent-death signal, taken on the run's thread.
struct hostWatch::parentSignal {
  explicit parentSignal(boost::asio::io_context& io) : set(io, parentDeathSignal()) {}
  boost::asio::signal_set set;
};

namespace {

void awaitParentDeath(boost::asio::signal_set& set, std::function<void()> gone) {
  set.async_wait([&set, gone](const boost::system::error_code& ec, int) {
    if (ec) return;
    // Also sent when only the thread that started this process ends; the
    // parent process has ended when this process has another parent.
    if (getppid() != initialParent) {
      gone();
      return;
    }
    awaitParentDeath(set, gone);
  });
}

}  // namespace
#else
struct hostWatch::parentSignal {};
#endif

hostWatch::hostWatch(boost::asio::io_context& io, std::function<void()> gone) : st_(std::make_shared<state>()) {
  st_->io = &io;
  st_->gone = gone;
  OnWriteFailure(gone);
  // A thread waits for standard output to report an error or a hang-up: a
  // pipe or socket whose reading end is gone. No event is asked for, so
  // poll wakes for nothing else, and the descriptor's flags stay as they
  // are (an event loop would make it non-blocking).
  std::thread([st = st_] {
    pollfd out{1, 0, 0};
    for (;;) {
      const int n = ::poll(&out, 1, -1);
      if (n > 0 && (out.revents & (POLLERR | POLLHUP)) != 0) break;
      if (n > 0 && (out.revents & POLLNVAL) != 0) return;  // no standard output at all
    }
    st->Post();
  }).detach();
#ifdef __linux__
  parent_ = std::make_unique<parentSignal>(io);
  awaitParentDeath(parent_->set, gone);
  if (parentRecorded && getppid() != initialParent) boost::asio::post(io, gone);
#endif
}

#endif

hostWatch::~hostWatch() {
  OnWriteFailure(nullptr);
  std::lock_guard lock(st_->mu);
  st_->io = nullptr;
}

}  // namespace sidecar

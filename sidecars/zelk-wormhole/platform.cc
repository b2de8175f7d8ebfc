#include "sidecars/zelk-wormhole/platform.h"

#include <array>
#include <boost/asio/post.hpp>
#include <cerrno>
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
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace sidecar {

#ifdef _WIN32

std::string Utf8FromWide(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring WideFromUtf8(std::string_view s) {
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
  for (int i = 1; i < n; ++i) args.push_back(Utf8FromWide(wargv[i]));
  LocalFree(wargv);
  return args;
}

void PrepareStdout() { _setmode(_fileno(stdout), _O_BINARY); }

namespace {

// The installed handler's target; the handler runs on a thread of its own.
// Without a watch, events are counted once CatchEarlySignals has installed
// the handler (and left to the next handler before, which only a test
// meets).
std::mutex controlMu;
boost::asio::io_context* controlIo = nullptr;
std::function<void()> controlInterrupt;
bool catching = false;
int earlyEvents = 0;

BOOL WINAPI consoleHandler(DWORD event) { return HandleConsoleControl(event); }

}  // namespace

void CatchEarlySignals() {
  std::lock_guard lock(controlMu);
  if (catching) return;
  catching = true;
  SetConsoleCtrlHandler(consoleHandler, TRUE);
}

int HandleConsoleControl(unsigned long event) {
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

struct InterruptWatch::Reader {};

InterruptWatch::InterruptWatch(boost::asio::io_context& io, std::function<void()> interrupt) {
  CatchEarlySignals();
  std::lock_guard lock(controlMu);
  controlIo = &io;
  controlInterrupt = std::move(interrupt);
  for (int n = std::exchange(earlyEvents, 0); n > 0; --n) boost::asio::post(io, controlInterrupt);
}

// The handler stays: events from now on are counted for the next watch.
InterruptWatch::~InterruptWatch() {
  std::lock_guard lock(controlMu);
  controlIo = nullptr;
  controlInterrupt = nullptr;
}

#else

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

void PrepareStdout() {}

namespace {

// Each signal is recorded as one byte written to a pipe, by a handler that
// never changes from the first call of CatchEarlySignals until the process
// exits; a watch reads the bytes on the run's thread. Made in the first
// call, before any handler can write; the write ends are non-blocking, so a
// full pipe (far more signals than anyone sends) drops a byte rather than
// stopping the handler. -1: not made (the signal is then only passed over).
int interruptPipe[2] = {-1, -1};

extern "C" void RecordInterrupt(int) {
  const int saved = errno;
  if (interruptPipe[1] >= 0) (void)!::write(interruptPipe[1], "i", 1);
  errno = saved;
}

#ifdef __linux__
// The parent when the process started, and whether that has been recorded.
// Constant-initialised: CatchEarlySignals may run before any initialiser.
pid_t initialParent = 0;
bool parentRecorded = false;
int parentPipe[2] = {-1, -1};

extern "C" void RecordParentSignal(int) {
  const int saved = errno;
  if (parentPipe[1] >= 0) (void)!::write(parentPipe[1], "p", 1);
  errno = saved;
}

// The signal the kernel sends when the parent ends. Not one a host sends:
// its arrival is checked against the parent recorded at start.
int parentDeathSignal() { return SIGRTMIN; }
#endif

// A pipe whose ends close on exec, the write end non-blocking.
void makePipe(int (&fds)[2]) {
  if (fds[0] >= 0 || ::pipe(fds) != 0) return;
  for (int fd : fds) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  (void)::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
}

}  // namespace

// Reads a signal pipe on the run's thread and calls each() per byte. Going
// away, it gives the descriptor back rather than closing it: the handler
// goes on writing into it for the next reader.
class SignalPipeReader {
 public:
  SignalPipeReader(boost::asio::io_context& io, int fd, std::function<void()> each)
      : pipe_(io, fd), st_(std::make_shared<State>()) {
    st_->each = std::move(each);
    read();
  }
  ~SignalPipeReader() {
    st_->each = nullptr;
    (void)pipe_.release();
  }
  SignalPipeReader(const SignalPipeReader&) = delete;
  SignalPipeReader& operator=(const SignalPipeReader&) = delete;

 private:
  // Shared with the read in progress, whose completion may come after the
  // reader has gone: it then finds no each() and touches nothing else.
  struct State {
    std::array<char, 64> buf;
    std::function<void()> each;
  };

  // Each signal's call is posted, not made from the read's completion: it
  // runs after the work that was already due, as a handler of the run's
  // own would.
  void read() {
    pipe_.async_read_some(boost::asio::buffer(st_->buf),
                          [this, st = st_](const boost::system::error_code& ec, std::size_t n) {
                            if (ec || !st->each) return;
                            for (std::size_t i = 0; i < n; ++i) {
                              boost::asio::post(pipe_.get_executor(), [st] {
                                if (st->each) st->each();
                              });
                            }
                            read();
                          });
  }

  boost::asio::posix::stream_descriptor pipe_;
  std::shared_ptr<State> st_;
};

void CatchEarlySignals() {
  makePipe(interruptPipe);
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigset_t unblock;
  sigemptyset(&unblock);
  sa.sa_handler = RecordInterrupt;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    (void)sigaction(s, &sa, nullptr);
    sigaddset(&unblock, s);
  }
#ifdef __linux__
  makePipe(parentPipe);
  sa.sa_handler = RecordParentSignal;
  (void)sigaction(parentDeathSignal(), &sa, nullptr);
  sigaddset(&unblock, parentDeathSignal());
  if (!parentRecorded) {
    parentRecorded = true;
    initialParent = getppid();
    (void)prctl(PR_SET_PDEATHSIG, parentDeathSignal());
    // A parent that ended before the request left nobody to send the
    // signal: HostWatch compares the parent again.
  }
#endif
  (void)sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

struct InterruptWatch::Reader : SignalPipeReader {
  using SignalPipeReader::SignalPipeReader;
};

InterruptWatch::InterruptWatch(boost::asio::io_context& io, std::function<void()> interrupt) {
  CatchEarlySignals();
  if (interruptPipe[0] >= 0) reader_ = std::make_unique<Reader>(io, interruptPipe[0], std::move(interrupt));
}

InterruptWatch::~InterruptWatch() = default;

#endif

// What the watching threads need to reach the run: its io_context, until
// the watch goes away.
struct HostWatch::State {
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

struct HostWatch::ParentSignal {};

HostWatch::HostWatch(boost::asio::io_context& io, std::function<void()> gone) : st_(std::make_shared<State>()) {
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
// The parent-death signal, taken on the run's thread. The kernel also sends
// it when only the thread that started this process ends; the parent
// process has ended when this process has another parent.
struct HostWatch::ParentSignal : SignalPipeReader {
  ParentSignal(boost::asio::io_context& io, std::function<void()> gone)
      : SignalPipeReader(io, parentPipe[0], [gone = std::move(gone)] {
          if (getppid() != initialParent) gone();
        }) {}
};
#else
struct HostWatch::ParentSignal {};
#endif

HostWatch::HostWatch(boost::asio::io_context& io, std::function<void()> gone) : st_(std::make_shared<State>()) {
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
  CatchEarlySignals();
  if (parentPipe[0] >= 0) parent_ = std::make_unique<ParentSignal>(io, gone);
  if (parentRecorded && getppid() != initialParent) boost::asio::post(io, gone);
#endif
}

#endif

HostWatch::~HostWatch() {
  OnWriteFailure(nullptr);
  std::lock_guard lock(st_->mu);
  st_->io = nullptr;
}

}  // namespace sidecar

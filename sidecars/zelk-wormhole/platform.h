// The edges of the process that differ on Windows: the command line, the
// standard output's mode, and the signals (console control events there).
// Everything past these edges works with UTF-8 text and "\n" line ends on
// every platform.
#ifndef ZW_SIDECARS_ZELK_WORMHOLE_PLATFORM_H_
#define ZW_SIDECARS_ZELK_WORMHOLE_PLATFORM_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace sidecar {

// The arguments after the program name, as UTF-8. On Windows they are read
// from the UTF-16 command line (GetCommandLineW): argv holds them in the
// ANSI code page, where a character outside it arrives as "?". Elsewhere
// argv is taken as it is.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// Standard output writes bytes unchanged: on Windows it is put in binary
// mode, so that an event line ends in "\n" alone. Nothing to do elsewhere.
void PrepareStdout();

// The signals that end a run: SIGINT, SIGTERM and SIGHUP; on Windows the
// console control events CTRL_C_EVENT, CTRL_BREAK_EVENT and
// CTRL_CLOSE_EVENT. CatchEarlySignals installs the process's handlers for
// them at the earliest moment the program can, and they stay installed
// until the process exits: a handler only records the signal, so no signal
// ends the process by its default action, neither before the run nor while
// the run ends and writes its last line. It also undoes an "ignore" or a
// block of these signals inherited from the parent. main.cc calls it before
// any static initialiser (Linux: from the executable's preinit array) or
// from one (elsewhere); calling it again does nothing more. On Linux the
// first call also records the parent process and asks the kernel for a
// signal when it ends, which a handler records the same way (HostWatch
// takes it).
void CatchEarlySignals();

// While it lives, calls interrupt() on io's thread once for every signal of
// CatchEarlySignals, those recorded before it included; signals that come
// after it has gone are recorded for the next watch. A host sends
// CTRL_BREAK_EVENT to a sidecar it started with CREATE_NEW_PROCESS_GROUP by
// GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, <the child's process id>).
// After CTRL_CLOSE_EVENT Windows ends the process as soon as the handler
// returns, so for that event the handler does not return: the process ends
// when the run has written its last line and exits (or when Windows' grace
// time runs out). Calls CatchEarlySignals first. One at a time per process.
class InterruptWatch {
 public:
  InterruptWatch(boost::asio::io_context& io, std::function<void()> interrupt);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  struct Reader;

 private:
  std::unique_ptr<Reader> reader_;
};

// Calls gone() on io's thread when the host has gone away while the run is
// on, so that the run ends as cancelled (the peer told, the mailbox closed,
// a partial file removed) rather than finishing unseen:
// - a line of standard output could not be written (everywhere);
// - Linux and other POSIX systems: the reading end of standard output was
//   closed, noticed at once also while no line is written (a pipe or a
//   socket reports it; a file or a terminal never does, and a terminal's
//   hang-up sends SIGHUP anyway);
// - Linux: the parent process ended (the kernel's parent-death signal,
//   checked against the parent recorded at start, so the end of only the
//   thread that started the sidecar does not count);
// - Windows: the parent process ended (its handle, waited on by a thread).
//   A reading end closed while the parent lives is noticed there only at
//   the next line written.
// gone() may be called more than once. One at a time per process.
class HostWatch {
 public:
  HostWatch(boost::asio::io_context& io, std::function<void()> gone);
  ~HostWatch();
  HostWatch(const HostWatch&) = delete;
  HostWatch& operator=(const HostWatch&) = delete;

  struct State;

 private:
  std::shared_ptr<State> st_;
  struct ParentSignal;
  std::unique_ptr<ParentSignal> parent_;
};

#ifdef _WIN32
// UTF-16 and UTF-8; an unpaired surrogate or an invalid byte becomes U+FFFD.
std::string Utf8FromWide(std::wstring_view w);
std::wstring WideFromUtf8(std::string_view s);

// The console control handler itself (for tests): TRUE for the events it
// handles, FALSE for the others, which go on to the next handler.
int HandleConsoleControl(unsigned long event);
#endif

}  // namespace sidecar

#endif  // ZW_SIDECARS_ZELK_WORMHOLE_PLATFORM_H_

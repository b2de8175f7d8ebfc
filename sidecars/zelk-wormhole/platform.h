// The edges of the process that differ on Windows: the command line, the
// standard output's mode, and the console control events. Everything past
// these edges works with UTF-8 text and "\n" line ends on every platform.
#ifndef ZW_SIDECARS_ZELK_WORMHOLE_PLATFORM_H_
#define ZW_SIDECARS_ZELK_WORMHOLE_PLATFORM_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace sidecar {

// The arguments after the program name, as UTF-8. On Windows they are read
// from the UTF-16 command line (GetCommandLineW): argv holds them in the
// ANSI code page, where a character outside it arrives as "?". Elsewhere
// argv is taken as it is.
std::vector<std::string> commandLineArgs(int argc, char** argv);

// Standard output writes bytes unchanged: on Windows it is put in binary
// mode, so that an event line ends in "\n" alone. Nothing to do elsewhere.
void prepareStdout();

// Windows: CTRL_C_EVENT, CTRL_BREAK_EVENT and CTRL_CLOSE_EVENT call
// interrupt() on io's thread, as SIGINT and SIGTERM do on Linux. A host
// sends CTRL_BREAK_EVENT to a sidecar it started with
// CREATE_NEW_PROCESS_GROUP by GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT,
// <the child's process id>). After CTRL_CLOSE_EVENT Windows ends the
// process as soon as the handler returns, so for that event the handler
// does not return: the process ends when the run has written its last line
// and exits (or when Windows' grace time runs out). Elsewhere this does
// nothing. One at a time per process.
class consoleControl {
 public:
  consoleControl(boost::asio::io_context& io, std::function<void()> interrupt);
  ~consoleControl();
  consoleControl(const consoleControl&) = delete;
  consoleControl& operator=(const consoleControl&) = delete;
};

#ifdef _WIN32
// UTF-16 and UTF-8; an unpaired surrogate or an invalid byte becomes U+FFFD.
std::string utf8FromWide(std::wstring_view w);
std::wstring wideFromUtf8(std::string_view s);

// The console control handler itself (for tests): TRUE for the events it
// handles, FALSE for the others, which go on to the next handler.
int handleConsoleControl(unsigned long event);
#endif

}  // namespace sidecar

#endif  // ZW_SIDECARS_ZELK_WORMHOLE_PLATFORM_H_

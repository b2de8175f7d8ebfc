// Child processes for end-to-end tests: started with their standard output
// and error on pipes, read line by line, stopped by process id.
#ifndef ZW_TESTING_PROCESS_H_
#define ZW_TESTING_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class Process {
 public:
  // Starts argv[0] (a path) with the given arguments. Throws on failure.
  explicit Process(std::vector<std::string> argv);
  ~Process();  // kills the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The next line of standard output without its line feed; empty optional
  // at end of output or when `limit` passes first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits for the exit, reading the rest of both outputs; the exit status,
  // or -1 when `limit` passes first (the process is then killed).
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Everything read from standard output / error so far (after wait: all).
  const std::vector<std::string>& StdoutLines() const { return outLines_; }
  const std::string& StderrText() const { return err_; }

  void Kill();  // SIGKILL to this process id
  pid_t Pid() const { return pid_; }

 private:
  void pump(std::chrono::milliseconds limit, bool untilLine);
  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string outBuf_, err_;
  std::vector<std::string> outLines_;
  std::size_t consumed_ = 0;
  bool exited_ = false;
  int status_ = -1;
};

// The build folder (ZW_BIN_DIR, set by the test runner).
std::string BinDir();
// Path of a built program, relative to the build folder.
std::string BinPath(const std::string& rel);

}  // namespace testsupport

#endif  // ZW_TESTING_PROCESS_H_

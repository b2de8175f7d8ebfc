/*
 * Runs a child process with its standard output and error captured through pipes. pump does all
 * the reading, for both ReadLine and Wait, so output is collected only while one of them runs.
 * Once Wait has reaped the child, exited_ and status_ hold the result for later calls.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace testsupport {

Process::Process(std::vector<std::string> argv) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // These pointers borrow from argv's strings, which outlive the spawn; the list must end in a
  // null pointer.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // posix_spawn does not search PATH, and it returns its error number instead of setting errno.
  int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held these write ends, the pipes would never reach end of file.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  outFd_ = out[0];
  errFd_ = err[0];
}

Process::~Process() {
  if (!exited_) {
    Kill();
    Wait(std::chrono::seconds(10));
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void Process::Kill() {
  // A reaped pid may belong to another process by now, hence the exited_ check.
  if (!exited_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

// With untilLine, returns once an unread line is queued; otherwise reads until both pipes close or
// the limit passes.
void Process::pump(std::chrono::milliseconds limit, bool untilLine) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (untilLine && consumed_ < outLines_.size()) return;
    if (outFd_ < 0 && errFd_ < 0) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd fds[2];
    int n = 0;
    if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
    int rc = poll(fds, n, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return;
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      bool isOut = fds[i].fd == outFd_;
      if (got <= 0) {
        close(fds[i].fd);
        (isOut ? outFd_ : errFd_) = -1;
        // Output that ends without a newline still counts as a last line.
        if (isOut && !outBuf_.empty()) {
          outLines_.push_back(outBuf_);
          outBuf_.clear();
        }
        continue;
      }
      if (!isOut) {
        err_.append(buf, static_cast<std::size_t>(got));
        continue;
      }
      outBuf_.append(buf, static_cast<std::size_t>(got));
      std::size_t pos;
      // "ab\ncd" queues "ab" and keeps "cd" until more bytes or end of file arrive.
      while ((pos = outBuf_.find('\n')) != std::string::npos) {
        outLines_.push_back(outBuf_.substr(0, pos));
        outBuf_.erase(0, pos + 1);
      }
    }
  }
}

std::optional<std::string> Process::ReadLine(std::chrono::milliseconds limit) {
  pump(limit, true);
  if (consumed_ < outLines_.size()) return outLines_[consumed_++];
  // Covers both a timeout and the end of the output.
  return std::nullopt;
}

int Process::Wait(std::chrono::milliseconds limit) {
  if (exited_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // Death by a signal is reported as the shell does: SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // The pipes can still hold output after the exit. The limit matters when a descendant keeps
      // a write end open.
      pump(std::chrono::milliseconds(2000), false);
      // Marks lines not yet read as consumed, so a later ReadLine does not return them.
      consumed_ = outLines_.size();
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      Kill();
      waitpid(pid_, &st, 0);
      exited_ = true;
      // -1 cannot be mistaken for an exit code, which is 0 to 255.
      status_ = -1;
      return -1;
    }
    // Draining between checks lets a child blocked on a full pipe go on and exit.
    pump(std::chrono::milliseconds(20), false);
  }
}

std::string BinDir() {
  const char* d = std::getenv("ZW_BIN_DIR");
  if (d == nullptr) throw std::runtime_error("ZW_BIN_DIR is not set");
  return d;
}

std::string BinPath(const std::string& rel) { return BinDir() + "/" + rel; }

}  // namespace testsupport

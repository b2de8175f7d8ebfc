// tcp-copy: a plain loopback TCP copy of a file into another file, one
// sending and one receiving process, with 256 KiB buffers; the baseline
// without any cryptography. Prints MB/s.
//
//   tcp-copy FILE OUT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

// The parent receives and the forked child sends, so the two ends run as separate processes and
// share only the listening address.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tcp-copy FILE OUT\n");
    return 2;
  }
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is left at zero, so bind picks a free one and getsockname writes it back into addr,
  // which the child inherits through fork. Listening before the fork lets the child's connect
  // succeed even if the parent has not reached accept yet.
  if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 1) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 1;
  std::vector<char> buf(256 * 1024);
  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(1);
    std::FILE* in = std::fopen(argv[1], "rb");
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
      // write may take fewer bytes than asked, so off advances until the whole block just read has
      // gone out.
      for (std::size_t off = 0; off < n;) {
        ssize_t w = write(s, buf.data() + off, n - off);
        if (w <= 0) _exit(1);
        off += static_cast<std::size_t>(w);
      }
    }
    // Closing the socket gives the parent its end of stream, which ends its read loop.
    close(s);
    _exit(0);
  }
  int c = accept(ls, nullptr, nullptr);
  std::FILE* out = std::fopen(argv[2], "wb");
  long long total = 0;
  ssize_t r;
  while ((r = read(c, buf.data(), buf.size())) > 0) {
    std::fwrite(buf.data(), 1, static_cast<std::size_t>(r), out);
    total += r;
  }
  std::fclose(out);
  int st = 0;
  // The clock is read only after the child has ended, so the time covers both processes from fork
  // to exit.
  waitpid(child, &st, 0);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("tcp copy %.1f MB/s (%.3f s)\n", static_cast<double>(total) / 1e6 / secs, secs);
  return 0;
}

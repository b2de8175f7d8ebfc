// zw-wan-link: a WAN link emulated in user space between two network
// namespaces (the test machines' kernels have no netem). It attaches to a
// TUN device in each namespace and carries every IP packet from one to the
// other as a long, narrow link would: each direction serialises packets at
// the rate behind a bounded buffer (tail drop when it is full), holds each
// one for the one-way delay, drops packets at random with the loss
// probability, and drops everything while an outage is switched on.
//
//   zw-wan-link --a NETNS:IFNAME --b NETNS:IFNAME [--delay 20ms] [--rate 50mbit]
//               [--buffer 50ms|BYTES] [--loss P] [--seed N] [--slots N]
//               [--control FIFO] [--realtime]
//
// NETNS is a namespace file (/var/run/netns/NAME, /proc/PID/ns/net), a name
// under /var/run/netns, or empty for this process's own namespace. IFNAME is
// attached if it exists (e.g. made by `ip tuntap add mode tun`) and made
// otherwise. Once both are attached the program prints "ready" on standard
// output and runs until SIGINT or SIGTERM; then it prints its counters.
//
// The control FIFO (made if missing) takes one command per line, applied at
// once; DIR is "a-to-b" or "b-to-a", both directions when left out:
//   outage on [DIR]     drop every packet, also those already on the way
//   outage off [DIR]
//   loss P [DIR]        drop each packet with probability P (0 to 1)
//   stats               print the counters on standard output
// Each command is answered on standard output with "ok: COMMAND" or
// "error: COMMAND: why".
//
// The rate counts IP bytes (what the TUN device carries). The buffer holds
// the bytes that wait for the link, given as bytes or as the time the link
// takes to send them. Timing uses absolute CLOCK_MONOTONIC deadlines on a
// timerfd; with --realtime the two forwarding threads run under SCHED_FIFO,
// so that a busy machine does not delay them. Linux only; a test tool, never
// linked into the program.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Error = std::string;
template <class T>
using Result = std::expected<T, Error>;

constexpr std::size_t kSlotBytes = 2048;  // a packet of up to the TUN's MTU (1500 here)
constexpr int64_t kNsPerSec = 1'000'000'000;

Error errnoText(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * kNsPerSec + ts.tv_nsec;
}

// ---- parsing -------------------------------------------------------------

Result<double> parseNumber(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(v) || v < 0)
    return std::unexpected("not a number: \"" + std::string(text) + "\"");
  return v;
}

// Splits "12.5ms" into 12.5 and "ms".
Result<std::pair<double, std::string_view>> splitUnit(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
  auto number = parseNumber(text.substr(0, i));
  if (!number) return std::unexpected(number.error());
  return std::pair{*number, text.substr(i)};
}

// "20ms", "1.5s", "250us", "0": nanoseconds.
Result<int64_t> parseDuration(std::string_view text) {
  auto parts = splitUnit(text);
  if (!parts) return std::unexpected(parts.error());
  auto [v, unit] = *parts;
  double scale = 0;
  if (unit == "s")
    scale = 1e9;
  else if (unit == "ms")
    scale = 1e6;
  else if (unit == "us")
    scale = 1e3;
  else if (unit == "ns" || (unit.empty() && v == 0))
    scale = 1;
  else
    return std::unexpected("not a duration (e.g. 20ms): \"" + std::string(text) + "\"");
  return static_cast<int64_t>(std::llround(v * scale));
}

// "50mbit", "1gbit", "800kbit", "1000000" (bit/s), "0" (no limit): bit/s.
Result<uint64_t> parseRate(std::string_view text) {
  auto parts = splitUnit(text);
  if (!parts) return std::unexpected(parts.error());
  auto [v, unit] = *parts;
  double scale = 0;
  if (unit.empty() || unit == "bit")
    scale = 1;
  else if (unit == "kbit")
    scale = 1e3;
  else if (unit == "mbit")
    scale = 1e6;
  else if (unit == "gbit")
    scale = 1e9;
  else
    return std::unexpected("not a rate (e.g. 50mbit): \"" + std::string(text) + "\"");
  return static_cast<uint64_t>(std::llround(v * scale));
}

Result<double> parseProbability(std::string_view text) {
  auto p = parseNumber(text);
  if (!p || *p > 1) return std::unexpected("not a probability from 0 to 1: \"" + std::string(text) + "\"");
  return *p;
}

struct End {
  std::string netns;  // path of the namespace file, or "" for our own
  std::string ifname;
};

Result<End> parseEnd(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size() || text.size() - colon - 1 >= IFNAMSIZ)
    return std::unexpected("not NETNS:IFNAME: \"" + std::string(text) + "\"");
  End end{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
  if (!end.netns.empty() && end.netns.find('/') == std::string::npos) end.netns = "/var/run/netns/" + end.netns;
  return end;
}

struct Options {
  End a, b;
  int64_t delayNs = 20'000'000;
  uint64_t rateBps = 50'000'000;
  int64_t bufferNs = 50'000'000;  // the buffer as time at the rate, unless given in bytes
  bool bufferInBytes = false;
  uint64_t bufferBytes = 0;
  double loss = 0;
  uint64_t seed = 0;
  bool seeded = false;
  std::size_t slots = 4096;
  std::string control;
  bool realtime = false;
};

Result<Options> parseOptions(int argc, char** argv) {
  Options o;
  bool haveA = false, haveB = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    std::string_view value;
    if (auto eq = flag.find('='); eq != std::string_view::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    } else if (flag != "--realtime") {
      if (i + 1 >= argc) return std::unexpected("flag needs a value: " + std::string(flag));
      value = argv[++i];
    }
    auto bad = [&](const Error& why) { return std::unexpected(std::string(flag) + ": " + why); };
    if (flag == "--a" || flag == "--b") {
      auto end = parseEnd(value);
      if (!end) return bad(end.error());
      (flag == "--a" ? o.a : o.b) = *end;
      (flag == "--a" ? haveA : haveB) = true;
    } else if (flag == "--delay") {
      auto d = parseDuration(value);
      if (!d) return bad(d.error());
      o.delayNs = *d;
    } else if (flag == "--rate") {
      auto r = parseRate(value);
      if (!r) return bad(r.error());
      o.rateBps = *r;
    } else if (flag == "--buffer") {
      // Digits alone are bytes; a unit makes it the time the link takes to send them.
      if (!value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        auto n = parseNumber(value);
        if (!n) return bad(n.error());
        o.bufferBytes = static_cast<uint64_t>(*n);
        o.bufferInBytes = true;
      } else {
        auto d = parseDuration(value);
        if (!d) return bad(d.error());
        o.bufferNs = *d;
        o.bufferInBytes = false;
      }
    } else if (flag == "--loss") {
      auto p = parseProbability(value);
      if (!p) return bad(p.error());
      o.loss = *p;
    } else if (flag == "--seed") {
      auto n = parseNumber(value);
      if (!n) return bad(n.error());
      o.seed = static_cast<uint64_t>(*n);
      o.seeded = true;
    } else if (flag == "--slots") {
      auto n = parseNumber(value);
      if (!n || *n < 16) return bad("at least 16");
      o.slots = static_cast<std::size_t>(*n);
    } else if (flag == "--control") {
      o.control = std::string(value);
    } else if (flag == "--realtime") {
      o.realtime = true;
    } else {
      return std::unexpected("unknown flag: " + std::string(flag));
    }
  }
  if (!haveA || !haveB) return std::unexpected("--a and --b are required");
  if (!o.bufferInBytes) o.bufferBytes = static_cast<uint64_t>(static_cast<double>(o.rateBps) / 8 * o.bufferNs / 1e9);
  if (o.rateBps != 0 && o.bufferBytes < kSlotBytes)
    return std::unexpected("--buffer: smaller than one packet (" + std::to_string(o.bufferBytes) + " bytes)");
  return o;
}

// ---- the TUN devices -----------------------------------------------------

// Opens IFNAME as a TUN device (IP packets, no packet information) inside
// the namespace, then returns this thread to the namespace it was in.
Result<int> attachTun(const End& end) {
  int home = -1, target = -1;
  if (!end.netns.empty()) {
    home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0) return std::unexpected(errnoText("open /proc/thread-self/ns/net"));
    target = open(end.netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0) {
      auto why = errnoText("open " + end.netns);
      close(home);
      return std::unexpected(why);
    }
    if (setns(target, CLONE_NEWNET) != 0) {
      auto why = errnoText("setns " + end.netns);
      close(home);
      close(target);
      return std::unexpected(why);
    }
    close(target);
  }
  Result<int> out = std::unexpected(Error{});
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    out = std::unexpected(errnoText("open /dev/net/tun"));
  } else {
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(ifr.ifr_name, end.ifname.c_str(), end.ifname.size());
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
      out = std::unexpected(errnoText("attach TUN device " + end.ifname));
      close(fd);
    } else {
      out = fd;
    }
  }
  if (home >= 0) {
    if (setns(home, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "zw-wan-link: cannot return to our own namespace: %s\n", std::strerror(errno));
      std::_Exit(1);
    }
    close(home);
  }
  return out;
}

// ---- one direction of the link -------------------------------------------

struct Counters {
  std::atomic<uint64_t> packetsIn{0}, bytesIn{0}, packetsOut{0}, bytesOut{0};
  std::atomic<uint64_t> lost{0}, outage{0}, full{0}, noSlot{0}, tooLarge{0}, writeFailed{0};
  // How late packets left, against their due times (the emulator's own
  // timing error: wake-up latency and time spent on other packets).
  std::atomic<uint64_t> lateSumNs{0}, lateMaxNs{0}, lateOver1ms{0};
};

// Settings a command may change while the link runs.
struct Controls {
  std::atomic<bool> outage{false};
  std::atomic<double> loss{0};
};

class Direction {
 public:
  Direction(std::string name, int inFd, int outFd, int stopFd, const Options& o, uint64_t seed)
      : name_(std::move(name)),
        inFd_(inFd),
        outFd_(outFd),
        stopFd_(stopFd),
        delayNs_(o.delayNs),
        rateBps_(o.rateBps),
        bufferBytes_(o.bufferBytes),
        data_(o.slots * kSlotBytes),  // zeroed here, so that no page is first touched while running
        due_(o.slots),
        len_(o.slots),
        rng_(seed) {
    controls.loss.store(o.loss);
  }

  Result<void> Open() {
    timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timerFd_ < 0) return std::unexpected(errnoText("timerfd_create"));
    return {};
  }

  void Run(bool realtime) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    if (realtime) {
      sched_param sp{};
      sp.sched_priority = 20;
      if (int e = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp); e != 0)
        std::fprintf(stderr, "zw-wan-link: %s: no SCHED_FIFO (%s); running at normal priority\n", name_.c_str(),
                     std::strerror(e));
    }
    pollfd fds[3] = {{inFd_, POLLIN, 0}, {timerFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "zw-wan-link: %s: poll: %s\n", name_.c_str(), std::strerror(errno));
        return stopAll();
      }
      if (fds[2].revents != 0) return;
      if (fds[1].revents != 0) {
        uint64_t expirations;
        [[maybe_unused]] auto n = read(timerFd_, &expirations, sizeof expirations);
      }
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        std::fprintf(stderr, "zw-wan-link: %s: the TUN device went away\n", name_.c_str());
        return stopAll();
      }
      receive();
      deliver();
      arm();
    }
  }

  void PrintCounters(std::FILE* out) const {
    auto g = [](const std::atomic<uint64_t>& v) { return static_cast<unsigned long long>(v.load()); };
    uint64_t sent = counters.packetsOut.load();
    double lateMeanUs =
        sent == 0 ? 0 : static_cast<double>(counters.lateSumNs.load()) / 1e3 / static_cast<double>(sent);
    std::fprintf(out,
                 "%s: in %llu packets %llu bytes, out %llu packets %llu bytes; dropped: loss %llu, outage %llu, "
                 "buffer full %llu, no slot %llu, too large %llu, write failed %llu; late: mean %.1f us, max %.1f us, "
                 "%llu over 1 ms; "
                 "loss %g, outage %s\n",
                 name_.c_str(), g(counters.packetsIn), g(counters.bytesIn), g(counters.packetsOut),
                 g(counters.bytesOut), g(counters.lost), g(counters.outage), g(counters.full), g(counters.noSlot),
                 g(counters.tooLarge), g(counters.writeFailed), lateMeanUs,
                 static_cast<double>(counters.lateMaxNs.load()) / 1e3, g(counters.lateOver1ms), controls.loss.load(),
                 controls.outage.load() ? "on" : "off");
  }

  const std::string& Name() const { return name_; }

  Controls controls;
  Counters counters;

 private:
  // A direction that cannot go on ends the program (main waits for SIGTERM).
  static void stopAll() { kill(getpid(), SIGTERM); }

  // Reads what the device has (a bounded batch, so that deliveries are not
  // held up) and queues or drops each packet.
  void receive() {
    for (int i = 0; i < 64; ++i) {
      std::size_t slot = (head_ + count_) % due_.size();
      bool haveSlot = count_ < due_.size();
      std::byte* buf = haveSlot ? &data_[slot * kSlotBytes] : scratch_;
      ssize_t n = read(inFd_, buf, kSlotBytes);
      if (n < 0) return;  // EAGAIN: nothing more for now
      int64_t now = nowNs();
      counters.packetsIn.fetch_add(1, std::memory_order_relaxed);
      counters.bytesIn.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      if (static_cast<std::size_t>(n) == kSlotBytes) {  // may have been cut: larger than any MTU we set
        counters.tooLarge.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (controls.outage.load(std::memory_order_relaxed)) {
        counters.outage.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      double loss = controls.loss.load(std::memory_order_relaxed);
      if (loss > 0 && static_cast<double>(rng_() >> 11) * 0x1.0p-53 < loss) {
        counters.lost.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      int64_t start = now;
      int64_t sendNs = 0;
      if (rateBps_ != 0) {
        // Bytes still waiting for the link, the packet being sent included.
        int64_t backlogNs = std::max<int64_t>(0, busyUntil_ - now);
        auto backlog = static_cast<uint64_t>(static_cast<__int128>(backlogNs) * rateBps_ / (8 * kNsPerSec));
        if (backlog + static_cast<uint64_t>(n) > bufferBytes_) {
          counters.full.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        start = std::max(now, busyUntil_);
        sendNs = static_cast<int64_t>(static_cast<__int128>(n) * 8 * kNsPerSec / rateBps_);
      }
      if (!haveSlot) {
        counters.noSlot.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      busyUntil_ = start + sendNs;
      due_[slot] = busyUntil_ + delayNs_;
      len_[slot] = static_cast<uint32_t>(n);
      ++count_;
    }
  }

  // Hands on every packet whose time has come.
  void deliver() {
    int64_t now = nowNs();
    while (count_ > 0 && due_[head_] <= now) {
      if (controls.outage.load(std::memory_order_relaxed)) {
        counters.outage.fetch_add(1, std::memory_order_relaxed);
      } else if (write(outFd_, &data_[head_ * kSlotBytes], len_[head_]) == static_cast<ssize_t>(len_[head_])) {
        counters.packetsOut.fetch_add(1, std::memory_order_relaxed);
        counters.bytesOut.fetch_add(len_[head_], std::memory_order_relaxed);
        auto late = static_cast<uint64_t>(now - due_[head_]);
        counters.lateSumNs.fetch_add(late, std::memory_order_relaxed);
        if (late > 1'000'000) counters.lateOver1ms.fetch_add(1, std::memory_order_relaxed);
        if (late > counters.lateMaxNs.load(std::memory_order_relaxed))
          counters.lateMaxNs.store(late, std::memory_order_relaxed);
      } else {
        counters.writeFailed.fetch_add(1, std::memory_order_relaxed);
      }
      head_ = (head_ + 1) % due_.size();
      --count_;
    }
  }

  // Sets the timer to the next packet's time (packets leave in the order
  // they came: their times never go down).
  void arm() {
    int64_t next = count_ > 0 ? due_[head_] : 0;
    if (next == armed_) return;
    itimerspec its{};
    its.it_value.tv_sec = next / kNsPerSec;
    its.it_value.tv_nsec = next % kNsPerSec;
    timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &its, nullptr);
    armed_ = next;
  }

  std::string name_;
  int inFd_, outFd_, stopFd_;
  int timerFd_ = -1;
  int64_t delayNs_;
  uint64_t rateBps_;
  uint64_t bufferBytes_;
  std::vector<std::byte> data_;  // slot i at data_[i * kSlotBytes]
  std::vector<int64_t> due_;     // when slot i leaves the link
  std::vector<uint32_t> len_;
  std::size_t head_ = 0, count_ = 0;
  int64_t busyUntil_ = 0;  // when the link has sent every queued byte
  int64_t armed_ = 0;
  std::byte scratch_[kSlotBytes];
  std::mt19937_64 rng_;
};

// ---- the control FIFO ----------------------------------------------------

void applyCommand(std::string_view line, Direction& ab, Direction& ba) {
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  if (words.empty()) return;
  auto fail = [&](std::string_view why) {
    std::printf("error: %.*s: %.*s\n", static_cast<int>(line.size()), line.data(), static_cast<int>(why.size()),
                why.data());
    std::fflush(stdout);
  };
  // The directions a command names: its last word when that is one.
  std::vector<Direction*> dirs{&ab, &ba};
  if (words.size() >= 2 && (words.back() == "a-to-b" || words.back() == "b-to-a")) {
    dirs = {words.back() == "a-to-b" ? &ab : &ba};
    words.pop_back();
  }
  if (words[0] == "outage" && words.size() == 2 && (words[1] == "on" || words[1] == "off")) {
    for (auto* d : dirs) d->controls.outage.store(words[1] == "on");
  } else if (words[0] == "loss" && words.size() == 2) {
    auto p = parseProbability(words[1]);
    if (!p) return fail(p.error());
    for (auto* d : dirs) d->controls.loss.store(*p);
  } else if (words[0] == "stats" && words.size() == 1) {
    ab.PrintCounters(stdout);
    ba.PrintCounters(stdout);
  } else {
    return fail("unknown command (outage on|off [DIR], loss P [DIR], stats)");
  }
  std::printf("ok: %.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stdout);
}

void runControl(int fifo, int stopFd, Direction& ab, Direction& ba) {
  std::string pending;
  char buf[512];
  pollfd fds[2] = {{fifo, POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    ssize_t n = read(fifo, buf, sizeof buf);
    if (n <= 0) continue;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      applyCommand(std::string_view(pending).substr(0, nl), ab, ba);
      pending.erase(0, nl + 1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = parseOptions(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "zw-wan-link: %s\n", opts.error().c_str());
    return 2;
  }
  const Options& o = *opts;

  // SIGINT and SIGTERM are taken by sigwait below, in this thread only.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto fdA = attachTun(o.a);
  auto fdB = fdA ? attachTun(o.b) : Result<int>(std::unexpected(Error{}));
  if (!fdA || !fdB) {
    std::fprintf(stderr, "zw-wan-link: %s\n", (!fdA ? fdA : fdB).error().c_str());
    return 1;
  }
  int fifo = -1;
  if (!o.control.empty()) {
    if (mkfifo(o.control.c_str(), 0600) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "zw-wan-link: %s\n", errnoText("mkfifo " + o.control).c_str());
      return 1;
    }
    // Opened for writing too, so that the FIFO never reads as closed between writers.
    fifo = open(o.control.c_str(), O_RDWR | O_CLOEXEC);
    if (fifo < 0) {
      std::fprintf(stderr, "zw-wan-link: %s\n", errnoText("open " + o.control).c_str());
      return 1;
    }
  }
  int stopFd = eventfd(0, EFD_CLOEXEC);
  if (stopFd < 0) {
    std::fprintf(stderr, "zw-wan-link: %s\n", errnoText("eventfd").c_str());
    return 1;
  }

  uint64_t seed = o.seeded ? o.seed : (uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
  auto ab = std::make_unique<Direction>("a-to-b", *fdA, *fdB, stopFd, o, seed);
  auto ba = std::make_unique<Direction>("b-to-a", *fdB, *fdA, stopFd, o, seed ^ 0x9e3779b97f4a7c15ULL);
  for (Direction* d : {ab.get(), ba.get()}) {
    if (auto r = d->Open(); !r) {
      std::fprintf(stderr, "zw-wan-link: %s\n", r.error().c_str());
      return 1;
    }
  }
  std::thread tab([&] { ab->Run(o.realtime); });
  std::thread tba([&] { ba->Run(o.realtime); });
  std::thread tctl;
  if (fifo >= 0) tctl = std::thread([&] { runControl(fifo, stopFd, *ab, *ba); });
  std::printf("ready\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  uint64_t one = 1;
  [[maybe_unused]] auto n = write(stopFd, &one, sizeof one);
  tab.join();
  tba.join();
  if (tctl.joinable()) tctl.join();
  ab->PrintCounters(stdout);
  ba->PrintCounters(stdout);
  std::fflush(stdout);
  return 0;
}

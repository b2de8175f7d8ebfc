/*
 * A detached thread appends what it reads from descriptor 0 to a shared buffer, and coroutines on
 * the run's thread take text out of it. Line and All look at the buffer under the mutex and, when
 * it holds too little, sleep in waitBeyond and look again. Taken bytes stay in the buffer, with
 * `taken_` marking where the next call begins. There is a single wake slot, so only one call may
 * wait at a time.
 */
#include "sidecars/zelk-wormhole/stdin_reader.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <functional>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace sidecar {

// What the thread has read; guarded by mu. `wake`, when set, is how the
// run's thread is told that more has arrived.
struct StdinReader::State {
  std::mutex mu;
  std::string data;
  bool ended = false;
  std::function<void()> wake;
};

namespace {

long readInput(char* buf, unsigned size) {
#ifdef _WIN32
  return _read(0, buf, size);
#else
  return ::read(0, buf, size);
#endif
}

// Raw reads of descriptor 0, never the stdio stream: a thread still blocked
// in one at the end of the process holds no lock that exit needs.
void readLoop(std::shared_ptr<StdinReader::State> st) {
  char buf[4096];
  for (;;) {
    const long n = readInput(buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(st->mu);
    // An error other than EINTR ends the input just as end of file does.
    if (n <= 0) {
      st->ended = true;
    } else {
      st->data.append(buf, static_cast<std::size_t>(n));
    }
    if (st->wake) st->wake();
    if (n <= 0) return;
  }
}

}  // namespace

StdinReader& StdinReader::Get() {
  static StdinReader r;
  return r;
}

// The thread shares ownership of the state, so buffer and mutex stay valid for a read still
// blocked when the reader is destroyed.
StdinReader::StdinReader() : st_(std::make_shared<State>()) { std::thread(readLoop, st_).detach(); }

async::Task<Status> StdinReader::waitBeyond(const async::Context& ctx, std::size_t have) {
  auto timer = std::make_shared<boost::asio::steady_timer>(ctx.GetExecutor());
  std::weak_ptr<boost::asio::steady_timer> weak = timer;
  auto ex = ctx.GetExecutor();
  {
    // The wake is set before the buffer is first checked, so bytes arriving in between are not
    // missed. The cancel is posted to keep the timer off the reading thread.
    std::lock_guard lock(st_->mu);
    st_->wake = [ex, weak] {
      boost::asio::post(ex, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    };
  }
  // Unset on every way out, also when the run's loop goes away mid-wait.
  struct Unset {
    State* s;
    ~Unset() {
      std::lock_guard lock(s->mu);
      s->wake = nullptr;
    }
  } guard{st_.get()};
  auto reg = ctx.OnDone([weak] {
    if (auto t = weak.lock()) t->cancel();
  });
  for (;;) {
    {
      std::lock_guard lock(st_->mu);
      if (st_->data.size() > have || st_->ended) co_return Status{};
    }
    if (ctx.Done()) co_return Fail(*ctx.Err());
    timer->expires_at(boost::asio::steady_timer::time_point::max());
    (void)co_await timer->async_wait(async::kUseTuple);
  }
}

async::Task<Result<std::optional<std::string>>> StdinReader::Line(const async::Context& ctx) {
  for (;;) {
    std::size_t have = 0;
    {
      std::lock_guard lock(st_->mu);
      // For "ab\r\ncd" and then the end, the first call returns "ab" and moves taken_ to 4, the
      // second returns the unterminated "cd", the third nothing.
      const auto nl = st_->data.find('\n', taken_);
      if (nl != std::string::npos || st_->ended) {
        if (nl == std::string::npos && taken_ >= st_->data.size()) co_return std::optional<std::string>();
        const std::size_t end = nl == std::string::npos ? st_->data.size() : nl;
        std::string text = st_->data.substr(taken_, end - taken_);
        taken_ = nl == std::string::npos ? end : nl + 1;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        co_return std::optional<std::string>(std::move(text));
      }
      have = st_->data.size();
    }
    if (auto st = co_await waitBeyond(ctx, have); !st) co_return Fail(st.error());
  }
}

async::Task<Result<std::string>> StdinReader::All(const async::Context& ctx, std::size_t max, std::string tooLong) {
  for (;;) {
    std::size_t have = 0;
    {
      std::lock_guard lock(st_->mu);
      // Tested before the end of input, so an overlong text fails even when complete; exactly max
      // bytes pass.
      if (st_->data.size() - taken_ > max) co_return Fail(std::move(tooLong), ErrorKind::tooLarge);
      if (st_->ended) {
        std::string text = st_->data.substr(taken_);
        taken_ = st_->data.size();
        co_return text;
      }
      have = st_->data.size();
    }
    if (auto st = co_await waitBeyond(ctx, have); !st) co_return Fail(st.error());
  }
}

}  // namespace sidecar

// The disk worker: one thread that makes the blocking disk calls of a run
// (creating, writing, syncing, renaming and removing what lands on the
// disk), one at a time in the order they were queued, so that the event
// loop's thread never waits for the disk. A cancel, the run's deadline, a
// second signal and the host's going away are answered however long a
// sync takes.
//
// A step is awaited with Run(ctx, fn): fn runs on the worker and its
// result comes back to the awaiting coroutine, unless ctx ends first: then
// Run returns ctx's error at once, and the step is abandoned. An abandoned
// step that has not started never runs; one that is running goes on to
// its end, and its result is handed to `abandoned` on the worker (when
// given) and then destroyed there: whatever it made (a partial file, a
// temporary folder, a file already renamed into place) is undone there,
// by its `abandoned` handler or its destructor. Whatever a process that
// ends meanwhile leaves behind is a temporary that the next run into the
// same folder removes (leftovers.h).
//
// Objects whose destructors touch the disk are shared with ShareOnWorker:
// whoever lets go last, they are destroyed on the worker.
#ifndef ZW_LANDING_DISK_WORKER_H_
#define ZW_LANDING_DISK_WORKER_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "internal/async/context.h"
#include "internal/async/signal.h"
#include "internal/errors/error.h"

namespace landing {

class DiskWorker {
 public:
  DiskWorker();
  // Runs what is queued, then ends the thread.
  ~DiskWorker();
  DiskWorker(const DiskWorker&) = delete;
  DiskWorker& operator=(const DiskWorker&) = delete;

  // Queues job; never blocks. Jobs run in the order they were queued.
  void Post(std::function<void()> job);
  // Whether the calling thread is the worker's.
  [[nodiscard]] bool OnWorker() const;
  // Waits until every job queued so far has run, or limit has passed;
  // true when the worker is idle.
  bool Settle(std::chrono::milliseconds limit);

  // Runs fn (returning a Result or Status) on the worker; see above.
  // abandoned, when given, is called on the worker with fn's result when
  // the caller has stopped waiting for it.
  template <class F, class R = std::invoke_result_t<F&>>
  async::Task<R> Run(const async::Context& ctx, F fn, std::function<void(R&)> abandoned = {});

 private:
  struct Queue;
  std::shared_ptr<Queue> q_;
  std::thread thread_;
};

// The process's disk worker, started at first use and never stopped: its
// thread ends with the process.
DiskWorker& Disk();
// Settles the process's disk worker, if it was started (DiskWorker::Settle):
// the front end calls it before the run's last line, so that the clean-up
// of a failed run is done by then, unless the disk holds it up longer.
bool SettleDisk(std::chrono::milliseconds limit);

// Shares p so that, whoever lets go of it last, it is destroyed on w's
// thread. w must outlive it.
template <class T>
std::shared_ptr<T> ShareOnWorker(DiskWorker& w, std::unique_ptr<T> p) {
  return std::shared_ptr<T>(p.release(), [&w](T* t) {
    if (w.OnWorker()) {
      delete t;
    } else {
      w.Post([t] { delete t; });
    }
  });
}

}  // namespace landing

#include "landing/disk_worker_impl.h"

#endif  // ZW_LANDING_DISK_WORKER_H_

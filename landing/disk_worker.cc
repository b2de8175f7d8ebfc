/*
 * Runs queued jobs one by one on a single thread. Post adds a job under the queue's mutex and
 * wakes the thread, which runs it unlocked, so that posting goes on meanwhile. Settle waits on
 * idle, and the destructor sets stop and joins.
 */
#include "landing/disk_worker.h"

#include <atomic>

namespace landing {

struct DiskWorker::Queue {
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<std::function<void()>> jobs;
  bool busy = false;
  bool stop = false;
};

DiskWorker::DiskWorker() : q_(std::make_shared<Queue>()) {
  thread_ = std::thread([q = q_] {
    std::unique_lock lock(q->mu);
    while (true) {
      q->wake.wait(lock, [&] { return q->stop || !q->jobs.empty(); });
      // Empty here means stop is set: with three jobs queued at the stop, the three still run
      // first.
      if (q->jobs.empty()) return;
      std::function<void()> job = std::move(q->jobs.front());
      q->jobs.pop_front();
      // Set before unlocking: the queue may be empty while its last job runs, and Settle must not
      // take that for idle.
      q->busy = true;
      lock.unlock();
      job();
      // A job's captures (a file it shares) go here, on this thread.
      job = nullptr;
      lock.lock();
      q->busy = false;
      if (q->jobs.empty()) q->idle.notify_all();
    }
  });
}

DiskWorker::~DiskWorker() {
  {
    std::lock_guard lock(q_->mu);
    q_->stop = true;
  }
  q_->wake.notify_all();
  thread_.join();
}

void DiskWorker::Post(std::function<void()> job) {
  {
    std::lock_guard lock(q_->mu);
    q_->jobs.push_back(std::move(job));
  }
  q_->wake.notify_one();
}

bool DiskWorker::OnWorker() const { return std::this_thread::get_id() == thread_.get_id(); }

bool DiskWorker::Settle(std::chrono::milliseconds limit) {
  std::unique_lock lock(q_->mu);
  return q_->idle.wait_for(lock, limit, [&] { return q_->jobs.empty() && !q_->busy; });
}

namespace {

// Lets SettleDisk see whether there is a worker without starting one, as Disk() would.
std::atomic<DiskWorker*> started{nullptr};

}  // namespace

DiskWorker& Disk() {
  // Never destroyed: its thread may still be in a sync when the process
  // ends, and ends with it.
  static DiskWorker* const kWorker = [] {
    auto* w = new DiskWorker();
    started = w;
    return w;
  }();
  return *kWorker;
}

bool SettleDisk(std::chrono::milliseconds limit) {
  DiskWorker* w = started;
  return w == nullptr || w->Settle(limit);
}

}  // namespace landing

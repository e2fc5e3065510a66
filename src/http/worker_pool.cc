#include "http/worker_pool.h"

#include <algorithm>
#include <utility>

namespace kavro::http {

WorkerPool::WorkerPool(size_t workers, size_t queue)
    : queue_limit_(queue), idle_(std::max<size_t>(workers, 1)) {
  // A thread counts as idle from the start, so jobs handed in before it first waits are taken,
  // not refused: it finds them waiting when it starts.
  workers = idle_;
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::TrySubmit(std::function<void()>& job) {
  {
    std::lock_guard lock(mu_);
    // Every idle thread takes one waiting job, so jobs beyond idle_ are the ones that wait.
    if (stopping_ || jobs_.size() >= idle_ + queue_limit_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  std::lock_guard join_lock(join_mu_);
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_all();
  // Dropped jobs are destroyed outside the lock: they may own objects with their own locks.
  dropped.clear();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    --idle_;
    lock.unlock();
    job();
    job = nullptr;  // release what the job owns before taking the lock again
    lock.lock();
    ++idle_;
  }
}

}  // namespace kavro::http

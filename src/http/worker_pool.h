#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kavro::http {

// A fixed set of threads that run jobs which may block for seconds (a router command, a password
// hash, a cloud call). The number of jobs accepted but not finished never exceeds workers + queue:
// a job that does not fit is refused at once rather than queued without bound.
class WorkerPool {
 public:
  // Starts `workers` threads (at least one); up to `queue` jobs may wait for a free thread.
  WorkerPool(size_t workers, size_t queue);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands `job` to the pool when a thread is idle or the queue has room; returns false, without
  // running or keeping the job, when the pool is full or stopped. Safe from any thread.
  bool TrySubmit(std::function<void()>& job);

  // Drops the jobs still waiting, waits for running jobs to return and joins the threads.
  // Idempotent. Must not be called from a job.
  void Stop();

 private:
  void Work();

  const size_t queue_limit_;
  std::mutex mu_;  // guards jobs_, idle_, stopping_
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_;  // threads not running a job
  bool stopping_ = false;
  std::mutex join_mu_;  // serialises Stop() so two callers do not join the same thread
  std::vector<std::thread> threads_;
};

}  // namespace kavro::http

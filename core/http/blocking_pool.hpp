// BlockingPool: the threads on which blocking work runs (request handlers,
// file and peer I/O), so that no I/O thread of a listener ever blocks.
//
// Threads are started on demand: a task posted while no thread is idle starts
// a new one, up to `max_threads`; idle threads stay for the next task. A
// shutdown stops taking tasks, lets the queued and running ones finish for a
// grace period and then leaves any thread still busy to finish on its own, so
// one stuck task cannot hold a stopping process hostage.
//
// Thread safety: every member may be called from any thread, tasks included.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace orvo::core::http {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512);
  // Waits for every queued and running task (an unbounded shutdown).
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `task`; false (and the task dropped) once shutdown has begun.
  // A task that throws is caught and dropped.
  bool post(std::function<void()> task);

  // Stops taking tasks and waits up to `grace` for the queued and running ones.
  // True when every thread finished; threads still busy after the grace period
  // are detached (they end when their task does). Later calls return at once.
  bool shutdown(std::chrono::milliseconds grace);

  std::size_t thread_count() const;
  // True on a thread of any BlockingPool.
  static bool on_pool_thread();

 private:
  struct State;
  static void worker_loop(std::shared_ptr<State> s);
  std::shared_ptr<State> state_;
};

}  // namespace orvo::core::http

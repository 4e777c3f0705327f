// BlockingPool: the threads on which blocking work runs (request handlers,
// file and peer I/O), so that no I/O thread of a listener ever blocks.
//
// Threads are started on demand: a task posted while no thread is idle starts
// a new one, up to `max_threads`; idle threads stay for the next task. A
// shutdown stops taking tasks and waits a grace period for the queued and
// running ones, so the caller can report what is still busy and go on with
// its own shutdown. The pool's destructor then joins every thread: no task
// still runs once the pool is gone, so state that outlives the pool outlives
// every task too.
//
// A pool may also bound its queue: once every thread is busy, at most
// `max_queued` tasks wait, and a post past that is refused, so a caller can
// turn work away instead of piling it up.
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
  static constexpr std::size_t kUnboundedQueue = static_cast<std::size_t>(-1);

  explicit BlockingPool(std::size_t max_threads = 512, std::size_t max_queued = kUnboundedQueue);
  // Waits for every queued and running task (an unbounded shutdown) and joins
  // the threads. When the last owner lets go on a pool thread, that thread is
  // left to end on its own once its task has returned.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `task`; false (and the task dropped) once shutdown has begun, or
  // when every thread is busy and `max_queued` tasks already wait.
  // A task that throws is caught and dropped.
  bool post(std::function<void()> task);

  // Stops taking tasks and waits up to `grace` for the queued and running ones.
  // True when every thread finished (they are joined then). Threads still busy
  // after the grace period are left running and joined by a later call or the
  // destructor. Called from a task, it does not wait for that task.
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

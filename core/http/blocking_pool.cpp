#include "core/http/blocking_pool.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace orvo::core::http {

namespace {
// The pool whose thread this is, if any.
thread_local const void* t_pool_state = nullptr;
}  // namespace

// An idle thread, as the queue sees it: a task is handed to it directly.
struct IdleWorker {
  static constexpr std::uint32_t kAwake = 0;      // on its way to sleep
  static constexpr std::uint32_t kSignalled = 1;  // a task or the shutdown arrived
  static constexpr std::uint32_t kAsleep = 2;     // in the kernel: wake it
  std::function<void()> task;  // set by post before the signal
  std::atomic<std::uint32_t> signal{kAwake};
};

struct BlockingPool::State {
  std::size_t max_threads = 1;
  std::size_t max_queued = BlockingPool::kUnboundedQueue;
  std::mutex mu;
  std::condition_variable done_cv;  // a thread ended
  std::deque<std::function<void()>> queue;  // tasks no idle thread took yet
  // Last in, first out: the thread that went idle last has its stack and
  // caches warm, and the rest of a large pool stays asleep.
  std::vector<IdleWorker*> idle;
  std::vector<std::thread> threads;
  std::size_t live = 0;
  bool stopping = false;
};

BlockingPool::BlockingPool(std::size_t max_threads, std::size_t max_queued) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->max_queued = max_queued;
}

BlockingPool::~BlockingPool() { shutdown(std::chrono::milliseconds::max()); }

namespace {
// A futex on the worker's own word, so a post wakes just that thread (one
// condition variable shared by all woke whichever the kernel chose, behind
// the one lock). Not std::atomic::wait: it yields the processor in a loop
// before it sleeps, which on a busy machine costs more than the sleep.
long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value) {
  static_assert(sizeof(word) == sizeof(std::uint32_t));
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, nullptr, nullptr, 0);
}

void wake(IdleWorker* w) {
  // Only a sleeping thread costs a system call.
  if (w->signal.exchange(IdleWorker::kSignalled, std::memory_order_acq_rel) == IdleWorker::kAsleep)
    futex(w->signal, FUTEX_WAKE_PRIVATE, 1);
}
}  // namespace

bool BlockingPool::post(std::function<void()> task) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.stopping) return false;
  if (!s.idle.empty()) {
    IdleWorker* w = s.idle.back();
    s.idle.pop_back();
    w->task = std::move(task);
    lock.unlock();
    wake(w);
    return true;
  }
  if (s.threads.size() >= s.max_threads && s.queue.size() >= s.max_queued) return false;
  s.queue.push_back(std::move(task));
  // No thread is idle: the task wants a thread of its own.
  if (s.threads.size() < s.max_threads) {
    ++s.live;
    try {
      s.threads.emplace_back(worker_loop, state_);
    } catch (...) {
      // No thread could be started: the running ones take the task later.
      --s.live;
      if (s.threads.empty()) {
        s.queue.pop_back();
        return false;
      }
    }
  }
  return true;
}

bool BlockingPool::shutdown(std::chrono::milliseconds grace) {
  State& s = *state_;
  // A task that shuts its own pool down does not wait for itself.
  const bool from_own_thread = t_pool_state == &s;
  const std::size_t self = from_own_thread ? 1 : 0;
  std::unique_lock lock(s.mu);
  s.stopping = true;
  // Idle threads wake with no task, find the queue empty and end.
  for (IdleWorker* w : s.idle) wake(w);
  s.idle.clear();
  const auto done = [&] { return s.live == self; };
  bool all_done;
  if (grace == std::chrono::milliseconds::max()) {
    s.done_cv.wait(lock, done);
    all_done = true;
  } else {
    all_done = s.done_cv.wait_for(lock, grace, done);
  }
  if (!all_done) return false;
  std::vector<std::thread> threads = std::move(s.threads);
  lock.unlock();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // it holds the state itself and ends after this task
    } else {
      t.join();
    }
  }
  return true;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mu);
  return state_->threads.size();
}

bool BlockingPool::on_pool_thread() { return t_pool_state != nullptr; }

namespace {
void run_task(std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    // A task's failure is its own; the thread stays for the next one.
  }
  task = nullptr;  // release captures before taking the lock again
}

// Waits for `w` to be handed a task or told to end. No spinning first: on a
// loaded machine the processor time it burns is taken from the threads that
// would produce the next task, and measured slower.
void await_signal(IdleWorker& w) {
  std::uint32_t expected = IdleWorker::kAwake;
  if (!w.signal.compare_exchange_strong(expected, IdleWorker::kAsleep, std::memory_order_acq_rel)) return;
  while (w.signal.load(std::memory_order_acquire) == IdleWorker::kAsleep)
    futex(w.signal, FUTEX_WAIT_PRIVATE, IdleWorker::kAsleep);
}
}  // namespace

// Threads hold the state themselves, so the one that let the pool go on its
// own thread still finds it.
void BlockingPool::worker_loop(std::shared_ptr<State> s) {
  t_pool_state = s.get();
  IdleWorker me;
  std::function<void()> task;
  std::unique_lock lock(s->mu);
  for (;;) {
    if (!s->queue.empty()) {
      task = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      run_task(task);
      lock.lock();
      continue;
    }
    if (s->stopping) break;  // stopping and drained
    me.signal.store(IdleWorker::kAwake, std::memory_order_relaxed);
    s->idle.push_back(&me);
    lock.unlock();
    await_signal(me);
    // Off the idle list now: whoever signalled took it off.
    if (me.task) run_task(me.task);
    lock.lock();
  }
  --s->live;
  s->done_cv.notify_all();
}

}  // namespace orvo::core::http

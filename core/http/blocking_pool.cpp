#include "core/http/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace orvo::core::http {

namespace {
// The pool whose thread this is, if any.
thread_local const void* t_pool_state = nullptr;
}  // namespace

struct BlockingPool::State {
  std::size_t max_threads = 1;
  std::mutex mu;
  std::condition_variable work_cv;  // a task arrived, or shutdown began
  std::condition_variable done_cv;  // a thread ended
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  std::size_t idle = 0;
  std::size_t live = 0;
  bool stopping = false;
};

BlockingPool::BlockingPool(std::size_t max_threads) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
}

BlockingPool::~BlockingPool() { shutdown(std::chrono::milliseconds::max()); }

bool BlockingPool::post(std::function<void()> task) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.stopping) return false;
  s.queue.push_back(std::move(task));
  // Every queued task beyond the idle threads wants a thread of its own.
  if (s.queue.size() > s.idle && s.threads.size() < s.max_threads) {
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
  lock.unlock();
  s.work_cv.notify_one();
  return true;
}

bool BlockingPool::shutdown(std::chrono::milliseconds grace) {
  State& s = *state_;
  // A task that shuts its own pool down does not wait for itself.
  const bool from_own_thread = t_pool_state == &s;
  const std::size_t self = from_own_thread ? 1 : 0;
  std::unique_lock lock(s.mu);
  s.stopping = true;
  s.work_cv.notify_all();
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

// Threads hold the state themselves, so the one that let the pool go on its
// own thread still finds it.
void BlockingPool::worker_loop(std::shared_ptr<State> s) {
  t_pool_state = s.get();
  std::unique_lock lock(s->mu);
  for (;;) {
    ++s->idle;
    s->work_cv.wait(lock, [&] { return !s->queue.empty() || s->stopping; });
    --s->idle;
    if (s->queue.empty()) break;  // stopping and drained
    std::function<void()> task = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task's failure is its own; the thread stays for the next one.
    }
    task = nullptr;  // release captures before taking the lock again
    lock.lock();
  }
  --s->live;
  s->done_cv.notify_all();
}

}  // namespace orvo::core::http

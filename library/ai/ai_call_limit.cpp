/*
 * A counting gate: a slot's constructor waits until fewer slots are in use than the limit allows,
 * and its destructor lowers the count and wakes one waiter.
 */
#include "library/ai/ai_call_limit.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace orvo::library {
namespace {

struct Limit {
  std::mutex mutex;
  std::condition_variable freed;
  std::size_t limit = 20;
  std::size_t in_use = 0;
};

Limit& shared_limit() {
  static Limit l;
  return l;
}

}  // namespace

void set_ai_concurrency(std::size_t limit) {
  Limit& l = shared_limit();
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    l.limit = std::max<std::size_t>(limit, 1);
  }
  // Raising the limit can free several slots at once, so every waiter has to check again.
  l.freed.notify_all();
}

std::size_t ai_concurrency_limit() {
  Limit& l = shared_limit();
  std::lock_guard<std::mutex> lock(l.mutex);
  return l.limit;
}

std::size_t ai_calls_in_use() {
  Limit& l = shared_limit();
  std::lock_guard<std::mutex> lock(l.mutex);
  return l.in_use;
}

AiCallSlot::AiCallSlot() {
  Limit& l = shared_limit();
  std::unique_lock<std::mutex> lock(l.mutex);
  // After a lowering, in_use may exceed the limit: with 5 in use and a limit of 2, this waits
  // until 1 is left.
  l.freed.wait(lock, [&] { return l.in_use < l.limit; });
  ++l.in_use;
}

AiCallSlot::~AiCallSlot() {
  Limit& l = shared_limit();
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    --l.in_use;
  }
  l.freed.notify_one();
}

}  // namespace orvo::library

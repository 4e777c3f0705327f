/*
 * Counts living browsers and waiting callers under one mutex: acquire takes a slot, waits or
 * refuses, and a destroyed Slot calls release, which wakes one waiter.
 */
#include "library/pdf/print_limits.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace orvo::library {

std::size_t max_browsers_setting(const char* value) {
  if (value == nullptr || *value == '\0') return kDefaultMaxBrowsers;
  std::size_t n = 0;
  const char* end = value + std::strlen(value);
  // Stops at the first non-digit, so "3x" reads 3 but leaves ptr before end; too large a number
  // sets ec.
  const auto [ptr, ec] = std::from_chars(value, end, n);
  if (ec != std::errc() || ptr != end || n == 0) return kDefaultMaxBrowsers;
  return n;
}

core::Result<BrowserSlots::Slot, std::string> BrowserSlots::acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (alive_ >= limit_) {
    if (waiting_ >= max_waiting_) {
      return core::Err{fmt::format("Too many PDF prints at once: {} printing and {} waiting; try again later",
                                   alive_, waiting_)};
    }
    ++waiting_;
    // Checked again on waking, since a new caller may have taken the freed slot first.
    freed_.wait(lock, [&] { return alive_ < limit_; });
    --waiting_;
  }
  ++alive_;
  return Slot(this);
}

void BrowserSlots::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --alive_;
  }
  // Notified after unlocking, so the woken waiter need not block on the mutex.
  freed_.notify_one();
}

std::size_t BrowserSlots::alive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return alive_;
}

std::size_t BrowserSlots::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

BrowserSlots& browser_slots() {
  static BrowserSlots slots(max_browsers_setting(std::getenv("ORVO_BOOKS_MAX_BROWSERS")), kMaxPrintsWaiting);
  return slots;
}

}  // namespace orvo::library

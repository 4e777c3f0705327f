// The two limits every PDF print goes through (book, page and URL PDFs all
// print by html_to_pdf):
//
// - SingleFlight: one run per key at a time; callers of a key whose run is
//   in progress wait for it and get a copy of its result, so a burst of
//   requests for one uncached PDF prints it once.
// - BrowserSlots: at most `limit` browsers alive in the process; further
//   callers wait in a bounded queue and are refused past it, so a burst of
//   distinct prints cannot start a browser each.
//
// Thread safety: every member may be called from any thread; each object has
// one mutex, never held while a run or a print is under way.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/result.hpp"

namespace orvo::library {

template <class T>
class SingleFlight {
 public:
  // Runs `work` unless a run of `key` is under way; then waits for that run
  // and returns its result (or rethrows what it threw).
  T run(const std::string& key, const std::function<T()>& work) {
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto [it, inserted] = flights_.try_emplace(key);
      if (inserted) it->second = std::make_shared<Flight>();
      flight = it->second;
      leader = inserted;
    }
    if (!leader) {
      std::unique_lock<std::mutex> lock(mutex_);
      ++waiting_;
      done_.wait(lock, [&] { return flight->done; });
      --waiting_;
      if (flight->failure) std::rethrow_exception(flight->failure);
      return *flight->value;
    }
    std::optional<T> value;
    std::exception_ptr failure;
    try {
      value.emplace(work());
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      flight->value = value;
      flight->failure = failure;
      flight->done = true;
      flights_.erase(key);
    }
    done_.notify_all();
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
  }

  // Callers waiting for another's run.
  std::size_t waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }

 private:
  struct Flight {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr failure;
  };
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  std::size_t waiting_ = 0;
};

inline constexpr std::size_t kDefaultMaxBrowsers = 2;
inline constexpr std::size_t kMaxPrintsWaiting = 32;

// ORVO_BOOKS_MAX_BROWSERS as read: a whole number from 1 up, else the default.
std::size_t max_browsers_setting(const char* value);

class BrowserSlots {
 public:
  BrowserSlots(std::size_t limit, std::size_t max_waiting) : limit_(limit == 0 ? 1 : limit), max_waiting_(max_waiting) {}

  // Held while a browser is alive; gives its slot back when it goes.
  class Slot {
   public:
    explicit Slot(BrowserSlots* owner) : owner_(owner) {}
    Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_ != nullptr) owner_->release();
    }

   private:
    BrowserSlots* owner_;
  };

  // Waits for a free slot; refused at once when `max_waiting` callers
  // already wait.
  core::Result<Slot, std::string> acquire();
  std::size_t alive() const;
  std::size_t waiting() const;

 private:
  void release();
  const std::size_t limit_;
  const std::size_t max_waiting_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t alive_ = 0;
  std::size_t waiting_ = 0;
};

// The process-wide slots: ORVO_BOOKS_MAX_BROWSERS (read once), kMaxPrintsWaiting.
BrowserSlots& browser_slots();

}  // namespace orvo::library

// StopSignals: SIGTERM and Ctrl+C (SIGINT) delivered to one waiting thread.
//
// Make it on the main thread before any other thread starts: the signals are
// blocked there, every later thread inherits the mask, and wait() takes them
// synchronously, so no handler runs at an arbitrary point of another thread.
#pragma once

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <chrono>

namespace orvo::core {

class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks until SIGTERM or SIGINT arrives; gives its number.
  int wait() const {
    int sig = 0;
    while (sigwait(&set_, &sig) != 0) {
    }
    return sig;
  }

  // As wait(), for at most `timeout`; 0 when no stop signal came. For a
  // main thread that has other work to see finish while it stays
  // answerable.
  int wait_for(std::chrono::milliseconds timeout) const {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const timespec ts{static_cast<time_t>(seconds.count()),
                      static_cast<long>(std::chrono::nanoseconds(timeout - seconds).count())};
    while (true) {
      const int sig = sigtimedwait(&set_, nullptr, &ts);
      if (sig > 0) return sig;
      if (errno != EINTR) return 0;
    }
  }

 private:
  sigset_t set_;
};

}  // namespace orvo::core

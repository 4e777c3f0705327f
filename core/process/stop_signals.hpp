// StopSignals: SIGTERM and Ctrl+C (SIGINT) delivered to one waiting thread.
//
// Make it on the main thread before any other thread starts: the signals are
// blocked there, every later thread inherits the mask, and wait() takes them
// synchronously, so no handler runs at an arbitrary point of another thread.
#pragma once

#include <signal.h>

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

 private:
  sigset_t set_;
};

}  // namespace orvo::core

// The way the server's synchronous handlers reach the process manager: each
// exchange runs on a short-lived thread of its own while the handler's thread
// waits for it, so a fault inside the exchange ends that thread's work, not
// the handler's pool thread.
//
// The calls block, so they are allowed only where the server runs blocking
// work: on a thread of its blocking pool. Anywhere else (an I/O thread of a
// listener, or a thread outside the server) they are refused up front.
//
// Thread safety: free functions; each call owns its thread and outcome.
#pragma once

#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

namespace orvo::proc_sdk {

inline constexpr std::string_view kNoRuntimeMessage =
    "no asynchronous runtime is active: orvo_proc calls must run on the server's blocking pool";
inline constexpr std::string_view kCallThreadPanicked = "orvo_proc call thread panicked";

// True where the calls may block: a thread of a blocking pool.
bool blocking_runtime_current();

// Runs `fn` on a new thread and waits for it; none when the thread could not
// be started or `fn` ended abnormally (threw).
template <class F>
auto run_on_call_thread(F&& fn) -> std::optional<decltype(fn())> {
  using T = decltype(fn());
  std::optional<T> outcome;
  try {
    std::thread worker([&] {
      try {
        outcome.emplace(fn());
      } catch (...) {
        outcome.reset();
      }
    });
    worker.join();
  } catch (...) {
    return std::nullopt;
  }
  return outcome;
}

}  // namespace orvo::proc_sdk

// The way the server's synchronous handlers reach the process manager.
//
// The client blocks, so its calls are allowed only where the server runs
// blocking work: on a thread of its blocking pool. Anywhere else (an I/O
// thread of a listener, or a thread outside the server) they are refused up
// front. On a pool thread the exchange runs in place: a thread of its own per
// call would add nothing but its start-up (about 3 ms on a loaded machine,
// ten times the exchange itself). A call that ends abnormally (throws) is
// caught here and reported as such, so it never takes the pool thread down.
//
// Thread safety: free functions; each call owns its outcome.
#pragma once

#include <optional>
#include <string_view>

namespace orvo::proc_sdk {

inline constexpr std::string_view kNoRuntimeMessage =
    "no asynchronous runtime is active: orvo_proc calls must run on the server's blocking pool";
inline constexpr std::string_view kCallThreadPanicked = "orvo_proc call thread panicked";

// True where the calls may block: a thread of a blocking pool.
bool blocking_runtime_current();

// The outcome of `fn()`, or none when it ended abnormally.
template <class F>
auto run_proc_call(F&& fn) -> std::optional<decltype(fn())> {
  try {
    return fn();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace orvo::proc_sdk

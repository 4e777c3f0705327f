// run_side_by_side: independent items of one start step (books to export,
// re-export or index) worked on at once by a bounded set of threads.
//
// `fn(i)` is called once for every i below `count`, each on one of at most
// `width` threads started for the call (the calling thread works too), in
// no set order; the call returns when every item is done. Each item's
// console text is held in a ConsoleBatch and comes out in one piece. `fn`
// must be safe to call from several threads at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

#include "core/logger/console.hpp"

namespace orvo::library::ops {

template <typename Fn>
void run_side_by_side(std::size_t count, std::size_t width, const Fn& fn) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      core::ConsoleBatch batch;
      fn(i);
    }
  };
  std::vector<std::thread> helpers;
  const std::size_t wanted = std::min(std::max<std::size_t>(width, 1), count);
  for (std::size_t t = 1; t < wanted; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads still finish the items
    }
  }
  work();
  for (auto& h : helpers) h.join();
}

// How many books a start step works on at once: the configured concurrency,
// but no more than the machine's threads (the work is file and peer I/O
// with some hashing, not waiting on a remote provider).
inline std::size_t book_step_width(std::size_t configured) {
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(configured, 1, threads);
}

}  // namespace orvo::library::ops

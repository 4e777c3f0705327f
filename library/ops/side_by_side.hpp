// run_side_by_side: independent items of one start step (books to export,
// re-export or index, collections to run) worked on at once by a bounded set
// of threads.
//
// `fn(i)` is called once for every i below `count`, each on one of at most
// `width` threads started for the call (the calling thread works too), in
// no set order; the call returns when every item is done. `fn` must be safe
// to call from several threads at once.
//
// run_side_by_side is for short items: each item's console text is held in
// a ConsoleBatch and comes out in one piece. run_side_by_side_live is for
// items that wait on AI providers for minutes: their lines come out as they
// are written, and while several items run at once the ConsoleLabels the
// items open lead their lines with the item's name.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

#include "core/logger/console.hpp"

namespace orvo::library::ops {
namespace side_by_side_detail {

inline std::size_t threads_for(std::size_t count, std::size_t width) {
  return std::min(std::max<std::size_t>(width, 1), count);
}

template <typename Fn>
void spread(std::size_t count, std::size_t width, const Fn& fn) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) fn(i);
  };
  std::vector<std::thread> helpers;
  const std::size_t wanted = threads_for(count, width);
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

}  // namespace side_by_side_detail

template <typename Fn>
void run_side_by_side(std::size_t count, std::size_t width, const Fn& fn) {
  side_by_side_detail::spread(count, width, [&](std::size_t i) {
    core::ConsoleBatch batch;
    fn(i);
  });
}

template <typename Fn>
void run_side_by_side_live(std::size_t count, std::size_t width, const Fn& fn) {
  const bool several = side_by_side_detail::threads_for(count, width) > 1;
  side_by_side_detail::spread(count, width, [&](std::size_t i) {
    const core::ConsoleSideBySide beside(several);
    fn(i);
  });
}

// How many books a start step works on at once: the configured concurrency,
// but no more than the machine's threads (the work is file and peer I/O
// with some hashing, not waiting on a remote provider).
inline std::size_t book_step_width(std::size_t configured) {
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(configured, 1, threads);
}

}  // namespace orvo::library::ops

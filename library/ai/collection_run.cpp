/*
 * Runs the AI extraction over the pages of one collection and counts the outcomes. The calling
 * thread feeds the pages in name order, taking a slot before it queues each one; workers pop the
 * pages, process them and give the slots back, which lets the feeding go on. When the feeding
 * ends, the queue is closed and the workers are joined, and only then are the counters read and
 * the .ai directory committed. If no worker thread could be started, the calling thread processes
 * the pages itself.
 */
#include "library/ai/collection_run.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ai/ai_client.hpp"
#include "core/logger/console.hpp"
#include "library/ai/ai_call_limit.hpp"
#include "library/ai/git_commit.hpp"
#include "library/ai/page_process.hpp"
#include "library/doctree/doctree.hpp"

namespace orvo::library {
namespace {

namespace fs = std::filesystem;

struct PageJob {
  std::string name;
  fs::path path;
};

// The run's shared state: slots (the tokens of at most C pages in
// process_page_ai), the queue feeding the workers, and the counters.
class RunState {
 public:
  RunState(const fs::path& dir, const ProcessorOptions& options, std::size_t slots)
      : dir_(dir), options_(options), free_slots_(slots) {}

  void take_slot() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Only the feeding thread waits here. As a slot is taken before its page is queued, waiting
    // and running pages together hold no more than the slots given at the start.
    slot_freed_.wait(lock, [&] { return free_slots_ > 0; });
    --free_slots_;
  }
  void give_slot() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++free_slots_;
    }
    slot_freed_.notify_one();
  }

  void push(PageJob job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(job));
    }
    job_ready_.notify_one();
  }
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Closing drops no job: pop goes on handing out what is still queued.
      closed_ = true;
    }
    job_ready_.notify_all();
  }
  // Blocks for the next job; false once the queue is closed and empty.
  bool pop(PageJob& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    job_ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    // The wait ends on a job or on closing, so an empty queue here means closed. Testing closed_
    // instead would lose the jobs still queued.
    if (queue_.empty()) return false;
    out = std::move(queue_.front());
    queue_.pop_front();
    return true;
  }

  void worker_loop() {
    PageJob job;
    while (pop(job)) run_page(job);
  }

  // One page: its slot is already taken and is given back as soon as
  // process_page_ai returns, before anything is printed, on every path.
  void run_page(const PageJob& job) {
    // The held flag makes release count once, though it may be called in the body, in a handler
    // and again by the destructor. A second give_slot for one page would let more pages run than
    // the limit allows. It stands outside the try so that the handlers can reach it.
    struct SlotGuard {
      RunState* state;
      bool held = true;
      void release() {
        if (held) state->give_slot();
        held = false;
      }
      ~SlotGuard() { release(); }
    } slot{this};
    // An exception that left a worker thread would end the process, so each one becomes an error
    // of this page alone.
    try {
      auto client = ai::ai_client_from_env();
      if (!client.ok()) {
        slot.release();
        report_error(job.name, ProcessorError::ai_client(client.error().to_string()).to_string());
        return;
      }
      client->cancel = options_.stop;
      client->run_skips = options_.provider_skips;
      // The lambda ends the life of the process-wide slot as soon as the page is done, by return
      // or by exception, so it is not held while lines are printed.
      auto outcome = [&] {
        const AiCallSlot shared_slot;
        return process_page_ai(*client, dir_, job.path, options_);
      }();
      slot.release();
      if (!outcome.ok()) {
        report_error(job.name, outcome.error().to_string());
      } else if (*outcome == PageOutcome::Processed) {
        page_line(fmt::format("  Processed: {}", job.name));
        processed.fetch_add(1, std::memory_order_relaxed);
      } else {
        page_line(fmt::format("  Unchanged: {}", job.name));
        unchanged.fetch_add(1, std::memory_order_relaxed);
      }
    } catch (const std::exception& e) {
      slot.release();
      report_error(job.name, std::string("internal error: ") + e.what());
    } catch (...) {
      slot.release();
      report_error(job.name, "internal error");
    }
  }

  // Relaxed increments are enough, because the totals are read after the workers are joined and
  // the join makes their writes visible.
  std::atomic<std::uint64_t> processed{0};
  std::atomic<std::uint64_t> unchanged{0};
  std::atomic<std::uint64_t> skipped{0};
  std::atomic<std::uint64_t> errors{0};

  void page_line(const std::string& line) const {
    core::console_out_line(line);
    if (options_.page_line) options_.page_line(line);
  }

 private:
  void report_error(const std::string& name, const std::string& text) {
    page_line(fmt::format("  Error processing {}: {}", name, text));
    errors.fetch_add(1, std::memory_order_relaxed);
  }

  // Held by reference, so both must outlive the workers; process_collections joins them before it
  // returns.
  const fs::path& dir_;
  const ProcessorOptions& options_;
  std::mutex mutex_;
  std::condition_variable slot_freed_;
  std::condition_variable job_ready_;
  std::size_t free_slots_;
  std::deque<PageJob> queue_;
  bool closed_ = false;
};

}  // namespace

core::Result<ProcessingStats, ProcessorError> process_collections(const fs::path& dir,
                                                                  const ProcessorOptions& options) {
  DocTree tree = doctree_new("processing", DocTreeConfig{"~/orvo/code", false});
  auto added = doctree_add_collection(tree, dir);
  if (!added.ok()) {
    return core::Err{ProcessorError::collection_not_found(added.error().to_string())};
  }
  const Collection& collection = **added;
  core::console_out_line(fmt::format("Processing collection '{}' with {} pages (concurrency: {})",
                             collection.name, collection.pages.size(), options.concurrency));
  // The lines below do not name the collection; beside other runs they are
  // led by its name.
  const core::ConsoleLabel label(collection.name);

  // Sorted by name so that a run's order is the same every time.
  std::vector<PageJob> pages;
  pages.reserve(collection.pages.size());
  for (const auto& [name, page] : collection.pages) pages.push_back(PageJob{name, page.path});
  std::sort(pages.begin(), pages.end(),
            [](const PageJob& a, const PageJob& b) { return a.name < b.name; });

  // A concurrency of 0 would leave take_slot waiting forever, so it counts as 1.
  const std::size_t slots = std::max<std::size_t>(options.concurrency, 1);
  RunState state(dir, options, slots);

  std::vector<std::thread> workers;
  // More workers than the process-wide limit would only wait for it.
  const std::size_t wanted = std::min({slots, ai_concurrency_limit(), pages.size()});
  // With a concurrency of 8, a process-wide limit of 20 and 3 pages, 3 workers are wanted; an
  // empty collection starts none.
  workers.reserve(wanted);
  // Page lines go where this thread's lines go.
  core::ConsoleScope* const scope = core::ConsoleScope::current();
  for (std::size_t i = 0; i < wanted; ++i) {
    try {
      workers.emplace_back([&state, scope] {
        const core::ConsoleScope::Join join(scope);
        state.worker_loop();
      });
    } catch (const std::system_error&) {
      break;  // fewer workers still finish the run
    }
  }

  for (auto& page : pages) {
    // A stop ends only the feeding. Pages already queued still go through run_page, whose client
    // is given the same stop, and pages not yet fed appear in none of the counters.
    if (stop_requested(options.stop)) break;
    std::error_code ec;
    // An error while checking also gives false, so such a page counts as skipped too.
    if (!fs::exists(dir / page.path, ec)) {
      state.page_line(fmt::format("  Skipping {}: file not found", page.name));
      state.skipped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    state.take_slot();
    if (workers.empty()) {
      state.run_page(page);  // no thread could be started: work inline
    } else {
      state.push(std::move(page));
    }
  }
  // Must come before the joins, or idle workers would wait in pop forever.
  state.close();
  for (auto& w : workers) w.join();

  ProcessingStats stats{state.processed.load(), state.unchanged.load(), state.skipped.load(),
                        state.errors.load()};
  core::console_out_raw(fmt::format("\nProcessing complete: {} processed, {} unchanged, {} skipped, {} errors\n",
                            stats.processed, stats.unchanged, stats.skipped, stats.errors));

  std::error_code ec;
  // A run that processed no page makes no commit, even if .ai exists.
  if (stats.processed > 0 && options.auto_commit && fs::exists(dir / ".ai", ec)) {
    auto committed = git_auto_commit_ai(dir);
    // A failed commit is only a warning; the statistics are still returned as a success.
    if (!committed.ok()) {
      core::console_err_line(fmt::format("  Warning: Auto-commit failed: {}", committed.error().to_string()));
    } else if (*committed) {
      core::console_out_line("  Auto-committed .ai/ metadata to git");
    }
  }
  return stats;
}

}  // namespace orvo::library

// Documentation-job submission through our own process manager,
// orvo_proc_lite, on a temporary socket.
//
// BM_DocsSubmitLatency: 500 docs.build requests one after another, each for a
// new path (so each lists, finds nothing and creates a job; the tool is
// /bin/true, so the jobs end at once); median and p99 of the request's wall
// time, and the same figures of a bare job.status round trip as the floor.
// BM_ConcurrentSubmissions: 100 distinct docs.build requests at once from
// 100 pool threads; all must be accepted, each with an id of its own, and the
// manager must list every one.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <vector>

#include "core/http/blocking_pool.hpp"
#include "peers/proc/proc_lite_process.hpp"
#include "proc_sdk/docs_methods.hpp"
#include "proc_sdk/proc_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvo;
using Clock = std::chrono::steady_clock;

// A manager process in a temporary directory of its own, with the context that points submissions
// at its socket. Each benchmark starts its own.
struct Setup {
  fs::path dir;
  std::unique_ptr<peers::ProcLiteProcess> proc;
  proc_sdk::DocsContext ctx;

  static std::unique_ptr<Setup> make() {
    auto s = std::make_unique<Setup>();
    // mkdtemp overwrites the X characters in place, so it needs a writable string, and tmpl holds
    // the real name only after the call.
    std::string tmpl = (fs::temp_directory_path() / "orvo_proc_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return nullptr;
    s->dir = tmpl;
    auto p = peers::ProcLiteProcess::start(std::string(ORVO_BIN_DIR) + "/orvo_proc_lite", (s->dir / "proc.sock").string());
    if (!p.ok()) return nullptr;
    s->proc = std::move(p).value();
    s->ctx.docs_tool = "/bin/true";
    s->ctx.proc_socket = s->proc->socket_path();
    s->ctx.libraries_dir = s->dir / "books";
    return s;
  }
  ~Setup() {
    // The process handle goes before the directory that holds its socket.
    proc.reset();
    // With an error code remove_all reports a file system error instead of throwing, which in a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Sorts its own copy, so the caller's samples keep their order; v must not be empty. The index is
// p times the size, rounded down: for 500 values 0.5 gives 250 and 0.99 gives 495, while 1.0 would
// give 500 and is cut to 499.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

proc_sdk::Value build_params(int i) { return proc_sdk::Value{{"path", "/srv/sites/site-" + std::to_string(i)}}; }

void BM_DocsSubmitLatency(benchmark::State& state) {
  auto setup = Setup::make();
  if (!setup) {
    state.SkipWithError("cannot start orvo_proc_lite");
    return;
  }
  core::http::BlockingPool pool(2);
  constexpr int kRequests = 500;
  // The pool thread writes these without a lock, as this thread reads them only after the wait
  // below.
  int failures = 0;
  std::vector<double> submit_ms, floor_ms, create_ms;
  for (auto _ : state) {
    std::promise<void> done;
    pool.post([&] {
      for (int i = 0; i < kRequests; ++i) {
        const auto params = build_params(i);
        const auto t = Clock::now();
        auto answer = proc_sdk::rpc_docs_build(proc_sdk::Value(i), params, setup->ctx);
        submit_ms.push_back(ms_since(t));
        if (!answer.result) ++failures;
      }
      // Connecting stays outside the timings of the two loops below.
      auto client = proc_sdk::ProcClient::connect(setup->ctx.proc_socket);
      for (int i = 0; i < kRequests && client.ok(); ++i) {
        const auto t = Clock::now();
        if (!client->job_status({1}).ok()) ++failures;
        floor_ms.push_back(ms_since(t));
      }
      // Bare creation, without the docs layer, shows how much of a submission's time the job
      // itself costs.
      for (int i = 0; i < kRequests && client.ok(); ++i) {
        proc_sdk::JobCreateInput in;
        in.spec.name = "bench_create_" + std::to_string(i);
        in.spec.script = "true";
        const auto t = Clock::now();
        if (!client->job_create(in).ok()) ++failures;
        create_ms.push_back(ms_since(t));
      }
      done.set_value();
    });
    done.get_future().wait();
  }
  state.counters["submit_median_ms"] = percentile(submit_ms, 0.5);
  state.counters["submit_p99_ms"] = percentile(submit_ms, 0.99);
  state.counters["status_rtt_median_ms"] = percentile(floor_ms, 0.5);
  state.counters["status_rtt_p99_ms"] = percentile(floor_ms, 0.99);
  state.counters["create_rtt_median_ms"] = percentile(create_ms, 0.5);
  state.counters["ratio_median"] = percentile(submit_ms, 0.5) / percentile(floor_ms, 0.5);
  state.counters["failures"] = failures;
}
// A second iteration would submit the same 500 paths, no longer new to the manager. Real time is
// used because the work runs on a pool thread, outside this thread's CPU time.
BENCHMARK(BM_DocsSubmitLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConcurrentSubmissions(benchmark::State& state) {
  auto setup = Setup::make();
  if (!setup) {
    state.SkipWithError("cannot start orvo_proc_lite");
    return;
  }
  constexpr int kRequests = 100;
  // One thread per request, so none queues behind another. Declared after setup, the pool is
  // destroyed first, while the reference its tasks hold is still valid.
  core::http::BlockingPool pool(kRequests);
  std::set<std::string> ids;
  int accepted = 0;
  double wall_ms = 0;
  for (auto _ : state) {
    std::vector<std::future<proc_sdk::RpcResponse>> answers;
    const auto t = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
      // A packaged_task cannot be copied; the shared pointer makes the posted lambda copyable and
      // keeps the task alive until it has run.
      auto task = std::make_shared<std::packaged_task<proc_sdk::RpcResponse()>>(
          [&setup, i] { return proc_sdk::rpc_docs_build(proc_sdk::Value(i), build_params(10000 + i), setup->ctx); });
      answers.push_back(task->get_future());
      pool.post([task] { (*task)(); });
    }
    for (auto& f : answers) {
      auto a = f.get();
      if (a.result) {
        ++accepted;
        // A repeated id enters the set once, so 100 accepted answers with one duplicate leave 99
        // ids and fail the final check.
        ids.insert(a.result->value("job_id", ""));
      }
    }
    wall_ms = ms_since(t);
  }
  auto client = proc_sdk::ProcClient::connect(setup->ctx.proc_socket);
  // Stays -1 when the manager gives no total, which tells that apart from an empty list.
  std::int64_t listed = -1;
  if (client.ok()) {
    auto all = client->job_list({});
    if (all.ok() && all->total) listed = *all->total;
  }
  state.counters["accepted"] = accepted;
  state.counters["distinct_ids"] = static_cast<double>(ids.size());
  state.counters["listed_by_manager"] = static_cast<double>(listed);
  state.counters["wall_ms"] = wall_ms;
  if (accepted != kRequests || ids.size() != kRequests || listed != kRequests) state.SkipWithError("a submission was lost");
}
// The final check expects exactly 100, so a second iteration, raising accepted to 200, would fail
// it.
BENCHMARK(BM_ConcurrentSubmissions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

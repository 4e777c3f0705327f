// Records per second through logger_log from 8 threads into files, against
// the ceiling of one thread writing the same lines with buffered fwrite.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/logger/logger.hpp"

namespace {

namespace fs = std::filesystem;
using orvo::core::LogLevel;
using orvo::core::LogRecord;

constexpr int kThreads = 8;
constexpr int kPerThread = 25000;

// Each call creates a new, uniquely named directory, which the caller removes.
fs::path fresh_dir() {
  char tmpl[] = "/tmp/orvo_logger_bench_XXXXXX";
  return fs::path(::mkdtemp(tmpl));
}

LogRecord make_record(int thread, int i) {
  LogRecord r;
  r.src = "orvo_books.server";
  r.message = "request " + std::to_string(i) + " of worker " + std::to_string(thread) + " handled in 3 ms";
  // A fixed time keeps the records identical from round to round; only the thread and record
  // numbers vary.
  r.timestamp = 1731542400;
  r.level = LogLevel::Info;
  return r;
}

void BM_LoggerEightThreads(benchmark::State& state) {
  const fs::path dir = fresh_dir();
  orvo::core::LoggerConfig config;
  config.log_dir = dir;
  auto logger = std::move(orvo::core::logger_start(config)).value();
  // The logger is started once and shared by all rounds, while creating and joining the eight
  // threads is part of each timed round.
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) orvo::core::logger_log(*logger, make_record(t, i));
      });
    }
    for (auto& th : threads) th.join();
    logger->flush();  // counted: the lines are in the files when the round ends
  }
  logger->stop();
  // One round is 8 x 25,000 = 200,000 records.
  state.SetItemsProcessed(state.iterations() * kThreads * kPerThread);
  fs::remove_all(dir);
}
BENCHMARK(BM_LoggerEightThreads)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_FwriteOneThreadCeiling(benchmark::State& state) {
  const fs::path dir = fresh_dir();
  const fs::path file = dir / "ceiling.log";
  std::FILE* f = std::fopen(file.c_str(), "a");
  // setvbuf does not copy this buffer, so it must outlive the stream; fclose below runs while it
  // still exists. The setvbuf call must also precede any other operation on the stream.
  std::vector<char> buffer(262144);
  std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
  for (auto _ : state) {
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kPerThread; ++i) {
        // Formatting is inside the timed loop, so the ceiling includes making the record and its
        // line as well as writing it.
        const std::string line = orvo::core::format_log_line(make_record(t, i), 0);
        std::fwrite(line.data(), 1, line.size(), f);
      }
    }
    // Hands the last partial buffer to the system within the round, as the logger's flush does in
    // the other benchmark.
    std::fflush(f);
  }
  std::fclose(f);
  state.SetItemsProcessed(state.iterations() * kThreads * kPerThread);
  fs::remove_all(dir);
}
BENCHMARK(BM_FwriteOneThreadCeiling)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

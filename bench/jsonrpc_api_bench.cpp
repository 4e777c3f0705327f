// The public JSON-RPC API of the started server, over its socket:
// search.query against orvo_embedder_lite holding 10,000 documents, at 1 and
// 16 concurrent clients, beside the embedder's own search in the same run;
// and books.list over 1,000 books.
//
// One server and one embedder run for the whole process on a temporary
// socket directory; every request is a new connection, as a client makes it.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/http/test_conn.hpp"
#include "core/process/run.hpp"
#include "embedder_sdk/lite_peer_process.hpp"
#include "embedder_sdk/sdk_client.hpp"
#include "library/books/exported_book.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvo;
using namespace std::chrono_literals;

// Has to stay a multiple of 1000, since fill_namespace sends whole batches of 1000: 10000 makes
// ten calls, while 2500 would index 3000 documents.
constexpr std::size_t kDocuments = 10000;
constexpr std::size_t kBooks = 1000;
const char* const kWords[] = {"river", "engine", "garden", "ledger", "harbor", "signal", "copper", "lantern",
                              "meadow", "cipher", "timber", "orbit", "canvas", "falcon", "quartz", "summit"};

// Makes repeatable text of `n` words. The seed sets only the starting word and each further word
// is 13 places on, modulo the 16 entries of kWords; as 13 and 16 share no factor, up to 16 words
// come without a repeat. words(1, 3) takes entries 7, 4 and 1: "lantern harbor engine".
std::string words(std::size_t seed, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[(seed * 7 + static_cast<std::size_t>(i) * 13 + (seed >> 3)) % 16];
  }
  return out;
}

// Owns what the benchmarks share: the temporary directory, the embedder, a client to it and the
// server. Built on the first get(), which both benchmarks call before their timed loop, so the
// setup is in no figure. A setup step that reports failure aborts the process.
class World {
 public:
  static World& get() {
    static World w;
    return w;
  }
  // Has to lie under the ORVO_SOCKET_DIR that start_server hands to the server.
  std::string socket() const { return (dir_ / "s/orvo_books/rpc.sock").string(); }
  embedder_sdk::EmbedderSdkClient& embedder() { return *client_; }

  // Takes things down in reverse of the setup: the server while its embedder still runs, then the
  // client before its peer, and the directory last, when the processes are done with it. The
  // error_code keeps a failed removal from throwing out of the destructor.
  ~World() {
    if (server_) server_->stop(10s);
    client_.reset();
    embedder_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  World() {
    std::string tmpl = (fs::temp_directory_path() / "orvo_api_bench_XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so `tmpl` holds the real path only
    // after this call.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    fs::create_directories(dir_ / "s/orvo_embedder");
    embedder_.emplace(ORVO_BIN_DIR, dir_ / "s/orvo_embedder/rpc.sock", dir_ / "embedder-data");
    if (!embedder_->running()) std::abort();
    auto c = embedder_sdk::EmbedderSdkClient::connect(embedder_->socket());
    if (!c.ok()) std::abort();
    client_.emplace(std::move(c).value());
    // Documents and books are in place before the server starts, so it never sees a half-filled
    // library.
    fill_namespace();
    write_books();
    start_server();
  }

  void fill_namespace() {
    for (std::size_t i = 0; i < kDocuments; i += 1000) {
      embedder_sdk::IndexAddParams p;
      p.namespace_ = "alpha";
      for (std::size_t d = i; d < i + 1000; ++d) {
        const std::string q = words(d, 6) + "?";
        const std::string a = words(d + 1, 12) + ".";
        // The fields follow from `d` alone: document 87 gets "Book 37" (87 % 50) and "page7" (87 %
        // 40), and its answer is drawn from seed 88.
        p.docs.push_back({{"id", "doc::" + std::to_string(d)},
                          {"text", "Q: " + q + "\nA: " + a},
                          {"metadata",
                           {{"book", "Book " + std::to_string(d % 50)},
                            {"page", "page" + std::to_string(d % 40)},
                            {"page_number", d % 40},
                            {"topic", "technology"},
                            {"question", q},
                            {"answer", a},
                            {"pair_index", 0}}}});
      }
      if (!embedder_sdk::rpc_call_index_add(*client_, std::move(p)).ok()) std::abort();
    }
  }

  void write_books() {
    for (std::size_t b = 0; b < kBooks; ++b) {
      library::ExportedBook book;
      book.title = "Book " + std::to_string(b);
      // The "alpha" folder carries the same name as the embedder namespace and the `library`
      // parameter of the search requests; the three have to change together.
      book.folder = dir_ / "books/alpha/books" / ("book" + std::to_string(b));
      fs::create_directories(book.folder);
      for (std::uint64_t p = 1; p <= 3; ++p) {
        library::ExportedPage page;
        page.pagename = "page" + std::to_string(p);
        page.collection = "c";
        page.page_number = p;
        page.relative_path = page.pagename + ".md";
        book.pages.push_back(page);
      }
      if (!library::write_book_json(book).ok()) std::abort();
    }
  }

  void start_server() {
    core::ProcessOptions o;
    o.env = {{"HOME", (dir_ / "home").string()},
             {"ORVO_SOCKET_DIR", (dir_ / "s").string()},
             {"ORVO_BOOKS_LIBRARIES_DIR", (dir_ / "books").string()}};
    // Keeps values set in the calling shell from reaching the server and changing what is
    // measured.
    o.env_remove = {"ORVOBOOKS_PASSWORD", "ORVO_SECRET", "ORVO_EMBEDDER_URL"};
    core::ChildOutput quiet;  // its progress lines are not part of the figures
    quiet.inherit_stderr = false;
    auto child = core::ChildProcess::spawn({std::string(ORVO_BIN_DIR) + "/orvo_books_server", "serve"}, o, quiet);
    if (!child.ok()) std::abort();
    server_.emplace(std::move(child).value());
    // Polls until the socket accepts a connection, with up to 3000 pauses of 10 ms, about 30 s. A
    // server still not up then shows as failed calls in report.
    for (int i = 0; i < 3000 && !core::http::testkit::Conn::unix_socket(socket()).ok(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }

  fs::path dir_;
  std::optional<embedder_sdk::LitePeerProcess> embedder_;
  std::optional<embedder_sdk::EmbedderSdkClient> client_;
  std::optional<core::ChildProcess> server_;
};

// Milliseconds for one request from connecting to the reply read, or -1 on failure, which report
// looks for. The caller builds `body` beforehand, outside the clock.
double post_rpc(const std::string& socket, const std::string& body) {
  const auto start = std::chrono::steady_clock::now();
  auto c = core::http::testkit::Conn::unix_socket(socket);
  if (!c.ok()) return -1;
  const std::string req =
      "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!c.send(req)) return -1;
  auto reply = c.read_reply(30s);
  // A JSON-RPC error can arrive with HTTP status 200, so the body must also hold a "result" key to
  // count.
  if (reply.status != 200 || reply.body.find("\"result\"") == std::string::npos) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The embedder's counterpart to post_rpc: the clock also covers a new connection, and -1 marks a
// failure. The same `i` gives the same query text as on the server's side, so the two sets of
// figures compare. The shared client only supplies the socket path.
double embedder_search(std::size_t i) {
  embedder_sdk::SearchParams p{words(i, 4), 20, std::string("alpha"), true, std::nullopt};
  const auto start = std::chrono::steady_clock::now();
  auto c = embedder_sdk::EmbedderSdkClient::connect(World::get().embedder().rpc().socket_path());
  if (!c.ok()) return -1;
  if (!embedder_sdk::rpc_call_search(c.value(), std::move(p)).ok()) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Runs `call(i)` from `clients` threads, `per_client` times each; the
// per-call milliseconds.
template <class F>
std::vector<double> run_clients(int clients, int per_client, F call) {
  // One list per thread, all made before the threads start, so each thread appends to its own
  // without a lock.
  std::vector<std::vector<double>> each(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    // `t` is copied because the loop goes on changing it; the rest is held by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < per_client; ++i) {
        // Numbers the calls without overlap: with 25 per client, thread 2 at i = 3 makes call 53.
        each[static_cast<std::size_t>(t)].push_back(call(static_cast<std::size_t>(t * per_client + i)));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<double> all;
  for (auto& v : each) all.insert(all.end(), v.begin(), v.end());
  return all;
}

// Needs at least one figure. The median is the upper middle one and p99 is an index into the
// sorted list: of 200 figures, entries 100 and 198.
void report(benchmark::State& state, std::vector<double> ms, const char* prefix) {
  // A single -1 voids the result, as it would otherwise sort first as the fastest call.
  if (std::any_of(ms.begin(), ms.end(), [](double v) { return v < 0; })) {
    state.SkipWithError("a call failed");
    return;
  }
  std::sort(ms.begin(), ms.end());
  state.counters[std::string(prefix) + "median_ms"] = ms[ms.size() / 2];
  state.counters[std::string(prefix) + "p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// search.query through the server and the embedder's own search, in turns
// within one run, at state.range(0) concurrent clients.
void BM_SearchQuery(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const std::string socket = World::get().socket();
  // 200 calls in all for one client, 400 for sixteen.
  const int per_client = clients == 1 ? 200 : 25;
  // Warm-up: the server's first search probes the library once.
  post_rpc(socket, R"({"jsonrpc":"2.0","method":"search.query","params":{"query":"river","library":"alpha"},"id":0})");
  for (auto _ : state) {
    auto server = run_clients(clients, per_client, [&](std::size_t i) {
      return post_rpc(socket, R"({"jsonrpc":"2.0","method":"search.query","params":{"query":")" + words(i, 4) +
                                  R"(","library":"alpha"},"id":1})");
    });
    auto embedder = run_clients(clients, per_client, embedder_search);
    report(state, server, "server_");
    report(state, embedder, "embedder_");
    // report sorted its own copies, so the lists here are still in call order.
    std::sort(server.begin(), server.end());
    std::sort(embedder.begin(), embedder.end());
    // Above 1 the server is slower than the bare embedder: medians of 6 ms and 4 ms give 1.5.
    state.counters["median_ratio"] = server[server.size() / 2] / embedder[embedder.size() / 2];
  }
}
// One iteration already holds all the calls. Real time is used because the work happens in other
// threads and processes, which the main thread's CPU time would miss.
BENCHMARK(BM_SearchQuery)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BooksList1000(benchmark::State& state) {
  const std::string socket = World::get().socket();
  std::vector<double> ms;
  for (auto _ : state) {
    // One client sends 200 identical requests, so the call number is ignored.
    ms = run_clients(1, 200, [&](std::size_t) {
      return post_rpc(socket, R"({"jsonrpc":"2.0","method":"books.list","id":1})");
    });
  }
  report(state, ms, "");
}
BENCHMARK(BM_BooksList1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

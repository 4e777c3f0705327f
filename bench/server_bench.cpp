// The server's routes as shipped, under load, side by side with nginx
// serving a fixed reply of the same size on a Unix socket and with the
// embedder stand-in's own socket, driven by h2load over HTTP/1.1 keep-alive.
//
// The server runs in this process with the real listener, router, blocking
// pool, dispatcher and routes (POST /rpc server.health and search.query, GET
// /health), on a sample library indexed in the real embedder stand-in
// (orvo_embedder_lite, as many socket threads as the server). Beside them a
// route of the bench's own, POST /fixed, answers nginx's 96-byte text with no
// work at all: what the listener alone reaches with the hand-off to the
// blocking pool, named as such in its row; POST /fixed-inline gives the same
// answer from memory on the I/O thread, as the health routes do while their
// embedder outcome is kept. The
// server, nginx and the stand-in are pinned to cores of their own kind and
// h2load to others where the machine has the cores; every row runs its two
// sides one right after the other and gives both sides' failures.
//
// Rows: server.health and GET /health against nginx, both answered from
// memory (the embedder's outcome is kept for a second) and so named: they
// measure the listener and the envelope, not a health check; search.query
// against the stand-in's own "search" with the same parameters (throughput
// at 1 and 16 clients in rounds, with each side's CPU time a request, the
// server's and the embedder's; and the 1-client median latency from
// h2load's request log); then the stand-in is stopped (SIGSTOP) and 600
// searches wait on it while books.list and /health are timed, the searches
// counted by what their answers' bodies say (results, errors, none); also
// p99 latency, the idle process's resident memory and 1,000 idle
// connections held and then served.
//
// Needs nginx and h2load: `bash scripts/install-deps.sh --bench` (make bench
// runs it). ORVO_BENCH_SECONDS sets the length of each run (default 5),
// ORVO_BENCH_PIN=0 turns the pinning off,
// ORVO_BENCH_DOCS the number of documents (question-answer pairs) of the
// sample library (default 10,000), ORVO_BENCH_PAGES the pages they are
// shared among (default a tenth of them), ORVO_BENCH_BOOKS the books those
// are shared among (default 1), ORVO_BENCH_LEXICAL=1 starts the embedder stand-in
// without its sentence encoder (lexical search only), as the header line
// says. ORVO_BENCH_ONLY=health runs only the 64-connection rows of the
// health routes and the listener, ORVO_BENCH_ROUNDS times each (default 3),
// the two sides' order swapped from round to round, each round's ratio
// given and then the median. ORVO_BENCH_ONLY=search runs the search rows
// alone; their 1-client latency rows also run ORVO_BENCH_ROUNDS rounds.
// ORVO_BENCH_ONLY=books runs the reading rows alone (they run in rounds in
// the whole run too): books.getPage of a 3-page and of a 100-page book,
// books.list and GET /pdf/{hash} of a cached book PDF, each against nginx
// serving the same answer bytes from a file, at 64 connections. Every row
// alternates which side runs first.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "bench/proc_status.hpp"
#include "core/fs/atomic_write.hpp"
#include "core/http/test_conn.hpp"
#include "core/json/json.hpp"
#include "core/process/run.hpp"
#include "embedder_sdk/lite_peer_process.hpp"
#include "embedder_sdk/sdk_client.hpp"
#include "library/ai/page_metadata.hpp"
#include "library/books/exported_book.hpp"
#include "library/doctree/test_dir.hpp"
#include "library/vectorsdk/search_service.hpp"
#include "openrpc/transport.hpp"
#include "server/routes.hpp"
#include "server/run_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvo;

// 96 bytes, the reply of nginx and of the bench's own /fixed route.
const std::string kReply = R"({"jsonrpc":"2.0","result":{"status":"ok","version":"0.1.5","uptime_secs":12345},"id":1,"x":"ab"})";
const std::string kHealthRequest = R"({"jsonrpc":"2.0","method":"server.health","id":1})";
const std::string kLibrary = "bench";
const std::string kQuery = "how do I tune the kalo mire starter";
constexpr int kThreads = 4;

struct LoadResult {
  double rps = 0;
  long succeeded = -1;
  long failed = -1;
  double p50_ms = -1;
  double p90_ms = -1;
  double p99_ms = -1;
  double max_ms = -1;
  double seconds = -1;  // the run's length as h2load gives it
};

std::string run_text(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  core::ProcessOptions o;
  o.timeout = timeout;
  auto r = core::run_process(argv, o);
  return r.ok() ? r.value().out + r.value().err : std::string();
}

// The cores of each side, where the machine has twelve or more: h2load on
// 0-3, the server and nginx on 4-7, the embedder stand-in on 8-11.
// ORVO_BENCH_PIN=0 leaves the placing to the scheduler (a shared machine
// whose other load sits on those cores).
bool pinning() {
  const char* pin = std::getenv("ORVO_BENCH_PIN");
  if (pin != nullptr && std::string_view(pin) == "0") return false;
  return std::thread::hardware_concurrency() >= 12;
}
std::vector<std::string> pinned(const char* cores, std::vector<std::string> argv) {
  if (!pinning()) return argv;
  argv.insert(argv.begin(), {"taskset", "-c", cores});
  return argv;
}
void pin_process(int pid, const char* cores) {
  if (pinning()) run_text({"taskset", "-a", "-p", "-c", cores, std::to_string(pid)}, 10s);
}

struct Load {
  std::string socket;
  std::string target;
  std::optional<fs::path> body;  // POST when set
  int conns = 1;
  int seconds = 5;
  long requests = 0;  // instead of a duration when set
  std::optional<fs::path> log;
};

Load timed(std::string socket, std::string target, std::optional<fs::path> body, int conns, int seconds,
           std::optional<fs::path> log = std::nullopt) {
  Load l;
  l.socket = std::move(socket);
  l.target = std::move(target);
  l.body = std::move(body);
  l.conns = conns;
  l.seconds = seconds;
  l.log = std::move(log);
  return l;
}

LoadResult h2load(const Load& l) {
  std::vector<std::string> argv{"h2load", "--h1", "-B", "unix:" + l.socket, "-c", std::to_string(l.conns),
                                "-t", std::to_string(std::min(l.conns, kThreads))};
  if (l.requests > 0) {
    argv.insert(argv.end(), {"-n", std::to_string(l.requests)});
  } else {
    argv.insert(argv.end(), {"-D", std::to_string(l.seconds), "--warm-up-time=1"});
  }
  if (l.body) argv.insert(argv.end(), {"-d", l.body->string(), "-H", "Content-Type: application/json"});
  if (l.log) argv.insert(argv.end(), {"--log-file", l.log->string()});
  argv.push_back("http://localhost" + l.target);
  const std::string out = run_text(pinned("0-3", argv), std::chrono::seconds(l.seconds + 120));
  LoadResult r;
  if (auto p = out.find("finished in "); p != std::string::npos) {
    char* end = nullptr;
    r.seconds = std::strtod(out.c_str() + p + 12, &end);
    if (end && std::string_view(end).starts_with("ms")) r.seconds /= 1000;
    auto comma = out.find(", ", p);
    if (comma != std::string::npos) r.rps = std::atof(out.c_str() + comma + 2);
  }
  if (auto p = out.find(" succeeded, "); p != std::string::npos) {
    auto q = out.rfind(' ', p - 1);
    r.succeeded = std::atol(out.c_str() + q + 1);
    r.failed = std::atol(out.c_str() + p + 12);
  }
  if (l.log) {
    std::ifstream in(*l.log);
    std::vector<double> us;
    std::string line;
    while (std::getline(in, line)) {
      // start time, status, duration in microseconds
      std::istringstream s(line);
      double start = 0, status = 0, d = 0;
      if (s >> start >> status >> d) us.push_back(d);
    }
    if (!us.empty()) {
      std::sort(us.begin(), us.end());
      r.p50_ms = us[us.size() / 2] / 1000.0;
      r.p90_ms = us[std::min(us.size() - 1, us.size() * 9 / 10)] / 1000.0;
      r.p99_ms = us[std::min(us.size() - 1, us.size() * 99 / 100)] / 1000.0;
      r.max_ms = us.back() / 1000.0;
    }
  }
  return r;
}

// The sample library's shape: `docs` question-answer pairs (the documents)
// shared as evenly as they go among `pages` pages, and those among `books`
// books of library "bench".
struct SampleShape {
  std::size_t docs = 10000;
  std::size_t pages = 1000;
  std::size_t books = 1;
};

// The sample library, its pairs made of words from a fixed list ("Bench
// Book" alone when there is one book).
void make_library(const fs::path& dir, const SampleShape& shape) {
  static const char* kWords[] = {"starter", "flour", "water", "kalo", "mire", "tune", "proof", "crumb",
                                 "oven",    "steam", "salt",  "rye",  "fold", "rest", "crust", "levain"};
  std::mt19937 rng(11);
  auto phrase = [&](int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += (i ? " " : "") + std::string(kWords[rng() % 16]) + std::to_string(rng() % 50);
    return t;
  };
  const fs::path coll = dir / "coll";
  (void)core::write_file_atomic(coll / ".collection", "name: coll\n");
  const std::size_t pages = shape.pages;
  const std::size_t books = shape.books;
  std::size_t next = 0;
  for (std::size_t b = 0; b < books; ++b) {
    const std::string suffix = books == 1 ? "" : " " + std::to_string(b + 1);
    library::ExportedBook book;
    book.title = "Bench Book" + suffix;
    book.namespace_ = kLibrary;
    book.folder = dir / "books" / kLibrary / "books" / (books == 1 ? "bench-book" : "bench-book-" + std::to_string(b + 1));
    const std::size_t end = pages * (b + 1) / books;
    for (std::size_t i = next; i < end; ++i) {
      const std::string name = "page" + std::to_string(i);
      const std::string text = "# " + name + "\n\n" + phrase(80) + "\n";
      (void)core::write_file_atomic(coll / (name + ".md"), text);
      (void)core::write_file_atomic(book.folder / "content" / (name + ".md"), text);
      library::DocumentMetadata m;
      m.content_hash = library::page_content_hash(text);
      m.source_path = name + ".md";
      m.generated_at = "1";
      std::vector<library::QAPair> pairs;
      const std::size_t pairs_here = shape.docs * (i + 1) / pages - shape.docs * i / pages;
      for (std::size_t k = 0; k < pairs_here; ++k) pairs.push_back(library::QAPair{phrase(7), phrase(12), {}, {}});
      library::topics_map_insert(m.topics, "technology", library::TopicQA{library::Category::Technology, pairs});
      (void)library::save_document_metadata(library::metadata_path_for(coll, name + ".md"), m);
      book.pages.push_back(library::ExportedPage{name, "coll", coll, name, {}, i - next + 1, name + ".md"});
    }
    next = end;
    (void)library::write_book_json(book);
  }
}

// Books for the reading rows, in a library of their own ("reading", which
// no search of the bench indexes): "sourdough", the example
// library's three pages with their titles, and "hundred", a hundred pages
// made of the same texts, so the two differ only in their number of pages.
void make_reading_books(const fs::path& dir) {
  const fs::path examples = fs::path(ORVO_SOURCE_DIR) / "examples/library/orvo_examples/collections/sourdough";
  const std::pair<const char*, const char*> kPages[] = {
      {"starter", "Keeping a Starter"}, {"mixing", "Mixing the Dough"}, {"baking", "Baking the Loaf"}};
  for (const std::size_t count : {std::size_t{3}, std::size_t{100}}) {
    library::ExportedBook book;
    book.title = count == 3 ? "Field Notes on Sourdough" : "A Hundred Notes";
    book.namespace_ = "reading";
    book.folder = dir / "books" / "reading" / "books" / (count == 3 ? "sourdough" : "hundred");
    for (std::size_t i = 0; i < count; ++i) {
      const auto& [src, title] = kPages[i % 3];
      const std::string name = count == 3 ? src : src + std::string("-") + std::to_string(i);
      const std::string text = core::read_file(examples / (std::string(src) + ".md")).value_or("# " + name + "\n");
      (void)core::write_file_atomic(book.folder / "content" / (name + ".md"), text);
      book.pages.push_back(library::ExportedPage{name, "sourdough", examples, title, {}, i + 1, name + ".md"});
    }
    (void)library::write_book_json(book);
  }
}

// One answer of `socket`: the body of a POST of `body` to `target` (a GET
// when `body` is empty); empty when it is not a 200.
std::string answer_of(const std::string& socket, const std::string& target, const std::string& body) {
  auto c = core::http::testkit::Conn::unix_socket(socket);
  const std::string req = body.empty() ? "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"
                                       : "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!c.ok() || !c.send(req)) return {};
  auto reply = c.read_reply(30s);
  return reply.status == 200 ? reply.body : std::string();
}

bool wait_accepting(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    if (core::http::testkit::Conn::unix_socket(path).ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Opens `n` connections, leaves them idle, then serves one request on each.
long idle_connections(const std::string& socket, int n) {
  std::vector<core::http::testkit::Conn> conns;
  conns.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto c = core::http::testkit::Conn::unix_socket(socket);
    if (!c.ok()) return i;
    conns.push_back(std::move(c));
  }
  std::this_thread::sleep_for(1s);
  long answered = 0;
  for (auto& c : conns) {
    if (!c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n")) continue;
    if (c.read_reply().status == 200) ++answered;
  }
  return answered;
}

// `n` calls of `body` to POST /rpc at once, each on a connection of its own,
// judged by what each answer's body says (not by its HTTP status): results,
// JSON-RPC errors (the first one's text kept), and calls with no answer
// within `timeout`; with each answer's time from the common start.
struct Storm {
  // A search that failed still answers a JSON-RPC result, carrying the
  // failure as its "warning": those are counted apart from results proper.
  int results = 0, warned = 0, errors = 0, unanswered = 0;
  std::string first_error, first_warning;
  double p50_ms = 0, max_ms = 0, seconds = 0;
};

Storm rpc_storm(const std::string& socket, const std::string& body, int n, std::chrono::seconds timeout) {
  const std::string request = "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<core::http::testkit::Conn> conns;
  conns.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) conns.push_back(core::http::testkit::Conn::unix_socket(socket));
  std::vector<double> ms(static_cast<std::size_t>(n), -1);
  std::vector<std::string> answers(static_cast<std::size_t>(n));
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> callers;
  for (int i = 0; i < n; ++i) {
    callers.emplace_back([&, i] {
      auto& c = conns[static_cast<std::size_t>(i)];
      if (!c.ok() || !c.send(request)) return;
      auto reply = c.read_reply(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
      if (reply.status == 0) return;
      ms[static_cast<std::size_t>(i)] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      answers[static_cast<std::size_t>(i)] = std::move(reply.body);
    });
  }
  for (auto& t : callers) t.join();
  Storm out;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::vector<double> answered_ms;
  for (int i = 0; i < n; ++i) {
    const auto at = static_cast<std::size_t>(i);
    if (ms[at] < 0) {
      ++out.unanswered;
      continue;
    }
    answered_ms.push_back(ms[at]);
    auto parsed = core::json::parse(answers[at]);
    if (parsed.ok() && parsed->is_object() && parsed->contains("result")) {
      const auto& result = (*parsed)["result"];
      if (result.is_object() && result.contains("warning")) {
        ++out.warned;
        if (out.first_warning.empty() && result["warning"].is_string())
          out.first_warning = result["warning"].get<std::string>().substr(0, 160);
      } else {
        ++out.results;
      }
    } else {
      ++out.errors;
      if (out.first_error.empty()) out.first_error = answers[at].substr(0, 160);
    }
  }
  std::sort(answered_ms.begin(), answered_ms.end());
  if (!answered_ms.empty()) {
    out.p50_ms = answered_ms[answered_ms.size() / 2];
    out.max_ms = answered_ms.back();
  }
  return out;
}

// The real executable, started and left idle after its banner.
long idle_server_rss_kib(const fs::path& dir) {
  core::ProcessOptions o;
  o.env = {{"ORVO_SOCKET_DIR", (dir / "s2").string()}, {"HOME", (dir / "home").string()},
           {"ORVO_BOOKS_LIBRARIES_DIR", (dir / "books").string()}};
  core::ChildOutput out;
  out.capture_stdout = true;
  out.inherit_stderr = false;
  auto child = core::ChildProcess::spawn({std::string(ORVO_BIN_DIR) + "/orvo_books_server", "serve"}, o, out);
  if (!child.ok()) return -1;
  while (true) {
    auto line = child.value().read_line(20s);
    if (!line.ok()) return -1;
    if (line.value().rfind("╚", 0) == 0) break;
  }
  std::this_thread::sleep_for(500ms);
  const long rss = bench::rss_kib(child.value().pid());
  child.value().stop(10s);
  return rss;
}

}  // namespace

int main() {
  const int seconds = std::getenv("ORVO_BENCH_SECONDS") ? std::atoi(std::getenv("ORVO_BENCH_SECONDS")) : 5;
  const auto count_env = [](const char* name, std::size_t otherwise) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::strtoul(v, nullptr, 10) : otherwise;
  };
  SampleShape shape;
  shape.docs = std::max<std::size_t>(1, count_env("ORVO_BENCH_DOCS", 10000));
  shape.pages = std::clamp<std::size_t>(count_env("ORVO_BENCH_PAGES", shape.docs / 10), 1, shape.docs);
  shape.books = std::clamp<std::size_t>(count_env("ORVO_BENCH_BOOKS", 1), 1, shape.pages);
  const bool lexical = std::getenv("ORVO_BENCH_LEXICAL") != nullptr && std::string_view(std::getenv("ORVO_BENCH_LEXICAL")) == "1";
  ::signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (run_text({"h2load", "--version"}, 10s).empty() || run_text({"nginx", "-v"}, 10s).empty()) {
    std::cerr << "server bench: needs h2load and nginx (bash scripts/install-deps.sh --bench)\n";
    return 1;
  }

  library::testing::TempDir dir;
  ::setenv("ORVO_SOCKET_DIR", (dir / "s").c_str(), 1);

  // nginx with as many workers as the server has I/O threads.
  const std::string nginx_socket = (dir / "nginx.sock").string();
  fs::create_directories(dir / "nginx");
  std::ostringstream conf;
  // Workers that can read the reading rows' files in this private folder.
  if (::getuid() == 0) conf << "user root;\n";
  conf << "worker_processes " << kThreads << ";\ndaemon off;\nmaster_process on;\n"
       << "pid " << (dir / "nginx/nginx.pid").string() << ";\nerror_log " << (dir / "nginx/error.log").string() << ";\n"
       << "events { worker_connections 4096; }\n"
       << "http {\n access_log off;\n keepalive_requests 10000000;\n"
       << " client_body_temp_path " << (dir / "nginx").string() << ";\n"
       << " server {\n  listen unix:" << nginx_socket << ";\n"
       << "  location = /rpc { default_type application/json; return 200 '" << kReply << "'; }\n"
       << "  location = /health { default_type application/json; return 200 '" << kReply << "'; }\n"
       // The reading rows' answers as files, served to a POST as to a GET.
       << "  location /files/ { alias " << (dir / "nginx-files").string() << "/; default_type application/json;"
       << " error_page 405 =200 $uri; }\n"
       << "  location /pdf/ { alias " << (dir / "nginx-files").string() << "/; types { application/pdf pdf; } }\n"
       << " }\n}\n";
  const fs::path conf_file = dir.write("nginx/nginx.conf", conf.str());
  auto nginx = core::ChildProcess::spawn(pinned("4-7", {"nginx", "-p", (dir / "nginx").string(), "-c", conf_file.string()}));
  if (!nginx.ok() || !wait_accepting(nginx_socket)) {
    std::cerr << "server bench: nginx did not start\n";
    return 1;
  }

  // The embedder stand-in with as many socket threads as the server; with
  // ORVO_BENCH_LEXICAL=1 without its sentence encoder, where its own search
  // is fastest and the server's share of search.query shows most.
  std::vector<std::string> lite_args = {"--io-threads", std::to_string(kThreads)};
  if (lexical) lite_args.insert(lite_args.end(), embedder_sdk::kLexicalOnly.begin(), embedder_sdk::kLexicalOnly.end());
  embedder_sdk::LitePeerProcess lite(ORVO_BIN_DIR, dir / "lite.sock", dir / "lite-data", std::move(lite_args));
  if (!lite.running()) {
    std::cerr << "server bench: orvo_embedder_lite did not start\n";
    return 1;
  }
  pin_process(lite.pid(), "8-11");

  // Our server in this process: the shipped routes and /fixed beside them.
  make_library(dir.path(), shape);
  make_reading_books(dir.path());
  server::ServerHooks hooks = server::default_server_hooks();
  hooks.background_init = nullptr;  // the sample library is exported already
  hooks.io_threads = kThreads;
  hooks.routes.push_back([](server::RouterBuilder& r, server::RouterBuilder&, const auto&, const auto&) {
    const auto reply = [](const server::RequestContext&) { return server::Response::json(200, kReply); };
    r.route("POST", "/fixed", reply, server::RouteOptions{server::BodyUse::Text, false, {}});
    r.route("POST", "/fixed-inline", reply, server::RouteOptions{server::BodyUse::Text, false, {}},
            [reply](const server::RequestContext& c) -> std::optional<server::Response> { return reply(c); });
  });
  std::promise<int> stop;
  hooks.wait_for_stop = [f = stop.get_future().share()] { return f.get(); };
  server::AppState app;
  app.libraries_dir = dir / "books";
  app.embedder_url = lite.url();
  const std::string embedder_url = app.embedder_url;
  std::thread run([&] { (void)server::run_server(std::move(app), "", std::move(hooks)); });
  const std::string ours = server::server_socket_path().string();
  // Every way out stops the server first, so that the children (nginx, the
  // stand-in) are stopped by their owners instead of left running.
  auto fail = [&](const char* why) {
    std::cerr << "server bench: " << why << "\n";
    stop.set_value(SIGTERM);
    run.join();
    return 1;
  };
  if (!wait_accepting(ours)) return fail("the server did not start");
  pin_process(::getpid(), "4-7");

  // Index the sample library before anything is timed.
  const auto t_index = std::chrono::steady_clock::now();
  const auto warm = library::search_namespaces({embedder_url, dir / "books"}, kQuery, std::nullopt, {}, 20, kLibrary);
  const double index_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_index).count();
  if (warm.hits.empty()) return fail("the sample library gives no hits");

  const fs::path health_body = dir.write("health.json", kHealthRequest);
  const fs::path search_body = dir.write(
      "search.json", R"({"jsonrpc":"2.0","method":"search.query","params":{"query":")" + kQuery +
                         R"(","library":")" + kLibrary + R"("},"id":1})");
  // What search.query asks the embedder, sent to the embedder itself.
  const fs::path embedder_body = dir.write(
      "embedder_search.json",
      embedder_sdk::serialize_search_request(embedder_sdk::SearchParams{kQuery, 20, kLibrary, true, {}}, 1));
  std::this_thread::sleep_for(300ms);
  const long idle_rss = bench::rss_kib(0);

  std::printf("\nserver bench: %d s a run, %d threads a side, h2load --h1 on Unix sockets, %s; %zu documents "
              "(%zu pages in %zu books) indexed in %.1f s, embedder %s; load average at start: %s",
              seconds, kThreads, pinning() ? "h2load 0-3, server and nginx 4-7, embedder 8-11" : "not pinned",
              shape.docs, shape.pages, shape.books,
              index_s, lexical ? "lexical only (started without its sentence encoder)" : "with its sentence encoder",
              core::read_file("/proc/loadavg").value_or(std::string{}).c_str());
  std::printf("%-34s %6s %12s %12s %7s %9s %9s\n", "case (ours vs anchor)", "conns", "ours req/s", "anchor req/s",
              "ratio", "ours fail", "anch fail");
  // Rows alternate which side runs first, so that neither side always
  // meets the machine as the other left it.
  int rows_run = 0;
  auto row = [&](const char* name, const Load& a, const Load& b) {
    LoadResult x, y;
    if (rows_run++ % 2 == 0) {
      x = h2load(a);
      y = h2load(b);
    } else {
      y = h2load(b);
      x = h2load(a);
    }
    std::printf("%-34s %6d %12.0f %12.0f %7.2f %9ld %9ld\n", name, a.conns, x.rps, y.rps, y.rps > 0 ? x.rps / y.rps : 0.0,
                x.failed, y.failed);
  };
  const char* only = std::getenv("ORVO_BENCH_ONLY");
  const bool search_only = only != nullptr && std::string_view(only) == "search";
  const bool books_only = only != nullptr && std::string_view(only) == "books";
  const int rounds = std::getenv("ORVO_BENCH_ROUNDS") ? std::max(1, std::atoi(std::getenv("ORVO_BENCH_ROUNDS"))) : 3;
  const int nginx_pid = nginx.value().pid();
  // Each side's throughput over `rounds` rounds, the order swapped from
  // round to round, and the CPU time its serving process (nginx: master and
  // workers; else the anchor's process given) spent per request in the same
  // run; gives our median req/s.
  auto rounds_row = [&](const char* name, const Load& a, const Load& b, int anchor_pid = -1,
                        const char* anchor = "nginx") {
    if (anchor_pid < 0) anchor_pid = nginx_pid;
    std::vector<double> ratios, cpu_ratios, ours_rps;
    for (int r = 0; r < rounds; ++r) {
      LoadResult x, y;
      double x_cpu = 0, y_cpu = 0;
      auto ours_side = [&] {
        const double c0 = bench::cpu_seconds(0);
        x = h2load(a);
        x_cpu = bench::cpu_seconds(0) - c0;
      };
      auto nginx_side = [&] {
        const double c0 = bench::cpu_seconds(anchor_pid, true);
        y = h2load(b);
        y_cpu = bench::cpu_seconds(anchor_pid, true) - c0;
      };
      if (r % 2 == 0) {
        ours_side();
        nginx_side();
      } else {
        nginx_side();
        ours_side();
      }
      const double ratio = y.rps > 0 ? x.rps / y.rps : 0.0;
      // Per request measured (rate x length); the CPU includes h2load's
      // warm-up second on both sides alike, so only the ratio is exact.
      const double x_us = x.rps > 0 && x.seconds > 0 ? x_cpu / (x.rps * x.seconds) * 1e6 : 0;
      const double y_us = y.rps > 0 && y.seconds > 0 ? y_cpu / (y.rps * y.seconds) * 1e6 : 0;
      ratios.push_back(ratio);
      ours_rps.push_back(x.rps);
      cpu_ratios.push_back(x_us > 0 ? y_us / x_us : 0);
      std::printf("%-34s %6d %12.0f %12.0f %7.2f %9ld %9ld   CPU a request %.1f against %.1f us; round %d, load %s",
                  name, a.conns, x.rps, y.rps, ratio, x.failed, y.failed, x_us, y_us, r + 1,
                  core::read_file("/proc/loadavg").value_or(std::string{"?\n"}).c_str());
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(cpu_ratios.begin(), cpu_ratios.end());
    std::printf("%-34s median ratio %.2f (lowest %.2f, highest %.2f); %s's CPU a request over ours %.2f\n",
                name, ratios[ratios.size() / 2], ratios.front(), ratios.back(), anchor, cpu_ratios[cpu_ratios.size() / 2]);
    std::sort(ours_rps.begin(), ours_rps.end());
    return ours_rps[ours_rps.size() / 2];
  };
  // Reading books: books.getPage of the 3-page and the 100-page book,
  // books.list and a cached book PDF, each against nginx serving the same
  // answer bytes from a file.
  auto reading_rows = [&] {
    const fs::path files = dir / "nginx-files";
    fs::create_directories(files);
    struct Read {
      const char* name;
      std::string file;
      std::string body;
    };
    const Read reads[] = {
        {"books.getPage, 3 pages vs nginx", "page3.json",
         R"({"jsonrpc":"2.0","method":"books.getPage","params":{"book":"sourdough","page":"mixing"},"id":1})"},
        {"books.getPage, 100 pages vs nginx", "page100.json",
         R"({"jsonrpc":"2.0","method":"books.getPage","params":{"book":"hundred","page":"mixing-49"},"id":1})"},
        {"books.list vs nginx", "books.json", R"({"jsonrpc":"2.0","method":"books.list","id":1})"},
    };
    const std::string& ours_socket = ours;
    std::vector<double> ours_rps;
    for (const Read& r : reads) {
      const std::string answer = answer_of(ours_socket, "/rpc", r.body);
      if (answer.empty() || answer.find("\"result\"") == std::string::npos) {
        std::printf("%s: no answer to compare (%s)\n", r.name, answer.c_str());
        ours_rps.push_back(0);
        continue;
      }
      (void)core::write_file_atomic(files / r.file, answer);
      const fs::path body = dir.write(r.file + ".request", r.body);
      std::printf("%s: %zu answer bytes on both sides (nginx's the same: %s)\n", r.name, answer.size(),
                  answer_of(nginx_socket, "/files/" + r.file, r.body) == answer ? "yes" : "NO");
      ours_rps.push_back(rounds_row(r.name, timed(ours_socket, "/rpc", body, 64, seconds),
                                timed(nginx_socket, "/files/" + r.file, body, 64, seconds)));
    }
    std::printf("books.getPage, 100 pages over 3 pages (our median req/s): %.2f\n",
                ours_rps[0] > 0 ? ours_rps[1] / ours_rps[0] : 0.0);

    // The book's PDF as books.pdf makes it; where this machine cannot print,
    // a file of the usual size in the cache under a hash of its own.
    std::string hash;
    const std::string made = answer_of(ours_socket, "/rpc",
                                       R"({"jsonrpc":"2.0","method":"books.pdf","params":{"name":"sourdough"},"id":1})");
    if (auto v = core::json::parse(made); v.ok() && v->contains("result")) hash = (*v)["result"].value("hash", "");
    if (hash.empty()) {
      hash = "0123456789abcdef";
      std::string pdf = "%PDF-1.4\n";
      while (pdf.size() < 37 * 1024) pdf += "% stand-in for a printed book, the size of a cached one\n";
      (void)core::write_file_atomic(dir / "books/.pdf_cache" / ("book_sourdough_" + hash + ".pdf"), pdf);
      std::printf("books.pdf made no PDF here; a %zu-byte stand-in is cached\n", pdf.size());
    }
    const std::string pdf = answer_of(ours_socket, "/pdf/" + hash, "");
    if (pdf.empty()) {
      std::printf("GET /pdf/{hash}: no PDF to compare\n");
      return;
    }
    (void)core::write_file_atomic(files / "book.pdf", pdf);
    std::printf("GET /pdf/{hash}: %zu bytes on both sides (nginx's the same: %s)\n", pdf.size(),
                answer_of(nginx_socket, "/pdf/book.pdf", "") == pdf ? "yes" : "NO");
    rounds_row("GET /pdf/{hash} vs nginx file", timed(ours_socket, "/pdf/" + hash, {}, 64, seconds),
               timed(nginx_socket, "/pdf/book.pdf", {}, 64, seconds));
  };
  if (books_only) {
    reading_rows();
    stop.set_value(SIGTERM);
    run.join();
    nginx.value().stop(5s);
    return 0;
  }
  if (only != nullptr && std::string_view(only) == "health") {
    rounds_row("server.health from memory vs nginx", timed(ours, "/rpc", health_body, 64, seconds),
               timed(nginx_socket, "/rpc", health_body, 64, seconds));
    rounds_row("GET /health from memory vs nginx", timed(ours, "/health", {}, 64, seconds),
               timed(nginx_socket, "/health", {}, 64, seconds));
    rounds_row("listener only: POST /fixed vs nginx", timed(ours, "/fixed", health_body, 64, seconds),
               timed(nginx_socket, "/rpc", health_body, 64, seconds));
    rounds_row("listener only, inline: /fixed-inline", timed(ours, "/fixed-inline", health_body, 64, seconds),
               timed(nginx_socket, "/rpc", health_body, 64, seconds));
    stop.set_value(SIGTERM);
    run.join();
    nginx.value().stop(5s);
    return 0;
  }
  if (!search_only) {
    for (int c : {1, 16, 64}) {
      row("server.health from memory vs nginx", timed(ours, "/rpc", health_body, c, seconds),
          timed(nginx_socket, "/rpc", health_body, c, seconds));
    }
    row("GET /health from memory vs nginx", timed(ours, "/health", {}, 64, seconds), timed(nginx_socket, "/health", {}, 64, seconds));
    row("listener only: POST /fixed vs nginx", timed(ours, "/fixed", health_body, 64, seconds),
        timed(nginx_socket, "/rpc", health_body, 64, seconds));
    row("listener only, inline: /fixed-inline", timed(ours, "/fixed-inline", health_body, 64, seconds),
        timed(nginx_socket, "/rpc", health_body, 64, seconds));
    reading_rows();
  }
  // Our CPU a request is the server's alone here, the anchor's the
  // embedder's alone: the search's work on either side.
  for (int c : {1, 16}) {
    rounds_row("search.query vs embedder search", timed(ours, "/rpc", search_body, c, seconds),
               timed(lite.socket(), "/rpc", embedder_body, c, seconds), lite.pid(), "the embedder");
  }
  {
    const int s2 = std::max(2, seconds / 2);
    // The embedder's own time drifts with the machine's load from one run to
    // the next, so the two sides alternate their order over ORVO_BENCH_ROUNDS
    // rounds and the overhead is the median of the rounds' own.
    std::vector<double> over_p50, over_p90;
    for (int r = 0; r < rounds; ++r) {
      LoadResult a, b;
      const Load ours_load = timed(ours, "/rpc", search_body, 1, s2, dir / "search.log");
      const Load embedder_load = timed(lite.socket(), "/rpc", embedder_body, 1, s2, dir / "embedder.log");
      if (r % 2 == 0) {
        a = h2load(ours_load);
        b = h2load(embedder_load);
      } else {
        b = h2load(embedder_load);
        a = h2load(ours_load);
      }
      over_p50.push_back(a.p50_ms - b.p50_ms);
      over_p90.push_back(a.p90_ms - b.p90_ms);
      std::printf("search at 1 client, round %d, median: search.query %.3f ms, embedder search %.3f ms, over it %.3f ms; "
                  "p90: %.3f ms, %.3f ms, over it %.3f ms; load %s",
                  r + 1, a.p50_ms, b.p50_ms, a.p50_ms - b.p50_ms, a.p90_ms, b.p90_ms, a.p90_ms - b.p90_ms,
                  core::read_file("/proc/loadavg").value_or(std::string{"?\n"}).c_str());
    }
    std::sort(over_p50.begin(), over_p50.end());
    std::sort(over_p90.begin(), over_p90.end());
    std::printf("search at 1 client over the embedder's own, median of %d rounds: %.3f ms at the median, %.3f ms at p90\n",
                rounds, over_p50[over_p50.size() / 2], over_p90[over_p90.size() / 2]);
    // The same split without the listener: the search service called in
    // this process against the embedder's own search sent from it, one
    // after the other (both over the same pool of kept connections).
    const std::string embedder_request = core::read_file(embedder_body).value_or(std::string{});
    std::vector<double> service_ms;
    std::vector<double> direct_ms;
    for (int i = 0; i < 200; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      (void)library::search_namespaces({embedder_url, dir / "books"}, kQuery, std::nullopt, {}, 20, kLibrary);
      const auto t1 = std::chrono::steady_clock::now();
      (void)openrpc::rpc_post_unix(lite.socket(), "/rpc", embedder_request);
      const auto t2 = std::chrono::steady_clock::now();
      service_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      direct_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    auto share_of = [](std::vector<double> v, std::size_t per_ten) {
      const auto at = v.begin() + static_cast<std::ptrdiff_t>(v.size() * per_ten / 10);
      std::nth_element(v.begin(), at, v.end());
      return *at;
    };
    const double service = share_of(service_ms, 5);
    const double direct = share_of(direct_ms, 5);
    const double service_p90 = share_of(service_ms, 9);
    const double direct_p90 = share_of(direct_ms, 9);
    std::printf("in process, median: search service %.3f ms, embedder search %.3f ms, over it %.3f ms; "
                "p90: %.3f ms, %.3f ms, over it %.3f ms (the rest of search.query's is the listener's round trip)\n",
                service, direct, service - direct, service_p90, direct_p90, service_p90 - direct_p90);
    if (search_only) {
      stop.set_value(SIGTERM);
      run.join();
      nginx.value().stop(5s);
      return 0;
    }
    const LoadResult c = h2load(timed(ours, "/rpc", health_body, 64, s2, dir / "orvo.log"));
    const LoadResult d = h2load(timed(nginx_socket, "/rpc", health_body, 64, s2, dir / "nginx.log"));
    std::printf("p99 latency of server.health from memory at 64 connections (logged runs): orvo %.3f ms, nginx %.3f ms\n",
                c.p99_ms, d.p99_ms);
  }

  // The embedder stops answering; 600 searches wait on it at once while
  // books.list and /health are asked for one at a time.
  {
    lite.pause();
    Storm storm;
    const std::string search_request = core::read_file(search_body).value_or(std::string{});
    std::thread searches([&] { storm = rpc_storm(ours, search_request, 600, 60s); });
    std::this_thread::sleep_for(2s);
    double books_max = 0, health_max = 0;
    int books_ok = 0, health_ok = 0;
    for (int i = 0; i < 10; ++i) {
      for (bool books : {true, false}) {
        auto c = core::http::testkit::Conn::unix_socket(ours);
        const auto t0 = std::chrono::steady_clock::now();
        const std::string body = books ? R"({"jsonrpc":"2.0","method":"books.list","id":1})" : "";
        const std::string req = books ? "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body
                                      : "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
        const bool ok = c.ok() && c.send(req) && c.read_reply().status == 200;
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        (books ? books_ok : health_ok) += ok ? 1 : 0;
        double& worst = books ? books_max : health_max;
        worst = std::max(worst, ms);
      }
      std::this_thread::sleep_for(200ms);
    }
    searches.join();
    lite.resume();
    // Counted from the answers' bodies: a JSON-RPC error comes with HTTP 200.
    std::printf("embedder stopped, 600 searches at once, over in %.1f s: %d results, %d results carrying a failure "
                "as their warning, %d errors, %d unanswered (median answer %.1f ms, slowest %.1f ms; first warning: "
                "%s; first error: %s); meanwhile books.list %d/10 answered, slowest %.1f ms; /health %d/10, "
                "slowest %.1f ms\n",
                storm.seconds, storm.results, storm.warned, storm.errors, storm.unanswered, storm.p50_ms,
                storm.max_ms, storm.first_warning.empty() ? "none" : storm.first_warning.c_str(),
                storm.first_error.empty() ? "none" : storm.first_error.c_str(), books_ok, books_max, health_ok,
                health_max);
  }

  std::printf("resident memory of the bench process with the idle server: %ld KiB\n", idle_rss);
  std::printf("resident memory of an idle orvo_books_server process: %ld KiB\n", idle_server_rss_kib(dir.path()));
  const long held = idle_connections(ours, 1000);
  std::printf("1000 idle connections held 1 s, then answered: %ld of 1000\n", held);

  stop.set_value(SIGTERM);
  run.join();
  nginx.value().stop(5s);
  return held == 1000 ? 0 : 1;
}

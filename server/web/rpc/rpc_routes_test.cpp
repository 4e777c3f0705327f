/*
 * Drives the RPC routes through a built router and the health checks against live sockets, with
 * small peers standing for an embedder that answers, answers late or stays silent. A request takes
 * one of two paths: `handle` runs the route's handler, which may probe the embedder, while
 * `answer_inline` returns a value only when a kept outcome can answer. Kept outcomes belong to the
 * socket path and are shared across threads, so tests that probe a Unix socket put it in their own
 * temporary directory. Order matters in the keep tests: a first check has to fill the memory
 * before anything can be read from it.
 */
#include "server/web/rpc/rpc_routes.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>
#include <vector>
#include <string>

#include "core/fs/unique_fd.hpp"
#include "library/doctree/test_dir.hpp"
#include "server/run_server.hpp"
#include "server/web/rpc/embedder_probe.hpp"
#include "server/web/rpc/openrpc_document.hpp"
#include "server/web/rpc/rpc_dispatch.hpp"
#include "server/web/rpc/rpc_methods.hpp"

namespace orvo::server::rpc {
namespace {

// Takes its strings by value and moves them in. With no body argument the body is empty, which is
// what the GET requests here send.
core::http::Request request(std::string method, std::string target, std::string body = {}) {
  core::http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.body = std::move(body);
  return r;
}

// A listening Unix socket that accepts nothing on its own: a connection
// attempt succeeds from the backlog.
class Listener {
 public:
  // The address is zeroed and the copy stops one byte short of `sun_path`, so the path stays
  // null-terminated; a longer path would be cut. Nothing calls accept, so a client gets its
  // connection and then waits for an answer until its own deadline ends the wait.
  explicit Listener(const std::filesystem::path& path) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // The `&&` keeps the order: listen runs only on a socket that bind has given its name. A
    // failure of either leaves `ok()` false, which the tests assert before they rely on the
    // socket.
    ok_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_.get(), 4) == 0;
  }
  bool ok() const { return ok_; }

 private:
  core::UniqueFd fd_;
  bool ok_ = false;
};

// An embedder that answers "health" (the answer's models_loaded as given).
class HealthPeer {
 public:
  // `delay` holds back each answer, so a value above kHealthProbeTimeout makes a peer that is
  // alive but too slow. The answer is the same whatever the request says.
  explicit HealthPeer(const std::filesystem::path& path, bool models_loaded = true,
                      std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    auto s = core::http::Server::listen_unix(
        path.string(),
        [this, models_loaded, delay](const core::http::Request&) {
          // Counted before the sleep, so a call whose caller gives up during the delay still shows
          // in `calls()`.
          ++calls_;
          std::this_thread::sleep_for(delay);
          return core::http::Response::json(
              200, std::string(R"({"jsonrpc":"2.0","result":{"status":"ok","models_loaded":)") +
                       (models_loaded ? "true" : "false") + R"(},"id":1})");
        },
        core::http::ServerOptions{});
    // When listening fails `server_` stays null and `ok()` reports it, as a constructor has no
    // result to return.
    if (s.ok()) server_ = std::move(s).value();
  }
  bool ok() const { return server_ != nullptr; }
  int calls() const { return calls_.load(); }

 private:
  // The handler reaches this counter through `this`. Members are destroyed in reverse order, so
  // the server below goes first and the counter outlives it; keep this order. Tests read the
  // counter while server threads may write it, hence the atomic.
  std::atomic<int> calls_{0};
  std::unique_ptr<core::http::Server> server_;
};

class RoutesTest : public ::testing::Test {
 protected:
  // Builds a new app and router for each test. The books directory exists but nothing listens on
  // e.sock yet, so a test starts out degraded until it puts a HealthPeer there.
  void SetUp() override {
    auto app = std::make_shared<AppState>();
    app->libraries_dir = dir_.path() / "books";
    std::filesystem::create_directories(app->libraries_dir);
    app->embedder_url = "unix://" + (dir_.path() / "e.sock").string();
    // These tests change the embedder between requests: each one checks.
    app->health_keep_time = std::chrono::milliseconds(0);
    // From here the state is held as const, so settings have to be made above this line.
    app_ = app;
    // Registers just the RPC routes and ignores the second builder and the admin state, so no
    // other route group can affect the answers.
    RouteRegistrar reg = [](RouterBuilder& routes, RouterBuilder&, const std::shared_ptr<const AppState>& a,
                            const AdminState&) { register_rpc_routes(routes, a); };
    auto router = build_router(app_, "", {reg});
    ASSERT_TRUE(router.ok()) << router.error();
    router_ = router.value();
  }
  // Goes through `handle`, not `answer_inline`. With a keep time of 0 no body could come from
  // memory anyway: an age of 0 or more already counts as stale.
  Response get(const std::string& target) const { return router_->handle(request("GET", target)); }

  // Declared first and so destroyed last: the router and the app are released before the directory
  // object that their paths point into.
  library::testing::TempDir dir_;
  std::shared_ptr<const AppState> app_;
  std::shared_ptr<const Router> router_;
};

// Uses a method with a fixed answer, so the two paths can be compared byte for byte. The context
// in the second path is an arbitrary word, which must not change the result.
TEST_F(RoutesTest, RpcOnBothPaths) {
  const std::string body = R"({"jsonrpc":"2.0","method":"admin.logs.clear","id":"a"})";
  auto on_rpc = router_->handle(request("POST", "/rpc", body));
  auto on_context = router_->handle(request("POST", "/api/anything/books/rpc", body));
  EXPECT_EQ(on_rpc.status, 200u);
  EXPECT_EQ(on_rpc.header("content-type"), "application/json");
  EXPECT_EQ(on_rpc.body, R"({"jsonrpc":"2.0","result":{"message":"OrvoProc logs are append-only","ok":true},"id":"a"})");
  EXPECT_EQ(on_context.status, 200u);
  EXPECT_EQ(on_context.body, on_rpc.body);

  // A JSON-RPC error is still HTTP 200: the handler gives that status to whatever the dispatcher
  // returns. The id is null because an empty body has none to echo.
  auto empty = router_->handle(request("POST", "/rpc", ""));
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})");

  EXPECT_EQ(router_->handle(request("GET", "/rpc")).status, 405u);
  // The byte 0xff cannot occur in UTF-8. The handler itself answers only 200, so this 400 shows
  // that the text body check turned the request away before dispatch.
  EXPECT_EQ(router_->handle(request("POST", "/rpc", "\xff")).status, 400u);
}

TEST_F(RoutesTest, DiscoveryRoutesServeOneDocument) {
  auto a = get("/openrpc.json");
  auto b = get("/rpc/discover");
  auto c = get("/api/ctx/books/rpc/discover");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.header("content-type"), "application/json");
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(a.body, c.body);
  // `rfind` with start position 0 can match only at the beginning, so this is a prefix test that
  // does not search the whole document.
  EXPECT_EQ(a.body.rfind(R"({"components":{"schemas":{"BookDefinition":{"properties":)", 0), 0u);
  auto rpc = router_->handle(request("POST", "/rpc", R"({"jsonrpc":"2.0","method":"rpc.discover","id":1})"));
  // The method call has to embed the very bytes that the GET routes serve, so a change in key
  // order or spacing on one side alone fails here.
  EXPECT_EQ(rpc.body, R"({"jsonrpc":"2.0","result":)" + a.body + R"(,"id":1})");
}

// Three states follow one another on the same socket path: nobody there, a peer that is too slow,
// and a prompt one. The fixture's keep time of 0 is what lets the third request see the new peer
// instead of an earlier outcome.
TEST_F(RoutesTest, HealthHealthyAndDegraded) {
  auto degraded = get("/health");
  EXPECT_EQ(degraded.status, 200u);
  EXPECT_EQ(degraded.body,
            R"({"embedder":false,"health":"degraded","libraries":true,"service":"orvo_books","status":"ok","version":"0.1.5"})");
  {
    // A healthy answer that comes after the probe's deadline: degraded, as
    // the probe gave up on it (waited for, it would read healthy).
    HealthPeer late(dir_.path() / "e.sock", true, kHealthProbeTimeout + std::chrono::milliseconds(1000));
    ASSERT_TRUE(late.ok());
    EXPECT_EQ(get("/health").body,
              R"({"embedder":false,"health":"degraded","libraries":true,"service":"orvo_books","status":"ok","version":"0.1.5"})");
  }
  // Bind refuses a path that already exists, so the name is cleared for the next peer. If the file
  // is already gone, `remove` returns false and does no harm.
  std::filesystem::remove(dir_.path() / "e.sock");
  HealthPeer peer(dir_.path() / "e.sock");
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(get("/health").body,
            R"({"embedder":true,"health":"healthy","libraries":true,"service":"orvo_books","status":"ok","version":"0.1.5"})");
}

// Varies one side at a time: the first three rows change the directory with a good embedder, the
// rest change the embedder address with a good directory.
TEST(HealthProbe, LibrariesDirectoryAndEmbedderForms) {
  library::testing::TempDir dir;
  dir.write("file", "x");
  std::filesystem::create_directories(dir / "real");
  // `is_directory` follows symbolic links, so a books root that is a link to a directory has to
  // count as present.
  std::filesystem::create_symlink(dir / "real", dir / "link");
  HealthPeer listener(dir / "s.sock");
  ASSERT_TRUE(listener.ok());
  Listener silent(dir / "silent.sock");
  ASSERT_TRUE(silent.ok());
  struct Case {
    std::string libraries;
    std::string embedder;
    bool libraries_ok;
    bool embedder_ok;
  };
  const std::string sock = "unix://" + (dir / "s.sock").string();
  const Case cases[] = {
      {"file", sock, false, true},
      {"link", sock, true, true},
      {"missing", sock, false, true},
      {"real", "unix://", true, false},
      {"real", "", true, false},
      {"real", "http://127.0.0.1:1", true, false},
      {"real", "unix://" + (dir / "file").string(), true, false},
      {"real", "unix://" + (dir / "silent.sock").string(), true, false},
  };
  for (const auto& c : cases) {
    AppState app;
    app.libraries_dir = dir / c.libraries;
    app.embedder_url = c.embedder;
    auto report = health_probe(app);
    EXPECT_EQ(report["libraries"], c.libraries_ok) << c.libraries;
    EXPECT_EQ(report["embedder"], c.embedder_ok) << c.embedder;
    EXPECT_EQ(report["health"], c.libraries_ok && c.embedder_ok ? "healthy" : "degraded");
  }
}

// server.health asks for more than an answer: `embedderConnected` is also false when the embedder
// replies in time but says its models are not loaded, as the second row shows.
TEST(ServerHealth, EmbedderConnectedOnlyWhenItAnswersInTime) {
  library::testing::TempDir dir;
  HealthPeer loaded(dir / "loaded.sock");
  HealthPeer empty(dir / "empty.sock", false);
  // Sleeps a full second beyond the deadline, so scheduling delays on a busy machine do not let
  // this answer slip in on time.
  HealthPeer late(dir / "late.sock", true, kHealthProbeTimeout + std::chrono::milliseconds(1000));
  Listener silent(dir / "silent.sock");
  ASSERT_TRUE(loaded.ok() && empty.ok() && late.ok() && silent.ok());
  struct Case {
    const char* name;
    std::string socket;
    bool connected;
  };
  const Case cases[] = {
      {"answers with models", "loaded.sock", true},
      {"answers without models", "empty.sock", false},
      {"answers with models past the deadline", "late.sock", false},
      {"takes connections, never answers", "silent.sock", false},
      {"nothing there", "none.sock", false},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message; the expectations below are the same for every row
    // and would not tell them apart.
    SCOPED_TRACE(c.name);
    AppState app;
    app.libraries_dir = dir.path();
    app.embedder_url = "unix://" + (dir / c.socket).string();
    auto health = rpc_server_health(nullptr, app);
    ASSERT_TRUE(health.ok());
    EXPECT_EQ(health.value()["embedderConnected"], c.connected);
  }
}

TEST(ServerHealth, ConcurrentChecksShareOneProbe) {
  library::testing::TempDir dir;
  // The 300 ms answer keeps the first check open while the remaining threads start, so that they
  // find one under way to join.
  HealthPeer slow(dir / "slow.sock", true, std::chrono::milliseconds(300));
  ASSERT_TRUE(slow.ok());
  const std::string url = "unix://" + (dir / "slow.sock").string();
  // Twenty checks at once: those that come while one is under way take its
  // outcome, so the embedder is asked once or twice, not twenty times.
  std::vector<std::thread> threads;
  std::atomic<int> healthy{0};
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      if (probe_embedder_health(url).answered) ++healthy;
    });
  }
  // Joined before the counters are read, and before `slow` and `healthy`, which the threads use,
  // go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(healthy.load(), 20);
  // Two are allowed because the threads do not start together; one would be too strict a bound for
  // the scheduler.
  EXPECT_LE(slow.calls(), 2);
  EXPECT_GE(slow.calls(), 1);
}

// A clock the test moves by hand.
struct ManualClock {
  // A plain field, not an atomic: move it only while no other thread is checking, as the test
  // below does between its joins.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  EmbedderHealthChecks::Clock fn() {
    // The returned function reads `now` through `this`, so the clock must outlive the checks it is
    // given to. Below it is declared before them for that reason.
    return [this] { return now; };
  }
};

// Moves time by hand so that the edge of the keep time can be tested to the millisecond, without
// sleeping. The number of calls to the peer shows whether an outcome was reused or fetched.
TEST(EmbedderHealthKeep, AKeptOutcomeStandsForItsKeepTimeThenOneCheckRefreshesIt) {
  using std::chrono::milliseconds;
  library::testing::TempDir dir;
  auto peer = std::make_unique<HealthPeer>(dir / "e.sock", true, milliseconds(100));
  ASSERT_TRUE(peer->ok());
  ManualClock clock;
  EmbedderHealthChecks checks((dir / "e.sock").string(), clock.fn());
  const milliseconds keep(1000);
  EXPECT_FALSE(checks.recent(keep).has_value());  // nothing checked yet

  EXPECT_TRUE(checks.check(kHealthProbeTimeout, keep).answered);
  EXPECT_EQ(peer->calls(), 1);
  clock.now += milliseconds(999);
  // Age 999 ms against a keep time of 1000 ms: still fresh.
  ASSERT_TRUE(checks.recent(keep).has_value());
  EXPECT_TRUE(checks.check(kHealthProbeTimeout, keep).answered);
  EXPECT_EQ(peer->calls(), 1);  // kept: nobody asked

  // Stale: twenty callers at once make one check and share it.
  clock.now += milliseconds(1);
  // Age is now exactly 1000 ms, and that already counts as stale: the outcome stands while its age
  // is below the keep time, not equal to it.
  EXPECT_FALSE(checks.recent(keep).has_value());
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] { answered += checks.check(kHealthProbeTimeout, keep).answered ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 20);
  // One call from the first check and one for all twenty threads together.
  EXPECT_EQ(peer->calls(), 2);

  // The embedder goes: the kept outcome still says up until its keep time
  // from the start of its check is over, and the next check says down.
  peer.reset();
  clock.now += milliseconds(500);
  // The refreshed outcome dates from 1000 ms on the manual clock and it is now 1500, so its age is
  // 500 ms and "answered" stands although the peer is gone. At 2000 the age reaches 1000 ms and
  // the next check finds nobody.
  EXPECT_TRUE(checks.check(kHealthProbeTimeout, keep).answered);
  clock.now += milliseconds(500);
  EXPECT_FALSE(checks.recent(keep).has_value());
  EXPECT_FALSE(checks.check(kHealthProbeTimeout, keep).answered);
  // A failed check is kept like a good one, so an absent embedder is not asked again on each call.
  // That is why the value inside has to be read too: `has_value()` says that an outcome is kept,
  // not that it is good.
  ASSERT_TRUE(checks.recent(keep).has_value());
  EXPECT_FALSE(checks.recent(keep)->answered);
  // Keeping nothing checks every time.
  EXPECT_FALSE(checks.recent(milliseconds(0)).has_value());
}

// The answer's bytes with its clock reading, which differs from call to
// call, blanked; everything else (order, spacing, number forms) is kept.
std::string without_start_time(const std::string& answer) {
  // Static, so the pattern is compiled once for all the rows that use it. `[^"]*` stops at the
  // closing quote and leaves the members after it alone.
  static const std::regex start_time(R"re("startTime":"[^"]*")re");
  return std::regex_replace(answer, start_time, R"("startTime":"")");
}

// The memory path may decline a request, but when it does answer it must give what the dispatcher
// would. The rows therefore check both the choice and the bytes.
TEST(ServerHealth, AnsweredFromMemoryAsTheDispatcherWouldWhileTheOutcomeIsKept) {
  library::testing::TempDir dir;
  HealthPeer peer(dir / "e.sock");
  ASSERT_TRUE(peer.ok());
  AppState app;
  app.libraries_dir = dir.path();
  app.embedder_url = "unix://" + (dir / "e.sock").string();
  const std::string body = R"({"jsonrpc":"2.0","method":"server.health","id":"h"})";
  // Asking memory must not start a check of its own, which the count of 0 calls below confirms.
  EXPECT_FALSE(answer_rpc_from_memory(app, body).has_value());  // nothing kept yet
  EXPECT_EQ(peer.calls(), 0);
  // This run through the dispatcher makes the one check that the whole table then lives on.
  ASSERT_NE(handle_rpc_request(app, body).find(R"("embedderConnected":true)"), std::string::npos);
  struct Case {
    const char* name;
    std::string body;
    bool from_memory;
  };
  // False means "left to the dispatcher", not "an invalid request": the escaped method name is
  // valid JSON and names the same method, yet is declined. The id rows matter because the id is
  // echoed: 1.50, 1e3 and -0 have to come out in the same form on both paths.
  const Case cases[] = {
      {"object form", body, true},
      {"positional form", R"(["2.0","server.health",null,7])", true},
      {"another method", R"({"jsonrpc":"2.0","method":"books.list","id":"h"})", false},
      {"the name elsewhere", R"({"jsonrpc":"2.0","method":"admin.logs.get","params":{"q":"server.health"},"id":1})", false},
      {"not 2.0", R"({"jsonrpc":"1.0","method":"server.health","id":"h"})", false},
      {"version as a number", R"({"jsonrpc":2.0,"method":"server.health","id":1})", false},
      {"no version", R"({"method":"server.health","id":1})", false},
      {"not JSON", "server.health", false},
      {"cut short", R"({"jsonrpc":"2.0","method":"server.health","id":1)", false},
      {"text after the object", R"({"jsonrpc":"2.0","method":"server.health","id":1} x)", false},
      {"a repeated member", R"({"jsonrpc":"2.0","method":"server.health","method":"server.health","id":1})", false},
      {"a repeated id", R"({"jsonrpc":"2.0","method":"server.health","id":1,"id":2})", false},
      {"a batch", R"([{"jsonrpc":"2.0","method":"server.health","id":1}])", false},
      {"id 0", R"({"jsonrpc":"2.0","method":"server.health","id":0})", true},
      {"negative id", R"({"jsonrpc":"2.0","method":"server.health","id":-42})", true},
      {"id of 18 digits", R"({"jsonrpc":"2.0","method":"server.health","id":123456789012345678})", true},
      {"id of 20 digits", R"({"jsonrpc":"2.0","method":"server.health","id":18446744073709551615})", true},
      {"id -0", R"({"jsonrpc":"2.0","method":"server.health","id":-0})", true},
      {"fractional id", R"({"jsonrpc":"2.0","method":"server.health","id":1.50})", true},
      {"id with an exponent", R"({"jsonrpc":"2.0","method":"server.health","id":1e3})", true},
      {"id with a leading zero", R"({"jsonrpc":"2.0","method":"server.health","id":07})", false},
      {"null id", R"({"jsonrpc":"2.0","method":"server.health","id":null})", true},
      {"empty string id", R"({"jsonrpc":"2.0","method":"server.health","id":""})", true},
      {"id with an escape", R"({"jsonrpc":"2.0","method":"server.health","id":"a\"b\u0041\/"})", true},
      {"id beyond ASCII", "{\"jsonrpc\":\"2.0\",\"method\":\"server.health\",\"id\":\"h\xc3\xa9\"}", true},
      {"object id", R"({"jsonrpc":"2.0","method":"server.health","id":{"n":1}})", true},
      {"boolean id", R"({"jsonrpc":"2.0","method":"server.health","id":true})", true},
      {"notification", R"({"jsonrpc":"2.0","method":"server.health"})", true},
      {"params null", R"({"jsonrpc":"2.0","method":"server.health","params":null,"id":3})", true},
      {"params empty object", R"({"jsonrpc":"2.0","method":"server.health","params":{},"id":3})", true},
      {"params given", R"({"jsonrpc":"2.0","method":"server.health","params":{"x":[1,2]},"id":3})", true},
      {"members in another order", R"({"id":"z","params":null,"method":"server.health","jsonrpc":"2.0"})", true},
      {"whitespace everywhere", " \r\n\t{ \"jsonrpc\" :\t\"2.0\" ,\n\"method\": \"server.health\" , \"id\" : 9 } \n", true},
      {"an extra member", R"({"jsonrpc":"2.0","method":"server.health","id":1,"extra":[true]})", true},
      {"method name escaped", R"({"jsonrpc":"2.0","method":"server\u002ehealth","id":1})", false},
      {"method name as a prefix", R"({"jsonrpc":"2.0","method":"server.healthz","id":1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = answer_rpc_from_memory(app, c.body);
    // An assert rather than an expect: once the choice is wrong, the rest of the table says
    // little.
    ASSERT_EQ(answer.has_value(), c.from_memory);
    if (answer) {
      EXPECT_EQ(without_start_time(*answer), without_start_time(handle_rpc_request(app, c.body)));
    }
  }
  // Still the single call from before the table. An outcome that aged out midway would show here
  // as a second call, or above as a row that memory declined.
  EXPECT_EQ(peer.calls(), 1);  // the dispatcher's own runs took the kept outcome too

  // Through the routes: GET /health is kept once a request has made it.
  RouteRegistrar reg = [](RouterBuilder& routes, RouterBuilder&, const std::shared_ptr<const AppState>& a,
                          const AdminState&) { register_rpc_routes(routes, a); };
  // The router gets its own copy of the app, but with the same embedder address, so it shares the
  // outcome already kept for that socket.
  auto router = build_router(std::make_shared<AppState>(app), "", {reg}).value();
  // The outcome is kept but this router's /health body is not: that text is stored only after its
  // handler has run once.
  EXPECT_FALSE(router->answer_inline(request("GET", "/health")).has_value());
  const std::string healthy = router->handle(request("GET", "/health")).body;
  EXPECT_NE(healthy.find(R"("embedder":true)"), std::string::npos);
  const auto kept = router->answer_inline(request("GET", "/health"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->body, healthy);
  // Needs no earlier POST on this router, since server.health is answered from the outcome kept
  // for the socket.
  auto rpc = router->answer_inline(request("POST", "/rpc", body));
  ASSERT_TRUE(rpc.has_value());
  EXPECT_EQ(without_start_time(rpc->body), without_start_time(handle_rpc_request(app, body)));
  EXPECT_EQ(peer.calls(), 1);

  // Keeping nothing: every answer needs a check, none comes from memory.
  app.health_keep_time = std::chrono::milliseconds(0);
  // Changes the local app alone; the router built above holds a copy and keeps its own keep time.
  EXPECT_FALSE(answer_rpc_from_memory(app, body).has_value());
}

// Covers the thread's own copy of the /health text: after a newer body is kept, a thread that
// already read the old one must not serve it again.
TEST(ServerHealth, AKeptHealthBodyGivesWayToTheNextCheck) {
  library::testing::TempDir dir;
  auto peer = std::make_unique<HealthPeer>(dir / "e.sock");
  ASSERT_TRUE(peer->ok());
  auto app = std::make_shared<AppState>();
  app->libraries_dir = dir.path();
  app->embedder_url = "unix://" + (dir / "e.sock").string();
  app->health_keep_time = std::chrono::milliseconds(500);
  RouteRegistrar reg = [](RouterBuilder& routes, RouterBuilder&, const std::shared_ptr<const AppState>& a,
                          const AdminState&) { register_rpc_routes(routes, a); };
  auto router = build_router(app, "", {reg}).value();
  const std::string up = router->handle(request("GET", "/health")).body;
  ASSERT_NE(up.find(R"("embedder":true)"), std::string::npos);
  auto kept = router->answer_inline(request("GET", "/health"));  // this thread now holds the body
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->body, up);
  peer.reset();
  // Waits in real time, as the route reads the steady clock itself. 600 ms is past the 500 ms keep
  // time, which counts from the start of the check and so has run even longer.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(router->answer_inline(request("GET", "/health")).has_value());  // past its keep time
  const std::string down = router->handle(request("GET", "/health")).body;
  ASSERT_NE(down.find(R"("embedder":false)"), std::string::npos);
  // This thread's copy was taken at version 1 and the second `keep` raised it to 2, so the
  // mismatch makes `recent` copy the text anew. Without that comparison the "up" body would come
  // back here.
  kept = router->answer_inline(request("GET", "/health"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->body, down);
}

// Nothing needs to listen on these paths, because only the identity of the returned objects is
// compared. Sharing one object per socket is what lets separate callers join a check and reuse its
// outcome.
TEST(HealthProbe, OneSetOfChecksPerSocketWhicheverThreadOrFormAsks) {
  EmbedderHealthChecks* a = embedder_health_checks("unix:///tmp/orvo-probe-a.sock");
  ASSERT_NE(a, nullptr);
  EmbedderHealthChecks* b = embedder_health_checks("unix:///tmp/orvo-probe-b.sock");
  EXPECT_NE(a, b);
  // Asked again after another socket, and in the bare form.
  EXPECT_EQ(embedder_health_checks("unix:///tmp/orvo-probe-a.sock"), a);
  EXPECT_EQ(embedder_health_checks("/tmp/orvo-probe-a.sock"), a);
  EXPECT_EQ(embedder_health_checks(""), nullptr);
  EmbedderHealthChecks* elsewhere = nullptr;
  // Joined at once, so `elsewhere` is written before it is read below.
  std::thread([&] { elsewhere = embedder_health_checks("unix:///tmp/orvo-probe-b.sock"); }).join();
  EXPECT_EQ(elsewhere, b);
}

// A host:port address is judged by the connection alone, so a socket that listens and accepts
// nothing is enough here, unlike for the Unix form.
TEST(HealthProbe, TcpAddress) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the system picks a free one; `getsockname` below reads it back into
  // the same struct.
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd.get(), 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  EXPECT_TRUE(embedder_reachable("127.0.0.1:" + port));
  EXPECT_TRUE(embedder_reachable("localhost:" + port));
  // Closing the listener leaves the port with nobody to accept, so the same address now has to
  // read as unreachable.
  fd.reset();
  EXPECT_FALSE(embedder_reachable("127.0.0.1:" + port));
}

// Compares whole bytes, so the order of the members counts as well as their values. A change of
// the server version has to be made here too, and in the /health bodies above.
TEST_F(RoutesTest, ServiceDescriptorBytes) {
  const std::string expected =
      R"({"description":"OpenRPC / JSON-RPC 2.0 API for document collections, book search, and AI processing",)"
      R"("name":"orvo_books","protocol":"openrpc","socket":"rpc","title":"Orvo Books RPC Server","version":"0.1.5"})";
  auto r = get("/.well-known/orvoservice.json");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(get("/.well-known/orvoservice.json").body, expected);
}

}  // namespace
}  // namespace orvo::server::rpc

/*
 * Runs run_server in-process against a temporary socket directory and checks what a client, the
 * file system and the log see from start to shutdown. RunningServer puts one run on its own thread
 * and replaces the wait for a signal with a promise, so a test waits for the socket, talks to it
 * through Conn, signals, and then reads the result. Output is captured for the whole process, so
 * it is compared only after the run has ended. The last tests call check_embedder directly against
 * missing, dead, silent and answering sockets.
 */
#include "core/testing/hermetic.hpp"
#include "server/run_server.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "core/logger/logger.hpp"
#include "ai/test_support.hpp"
#include "core/http/test_conn.hpp"
#include "core/process/run.hpp"
#include "embedder_sdk/lite_peer_process.hpp"
#include "library/doctree/test_dir.hpp"
#include "server/embedder_check.hpp"

namespace orvo::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ai::testing::ScopedEnv;
using core::http::testkit::Conn;

// HTTP/1.1 without a Connection header keeps the connection open after the reply, which is how a
// test gets an idle connection.
std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// The connection is a temporary and closes at once, so each probe reaches the server as a client
// that connects and leaves without sending a byte.
bool accepts(const std::string& path) { return Conn::unix_socket(path).ok(); }

// A socket file that nobody listens on: connecting to it is refused.
bool make_dead_socket(const std::string& path) {
  // bind creates the socket file and close leaves it on disk. As listen is never called, a later
  // connect finds the file but no listener.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The zeroed struct and the size less one keep the path terminated. A path longer than sun_path
  // would be cut and bound under another name, so test paths have to stay short.
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return bound;
}

unsigned mode_of(const fs::path& p) {
  // If lstat fails, the zeroed struct gives mode 0, which matches none of the modes the tests
  // expect. lstat also keeps a link from being judged by its target.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// One run_server on its own thread, stopped by the test in place of a signal.
class RunningServer {
 public:
  RunningServer(ServerHooks hooks, AppState app = {}) {
    // std::function needs a copyable callable, and a plain future can only be moved, hence
    // share(). This replaces any wait_for_stop the test has put into the hooks.
    hooks.wait_for_stop = [f = stop_.get_future().share()] { return f.get(); };
    // The lambda is mutable so that the captured hooks and state can be moved on into run_server;
    // a const capture would be copied instead.
    thread_ = std::thread([this, hooks = std::move(hooks), app = std::move(app)]() mutable {
      result_.set_value(run_server(std::move(app), "/nowhere/proc.sock", std::move(hooks)));
    });
    done_ = result_.get_future();
  }
  // A failed ASSERT leaves the test early, perhaps before it has signalled. Without the signal
  // here run_server would stay in wait_for_stop and join would never return.
  ~RunningServer() {
    signal(SIGTERM);
    thread_.join();
  }

  // Waits until the socket accepts or the run has ended.
  bool ready(const std::string& socket) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The socket is tried before the end of the run is looked at. It shows only that someone
      // accepts on the path, so it can't tell a second server from the first one.
      if (accepts(socket)) return true;
      if (done_.wait_for(0s) == std::future_status::ready) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void signal(int sig) {
    // A promise takes one value and throws on the second. The flag lets the destructor signal
    // again after the test has done so; the first signal is the one that counts.
    if (!signalled_) stop_.set_value(sig);
    signalled_ = true;
  }
  core::Result<void, std::string> result() {
    // get() empties the future, so call this once per run, and ended_within only before it.
    done_.wait();
    return done_.get();
  }
  bool ended_within(std::chrono::milliseconds t) { return done_.wait_for(t) == std::future_status::ready; }

 private:
  std::promise<int> stop_;
  bool signalled_ = false;
  std::promise<core::Result<void, std::string>> result_;
  std::future<core::Result<void, std::string>> done_;
  std::thread thread_;
};

// Gives each test its own directory and points the server there through ORVO_SOCKET_DIR. The
// variable is process-wide, so it is put in place in SetUp and dropped in TearDown.
class RunServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace("ORVO_SOCKET_DIR", (dir_ / "s").string());
    socket_ = (dir_ / "s/orvo_books/rpc.sock").string();
  }
  void TearDown() override { env_.reset(); }

  AppState app() const {
    AppState a;
    a.libraries_dir = dir_ / "books";
    // Nothing is ever bound at this path, so the embedder check fails on the missing file and the
    // server starts in degraded mode.
    a.embedder_url = "unix://" + (dir_ / "no_embedder.sock").string();
    return a;
  }

  // Wraps a function that needs only the public routes as a full registrar. The admin builder, the
  // state and the admin secret are ignored.
  static ServerHooks hooks_with(std::function<void(RouterBuilder&)> add) {
    ServerHooks h;
    h.io_threads = 2;
    h.routes.push_back([add](RouterBuilder& r, RouterBuilder&, const auto&, const auto&) { add(r); });
    return h;
  }

  library::testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared below it.
  const fs::path dir_ = tmp_.path();
  std::string socket_;
  std::optional<ScopedEnv> env_;
};

// A final newline adds no empty last element, while empty lines inside the text are kept:
// "a\n\nb\n" gives "a", "" and "b". The banner begins and ends with an empty line, so these
// matter.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Follows one whole run: modes on disk, an idle and a busy connection across the shutdown, the
// background work's view of the stop flag, and the exact log.
TEST_F(RunServerTest, StartsDegradedAnswersInFlightRequestOnStopAndRemovesItsSocket) {
  std::atomic<bool> background_saw_stop{false};
  // The slow request is in the handler until the test lets it go, so the idle
  // connection's close is seen while it is still in flight.
  std::promise<void> slow_entered;
  // Declared before the server so that it outlives the handler threads that use it.
  std::promise<void> release_slow;
  ServerHooks hooks = hooks_with([entered = &slow_entered,
                                  release = release_slow.get_future().share()](RouterBuilder& r) {
    r.route("GET", "/slow", [entered, release](const RequestContext&) {
      // The promise can be set once only, so /slow may be requested a single time in this test.
      entered->set_value();
      // The limit keeps a failed assertion from hanging the test: if nobody releases the handler,
      // it goes on by itself after ten seconds.
      release.wait_for(10s);
      return Response::json(200, "slow");
    });
    r.route("GET", "/quick", [](const RequestContext&) { return Response::json(200, "quick"); });
  });
  hooks.library_names = [](const fs::path&) {
    return std::map<std::string, std::string>{{"default", "Orvo Books"}};
  };
  hooks.background_init = [&](std::shared_ptr<const AppState> app, const std::atomic<bool>& stop) {
    // Shows that the names from the hook are in the shared state before the background work
    // begins.
    EXPECT_EQ(app->library_names.at("default"), "Orvo Books");
    while (!stop.load()) std::this_thread::sleep_for(5ms);
    background_saw_stop = true;
  };
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    RunningServer run(std::move(hooks), app());
    ASSERT_TRUE(run.ready(socket_));
    EXPECT_EQ(mode_of(socket_), 0600u);
    EXPECT_EQ(mode_of(fs::path(socket_).parent_path()), 0700u);

    Conn idle = Conn::unix_socket(socket_);
    ASSERT_TRUE(idle.send(get("/quick")));
    EXPECT_EQ(idle.read_reply().body, "quick");
    Conn busy = Conn::unix_socket(socket_);
    ASSERT_TRUE(busy.send(get("/slow")));
    // Without this wait the signal could arrive before the request has reached its handler, and
    // nothing would be in flight.
    ASSERT_EQ(slow_entered.get_future().wait_for(10s), std::future_status::ready);

    run.signal(SIGTERM);
    EXPECT_TRUE(idle.sees_close(5s));  // closed while the slow one is still held
    // Must come within the default grace period of ten seconds, or run_server gives up on the
    // connection and logs a timeout that the comparison below would catch.
    release_slow.set_value();
    const auto reply = busy.read_reply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "slow");
    EXPECT_TRUE(busy.sees_close(3s));
    EXPECT_TRUE(run.result().ok());
    // symlink_status looks at the entry itself, so even a dangling link left at the path would
    // count as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_)));
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Read after the block has joined the server's thread. run_server does not end before its pool
  // work has, so the flag has its final value.
  EXPECT_TRUE(background_saw_stop);

  // The full standard output in order. The warnings go to standard error and are compared apart,
  // as two captures say nothing about the order between them.
  std::vector<std::string> expected = {
      "Starting Orvo Books RPC server (Unix socket only)",
      "Libraries directory: " + (dir_ / "books").string(),
      "Orvo Embedder: unix://" + (dir_ / "no_embedder.sock").string(),
      "Verifying orvo_embedder health...",
      "  Library: default (Orvo Books)",
  };
  // The banner's own lines are checked by BannerTest.
  for (const auto& line : banner_lines(socket_)) expected.push_back(line);
  for (const char* line : {
      "Received SIGTERM",
      "Initiating graceful shutdown...",
      "Socket file removed: ",
      "Server shut down cleanly.",
  }) {
    expected.push_back(line);
  }
  // The removal line is second from the end and gets the path appended. A line added to the list
  // after it would shift this index.
  expected[expected.size() - 2] += socket_;
  EXPECT_EQ(lines_of(out), expected);
  EXPECT_EQ(lines_of(err),
            (std::vector<std::string>{
                "WARN: orvo_embedder is not available — starting in degraded mode (no vector search)",
                "WARN: Details: orvo_embedder socket not found at: " + (dir_ / "no_embedder.sock").string()}));
}

TEST(BannerTest, TheBoxIsFiftyColumnsAndGrowsWithALongSocketPath) {
  // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx). The border "║" has three
  // bytes but counts as one column.
  auto columns = [](const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  const std::string long_path = "/home/someone/with/a/rather/long/home/orvo/var/sockets/orvo_books/rpc.sock";
  struct Case {
    std::string socket;
    std::size_t width;
  };
  // The label takes 13 columns, one space follows the path and the two borders add 2, so the width
  // is path length + 16 with a minimum of 50. A path of 34 gives exactly 50, and one of 35 gives
  // 51.
  const Case cases[] = {{"/s/rpc.sock", 50}, {std::string(34, 'x'), 50}, {std::string(35, 'x'), 51},
                        {long_path, 13 + long_path.size() + 3}, {"/s/Ã©tÃ©/rpc.sock", 50}};
  for (const auto& c : cases) {
    const auto lines = banner_lines(c.socket);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_TRUE(lines[0].empty() && lines[7].empty());
    for (int i : {1, 2, 3, 4, 5, 6}) EXPECT_EQ(columns(lines[i]), c.width) << lines[i];
    // The space after the path proves that at least one blank stands before the right border, also
    // when the box has grown.
    EXPECT_EQ(lines[4].rfind("║  Socket:    " + c.socket + " ", 0), 0u) << lines[4];
    // The last three bytes are one "║" in UTF-8.
    EXPECT_EQ(lines[4].substr(lines[4].size() - 3), "║");
  }
  // The text takes 29 of the 48 inner columns, so 19 spaces fill the row.
  EXPECT_EQ(banner_lines("/s/rpc.sock")[2], "║  Orvo Books RPC Server Ready                   ║");
}

TEST_F(RunServerTest, SecondInstanceIsRefusedWhileTheFirstKeepsServing) {
  auto add = [](RouterBuilder& r) { r.route("GET", "/quick", [](const RequestContext&) { return Response::json(200, "first"); }); };
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  RunningServer first(hooks_with(add), app());
  ASSERT_TRUE(first.ready(socket_));
  RunningServer second(hooks_with(add), app());
  // ready() would be answered by the first server here, so the second is judged by its run coming
  // to an end.
  ASSERT_TRUE(second.ended_within(10s));
  auto refused = second.result();
  ASSERT_FALSE(refused.ok());
  // Only the start is compared, since the rest is the listener's own error text.
  EXPECT_EQ(refused.error().rfind("Failed to bind Unix socket at " + socket_ + ": ", 0), 0u) << refused.error();
  Conn c = Conn::unix_socket(socket_);
  ASSERT_TRUE(c.send(get("/quick")));
  EXPECT_EQ(c.read_reply().body, "first");
  first.signal(SIGINT);
  EXPECT_TRUE(first.result().ok());
  ::testing::internal::GetCapturedStderr();
  // Both servers wrote into this one capture, possibly interleaved, so one line is searched for.
  // result() has returned, so the line is already written.
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("Received Ctrl+C\n"), std::string::npos);
}

TEST_F(RunServerTest, StaleSocketFileIsReplacedAndAReplacedSocketIsNotRemoved) {
  // The directory exists before the start, so make_socket_dir inspects it instead of creating it.
  // The umask must take away write permission for group and others, or the start is refused.
  fs::create_directories(fs::path(socket_).parent_path());
  ASSERT_TRUE(make_dead_socket(socket_));  // left by an earlier run
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  RunningServer run(hooks_with([](RouterBuilder&) {}), app());
  ASSERT_TRUE(run.ready(socket_));
  // Someone else takes the path over while we run: our shutdown leaves theirs.
  ASSERT_EQ(::unlink(socket_.c_str()), 0);
  // The path now leads to another socket, while the first server still holds its unlinked one.
  auto other = core::http::Server::listen_unix(socket_, [](const Request&) { return Response::json(200, "other"); });
  ASSERT_TRUE(other.ok());
  run.signal(SIGTERM);
  EXPECT_TRUE(run.result().ok());
  // The connection succeeds only if the shutdown has left the other server's file in place.
  EXPECT_TRUE(accepts(socket_));
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("Socket file removed: " + socket_), std::string::npos);
}

// The handler answers with the size of the body it got, so a reply shows whether the body arrived
// whole.
TEST_F(RunServerTest, BodyLimitAndCrossOriginHoldOnTheSocket) {
  ServerHooks hooks = hooks_with([](RouterBuilder& r) {
    r.route("POST", "/rpc", [](const RequestContext& c) { return Response::json(200, std::to_string(c.request.body.size())); },
            RouteOptions{BodyUse::Text, false, {}});
  });
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    RunningServer run(std::move(hooks), app());
    ASSERT_TRUE(run.ready(socket_));
    struct Case {
      std::size_t size;
      int status;
      std::string body;
    };
    // The limit is inclusive: a body of exactly kBodyLimit bytes reaches the handler, and one byte
    // more gets 413 with the limit text and no handler answer.
    for (const Case& c : {Case{kBodyLimit, 200, std::to_string(kBodyLimit)}, Case{kBodyLimit + 1, 413, kBodyLimitText}}) {
      SCOPED_TRACE(c.size);
      Conn conn = Conn::unix_socket(socket_);
      ASSERT_TRUE(conn.send(core::http::testkit::post("/rpc", std::string(c.size, 'a'))));
      const auto reply = conn.read_reply();
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.body, c.body);
    }
    Conn pre = Conn::unix_socket(socket_);
    // A browser's preflight. Only POST is registered for /rpc, so this 200 does not come from the
    // route's handler.
    ASSERT_TRUE(pre.send("OPTIONS /rpc HTTP/1.1\r\nHost: x\r\nOrigin: https://a.example\r\nContent-Length: 0\r\n\r\n"));
    const auto reply = pre.read_reply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.head.find("access-control-allow-origin: *"), std::string::npos) << reply.head;
    run.signal(SIGTERM);
    EXPECT_TRUE(run.result().ok());
  }
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
}

TEST_F(RunServerTest, ConnectionFaultsAreDebugLinesAndHandlersSeeThePeer) {
  ServerHooks hooks = hooks_with([](RouterBuilder& r) {
    r.route("GET", "/who", [](const RequestContext& c) {
      const auto& p = c.request.peer;
      return Response::json(200, p ? std::to_string(p->uid) + " " + std::to_string(p->pid) : "none");
    });
  });
  // Process-wide setting. The old value is kept and put back at the end so that later tests don't
  // see the extra lines.
  const bool debug_was = core::set_debug_logging(true);  // connection faults are Debug lines
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    RunningServer run(std::move(hooks), app());
    ASSERT_TRUE(run.ready(socket_));
    Conn who = Conn::unix_socket(socket_);
    ASSERT_TRUE(who.send(get("/who")));
    // Client and server are the same process here, so the peer's uid and pid are the test's own.
    EXPECT_EQ(who.read_reply().body, std::to_string(::getuid()) + " " + std::to_string(::getpid()));
    { Conn silent = Conn::unix_socket(socket_); }  // connects and leaves: no fault
    {
      Conn broken = Conn::unix_socket(socket_);
      ASSERT_TRUE(broken.send("NOT A REQUEST\r\n\r\n"));
      EXPECT_EQ(broken.read_reply().status, 400);
    }
    // Gives the server time to deal with both connections before the signal. A fault seen during
    // the shutdown is logged with another prefix and would fail the check below.
    std::this_thread::sleep_for(100ms);
    run.signal(SIGTERM);
    EXPECT_TRUE(run.result().ok());
  }
  ::testing::internal::GetCapturedStderr();
  std::size_t faults = 0;
  for (const auto& line : lines_of(::testing::internal::GetCapturedStdout()))
    if (line.starts_with("DEBUG: ")) {
      ++faults;
      EXPECT_TRUE(line.starts_with("DEBUG: Unix socket connection error: ")) << line;
    }
  // Only the malformed request counts. The probes from ready() and the silent connection must not
  // add a line.
  EXPECT_EQ(faults, 1u);
  core::set_debug_logging(debug_was);
}

// The handler takes 1000 ms and the grace is 300 ms. With the signal about 100 ms into the
// request, the deadline passes near 400 ms, while the handler is still asleep.
TEST_F(RunServerTest, ShutdownGivesUpOnAStuckRequestAfterTheGracePeriod) {
  ServerHooks hooks = hooks_with([](RouterBuilder& r) {
    r.route("GET", "/stuck", [](const RequestContext&) {
      std::this_thread::sleep_for(1000ms);
      return Response::json(200, "late");
    });
  });
  hooks.shutdown_grace = 300ms;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    RunningServer run(std::move(hooks), app());
    ASSERT_TRUE(run.ready(socket_));
    Conn c = Conn::unix_socket(socket_);
    ASSERT_TRUE(c.send(get("/stuck")));
    // Lets the request reach its handler, so that its connection is still open when the deadline
    // comes.
    std::this_thread::sleep_for(100ms);
    run.signal(SIGTERM);
    // Running out of grace is a warning and not a failed run. The result comes only after the
    // handler has finished, as the pool waits for it.
    EXPECT_TRUE(run.result().ok());
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "WARN: Shutdown timeout: 1 connections still active, forcing exit\n"),
            std::string::npos);
}

TEST_F(RunServerTest, SocketDirectoryInTheWayOfAFileFailsTheStart) {
  fs::create_directories(dir_ / "s");
  // mkdir fails with EEXIST and lstat then finds a regular file. That gives the "Failed to create"
  // message, unlike the "Refusing" one for a directory that is there but not acceptable.
  std::ofstream(dir_ / "s/orvo_books") << "x";
  ::testing::internal::CaptureStdout();
  // Called on the test's own thread, without a stop hook. If the start succeeded by mistake,
  // run_server would take the empty hook as SIGTERM and return instead of hanging.
  auto r = run_server(app(), "", ServerHooks{});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // nothing printed before the failure
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to create socket directory " + (dir_ / "s/orvo_books").string() + ": ", 0), 0u)
      << r.error();
}

// An existing socket folder that someone else could swap the socket in is
// refused before anything is bound; a fresh one is created for the owner only.
TEST_F(RunServerTest, SocketDirectoryOthersCouldChangeFailsTheStart) {
  const fs::path folder = dir_ / "s/orvo_books";
  struct Case {
    std::string name;
    std::function<bool()> make;  // false: the case cannot be set up here
    std::string why;
  };
  const Case cases[] = {
      {"a link to a folder of ours",
       [&] {
         fs::create_directories(dir_ / "elsewhere");
         ::chmod((dir_ / "elsewhere").c_str(), 0700);
         fs::create_directories(dir_ / "s");
         // The target is ours with mode 0700, so the link itself is the only ground for refusal.
         // It is seen because make_socket_dir uses lstat.
         fs::create_directory_symlink(dir_ / "elsewhere", folder);
         return true;
       },
       "it is a symbolic link"},
      {"open to everyone",
       [&] {
         fs::create_directories(folder);
         // Set by chmod because the umask would take bits away from the mode create_directories
         // asks for.
         return ::chmod(folder.c_str(), 0777) == 0;
       },
       "it is writable by other users (mode 0777)"},
      {"writable by the group",
       [&] {
         fs::create_directories(folder);
         // Others have no access here; the group's write bit alone is enough to be refused.
         return ::chmod(folder.c_str(), 0770) == 0;
       },
       "it is writable by other users (mode 0770)"},
      {"another user's",
       [&] {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0700);
         // Only root can give a directory away, so geteuid is tested first and the case is skipped
         // for other users. Mode 0700 leaves the owner as the only thing wrong.
         return ::geteuid() == 0 && ::chown(folder.c_str(), 4242, 4242) == 0;
       },
       "it is owned by uid 4242, not by the server's user (uid " + std::to_string(::geteuid()) + ")"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Clears what the case before has left. remove_all deletes a link and not its target, so the
    // linked directory is removed separately.
    fs::remove_all(dir_ / "s", ec);
    fs::remove_all(dir_ / "elsewhere", ec);
    if (!c.make()) {
      std::cout << "[  SKIPPED ] " << c.name << ": needs root\n";
      continue;
    }
    ::testing::internal::CaptureStdout();
    auto r = run_server(app(), "", ServerHooks{});
    // The capture is taken back before any ASSERT can leave the loop, since gtest allows one
    // standard output capture at a time.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name;
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), "Refusing socket directory " + folder.string() + ": " + c.why) << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "rpc.sock"))) << c.name;
  }

  // Made fresh, it and the missing folders above it are the owner's only,
  // whatever the umask, and the server starts in it.
  fs::remove_all(dir_ / "s");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    // With a umask of 0 nothing is masked out, so the 0700 found below comes from the mode the
    // server asked for. The umask belongs to the whole process and is restored as soon as the
    // server is up.
    const mode_t saved_umask = ::umask(0);
    RunningServer run(ServerHooks{}, app());
    // EXPECT and not ASSERT: an early return here would leave the umask at 0 for the tests that
    // follow.
    EXPECT_TRUE(run.ready(socket_));
    ::umask(saved_umask);
    // The two are made in different ways: the parent by create_private_dirs, the socket directory
    // itself by mkdir.
    for (const fs::path& made : {dir_ / "s", folder}) {
      struct stat st {};
      ASSERT_EQ(::lstat(made.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    }
    EXPECT_EQ(mode_of(socket_), 0600u);
    run.signal(SIGTERM);
    EXPECT_TRUE(run.result().ok());
  }
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
}

// ---------------------------------------------------------------------------
// The embedder check on its own

class EmbedderCheckTest : public RunServerTest {
 protected:
  // check_embedder needs a pool, which run_server would otherwise provide. The fixture is derived
  // from RunServerTest for its temporary directory.
  std::shared_ptr<core::http::BlockingPool> pool_ = std::make_shared<core::http::BlockingPool>(4);
};

TEST_F(EmbedderCheckTest, FailuresNameTheirCause) {
  const std::string dead = (dir_ / "dead.sock").string();
  ASSERT_TRUE(make_dead_socket(dead));
  const std::string missing = (dir_ / "missing.sock").string();
  struct Case {
    std::string url;
    std::string prefix;
  };
  const Case cases[] = {
      {"unix://" + missing, "orvo_embedder socket not found at: " + missing},
      {missing, "orvo_embedder socket not found at: " + missing},
      {"http://127.0.0.1:1/rpc", "orvo_embedder socket not found at: http://127.0.0.1:1/rpc"},
      {"unix://" + dead, "orvo_embedder connection failed: Connection error: Failed to connect to " + dead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto e = check_embedder(c.url, *pool_, 1s);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->rfind(c.prefix, 0), 0u) << *e;
  }
}

TEST_F(EmbedderCheckTest, SilentEmbedderTimesOut) {
  // Accepts connections (the kernel's backlog) but never answers.
  // The answer is held until the check has returned, so only its own time-out
  // can end it; a healthy "{}" afterwards would be another outcome.
  std::promise<void> release;
  auto silent = core::http::Server::listen_unix((dir_ / "silent.sock").string(),
                                                [held = release.get_future().share()](const Request&) {
                                                  held.wait_for(10s);
                                                  return Response::json(200, "{}");
                                                });
  ASSERT_TRUE(silent.ok());
  // 200 ms is far below the ten seconds the handler may hold its answer, so the check has to end
  // by its own time limit.
  auto e = check_embedder("unix://" + (dir_ / "silent.sock").string(), *pool_, 200ms);
  release.set_value();
  EXPECT_EQ(e, std::optional<std::string>(
                   "orvo_embedder health check timed out. Is it running? Try: make run-embedder"));
}

// Every answer has HTTP status 200, so the JSON body alone decides. A status of "ok" with no
// models loaded still counts as a failure.
TEST_F(EmbedderCheckTest, HealthAnswersDecideTheOutcome) {
  struct Case {
    std::string answer;
    std::optional<std::string> expected_prefix;  // none: healthy
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","result":{"status":"ok","models_loaded":true},"id":1})", std::nullopt},
      {R"({"jsonrpc":"2.0","result":{"status":"ok","models_loaded":false},"id":1})",
       "orvo_embedder has no models loaded"},
      {R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"down"},"id":1})",
       "orvo_embedder health check failed: RPC error -32000: down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const std::string path = (dir_ / "fake.sock").string();
    // The fake lives for one round, so the path is free again for the next. It refers to c, which
    // outlives it.
    auto fake = core::http::Server::listen_unix(path, [&](const Request&) { return Response::json(200, c.answer); });
    ASSERT_TRUE(fake.ok());
    auto e = check_embedder("unix://" + path, *pool_, 2s);
    if (!c.expected_prefix) {
      // gtest evaluates the streamed text only when the check fails, so the empty optional is not
      // dereferenced for a healthy answer.
      EXPECT_FALSE(e.has_value()) << *e;
    } else {
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->rfind(*c.expected_prefix, 0), 0u) << *e;
    }
  }
}

TEST_F(EmbedderCheckTest, TheLocalEmbedderIsHealthy) {
  const std::string path = (dir_ / "emb.sock").string();
  embedder_sdk::LitePeerProcess embedder(ORVO_BIN_DIR, path, dir_ / "emb");
  ASSERT_TRUE(embedder.running()) << embedder.error();
  // Runs against a separate process in place of a fake, and without a time limit argument, so the
  // default of check_embedder applies.
  EXPECT_EQ(check_embedder(embedder.url(), *pool_), std::nullopt);
}

}  // namespace
}  // namespace orvo::server

/*
 * Drives the HTTP server from the outside, mostly over a Unix socket in a fresh directory, and
 * checks what comes back on the wire, when connections close and which requests reach the handler.
 * A typical test sets options, starts a server through the fixture, talks to it with a test client
 * and compares the reply with text built from the request. Handlers run on other threads, so tests
 * share atomics with them and poll those, or the connection count, up to a deadline before
 * checking. State that a handler borrows is declared before the server, so that it is destroyed
 * after it. The last group posts tasks straight to the blocking pool to pin its limits, its queue
 * bound and its shutdown.
 */
#include "core/http/server.hpp"
#include "core/http/test_conn.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace orvo::core::http {
namespace {

using testkit::Conn;
using testkit::post;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives each test a directory and socket path of its own, so a socket file left by one test cannot
// disturb the next. The server itself belongs to the test body, not to the fixture.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array. The
    // path is also kept short because it has to fit in sockaddr_un::sun_path.
    char tmpl[] = "/tmp/orvo_http_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sock_ = (dir_ / "s.sock").string();
  }
  // Runs after the test body has returned, so a server held in a local variable is already
  // destroyed when its socket directory goes.
  void TearDown() override { fs::remove_all(dir_); }

  // Starts a server on the fixture's socket, with two I/O threads unless the options name a
  // number. A failed start is recorded as a test failure and gives a null pointer, which is why
  // callers assert on the result before using it.
  std::unique_ptr<Server> serve(Handler h, ServerOptions o = {}) {
    if (o.io_threads == 0) o.io_threads = 2;
    auto r = Server::listen_unix(sock_, std::move(h), std::move(o));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? std::move(r).value() : nullptr;
  }

  // Answers with method, target and body joined by spaces, so a reply shows exactly which request
  // it belongs to. An empty body still leaves the space before it: GET /health gives "GET /health
  // " with a trailing blank.
  static Response echo(const Request& req) {
    Response r = Response::text(200, req.method + " " + req.target + " " + req.body);
    // The name is looked up in odd capitals while the tests send it in lower case, so the lookup
    // must ignore case for the type to be found. A request without the header yields "none".
    r.set_header("X-Seen-Type", std::string(req.header("CONTENT-type").value_or("none")));
    return r;
  }

  fs::path dir_;
  std::string sock_;
};

TEST_F(HttpServerTest, KeepAliveServesTwoRequestsOnOneConnection) {
  auto server = serve(echo);
  ASSERT_TRUE(server);
  Conn c = Conn::unix_socket(sock_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send(post("/rpc", "one", "content-type: application/json\r\n")));
  auto r1 = c.read_reply();
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, "POST /rpc one");
  EXPECT_NE(r1.head.find("X-Seen-Type: application/json"), std::string::npos);
  ASSERT_TRUE(c.send(post("/other?q=1", "two")));
  auto r2 = c.read_reply();
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r2.body, "POST /other?q=1 two");
  EXPECT_NE(r2.head.find("X-Seen-Type: none"), std::string::npos);
  // A count of one shows that the second request went over the first connection and that nothing
  // else is registered.
  EXPECT_EQ(server->connection_count(), 1u);
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  auto server = serve(echo);
  ASSERT_TRUE(server);
  Conn c = Conn::unix_socket(sock_);
  // Both requests leave in a single send, so the second can already be waiting at the server while
  // the first is being answered.
  ASSERT_TRUE(c.send(post("/a", "1") + post("/b", "2")));
  EXPECT_EQ(c.read_reply().body, "POST /a 1");
  EXPECT_EQ(c.read_reply().body, "POST /b 2");
}

// Answers of the pool are written from the pool thread; a pipelined request
// still waits for the answer before it, whether that answer is slow to make,
// too large for the socket to take at once, or closes the connection.
TEST_F(HttpServerTest, PipelinedRequestsToABlockingHandlerAreAnsweredInOrder) {
  // Declared before the server because the handler captures it by reference and runs on pool
  // threads for as long as the server lives.
  const std::string large(4 * 1024 * 1024, 'q');
  ServerOptions o;
  o.max_blocking_threads = 4;  // room for a next request to overtake, were it dispatched early
  auto server = serve(
      [&](const Request& req) {
        const std::string_view path = req.path();
        if (path == "/slow") std::this_thread::sleep_for(100ms);
        if (path == "/large") return Response::text(200, large);
        Response r = echo(req);
        if (path == "/close") r.set_header("Connection", "close");
        return r;
      },
      o);
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    std::vector<const char*> paths;  // sent in one piece
    std::size_t answered;            // answers before the connection ends
  };
  const Case cases[] = {
      {"a slow answer before a quick one", {"/slow", "/quick", "/slow", "/quick"}, 4},
      {"an answer the socket does not take at once", {"/large", "/quick", "/large", "/quick"}, 4},
      {"an answer that closes", {"/quick", "/close", "/quick"}, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c = Conn::unix_socket(sock_);
    std::string wire;
    // The index serves as the body, so repeated paths stay distinguishable: the quick answers of
    // the first case must read "POST /quick 1" and "POST /quick 3".
    for (std::size_t i = 0; i < tc.paths.size(); ++i) wire += post(tc.paths[i], std::to_string(i));
    ASSERT_TRUE(c.send(wire));
    for (std::size_t i = 0; i < tc.answered; ++i) {
      auto reply = c.read_reply();
      ASSERT_EQ(reply.status, 200) << "answer " << i;
      const std::string want = std::string_view(tc.paths[i]) == "/large"
                                   ? large
                                   : "POST " + std::string(tc.paths[i]) + " " + std::to_string(i);
      // Compared inside EXPECT_TRUE and cut to 40 characters, so that a mismatch does not print 4
      // MiB of text.
      EXPECT_TRUE(reply.body == want) << "answer " << i << ": " << reply.body.substr(0, 40);
    }
    // This applies to the closing case, where two of three requests are answered: the request
    // after /close must get no reply, only the end of the connection.
    if (tc.answered < tc.paths.size()) {
      EXPECT_TRUE(c.sees_close(2s));
    }
  }
}

// A peer that leaves while its answer is made, or while a large answer is
// on its way, ends its own connection (told to on_fault) and nothing else.
TEST_F(HttpServerTest, APeerGoneMidAnswerEndsOnlyItsConnection) {
  // Large enough that most of the answer is still unsent when the second case leaves after 64 KiB.
  const std::string large(8 * 1024 * 1024, 'g');
  std::atomic<int> faults{0};
  std::atomic<bool> entered{false}, release{false};
  ServerOptions o;
  // Called from the server's side while the test thread reads the count, hence the atomic. Faults
  // of other kinds are left out, so the count stands for lost connections alone.
  o.on_fault = [&](ListenerFault kind, const std::string&) {
    if (kind == ListenerFault::Connection) ++faults;
  };
  auto server = serve(
      [&](const Request& req) {
        if (req.path() == "/ok") return Response::text(200, "ok");
        entered = true;
        while (!release) std::this_thread::sleep_for(1ms);
        return Response::text(200, large);
      },
      o);
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    std::size_t read_before_leaving;  // bytes of the answer read first
  };
  const Case cases[] = {{"gone before the answer", 0}, {"gone in the middle of the answer", 64 * 1024}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    entered = false;
    // Picks the moment of leaving. With 0 bytes to read, the handler is held until the client has
    // gone; with 65536 it answers at once, so there is something to read first.
    release = tc.read_before_leaving > 0;
    const int faults_before = faults.load();
    {
      // The client lives in an inner scope so that it is gone before the handler is released
      // below. Waiting for `entered` first makes sure that the request has reached the handler by
      // then.
      Conn c = Conn::unix_socket(sock_);
      ASSERT_TRUE(c.send(post("/large", "")));
      while (!entered) std::this_thread::sleep_for(1ms);
      if (tc.read_before_leaving > 0) {
        ASSERT_TRUE(c.read_until([&](const std::string& b) { return b.size() >= tc.read_before_leaving; }));
      }
    }
    release = true;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The connection count and the fault report are updated on other threads and in no order this
    // test relies on, so it waits for both, for at most 5 s, and then checks them separately.
    while ((server->connection_count() != 0 || faults.load() == faults_before) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    EXPECT_EQ(server->connection_count(), 0u);
    // Exactly one more than before: a lost peer is reported once, not once for each failed write.
    EXPECT_EQ(faults.load(), faults_before + 1);
    Conn next = Conn::unix_socket(sock_);
    ASSERT_TRUE(next.send(post("/ok", "")));
    EXPECT_EQ(next.read_reply().body, "ok");
  }
}

TEST_F(HttpServerTest, HeadAnswersCarryTheLengthButNoBody) {
  auto server = serve(echo);
  ASSERT_TRUE(server);
  Conn c = Conn::unix_socket(sock_);
  ASSERT_TRUE(c.send("HEAD /page HTTP/1.1\r\nHost: x\r\n\r\n" + post("/next", "2")));
  // The HEAD answer announces the length of "HEAD /page " and is followed
  // directly by the second answer on the same connection.
  std::string wire;
  // The raw bytes are collected up to the end of the second answer, because a reader that trusted
  // Content-Length would take the first 11 bytes of that answer for the HEAD answer's body.
  ASSERT_TRUE(c.read_until([&](const std::string& b) {
    wire = b;
    return b.find("POST /next 2") != std::string::npos;
  })) << wire;
  const auto end_of_head = wire.find("\r\n\r\n");
  ASSERT_NE(end_of_head, std::string::npos);
  // "HEAD /page " is 4 + 1 + 5 + 1 = 11 characters, the length a GET-style answer of this handler
  // would have.
  EXPECT_NE(wire.substr(0, end_of_head).find("Content-Length: 11"), std::string::npos) << wire;
  // The offset skips the 4 bytes of the blank line. If any body had been sent for HEAD, the next
  // status line would not start right there.
  EXPECT_EQ(wire.substr(end_of_head + 4, 12), "HTTP/1.1 200") << wire;
}

TEST_F(HttpServerTest, StatusLinesCarryTheStandardReasonPhrase) {
  struct Case {
    unsigned status;
    const char* reason;
  };
  const Case cases[] = {{103, "Early Hints"},
                        {203, "Non-Authoritative Information"},
                        {413, "Payload Too Large"},
                        {425, "Too Early"}};
  for (const auto& tc : cases) EXPECT_EQ(reason_phrase(tc.status), tc.reason) << tc.status;
  // A code without an entry gives an empty phrase rather than a failure or a made-up text.
  EXPECT_EQ(reason_phrase(299), "");
  // The status line on the wire uses the same table.
  auto server = serve([](const Request&) { return Response::text(425, "later"); });
  ASSERT_TRUE(server);
  Conn c = Conn::unix_socket(sock_);
  ASSERT_TRUE(c.send(post("/rpc", "")));
  auto reply = c.read_reply();
  EXPECT_EQ(reply.head.substr(0, reply.head.find("\r\n")), "HTTP/1.1 425 Too Early");
}

TEST_F(HttpServerTest, AnswersAreFramedByTheListenerWhateverTheHandlerGives) {
  const std::string large(8 * 1024 * 1024, 'z');  // more than a socket takes at once
  auto server = serve([&](const Request& req) {
    const std::string_view path = req.path();
    if (path == "/no-content") return Response::text(204, "not for the wire");
    if (path == "/large") return Response::text(200, large);
    Response r = Response::text(200, "ok");
    // Pushed straight into the header list, so the value reaches the listener with its line break
    // intact. The case table expects the whole header to be dropped, name included, not just the
    // part after the break.
    if (path == "/split") r.headers.push_back({"X-Note", "a\r\nSet-Cookie: stolen=1"});
    if (path == "/framing") {
      // Both headers contradict the real two-byte body. The listener has to put its own length in
      // their place, or the client would look for the next answer at the wrong byte.
      r.headers.push_back({"Content-Length", "999"});
      r.headers.push_back({"Transfer-Encoding", "chunked"});
    }
    return r;
  });
  ASSERT_TRUE(server);
  struct Case {
    const char* path;
    int status;
    std::string body;
    std::vector<std::string> in_head;
    std::vector<std::string> not_in_head;
  };
  // The 204 case shows that the handler's text is discarded and announced as length 0. In the
  // second case 8 * 1024 * 1024 gives the 8388608 in the header.
  const Case cases[] = {
      {"/no-content", 204, "", {"Content-Length: 0\r\n"}, {}},
      {"/large", 200, large, {"Content-Length: 8388608\r\n"}, {}},
      {"/split", 200, "ok", {"Content-Length: 2\r\n"}, {"Set-Cookie", "X-Note"}},
      {"/framing", 200, "ok", {"Content-Length: 2\r\n"}, {"999", "chunked"}},
  };
  // All on one connection: each answer ends where the next one begins.
  Conn c = Conn::unix_socket(sock_);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    ASSERT_TRUE(c.send(post(tc.path, "")));
    auto reply = c.read_reply();
    EXPECT_EQ(reply.status, tc.status) << reply.head;
    EXPECT_TRUE(reply.body == tc.body) << reply.body.size() << " bytes";
    for (const auto& want : tc.in_head) EXPECT_NE(reply.head.find(want), std::string::npos) << reply.head;
    for (const auto& bad : tc.not_in_head) EXPECT_EQ(reply.head.find(bad), std::string::npos) << reply.head;
  }
  // HTTP/1.0 closes unless it asks to be kept, and is told when it is.
  Conn old = Conn::unix_socket(sock_);
  ASSERT_TRUE(old.send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto kept = old.read_reply();
  EXPECT_EQ(kept.head.substr(0, 12), "HTTP/1.0 200");
  EXPECT_NE(kept.head.find("Connection: keep-alive\r\n"), std::string::npos) << kept.head;
  // The same connection without the keep-alive header: the earlier wish does not carry over, so
  // this request is answered and the connection then closes.
  ASSERT_TRUE(old.send("GET /b HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(old.read_reply().body, "ok");
  EXPECT_TRUE(old.sees_close(2s));
}

TEST_F(HttpServerTest, RequestsKeepAConnectionOpenPastItsFirstIdleTime) {
  ServerOptions o;
  // Ten rounds with 100 ms pauses take about a second, more than three times this limit, so the
  // loop only passes if each exchange starts the idle time afresh.
  o.idle_timeout = 300ms;
  auto server = serve(echo, o);
  ASSERT_TRUE(server);
  Conn c = Conn::unix_socket(sock_);
  // Each request comes well within the idle time of the last answer, and
  // together they outlast it several times over.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(c.send(post("/rpc", std::to_string(i))));
    ASSERT_EQ(c.read_reply().body, "POST /rpc " + std::to_string(i)) << "request " << i;
    std::this_thread::sleep_for(100ms);
  }
  // With no further request the idle time does run out, which shows that the limit was in force
  // throughout.
  EXPECT_TRUE(c.sees_close(3s));
}

TEST_F(HttpServerTest, TcpOnPortZeroReportsTheBoundPort) {
  ServerOptions o;
  o.io_threads = 1;
  auto r = Server::listen_tcp("127.0.0.1", 0, echo, o);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // A reference into the result, so `r` must stay alive for as long as the server is used.
  auto& server = *r.value();
  // Port 0 asks the system for a free port; the server must report the one it was given, since the
  // client below has no other way to find it.
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(server.unix_path(), "");
  Conn c = Conn::tcp(server.port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.read_reply().body, "GET /health ");
}

TEST_F(HttpServerTest, TcpRefusesAddressesBeyondLoopback) {
  // The wildcard address, an address outside loopback and text that is no address are refused
  // alike with kind Address, which sets them apart from a failed bind.
  for (const char* host : {"0.0.0.0", "192.0.2.1", "not an address"}) {
    auto r = Server::listen_tcp(host, 0, echo);
    ASSERT_FALSE(r.ok()) << host;
    EXPECT_EQ(r.error().kind, ServerError::Kind::Address) << host;
  }
}

TEST_F(HttpServerTest, BodyOverTheLimitIsAnswered413WithoutTheHandler) {
  std::atomic<int> calls{0};
  ServerOptions o;
  o.body_limit = 1024;
  auto server = serve(
      [&](const Request& req) {
        ++calls;
        return echo(req);
      },
      o);
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    std::string request;
  };
  // 256 KiB is 262144 bytes, or 40000 in hexadecimal, the chunk size written in the chunked case.
  // The two cases thus carry the same body, one with its length known from the head and one
  // without.
  const std::string big(256 * 1024, 'x');
  const Case cases[] = {
      {"declared length", post("/rpc", big)},
      {"chunked", "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n40000\r\n" +
                      big + "\r\n0\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    Conn c = Conn::unix_socket(sock_);
    // Sending has a thread of its own because the server may answer before it has taken the whole
    // body, and a full socket would then block the sender while nobody reads. The join comes
    // before `c` leaves scope, as the thread uses it by reference.
    std::thread sender([&] { c.send(tc.request); });
    auto reply = c.read_reply();
    sender.join();
    EXPECT_EQ(reply.status, 413) << tc.name;
    EXPECT_TRUE(c.sees_close()) << tc.name;
  }
  // A body right at the limit is still served.
  Conn c = Conn::unix_socket(sock_);
  ASSERT_TRUE(c.send(post("/rpc", std::string(1024, 'y'))));
  EXPECT_EQ(c.read_reply().status, 200);
  // The one call is the 1024-byte body just served; neither oversized request got as far as the
  // handler.
  EXPECT_EQ(calls.load(), 1);
}

// Address space of this process, from /proc/self/statm.
std::size_t address_space_bytes() {
  // The first field of statm is the total program size in pages. Address space is measured rather
  // than resident memory because a buffer that is reserved but not touched would not show up in
  // the latter. If the file cannot be read, the result is 0.
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(HttpServerTest, AnnouncedBodyLengthsReserveNoMemory) {
  ServerOptions o;
  // A limit of 1 GiB, so that the announced 128 MiB are accepted and the server goes on to wait
  // for the body instead of answering 413.
  o.body_limit = 1024ull * 1024 * 1024;
  auto server = serve(echo, o);
  ASSERT_TRUE(server);
  const std::size_t before = address_space_bytes();
  std::vector<Conn> conns;
  for (int i = 0; i < 8; ++i) {
    conns.push_back(Conn::unix_socket(sock_));
    ASSERT_TRUE(conns.back().send("POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 134217728\r\n\r\nabc"));
  }
  // Gives the sessions time to read their heads, the point at which a buffer sized from
  // Content-Length would be allocated.
  std::this_thread::sleep_for(300ms);
  const std::size_t grown = address_space_bytes() - std::min(before, address_space_bytes());
  // Eight announced 128 MiB bodies with three bytes each.
  EXPECT_LT(grown, 256u * 1024 * 1024);
  conns.clear();
  // A body that does arrive in full is still served.
  Conn c = Conn::unix_socket(sock_);
  // The extra 7 bytes keep the length off any round buffer size, so the tail of the body has to be
  // handled as well.
  const std::string big(3 * 1024 * 1024 + 7, 'b');
  std::thread sender([&] { c.send(post("/rpc", big)); });
  auto reply = c.read_reply();
  sender.join();
  EXPECT_EQ(reply.body, "POST /rpc " + big);
}

TEST_F(HttpServerTest, BadRequestsAreAnswered400AndHandlerFaults500) {
  auto server = serve([](const Request& req) -> Response {
    // The text of the exception is expected in the body of the 500 answer, so what a handler
    // throws is visible to the client.
    if (req.path() == "/throw") throw std::runtime_error("boom");
    return echo(req);
  });
  ASSERT_TRUE(server);
  {
    Conn c = Conn::unix_socket(sock_);
    ASSERT_TRUE(c.send("NOT A REQUEST\r\n\r\n"));
    EXPECT_EQ(c.read_reply().status, 400);
    // After input that is not a request there is no telling where the next one would start, so
    // this connection closes, unlike the one with the handler fault below.
    EXPECT_TRUE(c.sees_close());
  }
  {
    Conn c = Conn::unix_socket(sock_);
    ASSERT_TRUE(c.send(post("/throw", "")));
    auto r = c.read_reply();
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("boom"), std::string::npos);
    // The connection survives a handler fault.
    ASSERT_TRUE(c.send(post("/ok", "")));
    EXPECT_EQ(c.read_reply().status, 200);
  }
}

// Answers from memory come from the I/O thread and never wait for the pool:
// with the pool's one thread held by a slow request they are still given,
// and on one connection the answers keep the order of the requests.
TEST_F(HttpServerTest, InlineAnswersNeedNoPoolThreadAndKeepTheOrder) {
  struct Gate {
    std::promise<void> open;
    // Initialized from `open`, so it must be declared after it. Being shared, the future can be
    // waited on by more than one handler call.
    std::shared_future<void> opened = open.get_future().share();
    bool is_open = false;
    void release() {
      // A promise can be fulfilled only once and throws the second time. The flag lets the test
      // open the gate early and the destructor call this again without harm.
      if (!std::exchange(is_open, true)) open.set_value();
    }
    ~Gate() { release(); }  // a failed check must not leave the handler waiting
  } gate;
  std::atomic<bool> slow_entered{false};
  std::atomic<int> handled{0};
  ServerOptions o;
  o.io_threads = 1;
  o.max_blocking_threads = 1;
  // Is asked before the pool gets the request: a response is sent as it is, an empty optional
  // passes the request on to the handler, and an exception becomes a 500. The body of the /fast
  // answer names the kind of thread that made it.
  o.answer_inline = [](const Request& req) -> std::optional<Response> {
    if (req.path() == "/boom") throw std::runtime_error("inline boom");
    if (req.path() != "/fast") return std::nullopt;
    return Response::text(200, on_io_thread() ? "fast on the I/O thread" : "fast elsewhere");
  };
  auto server = serve(
      [&](const Request& req) {
        ++handled;
        if (req.path() == "/slow") {
          slow_entered = true;
          gate.opened.wait();
        }
        return echo(req);
      },
      o);
  ASSERT_TRUE(server);
  Conn slow = Conn::unix_socket(sock_);
  ASSERT_TRUE(slow.send(post("/slow", "s")));
  while (!slow_entered) std::this_thread::sleep_for(1ms);

  Conn fast = Conn::unix_socket(sock_);
  ASSERT_TRUE(fast.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = fast.read_reply();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "fast on the I/O thread");
  ASSERT_TRUE(fast.send(post("/boom", "")));
  answer = fast.read_reply();
  EXPECT_EQ(answer.status, 500);
  EXPECT_NE(answer.body.find("inline boom"), std::string::npos);
  // The single call is the /slow request, still waiting at the gate.
  EXPECT_EQ(handled.load(), 1);  // neither reached the handler

  // The pool's only thread has to be free again before the pipelined requests, since /a and /b
  // need it.
  gate.release();
  EXPECT_EQ(slow.read_reply().body, "POST /slow s");
  Conn piped = Conn::unix_socket(sock_);
  // An inline answer sits between two from the pool. It could be ready before /a has been handled,
  // but must not be written ahead of it.
  ASSERT_TRUE(piped.send(post("/a", "1") + "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n" + post("/b", "2")));
  EXPECT_EQ(piped.read_reply().body, "POST /a 1");
  EXPECT_EQ(piped.read_reply().body, "fast on the I/O thread");
  EXPECT_EQ(piped.read_reply().body, "POST /b 2");
  // Adds up /slow, /a and /b; the inline answers are not counted.
  EXPECT_EQ(handled.load(), 3);
}

TEST_F(HttpServerTest, TransferCodingsThatDoNotEndInChunkedAre400AndClose) {
  std::atomic<int> calls{0};
  auto server = serve([&](const Request& req) {
    ++calls;
    return echo(req);
  });
  ASSERT_TRUE(server);
  // The body would otherwise be read as a second, smuggled request.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // The last entry carries a line break of its own and so produces two Transfer-Encoding headers,
  // which checks that the codings are judged as one list across header lines.
  for (const char* coding : {"gzip", "chunked, gzip", "identity", "gzip\r\nTransfer-Encoding: identity"}) {
    Conn c = Conn::unix_socket(sock_);
    ASSERT_TRUE(c.send(std::string("POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + coding +
                       "\r\n\r\n" + smuggled));
    EXPECT_EQ(c.read_reply().status, 400) << coding;
    EXPECT_TRUE(c.sees_close()) << coding;
  }
  // Counts both the outer request and the one hidden in its body: neither may reach the handler.
  EXPECT_EQ(calls.load(), 0);
  // A list that ends in chunked is still read as chunks.
  Conn c = Conn::unix_socket(sock_);
  ASSERT_TRUE(c.send("POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  EXPECT_EQ(c.read_reply().body, "POST /rpc abc");
}

TEST_F(HttpServerTest, ExpectContinueGetsAnInterimAnswer) {
  auto server = serve(echo);
  ASSERT_TRUE(server);
  Conn c = Conn::unix_socket(sock_);
  // Only the head is sent. The five announced bytes are held back until the interim answer
  // arrives, as a client that uses Expect would do.
  ASSERT_TRUE(c.send("POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.read_reply(2s);
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(c.send("hello"));
  EXPECT_EQ(c.read_reply().body, "POST /rpc hello");
}

TEST_F(HttpServerTest, StopClosesIdleKeepAliveConnectionsPromptly) {
  ServerOptions o;
  // Far longer than the 2 s allowed below, so a server that merely waited out its grace period
  // would fail the check.
  o.shutdown_grace = 10s;
  auto server = serve(echo, o);
  ASSERT_TRUE(server);
  Conn c = Conn::unix_socket(sock_);
  ASSERT_TRUE(c.send(post("/rpc", "x")));
  ASSERT_EQ(c.read_reply().status, 200);
  // A connection on which nothing was ever sent waits for its first request, not for a next one,
  // and has to be closed by stop as well.
  Conn never_spoke = Conn::unix_socket(sock_);
  ASSERT_TRUE(never_spoke.ok());

  auto start = std::chrono::steady_clock::now();
  // stop only begins the shutdown; wait blocks until it has ended or the grace period is over. By
  // then the socket file must be gone and new connections must fail.
  server->stop();
  server->wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(c.sees_close(1s));
  EXPECT_TRUE(never_spoke.sees_close(1s));
  EXPECT_FALSE(fs::exists(sock_));
  EXPECT_FALSE(Conn::unix_socket(sock_).ok());
}

TEST_F(HttpServerTest, StopLetsARequestInFlightFinish) {
  std::atomic<bool> entered{false};
  auto server = serve([&](const Request& req) {
    entered = true;
    std::this_thread::sleep_for(300ms);
    return echo(req);
  });
  ASSERT_TRUE(server);
  Conn c = Conn::unix_socket(sock_);
  ASSERT_TRUE(c.send(post("/slow", "z")));
  while (!entered) std::this_thread::sleep_for(5ms);
  // Called only once the handler has been entered; before that the request might not count as in
  // flight and could be dropped.
  server->stop();
  auto reply = c.read_reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "POST /slow z");
  // The answer was still being made when stop was called, so it must tell the client that no
  // further request will be taken on this connection.
  EXPECT_NE(reply.head.find("Connection: close"), std::string::npos);
  server->wait();
  EXPECT_TRUE(c.sees_close(1s));
}

// A handler that runs past the grace period: `wait` returns and the
// connection is closed, but the server object (and so whatever the handler
// borrows from its owner) outlives the handler.
TEST_F(HttpServerTest, WaitGivesUpOnAStuckHandlerButTheServerOutlivesIt) {
  // Runs once with the pool the server makes for itself and once with a shared pool passed in. The
  // second pool is not the server's alone, so the server cannot rely on ending it to be rid of its
  // handler.
  for (bool own_pool : {true, false}) {
    std::atomic<bool> entered{false}, release{false};
    auto borrowed = std::make_unique<std::atomic<int>>(0);  // the owner's state
    ServerOptions o;
    o.shutdown_grace = 200ms;
    if (!own_pool) o.pool = std::make_shared<BlockingPool>(4);
    auto server = serve(
        [&](const Request& req) {
          entered = true;
          while (!release) std::this_thread::sleep_for(5ms);
          // The delay puts the use of `borrowed` well after the release, so a server that did not
          // wait for its handler would be gone before the increment.
          std::this_thread::sleep_for(50ms);
          ++*borrowed;
          return echo(req);
        },
        o);
    ASSERT_TRUE(server);
    Conn c = Conn::unix_socket(sock_);
    ASSERT_TRUE(c.send(post("/stuck", "")));
    while (!entered) std::this_thread::sleep_for(5ms);
    auto start = std::chrono::steady_clock::now();
    server->stop();
    server->wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(c.sees_close(1s));
    // Needs its own thread because the reset below blocks until the handler returns. wait has
    // given up after 200 ms by now, and the release follows 100 ms later, while the reset is under
    // way.
    std::thread releaser([&] {
      std::this_thread::sleep_for(100ms);
      release = true;
    });
    server.reset();
    // Read straight after the reset with no further waiting: the handler must have finished by
    // then, or freeing its state on the next line would pull it away from a running thread.
    EXPECT_EQ(borrowed->load(), 1) << "own pool: " << own_pool;
    borrowed.reset();
    releaser.join();
  }
}

TEST_F(HttpServerTest, SocketFileRules) {
  // A stale socket file is replaced.
  {
    // Holds the socket only for this block, so the path is free for the bare bind further down.
    auto first = serve(echo);
    ASSERT_TRUE(first);
    // A live listener is not taken over.
    auto second = Server::listen_unix(sock_, echo);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind, ServerError::Kind::Bind);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure is zeroed and one byte is left out of the copy, so the path stays terminated
  // even if it has to be cut.
  std::strncpy(addr.sun_path, sock_.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);  // leaves a socket file nobody listens on
  ASSERT_TRUE(fs::exists(sock_));
  {
    auto again = serve(echo);
    ASSERT_TRUE(again);
    Conn c = Conn::unix_socket(sock_);
    ASSERT_TRUE(c.send(post("/x", "")));
    EXPECT_EQ(c.read_reply().status, 200);
  }
  // Any other kind of file is left alone.
  std::ofstream(sock_) << "data";
  auto refused = Server::listen_unix(sock_, echo);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().to_string().find("not a socket"), std::string::npos);
  // The refusal must come before anything is removed: the file written above is still there, still
  // a regular file.
  EXPECT_TRUE(fs::is_regular_file(sock_));
}

TEST_F(HttpServerTest, IdleConnectionsAreClosedAfterTheIdleTimeout) {
  ServerOptions o;
  o.idle_timeout = 200ms;
  auto server = serve(echo, o);
  ASSERT_TRUE(server);
  Conn c = Conn::unix_socket(sock_);
  ASSERT_TRUE(c.send(post("/rpc", "x")));
  ASSERT_EQ(c.read_reply().status, 200);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.sees_close(3s));
  // Slightly under the 200 ms set above, because the clock starts after the reply was read and the
  // server may have begun counting before that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  // The session leaves the registry just after its socket closes.
  for (int i = 0; i < 200 && server->connection_count() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server->connection_count(), 0u);
}

// Sends `first`, then one byte every 50 ms, and expects the server to close
// the connection within 3 s, but not before `at_least`.
void expect_trickle_cut(const std::string& sock, const std::string& first, std::chrono::milliseconds at_least) {
  // The lower bound shows that the deadline did the cutting and not some early error. Callers pass
  // 250 ms for a deadline of 300 ms, to allow for the clock starting a little late.
  Conn trickler = Conn::unix_socket(sock);
  std::atomic<bool> stop_trickling{false};
  // Dripping needs a thread of its own because the caller sits in sees_close. The loop ends when a
  // send fails or the flag is set, and the join keeps `trickler` and the flag alive until the
  // thread is done with them.
  std::thread drip([&] {
    trickler.send(first);
    while (!stop_trickling && trickler.send("X")) std::this_thread::sleep_for(50ms);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(trickler.sees_close(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, at_least);
  stop_trickling = true;
  drip.join();
}

TEST_F(HttpServerTest, AHeadHasAShorterDeadlineThanTheIdleTime) {
  ServerOptions o;
  // Both limits are far apart, so the time of a cut tells which one applied: near 300 ms for an
  // unfinished head, 5 s for a quiet connection.
  o.idle_timeout = 5s;
  o.header_timeout = 300ms;
  auto server = serve(echo, o);
  ASSERT_TRUE(server);
  // A head sent a byte at a time is cut at the head deadline.
  expect_trickle_cut(sock_, "POST /rpc HTTP/1.1\r\n", 250ms);
  // A connection that waits between requests has the idle time, not the head
  // deadline, and its next request is served.
  Conn quiet = Conn::unix_socket(sock_);
  ASSERT_TRUE(quiet.send(post("/a", "1")));
  EXPECT_EQ(quiet.read_reply().body, "POST /a 1");
  // 700 ms is past the head deadline of 300 ms and well short of the idle time of 5 s, so staying
  // open shows that the head deadline is not running between requests.
  EXPECT_FALSE(quiet.sees_close(700ms));
  ASSERT_TRUE(quiet.send(post("/b", "2")));
  EXPECT_EQ(quiet.read_reply().body, "POST /b 2");
}

TEST_F(HttpServerTest, ABodyHasADeadlineOfItsOwn) {
  ServerOptions o;
  o.idle_timeout = 5s;
  o.header_timeout = 5s;
  o.body_timeout = 300ms;
  auto server = serve(echo, o);
  ASSERT_TRUE(server);
  // A body sent a byte at a time is cut at the body deadline, though every
  // byte comes well within the idle time.
  expect_trickle_cut(sock_, "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", 250ms);
  // A body that arrives in parts within the deadline is served, and the
  // connection's next request gets a deadline of its own.
  Conn prompt = Conn::unix_socket(sock_);
  for (const char* path : {"/a", "/b"}) {
    ASSERT_TRUE(prompt.send(std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab"));
    // 200 ms fits in the body deadline of 300 ms, but the two rounds together take 400 ms. A
    // deadline counted from the first body onwards would cut the second.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(prompt.send("cd"));
    EXPECT_EQ(prompt.read_reply().body, std::string("POST ") + path + " abcd");
  }
}

TEST_F(HttpServerTest, AtTheConnectionCapTheLongestWaitingMakesRoom) {
  std::atomic<int> entered{0};
  std::atomic<bool> release{false};
  ServerOptions o;
  o.max_connections = 3;
  auto server = serve(
      [&](const Request& req) {
        if (req.path() == "/block") {
          ++entered;
          while (!release) std::this_thread::sleep_for(2ms);
        }
        return echo(req);
      },
      o);
  ASSERT_TRUE(server);
  // Waits up to a second for the registry to reach `n`. A session is counted before it necessarily
  // waits for input, hence the extra pause; it also spaces out the connections, so that their
  // waiting times differ clearly.
  const auto settle = [&](std::size_t n) {
    for (int i = 0; i < 500 && server->connection_count() != n; ++i) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(50ms);  // every session is in its read
  };
  {
    // Opened first and never used, so it has waited longest when the cap is reached. The half-sent
    // head comes next, and the connection that was just answered has waited least.
    Conn idle = Conn::unix_socket(sock_);
    settle(1);
    Conn half_head = Conn::unix_socket(sock_);
    ASSERT_TRUE(half_head.send("POST /rpc HTTP/1.1\r\n"));
    settle(2);
    Conn served = Conn::unix_socket(sock_);
    ASSERT_TRUE(served.send(post("/a", "1")));
    EXPECT_EQ(served.read_reply().body, "POST /a 1");
    // Capturing starts before the fourth connection, since the warning is written when that one
    // arrives.
    testing::internal::CaptureStderr();
    Conn newest = Conn::unix_socket(sock_);
    // The idle one waited longest and goes; the others stay.
    EXPECT_TRUE(idle.sees_close(2s));
    ASSERT_TRUE(newest.send(post("/b", "2")));
    EXPECT_EQ(newest.read_reply().body, "POST /b 2");
    EXPECT_FALSE(half_head.sees_close(100ms));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("WARN: Connection limit of 3 reached"), std::string::npos) << err;
  }
  // The earlier connections must have left the registry first, or they would count towards the cap
  // of 3 and the busy ones could not all get in.
  settle(0);
  // With every connection busy on a request, a new one is refused.
  std::vector<Conn> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(Conn::unix_socket(sock_));
    ASSERT_TRUE(busy.back().send(post("/block", std::to_string(i))));
  }
  for (int i = 0; i < 500 && entered < 3; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(entered.load(), 3);
  Conn refused = Conn::unix_socket(sock_);
  // The result of this send is ignored: the server may already have closed the connection, and
  // either outcome is fine.
  refused.send(post("/c", "3"));
  // Status 0 stands for no reply at all, so a refused client gets a closed connection and not an
  // error answer.
  EXPECT_EQ(refused.read_reply(2s).status, 0);
  EXPECT_TRUE(refused.sees_close(1s));
  release = true;
  // The connections that were busy during the refusal lost nothing and still get their own
  // answers.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(busy[i].read_reply().body, "POST /block " + std::to_string(i));
}

std::set<int> open_descriptors() {
  std::set<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) fds.insert(std::stoi(entry.path().filename()));
  return fds;
}

// A child started while the server runs must not inherit its listeners or
// connections, or an orphaned child keeps a dead server's socket answering.
TEST_F(HttpServerTest, ListenersAndAcceptedConnectionsAreCloseOnExec) {
  // Taken before the servers start, so descriptors that the test process already had open are not
  // checked for the flag.
  const auto before = open_descriptors();
  auto unix_server = serve(echo);
  ASSERT_TRUE(unix_server);
  auto tcp_server = Server::listen_tcp("127.0.0.1", 0, echo, ServerOptions{});
  ASSERT_TRUE(tcp_server.ok());
  // The client's own socket is opened close-on-exec, so any descriptor
  // without the flag is one of the servers'.
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock_.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  Conn c(client);
  ASSERT_TRUE(c.send(post("/rpc", "x")));
  ASSERT_EQ(c.read_reply().status, 200);  // accepted and served
  Conn t = Conn::tcp((*tcp_server)->port());
  ASSERT_TRUE(t.send(post("/rpc", "y")));
  ASSERT_EQ(t.read_reply().status, 200);
  // On the client's socket the server's port is the peer's port, while on the accepted side it is
  // the local one, so testing the peer tells the two ends apart. The family check passes over the
  // Unix sockets.
  const int tcp_client = [&] {
    // The tcp test client is not close-on-exec: find and exempt it.
    for (int fd : open_descriptors()) {
      sockaddr_in local{};
      socklen_t len = sizeof local;
      sockaddr_in peer{};
      socklen_t plen = sizeof peer;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET &&
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 &&
          ntohs(peer.sin_port) == (*tcp_server)->port()) {
        return fd;
      }
    }
    return -1;
  }();
  ASSERT_GE(tcp_client, 0);
  std::size_t sockets = 0;
  for (int fd : open_descriptors()) {
    if (before.count(fd) != 0 || fd == tcp_client) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the directory listing's own descriptor
    char target[64] = {};
    // readlink does not terminate the text, so the string is built from the length it returns; a
    // failure gives an empty string, which is not counted as a socket.
    const auto n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    const std::string link(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (link.rfind("socket:", 0) == 0) ++sockets;
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd << " (" << link << ") is inherited by children";
  }
  // Two listeners and two accepted connections at least, besides our client.
  EXPECT_GE(sockets, 5u);
}

TEST_F(HttpServerTest, ListeningRaisesTheSoftOpenFileLimitToTheHardOne) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Without a finite hard limit above 256 the lowered value would leave nothing to observe.
  if (lim.rlim_max == RLIM_INFINITY || lim.rlim_max <= 256) GTEST_SKIP() << "no finite hard limit to raise to";
  rlimit low = lim;
  // Only the soft limit of the copy changes. `lim` keeps the hard limit that the server is
  // expected to raise the soft one to.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto server = serve(echo);
  ASSERT_TRUE(server);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, lim.rlim_max);
}

TEST(BlockingPoolTest, StartsAThreadPerWaitingTaskUpToTheLimit) {
  BlockingPool pool(4);
  std::atomic<int> started{0};
  std::atomic<bool> all_met{true};
  for (int i = 0; i < 4; ++i) {
    pool.post([&] {
      ++started;
      // Each task waits for the other three: only four threads at once get here.
      auto deadline = std::chrono::steady_clock::now() + 5s;
      // A pool that ran fewer than four at once would keep its tasks waiting here; the deadline
      // turns that into a failed check instead of a hang.
      while (started.load() < 4) {
        if (std::chrono::steady_clock::now() > deadline) {
          all_met = false;
          return;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  EXPECT_TRUE(pool.shutdown(10s));
  EXPECT_TRUE(all_met.load());
  // A successful shutdown leaves no thread behind, including those that had run out of work.
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(BlockingPoolTest, ABoundedQueueRefusesPastItsLimitAndTakesWorkAgainOnceDrained) {
  // At most two threads and three waiting tasks, so five tasks fill the pool while the blockers
  // hold it.
  BlockingPool pool(2, 3);
  std::atomic<bool> release{false};
  std::atomic<int> started{0}, ran{0};
  auto blocker = [&] {
    ++started;
    while (!release) std::this_thread::sleep_for(1ms);
    ++ran;
  };
  ASSERT_TRUE(pool.post(blocker));
  ASSERT_TRUE(pool.post(blocker));
  // Both blockers must have left the queue for a thread first; one still waiting would take a
  // place, and the third small task would be refused.
  for (int i = 0; i < 5000 && started.load() < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(started.load(), 2);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.post([&] { ++ran; })) << i;
  EXPECT_FALSE(pool.post([&] { ++ran; }));
  release = true;
  for (int i = 0; i < 5000 && ran.load() < 5; ++i) std::this_thread::sleep_for(1ms);
  // Two blockers and three queued tasks. The refused one must not have run, or the count would
  // reach 6 here already.
  EXPECT_EQ(ran.load(), 5);
  EXPECT_TRUE(pool.post([&] { ++ran; }));
  EXPECT_TRUE(pool.shutdown(10s));
  EXPECT_EQ(ran.load(), 6);
}

TEST(BlockingPoolTest, TheDestructorJoinsATaskThatOutlastedTheGrace) {
  std::atomic<bool> release{false}, finished{false};
  {
    BlockingPool pool(2);
    ASSERT_TRUE(pool.post([&] {
      while (!release) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);
      finished = true;
    }));
    // The task is still held, so the 50 ms pass and the result is false. New work is refused from
    // then on even though the shutdown did not complete.
    EXPECT_FALSE(pool.shutdown(50ms));
    EXPECT_FALSE(pool.post([] {}));
    release = true;
  }
  // Checked right after the pool's scope ends: the destructor must have waited for the task,
  // including the 20 ms it sleeps after its release.
  EXPECT_TRUE(finished.load());
}

TEST(BlockingPoolTest, ATaskMayLetGoOfTheLastReference) {
  auto pool = std::make_shared<BlockingPool>(2);
  std::atomic<bool> caller_let_go{false}, done{false};
  std::weak_ptr<BlockingPool> weak = pool;
  // The task owns a reference to the pool that runs it. `mutable` is needed because the task
  // resets its own captured pointer.
  ASSERT_TRUE(pool->post([p = pool, &caller_let_go, &done]() mutable {
    while (!caller_let_go) std::this_thread::sleep_for(1ms);
    p.reset();  // the last reference: the pool ends on its own thread
    // Still goes through the task's captures after the pool has ended, so the pool must not take
    // the running task down with it.
    done = true;
  }));
  // The caller gives up its reference before letting the task go on, so that the task's reset is
  // what ends the pool.
  pool.reset();
  caller_let_go = true;
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(done.load());
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(weak.expired());
}

TEST(BlockingPoolTest, RunsTasksOffTheCallerAndDrainsOnShutdown) {
  BlockingPool pool(4);
  std::atomic<int> done{0};
  std::atomic<bool> off_caller{true};
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(pool.post([&] {
      // Recorded in a flag and checked at the end, on the test thread, after all tasks have run.
      if (!BlockingPool::on_pool_thread()) off_caller = false;
      std::this_thread::sleep_for(1ms);
      ++done;
    }));
  }
  EXPECT_LE(pool.thread_count(), 4u);
  // With 32 tasks for 4 threads many are still queued at this point. All 32 must have run
  // afterwards, so shutdown finishes accepted work rather than dropping it.
  EXPECT_TRUE(pool.shutdown(5s));
  EXPECT_EQ(done.load(), 32);
  EXPECT_TRUE(off_caller.load());
  EXPECT_FALSE(BlockingPool::on_pool_thread());
  EXPECT_FALSE(pool.post([] {}));
}

}  // namespace
}  // namespace orvo::core::http

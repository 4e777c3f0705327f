/*
 * Runs the RPC client against Unix-socket peers inside the test process and checks what goes over
 * the wire and what each failure looks like to the caller. A scripted peer answers from its own
 * thread, so a test hands it the raw answers first, then connects and calls, and reads the
 * recorded requests back. A second kind of peer listens and stays silent, which the timeout and
 * call-limit tests need. Stopping the scripted peer joins its thread, after which its request list
 * and connection counts no longer change.
 */
#include "openrpc/transport.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "core/fs/unique_fd.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvo::openrpc {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

// A peer on a Unix socket that records each request's exact bytes and
// answers with scripted raw bytes, in order, on whichever connection the
// request came. A connection stays open for the next request after an answer
// whose Content-Length body is complete (keep-alive); after any other answer
// the peer closes it. A connection that sends nothing (the probe of
// rpc_connect_unix, kept for the first call) takes no answer until it does.
class ScriptedPeer {
 public:
  // Closes the connection after reading the request, without an answer.
  static constexpr const char* kHangUp = "<hang up>";
  // Splits an answer: the parts around it are sent 50 ms apart, so the
  // client reads them separately.
  static constexpr std::string_view kPause = "<pause>";
  // At the end of an answer: the connection is closed after it, as a peer
  // that ends idle connections does.
  static constexpr std::string_view kThenClose = "<then close>";

  // Without a path the peer makes a temporary directory and owns it. With one, dir_ stays empty
  // and stop() removes only the socket, so a test can bring up a second peer at the same path.
  explicit ScriptedPeer(std::vector<std::string> answers, fs::path path = {},
                        std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : answers_(std::move(answers)), delay_(delay) {
    if (path.empty()) {
      // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
      // not a pointer to a literal.
      char tmpl[] = "/tmp/orvo_rpc_XXXXXX";
      dir_ = ::mkdtemp(tmpl);
      path_ = dir_ / "rpc.sock";
    } else {
      path_ = std::move(path);
    }
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and at most size - 1 bytes are copied, so the path stays terminated
    // even when it is cut.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening starts before the constructor returns. A client may therefore connect right away:
    // the kernel queues the connection until serve() accepts it.
    EXPECT_EQ(::listen(listen_fd_, 64), 0);
    // Started last, when the socket is ready and the members that serve() uses have been
    // initialised.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() { stop(); }

  // May be called more than once: after the first join the thread is no longer joinable, so the
  // destructor's call returns at once. Tests call it early to freeze the records or to make the
  // peer disappear.
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    // The join comes before the close because serve() polls listen_fd_ until it returns. It can
    // take a poll interval, or the rest of an answer that is being sent with pauses.
    thread_.join();
    ::close(listen_fd_);
    ::unlink(path_.c_str());
    if (!dir_.empty()) {
      // The error_code overload reports failure without throwing, which matters because this also
      // runs from the destructor.
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  std::string path() const { return path_.string(); }
  // Returns a copy made under the lock, since the serving thread may append while a test looks at
  // the list.
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  int connections() const { return accepted_.load(); }
  int closed() const { return closed_.load(); }

 private:
  // Bytes collect in buf until they form a whole request, which may take several reads. An fd of
  // -1 marks a connection that is closed but not yet taken out of the list.
  struct Conn {
    int fd;
    std::string buf;
  };

  // One thread serves all connections, so a delay or pause in one answer holds up the others too.
  // The answers form one shared script: the next one goes to whichever connection completes a
  // request first.
  void serve() {
    std::vector<Conn> conns;
    std::size_t next = 0;
    // The loop also ends when the script is used up, and the connections still open are then
    // closed. With no answers at all it ends at once, yet clients can still connect through the
    // listen queue.
    while (!stop_ && next < answers_.size()) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      // Slot 0 is the listener, so the connection at conns[i - 1] belongs to fds[i]. The loop
      // below relies on that order.
      for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
      // The 20 ms limit lets the loop notice stop_ when no traffic comes. A timeout and an error
      // both lead to another round.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          ++accepted_;
          conns.push_back({fd, {}});
        }
      }
      // Bounded by fds.size(), not conns.size(): a connection accepted just above has no poll
      // result yet and waits for the next round.
      for (std::size_t i = 1; i < fds.size() && next < answers_.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // Taken after the push_back above, which may have moved the elements. Nothing is added or
        // erased while this reference is in use.
        Conn& c = conns[i - 1];
        char chunk[4096];
        ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
        // Zero means the client closed its end and a negative value an error. Both give up the
        // connection without using an answer.
        if (n <= 0) {
          close_conn(c);
          continue;
        }
        c.buf.append(chunk, static_cast<std::size_t>(n));
        // One read can bring more than one request, so the buffer is emptied as far as it goes. A
        // connection closed by its answer has fd -1 and leaves the loop.
        while (c.fd >= 0 && next < answers_.size()) {
          std::string req = take_request(c.buf);
          if (req.empty()) break;
          {
            std::lock_guard lk(mu_);
            // Recorded before the answer goes out, so a client that has its answer, or has seen
            // the hang-up, is sure to find the request in requests().
            requests_.push_back(req);
          }
          if (!answer(c.fd, answers_[next++])) close_conn(c);
        }
      }
      // Closed entries are erased after the pass, because erasing inside it would shift the
      // indexes that pair conns with fds.
      std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
    }
    for (auto& c : conns) close_conn(c);
  }

  // The -1 check makes a second close harmless, so closed_ counts a connection once. The count
  // rises after the real close, which lets a test wait on closed() and then rely on the socket
  // being shut.
  void close_conn(Conn& c) {
    if (c.fd < 0) return;
    ::close(c.fd);
    c.fd = -1;
    ++closed_;
  }

  // Sends one answer; false when the connection is to be closed after it.
  bool answer(int fd, std::string_view answer) {
    // Applies to a hang-up as well, since it comes before that check.
    std::this_thread::sleep_for(delay_);
    if (answer == kHangUp) return false;
    bool then_close = false;
    if (answer.ends_with(kThenClose)) {
      answer.remove_suffix(kThenClose.size());
      then_close = true;
    }
    std::string whole;
    std::string_view rest = answer;
    // The `first` flag lets the body run once even for an empty answer. With "a<pause>b" the
    // rounds send "a", then wait 50 ms and send "b".
    for (bool first = true; !rest.empty() || first; first = false) {
      const std::size_t cut = rest.find(kPause);
      const std::string_view part = rest.substr(0, cut);
      rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + kPause.size());
      if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Collects the answer without its pause markers, so the length check at the end sees the
      // bytes as the client does.
      whole.append(part);
      for (std::size_t sent = 0; sent < part.size();) {
        // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // client that has gone into an error return; otherwise SIGPIPE would end the whole test
        // process.
        ssize_t n = ::send(fd, part.data() + sent, part.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
      }
    }
    return !then_close && complete_with_length(whole);
  }

  // The answer carries a Content-Length body of exactly that length.
  static bool complete_with_length(const std::string& a) {
    // Searched from the end, so that with a 100 Continue head in front the length belongs to the
    // final answer. The head's end is then looked for from that point on.
    const auto cl = a.rfind("Content-Length: ");
    if (cl == std::string::npos) return false;
    const auto head_end = a.find("\r\n\r\n", cl);
    if (head_end == std::string::npos) return false;
    // stoul stops at the line end after the digits. An answer that declares 50 bytes and carries
    // 10 gives false, so the peer closes and the client sees a body cut short.
    return a.size() - (head_end + 4) == std::stoul(a.substr(cl + 16));
  }

  // The first whole request (head and Content-Length body) of `buf`, taken
  // out of it; empty while incomplete.
  static std::string take_request(std::string& buf) {
    const auto head_end = buf.find("\r\n\r\n");
    if (head_end == std::string::npos) return {};
    const auto cl = buf.find("Content-Length: ");
    // A match past the head's end lies in the body and does not count, so such a request has
    // length 0. The 16 is the length of "Content-Length: ".
    const std::size_t len = cl == std::string::npos || cl > head_end ? 0 : std::stoul(buf.substr(cl + 16));
    if (buf.size() < head_end + 4 + len) return {};
    std::string req = buf.substr(0, head_end + 4 + len);
    // Bytes after the request stay in the buffer as the start of the next one.
    buf.erase(0, req.size());
    return req;
  }

  std::vector<std::string> answers_;
  std::chrono::milliseconds delay_;
  // Set only when the peer made the directory itself; stop() takes an empty value to mean there is
  // none to remove.
  fs::path dir_;
  fs::path path_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  std::thread thread_;
  // Guards requests_, which the serving thread fills and tests read. The flag and the counters are
  // atomics and do without it.
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// Each extra header must bring its own "\r\n", because they are put straight before
// Content-Length. The length counts bytes, so bodies that are not valid UTF-8 work too.
std::string http(std::string_view status_line, std::string_view body, std::string_view extra_headers = "") {
  return std::string("HTTP/1.1 ") + std::string(status_line) + "\r\n" + std::string(extra_headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}
std::string ok(std::string_view body) { return http("200 OK", body, "Content-Type: application/json\r\n"); }

// Expects a request with a blank line after its head, which take_request guarantees for the
// recorded ones.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

// Connecting probes the peer, so a test that uses this helper starts with one connection made
// before its first call.
RpcClient connect(const ScriptedPeer& peer) {
  auto c = rpc_connect_unix(peer.path());
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().to_string());
  return std::move(c).value();
}

TEST(RpcCall, FirstRequestBytesHeadersAndIds) {
  ScriptedPeer peer({ok(R"({"jsonrpc":"2.0","result":{"status":"ok"},"id":1})"),
                     ok(R"({"jsonrpc":"2.0","result":[],"id":2})")});
  RpcClient client = connect(peer);
  EXPECT_EQ(client.socket_path(), peer.path());
  EXPECT_EQ(client.rpc_path(), "/rpc");

  auto r = rpc_call(client, "health", EmptyParams{}.to_json());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value(), Value::parse(R"({"status":"ok"})"));
  core::json::OrderedValue params = core::json::OrderedValue::object();
  // The key "z" goes in before "a" to show that members are not sorted. The value holds a real
  // tab, which must arrive as the two characters \t.
  params["z"] = "tab\there";
  params["a"] = 1;
  ASSERT_TRUE(rpc_call(client, "kvs.get", params).ok());
  // Joins the serving thread before the records are read.
  peer.stop();

  const auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0],
            "POST /rpc HTTP/1.1\r\n"
            "Content-Type: application/json\r\n"
            "Host: localhost\r\n"
            "Content-Length: 54\r\n"
            "\r\n"
            R"({"jsonrpc":"2.0","method":"health","params":{},"id":1})");
  // Params keep their own member order; the id counts up.
  EXPECT_EQ(body_of(reqs[1]), R"({"jsonrpc":"2.0","method":"kvs.get","params":{"z":"tab\there","a":1},"id":2})");
}

// Client a takes id 1, spends id 2 on a call that cannot connect and sends id 3 next. Client b has
// its own counter and starts at 1 too.
TEST(RpcCall, FailedCallUsesUpItsIdAndClientsCountApart) {
  char tmpl[] = "/tmp/orvo_rpc_ids_XXXXXX";
  // The test owns this directory because two peers in turn listen on the same path. The inner
  // block destroys both of them before it is removed.
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path sock = dir / "rpc.sock";
  const std::string answer = ok(R"({"jsonrpc":"2.0","result":true,"id":1})");
  std::vector<std::string> bodies;
  {
    ScriptedPeer peer({answer, answer}, sock);
    RpcClient a = connect(peer);
    RpcClient b = connect(peer);
    ASSERT_TRUE(rpc_call(a, "m", EmptyParams{}.to_json()).ok());
    ASSERT_TRUE(rpc_call(b, "m", EmptyParams{}.to_json()).ok());
    // Removes the socket file as well, which is why the next call reports a missing file and not a
    // refused connection.
    peer.stop();
    for (const auto& r : peer.requests()) bodies.push_back(body_of(r));

    // The peer is gone: the call fails at the connection and still takes id 2.
    auto down = rpc_call(a, "m", EmptyParams{}.to_json());
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.error().kind, RpcClientError::Kind::Connection);
    EXPECT_EQ(down.error().to_string(), "Connection error: Failed to connect to " + sock.string() +
                                            ": No such file or directory (os error 2)");

    ScriptedPeer again({answer}, sock);
    ASSERT_TRUE(rpc_call(a, "m", EmptyParams{}.to_json()).ok());
    again.stop();
    bodies.push_back(body_of(again.requests().at(0)));
  }
  fs::remove_all(dir);
  EXPECT_THAT(bodies, testing::ElementsAre(R"({"jsonrpc":"2.0","method":"m","params":{},"id":1})",
                                           R"({"jsonrpc":"2.0","method":"m","params":{},"id":1})",
                                           R"({"jsonrpc":"2.0","method":"m","params":{},"id":3})"));
}

// One scripted answer and what the caller gets from it. The prefix form is for displays whose
// ending the table leaves open.
struct AnswerCase {
  const char* name;
  std::string answer;  // raw bytes on the wire
  std::string want;    // the result as compact JSON, or the error's display
  bool prefix = false; // `want` is only the start of the display
};

TEST(RpcCall, AnswersAndTheirDisplays) {
  // Chunk sizes are hexadecimal: 7 covers `{"jsonr` and 1e covers the 30 bytes after it. The split
  // falls inside a member name, and the extension and the trailer must not end up in the body.
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "7\r\n{\"jsonr\r\n1e;ext=1\r\npc\":\"2.0\",\"result\":[1],\"id\":5}\r\n0\r\nX-Trailer: t\r\n\r\n";
  // The rows go from accepted results through error objects and malformed replies to HTTP status
  // and framing failures. Repeating a known member is an error, while unknown members may repeat.
  // The column in the row without jsonrpc is 19, the byte length of that body. Invalid UTF-8 fails
  // a 200 answer, but in an error status body it is replaced so that the text can still be shown.
  const AnswerCase cases[] = {
      {"object result, id not compared", ok(R"({"jsonrpc":"2.0","result":{"a":1},"id":99})"), R"({"a":1})"},
      {"any jsonrpc string", ok(R"({"jsonrpc":"1.0","result":1,"id":1})"), "1"},
      {"unknown members skipped", ok(R"({"x":{"y":1},"jsonrpc":"2.0","id":1,"result":"r"})"), R"("r")"},
      {"unknown members repeated",
       ok(R"({"x":1,"x":{"y":1,"y":2},"jsonrpc":"2.0","id":1,"result":"r","z":0,"z":0})"), R"("r")"},
      {"unknown error members repeated",
       ok(R"({"jsonrpc":"2.0","error":{"code":3,"hint":1,"hint":2,"message":"m"},"id":1})"), "RPC error 3: m"},
      {"repeated jsonrpc", ok(R"({"jsonrpc":"2.0","jsonrpc":"2.0","result":1,"id":1})"),
       "Deserialization error: Failed to parse response: duplicate field `jsonrpc`", true},
      {"repeated error", ok(R"({"jsonrpc":"2.0","error":null,"error":{"code":1,"message":"m"},"id":1})"),
       "Deserialization error: Failed to parse response: duplicate field `error`", true},
      {"result repeated inside keeps last", ok(R"({"jsonrpc":"2.0","result":{"a":1,"a":{"b":2,"b":3}},"id":1})"),
       R"({"a":{"b":3}})"},
      {"trailing newline", ok("{\"jsonrpc\":\"2.0\",\"result\":0,\"id\":1}\n"), "0"},
      {"text/plain answer", http("200 OK", R"({"jsonrpc":"2.0","result":2,"id":1})", "Content-Type: text/plain\r\n"),
       "2"},
      {"chunked", chunked, "[1]"},
      {"close-delimited", std::string("HTTP/1.1 200 OK\r\n\r\n") + R"({"jsonrpc":"2.0","result":3,"id":1})", "3"},
      {"informational first", "HTTP/1.1 100 Continue\r\n\r\n" + ok(R"({"jsonrpc":"2.0","result":4,"id":1})"), "4"},
      {"informational head ends a read",
       "HTTP/1.1 100 Continue\r\n\r\n<pause>HTTP/1.1 200 OK\r\nContent-<pause>Length: 35\r\n\r\n"
       R"({"jsonrpc":"2.0","result":8,"id":1})",
       "8"},
      {"member names with a slash", ok(R"({"jsonrpc":"2.0","error/code":1,"error/code":2,"error":{"code":9,"message":"m"},"id":1})"),
       "RPC error 9: m"},
      {"null result", ok(R"({"jsonrpc":"2.0","result":null,"id":1})"),
       "Invalid response: Response contains neither result nor error"},
      {"neither", ok(R"({"jsonrpc":"2.0","id":1})"), "Invalid response: Response contains neither result nor error"},
      {"error with data", ok(R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found","data":[1,2]},"id":1})"),
       "RPC error -32601: Method not found (data: [1,2])"},
      {"error with null data", ok(R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"nope","data":null},"id":1})"),
       "RPC error -32601: nope"},
      {"error beside result", ok(R"({"jsonrpc":"2.0","result":1,"error":{"code":7,"message":"m"},"id":1})"),
       "RPC error 7: m"},
      {"error data repeated inside keeps last",
       ok(R"({"jsonrpc":"2.0","error":{"code":1,"message":"m","data":{"k":1,"k":2}},"id":1})"),
       R"(RPC error 1: m (data: {"k":2}))"},
      {"error with null id", ok(R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})"),
       "Deserialization error: Failed to parse response: ", true},
      {"error with string id", ok(R"({"jsonrpc":"2.0","error":{"code":1,"message":"m"},"id":"1"})"),
       "Deserialization error: Failed to parse response: ", true},
      {"error without message", ok(R"({"jsonrpc":"2.0","error":{"code":1},"id":1})"),
       "Deserialization error: Failed to parse response: missing field `message`", true},
      {"fractional code", ok(R"({"jsonrpc":"2.0","error":{"code":1.5,"message":"m"},"id":1})"),
       "Deserialization error: Failed to parse response: invalid type: floating point `1.5`, expected i64", true},
      {"repeated member in error", ok(R"({"jsonrpc":"2.0","error":{"code":1,"code":2,"message":"m"},"id":1})"),
       "Deserialization error: Failed to parse response: duplicate field `code`", true},
      {"repeated id", ok(R"({"jsonrpc":"2.0","result":1,"id":1,"id":2})"),
       "Deserialization error: Failed to parse response: duplicate field `id`", true},
      {"repeated result", ok(R"({"jsonrpc":"2.0","result":1,"result":2,"id":1})"),
       "Deserialization error: Failed to parse response: duplicate field `result`", true},
      {"no jsonrpc", ok(R"({"result":1,"id":1})"),
       "Deserialization error: Failed to parse response: missing field `jsonrpc` at line 1 column 19"},
      {"negative id", ok(R"({"jsonrpc":"2.0","result":1,"id":-1})"),
       "Deserialization error: Failed to parse response: ", true},
      {"trailing text", ok(R"({"jsonrpc":"2.0","result":1,"id":1} x)"),
       "Deserialization error: Failed to parse response: trailing characters", true},
      {"not an object", ok("[1]"), "Deserialization error: Failed to parse response: invalid type: sequence", true},
      {"empty 200", ok(""), "Deserialization error: Failed to parse response: ", true},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", "Deserialization error: Failed to parse response: ", true},
      {"invalid UTF-8", ok("{\"jsonrpc\":\"2.0\",\"result\":\"\xff\",\"id\":1}"),
       "Deserialization error: Response is not valid UTF-8: ", true},
      {"500 with body", http("500 Internal Server Error", "boom"),
       "Transport error: HTTP 500 Internal Server Error from /rpc: boom"},
      {"302 not followed", http("302 Found", "moved", "Location: /elsewhere\r\n"),
       "Transport error: HTTP 302 Found from /rpc: moved"},
      {"599 unknown", http("599 Whatever", "x"), "Transport error: HTTP 599 <unknown status code> from /rpc: x"},
      {"425", http("425 Too Early", "x"), "Transport error: HTTP 425 Too Early from /rpc: x"},
      {"500 with bad UTF-8", http("500 Internal Server Error", "\xc3\x28"),
       "Transport error: HTTP 500 Internal Server Error from /rpc: \xef\xbf\xbd("},
      {"peer hangs up", ScriptedPeer::kHangUp, "Transport error: Request failed: ", true},
      {"garbage head", "SMTP ready\r\n\r\n", "Transport error: Request failed: ", true},
      {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"jsonrpc\"",
       "Transport error: Failed to read response body: ", true},
      {"truncated chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
       "Transport error: Failed to read response body: ", true},
      {"chunk size near 2^64", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffe\r\nab",
       "Transport error: Failed to read response body: connection closed before the chunked body was complete"},
      {"chunk size 2^64 - 1",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n<pause>ab<pause>\r\n0\r\n\r\n",
       "Transport error: Failed to read response body: connection closed before the chunked body was complete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer and client for each row keep one broken connection from touching the next row.
    ScriptedPeer peer({c.answer});
    RpcClient client = connect(peer);
    // Started after connecting, so it covers the call alone. GoogleTest allows one capture at a
    // time, so this one is ended before the results are checked.
    testing::internal::CaptureStderr();
    auto r = rpc_call(client, "m", EmptyParams{}.to_json());
    const std::string err = testing::internal::GetCapturedStderr();
    // Folds success and failure into one string, so a single column of the table can describe
    // either.
    const std::string got = r.ok() ? core::json::dump(r.value()) : r.error().to_string();
    if (c.prefix) {
      EXPECT_THAT(got, StartsWith(c.want));
    } else {
      EXPECT_EQ(got, c.want);
    }
    // This client has no timeout set, so even answers that are cut short must fail by their
    // content or by the closed connection.
    if (!r.ok()) {
      EXPECT_NE(r.error().kind, RpcClientError::Kind::Timeout);
    }
    // Only a broken exchange is told on standard error.
    const bool broken = got.starts_with("Transport error: Request failed") ||
                        got.starts_with("Transport error: Failed to read response body");
    if (broken) {
      EXPECT_THAT(err, StartsWith("OpenRPC transport: connection error: "));
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST(RpcCall, SlowPeerIsWaitedFor) {
  // No step of a call is bounded in time.
  ScriptedPeer peer({ok(R"({"jsonrpc":"2.0","result":"late","id":1})")}, {}, std::chrono::milliseconds(1500));
  RpcClient client = connect(peer);
  auto r = rpc_call(client, "m", EmptyParams{}.to_json());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value(), "late");
}

// An error object fills code, message and data, while an HTTP failure fills text. Both answers are
// complete, so the second call can follow on the same connection.
TEST(RpcCall, ErrorKindsCarryTheirParts) {
  ScriptedPeer peer({ok(R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"m","data":{"b":1}},"id":1})"),
                     http("503 Service Unavailable", "")});
  RpcClient client = connect(peer);
  auto rpc = rpc_call(client, "m", EmptyParams{}.to_json());
  ASSERT_FALSE(rpc.ok());
  EXPECT_EQ(rpc.error().kind, RpcClientError::Kind::Rpc);
  EXPECT_EQ(rpc.error().code, -32000);
  EXPECT_EQ(rpc.error().message, "m");
  ASSERT_TRUE(rpc.error().data.has_value());
  EXPECT_EQ(*rpc.error().data, Value::parse(R"({"b":1})"));
  auto http_err = rpc_call(client, "m", EmptyParams{}.to_json());
  ASSERT_FALSE(http_err.ok());
  EXPECT_EQ(http_err.error().kind, RpcClientError::Kind::Transport);
  // The empty body leaves nothing after the last colon and space.
  EXPECT_EQ(http_err.error().text, "HTTP 503 Service Unavailable from /rpc: ");
}

// A result record as the typed clients declare it.
struct HealthResult {
  std::string status;
  // The typed rpc_call turns the raw result into the record through this function. On failure it
  // puts its own prefix before the string returned here.
  static core::Result<HealthResult, std::string> from_json(const Value& v) {
    // Checked from left to right, so the member is looked up only in an object that has it.
    if (!v.is_object() || !v.contains("status") || !v["status"].is_string()) {
      return core::Err{std::string("invalid type: ") + core::json::describe(v) + ", expected struct HealthResult"};
    }
    return HealthResult{v["status"].get<std::string>()};
  }
};

TEST(RpcCall, TypedFormConvertsOrDescribesTheResult) {
  // Both answers are valid RPC replies. The second fails later, when from_json meets an array
  // where it needs an object.
  ScriptedPeer peer({ok(R"({"jsonrpc":"2.0","result":{"status":"ok"},"id":1})"),
                     ok(R"({"jsonrpc":"2.0","result":[1],"id":2})")});
  RpcClient client = connect(peer);
  auto good = rpc_call<HealthResult>(client, "health", EmptyParams{});
  ASSERT_TRUE(good.ok()) << good.error().to_string();
  EXPECT_EQ(good->status, "ok");
  auto bad = rpc_call<HealthResult>(client, "health", EmptyParams{});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(),
            "Deserialization error: Failed to deserialize result: invalid type: sequence, expected struct HealthResult");
}

TEST(RpcCall, UnwritableParamsAreASerializationError) {
  // No answers are scripted, because the call must fail before anything is sent.
  ScriptedPeer peer({});
  RpcClient client = connect(peer);
  Value params = Value::object();
  // The byte 0xff cannot occur in UTF-8, so these params cannot be written as JSON text.
  params["k"] = std::string("\xff");
  auto r = rpc_call(client, "m", params);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, RpcClientError::Kind::Serialization);
  EXPECT_THAT(r.error().to_string(), StartsWith("Serialization error: "));
  // The failed call used up id 1 although no request left the client.
  EXPECT_EQ(client.peek_next_id(), 2u);
}

// Three ways for a path to fail: nothing there, a file that is not a listening socket, and a name
// too long for a socket address. A URL is taken as a plain file path and so falls under the first.
TEST(RpcConnect, OnlyUnixSocketsThatListen) {
  struct Case {
    std::string path;
    std::string display;
  };
  char tmpl[] = "/tmp/orvo_rpc_conn_XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const std::string plain = (dir / "plain").string();
  { FILE* f = std::fopen(plain.c_str(), "w"); std::fclose(f); }
  // 205 characters, well over the 108 bytes that Linux has for a socket path.
  const std::string too_long = "/tmp/" + std::string(200, 'x');
  const Case cases[] = {
      {"http://localhost:8080", "Connection error: Failed to connect to http://localhost:8080: No such file or directory (os error 2)"},
      {plain, "Connection error: Failed to connect to " + plain + ": Connection refused (os error 111)"},
      {too_long, "Connection error: Failed to connect to " + too_long + ": File name too long (os error 36)"},
  };
  for (const auto& c : cases) {
    auto r = rpc_connect_unix(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().kind, RpcClientError::Kind::Connection);
    EXPECT_EQ(r.error().to_string(), c.display);
  }
  fs::remove_all(dir);
}

TEST(RpcCall, ConcurrentCallsGetDistinctIdsAndOwnConnections) {
  constexpr int kThreads = 8, kCalls = 25;
  // 8 threads with 25 calls each need 200 answers. They all carry id 0, which works because the
  // client does not compare the answer's id with its own.
  std::vector<std::string> answers(kThreads * kCalls, ok(R"({"jsonrpc":"2.0","result":"x","id":0})"));
  ScriptedPeer peer(answers);
  RpcClient client = connect(peer);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        if (!rpc_call(client, "m", EmptyParams{}.to_json()).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  peer.stop();
  EXPECT_EQ(failures.load(), 0);
  // A set drops duplicates, so it reaches 200 entries only if no two calls shared an id.
  std::set<std::string> ids;
  for (const auto& r : peer.requests()) {
    const std::string body = body_of(r);
    // Keeps the tail of the body from the id on, such as `"id":7}`, which is enough to tell
    // requests apart.
    ids.insert(body.substr(body.find("\"id\":")));
  }
  EXPECT_EQ(ids.size(), std::size_t{kThreads * kCalls});
  // Ids start at 1, so after 200 calls the next one is 201.
  EXPECT_EQ(client.peek_next_id(), std::uint64_t{kThreads * kCalls + 1});
}

// All these answers carry a full Content-Length body, so the peer itself would keep the connection
// open. The count therefore shows what the client decided from the headers and the HTTP version.
TEST(RpcPool, ConnectionsAreReusedUnlessThePeerSaysClose) {
  struct Case {
    const char* name;
    std::string answer;
    // The probe's connection serves the first call. Reusing it gives 1 in total; giving it up
    // after each answer adds a new one for the second and the third call, which makes 3.
    int connections;  // for three calls
  };
  const std::string body = R"({"jsonrpc":"2.0","result":1,"id":1})";
  const Case cases[] = {
      {"keep-alive answers share the probe's connection", ok(body), 1},
      {"Connection: close each time", http("200 OK", body, "Connection: close\r\n"), 3},
      {"close among other tokens", http("200 OK", body, "Connection: Upgrade, Close\r\n"), 3},
      {"HTTP/1.0 answers", "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer({c.answer, c.answer, c.answer});
    RpcClient client = connect(peer);
    for (int i = 0; i < 3; ++i) {
      auto r = rpc_call(client, "m", EmptyParams{}.to_json());
      ASSERT_TRUE(r.ok()) << r.error().to_string();
    }
    peer.stop();
    EXPECT_EQ(peer.requests().size(), 3u);
    EXPECT_EQ(peer.connections(), c.connections);
  }
}

// Waits (bounded) until `done` holds.
template <class F>
bool eventually(F done) {
  // The steady clock is not moved by changes to the system time, so the wait cannot be stretched
  // or cut by them.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The condition is tried before the time is looked at, so one that already holds succeeds
  // without any sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(RpcPool, IdleConnectionClosedByThePeerIsReplacedOnce) {
  const std::string answer = ok(R"({"jsonrpc":"2.0","result":"x","id":1})");
  // The first answer is whole but ends with a close, so the client has no sign in the headers that
  // its connection will go away. The third answer keeps the peer serving, so a needless extra
  // request would be recorded.
  ScriptedPeer peer({answer + std::string(ScriptedPeer::kThenClose), answer, answer});
  RpcClient client = connect(peer);
  ASSERT_TRUE(rpc_call(client, "m", EmptyParams{}.to_json()).ok());
  // Without this wait the second call could be written before the close and would test a different
  // case.
  ASSERT_TRUE(eventually([&] { return peer.closed() == 1; }));
  // The kept connection is dead: writing on it fails, and the request goes
  // out again on a fresh one.
  testing::internal::CaptureStderr();
  auto r = rpc_call(client, "m", EmptyParams{}.to_json());
  // Replacing a dead idle connection is routine and must not be reported as a broken exchange.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  peer.stop();
  const auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The resent request keeps id 2: it is the same call on another connection, not a new one.
  EXPECT_EQ(body_of(reqs[1]), R"({"jsonrpc":"2.0","method":"m","params":{},"id":2})");
  EXPECT_EQ(peer.connections(), 2);
}

TEST(RpcPool, RequestWhoseAnswerWasLostIsNotSentAgain) {
  const std::string answer = ok(R"({"jsonrpc":"2.0","result":"x","id":1})");
  // Here the connection dies after the second request was read, not before it was written. The
  // third answer is there for the later call, and a wrong resend would take it and make the lost
  // call succeed.
  ScriptedPeer peer({answer, ScriptedPeer::kHangUp, answer});
  RpcClient client = connect(peer);
  ASSERT_TRUE(rpc_call(client, "m", EmptyParams{}.to_json()).ok());
  testing::internal::CaptureStderr();
  auto lost = rpc_call(client, "m", EmptyParams{}.to_json());
  // Ends the capture and drops its text, since a message is expected for a broken exchange.
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(lost.ok());
  EXPECT_THAT(lost.error().to_string(), StartsWith("Transport error: Request failed: "));
  // The peer read the request whole: it may have acted on it.
  EXPECT_TRUE(eventually([&] { return peer.closed() == 1; }));
  // Still two: the lost request was not repeated.
  EXPECT_EQ(peer.requests().size(), 2u);
  ASSERT_TRUE(rpc_call(client, "m", EmptyParams{}.to_json()).ok());
  peer.stop();
  EXPECT_EQ(peer.requests().size(), 3u);
}

// A listening socket nobody accepts on: the kernel takes connections and
// requests, and no answer ever comes (a stopped peer).
class SilentPeer {
 public:
  // The backlog sets how many connections the kernel queues. The default leaves room for clients
  // to connect, while 0 soon makes connecting itself wait.
  explicit SilentPeer(int backlog = 64) {
    char tmpl[] = "/tmp/orvo_rpc_silent_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = (dir_ / "rpc.sock").string();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
  }
  ~SilentPeer() {
    drop_idle_connections(path_);
    ::close(fd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  fs::path dir_;
  std::string path_;
  int fd_ = -1;
};

// Puts the wait at three different stages: reading the first byte, connecting, and reading the
// rest of a body. Each must end as the same kind of error with the same text.
TEST(RpcTimeout, WholeExchangeIsBoundedByTheTimeout) {
  using namespace std::chrono_literals;
  SilentPeer silent;
  SilentPeer full(0);
  // Fill the backlog of `full` so that connecting itself has to wait.
  std::vector<core::UniqueFd> held;
  // Four attempts are more than a backlog of 0 takes. The sockets are non-blocking, so an attempt
  // on the full queue fails at once instead of hanging the test, and the successful ones stay open
  // in `held`.
  for (int i = 0; i < 4; ++i) {
    core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, full.path().c_str(), sizeof addr.sun_path - 1);
    // The leading :: picks the system call; a plain connect would find the helper in this
    // namespace.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) held.push_back(std::move(fd));
  }
  // The head comes at once and promises 30 bytes, then one byte follows each pause. At 300 ms
  // about six of them have arrived.
  std::string trickle = "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n";
  for (int i = 0; i < 30; ++i) trickle += std::string(ScriptedPeer::kPause) + "x";
  ScriptedPeer slow({trickle});

  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"accepted, never answered", silent.path()},
      {"backlog full, never accepted", full.path()},
      // One deadline for the whole exchange, not one per read: the bytes come
      // 50 ms apart, so a bound per read would wait for all 30 and the answer
      // would come whole after 1.5 s.
      {"answer trickles in past the deadline", slow.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built directly, without the probe of rpc_connect_unix, so the call itself has to make the
    // connection within its timeout.
    RpcClient client(c.path);
    client.set_timeout(300ms);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = rpc_call(client, "m", EmptyParams{}.to_json());
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, RpcClientError::Kind::Timeout) << r.error().to_string();
    EXPECT_EQ(r.error().to_string(), "Timeout: no answer from " + c.path + " within 300 ms");
    // Guards against giving up too early, with 10 ms of slack below the 300 ms.
    EXPECT_GE(took, 290ms);
  }
  // The probe is bounded too.
  auto probe = rpc_connect_unix(full.path(), 200ms);
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error().kind, RpcClientError::Kind::Timeout);
}

// The process-wide limit set for a test and put back on every way out of it.
class ScopedPeerCallLimit {
 public:
  // The old limit is read in the initialiser, before the body sets the new one.
  explicit ScopedPeerCallLimit(std::size_t limit) : before_(peer_call_limit()) { set_peer_call_limit(limit); }
  ~ScopedPeerCallLimit() { set_peer_call_limit(before_); }
  // A copy would put the old limit back a second time, possibly while the first object is still in
  // use.
  ScopedPeerCallLimit(const ScopedPeerCallLimit&) = delete;
  ScopedPeerCallLimit& operator=(const ScopedPeerCallLimit&) = delete;

 private:
  std::size_t before_;
};

TEST(RpcLimit, CallsPastThePeersLimitAreRefusedAtOnce) {
  using namespace std::chrono_literals;
  SilentPeer silent;
  const ScopedPeerCallLimit limit(2);
  RpcClient client(silent.path());
  // Long enough for the refusal and the call to the other peer to be tried while both threads
  // still wait.
  client.set_timeout(1500ms);
  std::vector<std::thread> waiting;
  std::atomic<int> timed_out{0};
  for (int i = 0; i < 2; ++i) {
    waiting.emplace_back([&] {
      auto r = rpc_call(client, "m", EmptyParams{}.to_json());
      if (!r.ok() && r.error().kind == RpcClientError::Kind::Timeout) ++timed_out;
    });
  }
  // Both calls must be counted before the third is made, or the third could take a free place and
  // wait as well.
  ASSERT_TRUE(eventually([&] { return peer_calls_in_flight(silent.path()) == 2; }));
  auto refused = rpc_call(client, "m", EmptyParams{}.to_json());
  // At once: while both waiting calls still wait, not once one of them is over.
  EXPECT_EQ(timed_out.load(), 0);
  // The refused call took no place of its own.
  EXPECT_EQ(peer_calls_in_flight(silent.path()), 2u);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "Connection error: Too many calls waiting on " + silent.path() +
                                             " (2 at once); try again later");
  // Another peer is not held up by this one.
  ScriptedPeer other({ok(R"({"jsonrpc":"2.0","result":"x","id":1})")});
  // The limit counts calls for each peer path, so a full peer leaves the others reachable.
  EXPECT_TRUE(rpc_call(connect(other), "m", EmptyParams{}.to_json()).ok());
  for (auto& t : waiting) t.join();
  EXPECT_EQ(timed_out.load(), 2);
  // Once the waiting calls are over, calls get through again.
  client.set_timeout(100ms);
  auto again = rpc_call(client, "m", EmptyParams{}.to_json());
  ASSERT_FALSE(again.ok());
  // A timeout and not a connection error shows that the call got past the limit and reached the
  // silent peer.
  EXPECT_EQ(again.error().kind, RpcClientError::Kind::Timeout);
}

TEST(RpcClientErrorDisplay, EveryKind) {
  // Carries data so that the part in brackets is displayed too; the other kinds have a single text
  // after their label.
  JsonRpcError e{-32601, "Method not found", Value::array({1, 2})};
  EXPECT_EQ(RpcClientError::rpc(e).to_string(), "RPC error -32601: Method not found (data: [1,2])");
  EXPECT_EQ(RpcClientError::connection("c").to_string(), "Connection error: c");
  EXPECT_EQ(RpcClientError::serialization("s").to_string(), "Serialization error: s");
  EXPECT_EQ(RpcClientError::deserialization("d").to_string(), "Deserialization error: d");
  EXPECT_EQ(RpcClientError::transport("t").to_string(), "Transport error: t");
  EXPECT_EQ(RpcClientError::timeout("t").to_string(), "Timeout: t");
  EXPECT_EQ(RpcClientError::invalid_response("i").to_string(), "Invalid response: i");
}

}  // namespace
}  // namespace orvo::openrpc

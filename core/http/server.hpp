// Server: the one HTTP/1.1 listener of the project, on a Unix socket or a
// loopback TCP port.
//
// Each connection is one session that reads a request, hands it to the
// handler on the blocking pool, writes the answer (the pool thread writes what
// the socket takes at once: no wait for the I/O thread to wake) and, with
// keep-alive, reads the next one. I/O threads run nothing of the caller's but
// the optional `answer_inline`, which answers from memory what needs no
// blocking work (a health answer kept for a moment) and so saves the trip to
// the pool and back; the handler never runs on them. Whatever runs there
// holds up every connection of that thread while it runs, so it must not block.
// A request body over `body_limit` is answered 413 without calling the
// handler; a request that cannot be parsed, or whose transfer codings do not
// end in chunked (its body's end unknowable), is answered 400. Both close the
// connection. A body is held as it arrives, whatever length it announces.
//
// Bounds against clients that hold connections: a request head must arrive
// within `header_timeout` of its first byte, its body within `body_timeout`
// of the head's end, a connection may wait
// `idle_timeout` between requests, and at most `max_connections` are open
// (the soft open-file limit is raised to the hard one first).
//
// Shutdown (stop, then wait) stops accepting, closes keep-alive connections
// that wait for a request, lets requests in flight finish and answer (their
// connections close after the answer), and after `shutdown_grace` closes
// whatever is left. A Unix socket file is removed when the listener is done.
// A handler still running then is not cut short: the destructor waits for it
// (and joins the server's own pool), so whatever the handler uses only has to
// outlive the Server object.
//
// Thread safety: the handler is called from several pool threads at once,
// `answer_inline` from several I/O threads at once.
// `stop` may be called from any thread (a handler included) and more than
// once; `wait` from one thread that is not a handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/http/blocking_pool.hpp"

namespace orvo::core::http {

struct Header {
  std::string name;
  std::string value;
};

// ASCII case-insensitive equality, the rule for header names.
bool header_name_equals(std::string_view a, std::string_view b);

// The process at the other end of a Unix socket, as the kernel reports it
// when the connection is accepted.
struct PeerCredentials {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

struct Request {
  std::string method;  // "GET", "POST", ... as sent
  std::string target;  // path and query as sent, e.g. "/rpc?x=1"
  unsigned version = 11;  // 10 or 11
  std::vector<Header> headers;  // in the order received
  std::string body;
  std::optional<PeerCredentials> peer;  // Unix sockets only

  // The first header of that name (case-insensitive), or none.
  std::optional<std::string_view> header(std::string_view name) const;
  // The target up to its '?'.
  std::string_view path() const;
};

struct Response {
  unsigned status = 200;
  // Content-Length, Connection and Transfer-Encoding are the server's own;
  // a header whose name or value holds CR, LF or NUL is left out, since it
  // would let the text after it pass for headers or an answer of its own.
  std::vector<Header> headers;
  std::string body;  // not sent for a 1xx, 204 or 304 status
  // A body held elsewhere (a kept answer, a mapped file) and sent in place
  // of `body` without a copy; `body_holder` keeps those bytes alive until
  // they are written.
  std::shared_ptr<const void> body_holder;
  std::string_view shared_body;

  // Sends `bytes`, kept alive by `holder`, as the body.
  void share_body(std::shared_ptr<const void> holder, std::string_view bytes);
  // The bytes to send: the shared body when one is held, else `body`.
  std::string_view body_bytes() const;

  // Replaces every header of that name (case-insensitive) with one.
  void set_header(std::string_view name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;

  static Response text(unsigned status, std::string body);  // text/plain; charset=utf-8
  static Response json(unsigned status, std::string body);  // application/json
};

// The standard reason phrase of `status` ("Payload Too Large"), "" if unknown.
std::string_view reason_phrase(unsigned status);

// Raises this process's soft limit on open files to its hard limit (every
// listen does, so that connections do not starve files and children of
// descriptors) and gives the soft limit now in force.
std::uint64_t raise_open_file_limit();

// True on an I/O thread of any Server: code that blocks must not run there.
bool on_io_thread();

// Called once per request on a pool thread; an exception becomes a 500.
using Handler = std::function<Response(const Request&)>;

// Called on the I/O thread before the handler: an answer it gives is sent as
// the handler's would be (an exception becomes a 500); none hands the request
// to the handler on the pool.
using InlineAnswer = std::function<std::optional<Response>(const Request&)>;

enum class ListenerFault {
  Accept,                    // accepting a connection failed (the listener retries)
  Connection,                // a connection ended with an error
  ConnectionDuringShutdown,  // the same, after stop()
};

struct ServerOptions {
  // Threads that run the sockets; 0 means one per processor core.
  std::size_t io_threads = 0;
  // Where handlers run. When null, the server makes its own pool of up to
  // `max_blocking_threads` and shuts it down in `wait`.
  std::shared_ptr<BlockingPool> pool;
  std::size_t max_blocking_threads = 512;
  // Answers from memory on the I/O thread where it can. It must not block
  // (no file, socket or peer, no lock that blocking work holds) and must be
  // quick: the other connections of its thread wait for it.
  InlineAnswer answer_inline;
  // Largest request body accepted; a larger one is answered 413.
  std::uint64_t body_limit = 1024 * 1024;
  // The text of that 413 answer.
  std::string body_limit_text = "Payload Too Large\n";
  // Largest request line plus headers; a larger head is answered 431.
  std::uint32_t header_limit = 64 * 1024;
  // How long a connection may wait between requests, a request body may take
  // to arrive, and a reader may take for an answer; zero means no limit.
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(2)};
  // How long a request head may take from its first byte; kept shorter than
  // the idle time so that heads sent a byte at a time cannot hold connections.
  // Zero means the idle time.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // How long a request body may take from the end of its head, for the same
  // reason: a body trickled a byte at a time is cut there. Zero means the
  // idle time.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
  // How long `wait` lets requests in flight finish after `stop`.
  std::chrono::milliseconds shutdown_grace{std::chrono::seconds(10)};
  // Connections open at once. At the cap, a new connection closes the one
  // that has waited longest for a request head, or is refused when every
  // open one is busy with a request (a log line tells). 0 means three
  // quarters of the open-file limit, at most 16,384.
  std::size_t max_connections = 0;
  // Unix socket only: mode bits of the socket file (0 leaves the umask's).
  unsigned socket_mode = 0;
  // Told of failed accepts and of every connection that ends with an error
  // (a request that cannot be parsed, a peer gone mid-request, a failed read
  // or write; not a peer that closes between requests, nor an idle time-out),
  // with the error's description. Runs on an I/O thread: it must not block.
  std::function<void(ListenerFault, const std::string&)> on_fault;
};

struct ServerError {
  enum class Kind { Address, Bind, Io };
  Kind kind = Kind::Io;
  std::string text;

  static ServerError address(std::string t) { return {Kind::Address, std::move(t)}; }
  static ServerError bind(std::string t) { return {Kind::Bind, std::move(t)}; }
  static ServerError io(std::string t) { return {Kind::Io, std::move(t)}; }

  // "Invalid listen address: {}", "Cannot listen: {}", "Listener I/O error: {}"
  std::string to_string() const;
};

class Server {
 public:
  // Binds `path` (a stale socket file there is replaced; any other kind of
  // file is refused) and starts serving. The parent directory must exist.
  static Result<std::unique_ptr<Server>, ServerError> listen_unix(const std::string& path,
                                                                  Handler handler,
                                                                  ServerOptions options = {});
  // Binds a loopback address ("127.0.0.1", "::1" or "localhost"); port 0 picks
  // a free port, which `port()` then reports. Other addresses are refused:
  // nothing of ours listens beyond this machine.
  static Result<std::unique_ptr<Server>, ServerError> listen_tcp(const std::string& host,
                                                                 std::uint16_t port,
                                                                 Handler handler,
                                                                 ServerOptions options = {});

  ~Server();  // stop(), wait(), then waits for handlers still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound TCP port (0 for a Unix socket).
  std::uint16_t port() const;
  // The socket path ("" for TCP).
  const std::string& unix_path() const;

  // Begins the shutdown and returns at once.
  void stop();
  // Blocks until stop() has been called and the shutdown is complete.
  void wait();
  // Connections open right now.
  std::size_t connection_count() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvo::core::http

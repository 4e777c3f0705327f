// The listener on Boost.Beast. Beast stays inside this file; everything else
// sees the plain types of server.hpp.
#include "core/http/server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/logger/logger.hpp"

namespace orvo::core::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// ---------------------------------------------------------------------------
// Plain types

bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

namespace {
// Asio opens and accepts without SOCK_CLOEXEC; a child started later must not
// hold the listener or a client's connection.
void set_close_on_exec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name) {
  for (const auto& h : headers) {
    if (header_name_equals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  return find_header(headers, name);
}

std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

void Response::set_header(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return header_name_equals(h.name, name); });
  headers.push_back(Header{std::string(name), std::move(value)});
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  return find_header(headers, name);
}

void Response::share_body(std::shared_ptr<const void> holder, std::string_view bytes) {
  body.clear();
  body_holder = std::move(holder);
  shared_body = bytes;
}

std::string_view Response::body_bytes() const {
  return body_holder != nullptr ? shared_body : std::string_view(body);
}

Response Response::text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = std::move(body);
  return r;
}

Response Response::json(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

std::string_view reason_phrase(unsigned status) {
  // Our own table: Beast's lacks 103 and 425 and would put "<unknown-status>"
  // on the wire for them.
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string ServerError::to_string() const {
  switch (kind) {
    case Kind::Address: return "Invalid listen address: " + text;
    case Kind::Bind: return "Cannot listen: " + text;
    case Kind::Io: return "Listener I/O error: " + text;
  }
  return text;
}

std::uint64_t raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  rlim_t want = lim.rlim_max;
  if (want == RLIM_INFINITY) {
    // The kernel refuses more than fs.nr_open.
    want = 1u << 20;
    std::ifstream nr_open("/proc/sys/fs/nr_open");
    if (unsigned long v = 0; nr_open >> v) want = v;
  }
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want) return lim.rlim_cur;
  rlimit raised = lim;
  raised.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return lim.rlim_cur;
  return want;
}

// ---------------------------------------------------------------------------
// Sessions

namespace {
thread_local bool t_on_io_thread = false;
}  // namespace

bool on_io_thread() { return t_on_io_thread; }

namespace {

constexpr std::string_view kListenerLogSource = "orvo.http";
// Beyond this many connections each is better refused or recycled than held,
// however many descriptors the process may have.
constexpr std::uint64_t kMaxDefaultConnections = 16384;

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection if it waits for a request it has not begun to get.
  virtual void shutdown_idle() = 0;
  // Closes the connection if its request head is not complete yet.
  virtual void evict() = 0;
  virtual void force_close() = 0;
  // Only once no I/O thread runs any more.
  virtual void close_now() = 0;

  // Since when (steady-clock ticks) the session waits for a request head, or
  // kBusy while it reads a body, works or answers. Read by the accept loop
  // when the connection cap is reached.
  static constexpr std::int64_t kBusy = -1;
  std::atomic<std::int64_t> waiting_since{kBusy};
};

// What every session of one server shares. It holds no io_context (sessions
// are owned by handlers queued in it), so there is no reference cycle.
struct Shared {
  Handler handler;
  ServerOptions options;
  std::shared_ptr<BlockingPool> pool;
  // One io_context per I/O thread; each connection lives on one of them.
  std::vector<std::weak_ptr<asio::io_context>> iocs;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;  // the last session closed, or the last handler returned
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
  // Handler calls posted and not yet returned: the server is not destroyed
  // while one runs, since its handler may use whatever its owner holds.
  // Counted without the lock, which every request would contend for; only
  // the last one out takes it, to wake a waiter.
  std::atomic<std::size_t> handlers_running{0};

  void handler_started() { handlers_running.fetch_add(1, std::memory_order_relaxed); }
  void handler_ended() {
    if (handlers_running.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }
  void wait_for_handlers() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return handlers_running.load(std::memory_order_acquire) == 0; });
  }

  std::size_t max_connections = 0;
  std::chrono::steady_clock::time_point last_cap_log{};
  std::size_t cap_events_unlogged = 0;

  // Registers a new connection. At the cap, the connection that has waited
  // longest for a request head makes room (it is closed); when every one is
  // busy with a request, the new one is refused (false).
  bool admit(SessionBase* s, std::weak_ptr<SessionBase> w) {
    std::shared_ptr<SessionBase> victim;
    bool refused = false;
    std::size_t open = 0;
    {
      std::lock_guard lock(mu);
      open = sessions.size();
      if (open >= max_connections) {
        SessionBase* oldest = nullptr;
        std::int64_t oldest_since = SessionBase::kBusy;
        for (auto& [p, weak] : sessions) {
          const std::int64_t since = p->waiting_since.load(std::memory_order_relaxed);
          if (since != SessionBase::kBusy && (oldest == nullptr || since < oldest_since)) {
            oldest = p;
            oldest_since = since;
          }
        }
        // Claimed, so that the next admission picks another one.
        if (oldest != nullptr && oldest->waiting_since.exchange(SessionBase::kBusy) != SessionBase::kBusy)
          victim = sessions[oldest].lock();
        refused = victim == nullptr;
      }
      if (!refused) sessions.emplace(s, std::move(w));
    }
    if (victim) victim->evict();
    if (victim || refused) log_cap(refused, open);
    return !refused;
  }

  // One line a second at most: a flood of connections must not flood the log.
  void log_cap(bool refused, std::size_t open) {
    const auto now = std::chrono::steady_clock::now();
    std::size_t unlogged;
    {
      std::lock_guard lock(mu);
      ++cap_events_unlogged;
      if (now - last_cap_log < std::chrono::seconds(1) && last_cap_log.time_since_epoch().count() != 0)
        return;
      last_cap_log = now;
      unlogged = std::exchange(cap_events_unlogged, 0);
    }
    std::string line =
        fmt::format("Connection limit of {} reached ({} open): {} ({} such event(s) since the last line)",
                    max_connections, open,
                    refused ? "refused a new connection, every open one is busy"
                            : "closed the connection that waited longest for a request",
                    unlogged);
    // Writing the line may wait for the logger: not on an I/O thread.
    pool->post([line = std::move(line)] { console_log(kListenerLogSource, LogLevel::Warn, line); });
  }
  void remove(SessionBase* s) {
    std::lock_guard lock(mu);
    if (sessions.erase(s) != 0 && sessions.empty()) cv.notify_all();
  }
  std::vector<std::shared_ptr<SessionBase>> snapshot() {
    std::vector<std::shared_ptr<SessionBase>> out;
    std::lock_guard lock(mu);
    out.reserve(sessions.size());
    for (auto& [p, w] : sessions) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  }
};

// A request body held in a string that grows with the bytes that arrive.
// Beast's string_body reserves the announced length up front, so a head
// alone could claim the whole body limit per connection.
struct GrowingStringBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        const asio::const_buffer b = *it;
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// Reads of a request head and of a body.
constexpr std::size_t kFirstReadBytes = 16 * 1024;
constexpr std::size_t kBodyReadBytes = 64 * 1024;
// An answer head's buffer is kept for the next answer up to this size.
constexpr std::size_t kKeptHeadBytes = 4 * 1024;
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
// After an error answer the rest of the request is read and dropped for a
// while, so the peer sees the answer instead of a reset connection.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;

// A header that would end the head early or start another one.
bool header_breaks_the_head(const Header& h) {
  const auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  return h.name.empty() || std::any_of(h.name.begin(), h.name.end(), bad) ||
         std::any_of(h.value.begin(), h.value.end(), bad);
}

// The status line and headers of `r` for a request of HTTP `version` (10 or
// 11), with its Content-Length and, where the version's default differs,
// its Connection header; the server's own framing headers replace the
// handler's.
void write_head(std::string& out, unsigned version, const Response& r, bool keep_alive) {
  char number[24];
  out.append("HTTP/").push_back(static_cast<char>('0' + version / 10 % 10));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + version % 10));
  out.push_back(' ');
  auto end = std::to_chars(number, number + sizeof number, r.status).ptr;
  out.append(number, end).push_back(' ');
  out.append(reason_phrase(r.status)).append("\r\n");
  for (const auto& h : r.headers) {
    if (header_name_equals(h.name, "Content-Length") || header_name_equals(h.name, "Connection") ||
        header_name_equals(h.name, "Transfer-Encoding") || header_breaks_the_head(h))
      continue;
    out.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  if (version >= 11 && !keep_alive) out.append("Connection: close\r\n");
  if (version == 10 && keep_alive) out.append("Connection: keep-alive\r\n");
  end = std::to_chars(number, number + sizeof number, r.body_bytes().size()).ptr;
  out.append("Content-Length: ").append(number, end).append("\r\n\r\n");
}

// What `answer` gives, or a 500 when it throws.
template <class Answer>
auto answer_or_fault(Answer&& answer) -> decltype(answer()) {
  try {
    return answer();
  } catch (const std::exception& e) {
    return Response::text(500, std::string("Internal Server Error: ") + e.what() + "\n");
  } catch (...) {
    return Response::text(500, "Internal Server Error\n");
  }
}

template <class Protocol>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Protocol>> {
 public:
  // The concrete executor of the I/O thread's own context: no type-erased
  // executor to copy into every operation.
  using Executor = asio::io_context::executor_type;
  using Socket = typename Protocol::socket::template rebind_executor<Executor>::other;
  using Clock = std::chrono::steady_clock;

  Session(Socket socket, std::shared_ptr<Shared> shared, std::size_t ioc_index)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), shared_(std::move(shared)),
        ioc_index_(ioc_index) {
    if constexpr (std::is_same_v<Protocol, asio::local::stream_protocol>) {
      ucred cred{};
      socklen_t len = sizeof(cred);
      if (::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
        peer_ = PeerCredentials{cred.pid, cred.uid, cred.gid};
    }
    // Answers are first written straight away; only what the socket does not
    // take at once waits for the reactor.
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  ~Session() override {
    if (phase_ != Phase::Closed) shared_->remove(this);
  }

  void start() {
    asio::dispatch(socket_.get_executor(), [self = this->shared_from_this()] { self->do_read(); });
  }

  void evict() override {
    asio::post(socket_.get_executor(), [self = this->shared_from_this()] {
      if (self->phase_ == Phase::Reading && !(self->parser_ && self->parser_->is_header_done()))
        self->close();
    });
  }

  void shutdown_idle() override {
    asio::post(socket_.get_executor(), [self = this->shared_from_this()] {
      if (self->phase_ == Phase::Reading && self->buffer_.size() == 0 &&
          !(self->parser_ && self->parser_->got_some()))
        self->close();
    });
  }

  void force_close() override {
    asio::post(socket_.get_executor(), [self = this->shared_from_this()] { self->close(); });
  }

  void close_now() override { close(); }

 private:
  enum class Phase { Reading, Working, Writing, Lingering, Closed };

  // Deadlines. A connection has at most one at a time; reaching it closes the
  // connection. The timer is not moved on every request: it stays armed at
  // an earlier time, and when it fires early it is armed again for the
  // deadline then in force. Only a deadline earlier than the armed one
  // re-arms it.
  void set_deadline(Clock::time_point at) {
    deadline_ = at;
    if (at == Clock::time_point::max()) return;
    if (timer_pending_ && armed_at_ <= at) return;
    arm_timer(at);
  }

  void arm_timer(Clock::time_point at) {
    armed_at_ = at;
    timer_pending_ = true;
    const std::uint64_t generation = ++timer_generation_;
    timer_.expires_at(at);  // a wait still pending ends as replaced
    timer_.async_wait([self = this->shared_from_this(), generation](beast::error_code) {
      self->on_timer(generation);
    });
  }

  void on_timer(std::uint64_t generation) {
    if (generation != timer_generation_) return;  // replaced by a later arm
    timer_pending_ = false;
    if (phase_ == Phase::Closed || deadline_ == Clock::time_point::max()) return;
    if (Clock::now() >= deadline_) return close();  // a time-out is no fault
    arm_timer(deadline_);
  }

  void arm(std::chrono::milliseconds limit) {
    set_deadline(limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max());
  }

  void arm_timer_idle() { arm(shared_->options.idle_timeout); }

  // The shorter of `bound` and the idle time; a zero bound means the idle time.
  std::chrono::milliseconds within_idle(std::chrono::milliseconds bound) const {
    const auto idle = shared_->options.idle_timeout;
    const bool bound_is_shorter = bound.count() > 0 && (idle.count() == 0 || bound < idle);
    return bound_is_shorter ? bound : idle;
  }

  void do_read() {
    if (phase_ == Phase::Closed) return;
    if (shared_->stopping.load()) return close();
    phase_ = Phase::Reading;
    parser_.emplace();
    parser_->body_limit(shared_->options.body_limit);
    parser_->header_limit(shared_->options.header_limit);
    head_begun_ = false;
    head_done_ = false;
    head_deadline_set_ = false;
    waiting_since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (buffer_.size() != 0) return parse();  // pipelined
    // Between requests the connection may wait the keep-alive idle time; once
    // a request has begun, its head has the shorter head deadline.
    arm_timer_idle();
    read_more();
  }

  void read_more() {
    // The head in one read where it fits; a body in larger reads.
    const std::size_t want = head_done_ ? kBodyReadBytes : kFirstReadBytes;
    socket_.async_read_some(buffer_.prepare(want), [self = this->shared_from_this()](beast::error_code ec,
                                                                                       std::size_t n) {
      self->on_read(ec, n);
    });
  }

  void on_read(beast::error_code ec, std::size_t n) {
    if (phase_ == Phase::Closed) return;
    if (ec == asio::error::eof) {
      // A peer that closes mid-request cut it short; between requests it
      // just left.
      ec = parser_->got_some() || buffer_.size() != 0 ? beast::error_code(bhttp::error::partial_message)
                                                       : beast::error_code(bhttp::error::end_of_stream);
    }
    if (ec) return fail_read(ec);
    buffer_.commit(n);
    parse();
  }

  // Feeds what is buffered to the parser; reads on while it wants more.
  void parse() {
    if (!head_begun_) {
      head_begun_ = true;
      head_started_at_ = Clock::now();
    }
    for (;;) {
      beast::error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec) return fail_read(ec);
      if (!head_done_ && parser_->is_header_done()) {
        head_done_ = true;
        if (!on_header()) return;  // answered, or waiting on the interim answer
      }
      if (parser_->is_done()) return dispatch();
      if (buffer_.size() == 0 || used == 0) break;
    }
    if (!head_done_) {
      // A head must arrive within its deadline of its first byte.
      if (!head_deadline_set_) {
        head_deadline_set_ = true;
        const auto bound = within_idle(shared_->options.header_timeout);
        set_deadline(bound.count() > 0 ? head_started_at_ + bound : Clock::time_point::max());
      }
    }
    read_more();
  }

  // Maps a read failure to the answer it deserves, or none (just close).
  unsigned status_for(beast::error_code ec) const {
    if (ec == bhttp::error::body_limit) return 413;
    if (ec == bhttp::error::header_limit) return 431;
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == beast::error::timeout || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == bhttp::error::partial_message)
      return 0;
    // Any other fault of the HTTP parser is the peer's malformed request.
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) return 400;
    return 0;
  }

  // The head is complete: false when the request is answered here or the
  // body waits for the interim answer to go out.
  bool on_header() {
    waiting_since.store(kBusy, std::memory_order_relaxed);
    head_deadline_set_ = false;
    auto& req = parser_->get();
    // Framed by neither a length nor a final chunked coding, the body's end is
    // unknowable: reading on would take it for the next request.
    if (req.count(bhttp::field::transfer_encoding) != 0 && !parser_->chunked()) {
      fail_read(bhttp::error::bad_transfer_encoding);
      return false;
    }
    if (parser_->is_done()) return true;
    arm(within_idle(shared_->options.body_timeout));  // one deadline for the whole body
    auto expect = req[bhttp::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      asio::async_write(socket_, asio::buffer(kContinue, sizeof(kContinue) - 1),
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                          if (self->phase_ == Phase::Closed) return;
                          if (ec) return self->close();
                          // Body bytes sent with the head are parsed first.
                          if (self->buffer_.size() != 0) return self->parse();
                          self->read_more();
                        });
      return false;
    }
    return true;
  }

  // Ends that are no fault: the peer closed between requests, our own idle
  // time-out, or our shutdown.
  static bool quiet_end(beast::error_code ec) {
    return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
           ec == asio::error::operation_aborted;
  }

  void report(beast::error_code ec) {
    if (!shared_->options.on_fault) return;
    shared_->options.on_fault(
        shared_->stopping.load() ? ListenerFault::ConnectionDuringShutdown : ListenerFault::Connection,
        ec.message());
  }

  void fail_read(beast::error_code ec) {
    waiting_since.store(kBusy, std::memory_order_relaxed);
    if (!quiet_end(ec)) report(ec);
    unsigned status = status_for(ec);
    if (status == 0) return close();
    Response r = Response::text(status, status == 413 ? shared_->options.body_limit_text
                                                      : std::string(reason_phrase(status)) + "\n");
    write_response(std::move(r), /*keep_alive=*/false, /*linger=*/true);
  }

  struct Task {
    // Destroyed in reverse order: the session goes before the io_context it
    // belongs to, even when this task outlives the server's own reference.
    std::shared_ptr<asio::io_context> ioc;
    std::shared_ptr<Session> session;
    Request request;
  };

  void dispatch() {
    phase_ = Phase::Working;
    set_deadline(Clock::time_point::max());
    bhttp::request<GrowingStringBody> req = parser_->release();
    parser_.reset();
    keep_alive_ = req.keep_alive();
    version_ = req.version();
    head_request_ = req.method() == bhttp::verb::head;

    Request out;
    out.method = std::string(req.method_string());
    out.target = std::string(req.target());
    out.version = req.version();
    out.peer = peer_;
    out.headers.reserve(std::distance(req.begin(), req.end()));
    for (const auto& f : req) out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    out.body = std::move(req.body());

    if (const auto& inline_answer = shared_->options.answer_inline) {
      std::optional<Response> res = answer_or_fault([&] { return inline_answer(out); });
      if (res) return on_handled(std::move(*res));
    }

    auto task = std::make_shared<Task>();
    task->request = std::move(out);
    task->ioc = shared_->iocs[ioc_index_].lock();
    task->session = this->shared_from_this();
    shared_->handler_started();
    bool posted = shared_->pool->post([task] {
      Response res = answer_or_fault([&] { return task->session->shared_->handler(task->request); });
      task->session->shared_->handler_ended();
      task->session->answer_from_pool(std::move(res));
    });
    if (!posted) {
      shared_->handler_ended();
      write_response(Response::text(503, "Service Unavailable\n"), false, false);
    }
  }

  // On the pool thread that made the answer: written from here, it reaches
  // the reader without waiting for the I/O thread to wake. The socket has
  // no operation pending while the handler works (the next request is not
  // read before this answer is out), so only a close on the I/O thread can
  // meet this write; `write_mu_` keeps the two apart. What the socket does
  // not take at once, and the next read, go back to the I/O thread.
  void answer_from_pool(Response res) {
    std::size_t n = 0;
    beast::error_code ec;
    {
      std::lock_guard lock(write_mu_);
      if (phase_ == Phase::Closed) return;
      const bool keep = keep_after(res);
      prepare_answer(std::move(res), keep, false);
      n = write_now(ec);
    }
    asio::post(socket_.get_executor(), [self = this->shared_from_this(), ec, n] {
      if (self->phase_ == Phase::Closed) return;
      self->phase_ = Phase::Writing;
      self->after_write_now(ec, n);
    });
  }

  // Whether the connection stays open after the handler's answer `res`.
  bool keep_after(const Response& res) const {
    bool keep = keep_alive_ && !shared_->stopping.load();
    if (auto c = res.header("Connection"); c && beast::iequals(*c, "close")) keep = false;
    return keep;
  }

  void on_handled(Response res) {
    if (phase_ == Phase::Closed) return;
    const bool keep = keep_after(res);
    write_response(std::move(res), keep, false);
  }

  void write_response(Response r, bool keep_alive, bool linger) {
    phase_ = Phase::Writing;
    prepare_answer(std::move(r), keep_alive, linger);
    beast::error_code ec;
    const std::size_t n = write_now(ec);
    after_write_now(ec, n);
  }

  // The answer's head and body into head_ and body_.
  void prepare_answer(Response r, bool keep_alive, bool linger) {
    head_.clear();
    // A body is not allowed with these statuses; their length is zero.
    const bool bodiless = r.status < 200 || r.status == 204 || r.status == 304;
    if (bodiless) {
      r.body.clear();
      r.body_holder.reset();
    }
    write_head(head_, version_, r, keep_alive);
    body_holder_ = std::move(r.body_holder);
    body_ = std::move(r.body);
    body_view_ = body_holder_ != nullptr ? r.shared_body : std::string_view(body_);
    // An answer to HEAD announces its length but sends no body: bytes after
    // the head would be read as the start of the next answer.
    if (head_request_) body_view_ = {};
    head_request_ = false;
    keep_alive_ = keep_alive;
    linger_ = linger;
  }

  // Most answers fit the socket's buffer: written at once, they need no
  // trip through the reactor. Gives the bytes written.
  std::size_t write_now(beast::error_code& ec) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head_), asio::buffer(body_view_.data(), body_view_.size())};
    return asio::write(socket_, bufs, asio::transfer_all(), ec);
  }

  // On the I/O thread, once write_now has written what the socket took.
  void after_write_now(beast::error_code ec, std::size_t n) {
    if (!ec) return on_write(ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) return on_write(ec);
    written_ = n;
    arm_timer_idle();
    write_rest();
  }

  void write_rest() {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head_), asio::buffer(body_view_.data(), body_view_.size())};
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(bufs);
    rest.consume(written_);
    asio::async_write(socket_, rest, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_write(ec);
    });
  }

  void on_write(beast::error_code ec) {
    if (phase_ == Phase::Closed) return;
    release_answer();
    if (ec) {
      if (!quiet_end(ec)) report(ec);
      return close();
    }
    if (linger_) return start_linger();
    if (!keep_alive_) {
      beast::error_code ignored;
      socket_.shutdown(Protocol::socket::shutdown_send, ignored);
      return close();
    }
    do_read();
  }

  // The body goes with its answer; a head's memory is kept for the next one
  // unless it grew large.
  void release_answer() {
    std::string().swap(body_);
    body_view_ = {};
    body_holder_.reset();
    if (head_.capacity() > kKeptHeadBytes) std::string().swap(head_);
  }

  void start_linger() {
    phase_ = Phase::Lingering;
    beast::error_code ignored;
    socket_.shutdown(Protocol::socket::shutdown_send, ignored);
    set_deadline(Clock::now() + kLingerTime);
    linger_read();
  }

  void linger_read() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(64 * 1024),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (self->phase_ == Phase::Closed) return;
                              self->lingered_ += n;
                              if (ec || self->lingered_ > kLingerBytes) return self->close();
                              self->linger_read();
                            });
  }

  void close() {
    if (phase_ == Phase::Closed) return;
    {
      std::lock_guard lock(write_mu_);  // a pool thread may be writing an answer
      phase_ = Phase::Closed;
      beast::error_code ignored;
      socket_.shutdown(Protocol::socket::shutdown_both, ignored);
      socket_.close(ignored);
    }
    timer_.cancel();
    shared_->remove(this);
  }

  Socket socket_;
  asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor> timer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<GrowingStringBody>> parser_;
  std::string head_;  // the answer being written
  std::string body_;
  std::shared_ptr<const void> body_holder_;  // keeps a shared body alive
  std::string_view body_view_;               // the body being written
  std::size_t written_ = 0;
  std::shared_ptr<Shared> shared_;
  Phase phase_ = Phase::Reading;
  bool keep_alive_ = false;
  bool head_request_ = false;
  bool linger_ = false;
  bool head_begun_ = false;
  bool head_done_ = false;
  bool head_deadline_set_ = false;
  Clock::time_point head_started_at_{};
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_at_{};
  bool timer_pending_ = false;
  std::uint64_t timer_generation_ = 0;
  unsigned version_ = 11;
  std::size_t lingered_ = 0;
  std::optional<PeerCredentials> peer_;
  std::size_t ioc_index_ = 0;  // which of the server's io_contexts runs it
  std::mutex write_mu_;  // see answer_from_pool
};

// ---------------------------------------------------------------------------
// Accept loop

class ListenerBase {
 public:
  virtual ~ListenerBase() = default;
  virtual void start() = 0;
  virtual void close() = 0;  // posts to the acceptor's thread
  // Only once no I/O thread runs any more.
  virtual void close_now() = 0;
};

template <class Protocol>
class Listener : public ListenerBase, public std::enable_shared_from_this<Listener<Protocol>> {
 public:
  Listener(std::vector<asio::io_context*> iocs, typename Protocol::acceptor acceptor,
           std::shared_ptr<Shared> shared)
      : iocs_(std::move(iocs)), acceptor_(std::move(acceptor)), retry_(acceptor_.get_executor()),
        shared_(std::move(shared)) {}

  void start() override {
    asio::dispatch(acceptor_.get_executor(), [self = this->shared_from_this()] { self->accept(); });
  }

  void close() override {
    asio::post(acceptor_.get_executor(), [self = this->shared_from_this()] {
      beast::error_code ignored;
      self->acceptor_.close(ignored);
      self->retry_.cancel();
    });
  }

  void close_now() override {
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  }

 private:
  void accept() {
    if (!acceptor_.is_open()) return;
    // Connections are dealt to the I/O threads in turn. Each thread runs its
    // own io_context, so a connection needs no strand and its handlers never
    // hop between threads.
    next_ = (next_ + 1) % iocs_.size();
    acceptor_.async_accept(*iocs_[next_],
                           beast::bind_front_handler(&Listener::on_accept, this->shared_from_this()));
  }

  void on_accept(beast::error_code ec, typename Session<Protocol>::Socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      if (shared_->options.on_fault) shared_->options.on_fault(ListenerFault::Accept, ec.message());
      // Out of descriptors and the like: try again shortly rather than spin.
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([self = this->shared_from_this()](beast::error_code wec) {
        if (!wec) self->accept();
      });
      return;
    }
    if (shared_->stopping.load()) {
      beast::error_code ignored;
      socket.close(ignored);
      return;
    }
    set_close_on_exec(socket.native_handle());
    auto session = std::make_shared<Session<Protocol>>(std::move(socket), shared_, next_);
    if (shared_->admit(session.get(), session)) {
      session->start();
    } else {
      session->close_now();
    }
    accept();
  }

  // Not owned: they own the handlers that own this listener.
  std::vector<asio::io_context*> iocs_;
  std::size_t next_ = 0;
  typename Protocol::acceptor acceptor_;
  asio::steady_timer retry_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Server

struct Server::Impl {
  // Declared first so that they are destroyed last, after the listener. One
  // per I/O thread: each is run by one thread only.
  std::vector<std::shared_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<ListenerBase> listener;
  std::vector<std::thread> io_threads;
  bool owns_pool = false;
  std::string unix_path;
  ino_t unix_inode = 0;
  std::uint16_t port = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool stop_requested = false;
  bool waiting = false;
  bool finished = false;
  std::chrono::steady_clock::time_point stop_time;

  Impl(Handler handler, ServerOptions options) {
    std::size_t n = options.io_threads;
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    shared = std::make_shared<Shared>();
    for (std::size_t i = 0; i < n; ++i) {
      // A hint of one thread lets the context keep what its own thread posts
      // in a private queue, without the lock.
      iocs.push_back(std::make_shared<asio::io_context>(1));
      work.push_back(asio::make_work_guard(*iocs.back()));
      shared->iocs.push_back(iocs.back());
    }
    shared->handler = std::move(handler);
    if (options.pool) {
      shared->pool = options.pool;
    } else {
      shared->pool = std::make_shared<BlockingPool>(options.max_blocking_threads);
      owns_pool = true;
    }
    const std::uint64_t open_files = raise_open_file_limit();
    shared->max_connections = options.max_connections != 0
                                  ? options.max_connections
                                  : static_cast<std::size_t>(std::clamp<std::uint64_t>(
                                        open_files / 4 * 3, 16, kMaxDefaultConnections));
    shared->options = std::move(options);
  }

  std::vector<asio::io_context*> contexts() const {
    std::vector<asio::io_context*> out;
    for (const auto& c : iocs) out.push_back(c.get());
    return out;
  }

  void run_threads() {
    io_threads.reserve(iocs.size());
    for (const auto& ioc : iocs) {
      io_threads.emplace_back([ctx = ioc] {
        t_on_io_thread = true;
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (...) {
            // A throwing completion handler must not take the listener down.
          }
        }
      });
    }
  }

  void remove_socket_file() {
    if (unix_path.empty()) return;
    struct stat st {};
    // Only our own socket: a newer listener may have replaced it.
    if (::lstat(unix_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == unix_inode)
      ::unlink(unix_path.c_str());
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (!impl_) return;
  stop();
  wait();
  // Past the grace period a handler may still run; it may use anything the
  // owner of this server holds, so the server outlives it.
  impl_->shared->wait_for_handlers();
  if (impl_->owns_pool) impl_->shared->pool->shutdown(std::chrono::milliseconds::max());
}

namespace {

std::string errno_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

}  // namespace

Result<std::unique_ptr<Server>, ServerError> Server::listen_unix(const std::string& path,
                                                                 Handler handler,
                                                                 ServerOptions options) {
  if (path.empty()) return Err{ServerError::address("empty socket path")};
  if (path.size() >= sizeof(sockaddr_un{}.sun_path))
    return Err{ServerError::address("socket path too long: " + path)};

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Err{ServerError::bind(path + " exists and is not a socket")};
    // A live listener answers; only a stale file is replaced.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
      ::close(probe);
      if (rc == 0) return Err{ServerError::bind(path + ": another listener is serving this socket")};
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return Err{ServerError::bind(path + ": " + errno_text(errno))};
  }

  auto impl = std::make_unique<Impl>(std::move(handler), std::move(options));
  using Proto = asio::local::stream_protocol;
  Proto::acceptor acceptor(*impl->iocs[0]);
  beast::error_code ec;
  acceptor.open(Proto(), ec);
  if (!ec) set_close_on_exec(acceptor.native_handle());
  if (!ec) acceptor.bind(Proto::endpoint(path), ec);
  if (ec) return Err{ServerError::bind(path + ": " + ec.message())};
  if (::lstat(path.c_str(), &st) == 0) impl->unix_inode = st.st_ino;
  impl->unix_path = path;
  // The mode is set before listening: until then every connect is refused,
  // so no caller ever reaches the socket under the umask's wider mode.
  if (impl->shared->options.socket_mode != 0 &&
      ::chmod(path.c_str(), static_cast<mode_t>(impl->shared->options.socket_mode)) != 0) {
    int e = errno;
    impl->remove_socket_file();
    return Err{ServerError::io(path + ": " + errno_text(e))};
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    impl->remove_socket_file();
    return Err{ServerError::bind(path + ": " + ec.message())};
  }

  impl->listener = std::make_shared<Listener<Proto>>(impl->contexts(), std::move(acceptor), impl->shared);
  impl->listener->start();
  impl->run_threads();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Result<std::unique_ptr<Server>, ServerError> Server::listen_tcp(const std::string& host,
                                                                std::uint16_t port, Handler handler,
                                                                ServerOptions options) {
  beast::error_code ec;
  asio::ip::address address =
      host == "localhost" ? asio::ip::address(asio::ip::address_v4::loopback())
                          : asio::ip::make_address(host, ec);
  if (ec) return Err{ServerError::address(host + ": " + ec.message())};
  if (!address.is_loopback()) return Err{ServerError::address(host + " is not a loopback address")};

  auto impl = std::make_unique<Impl>(std::move(handler), std::move(options));
  using Proto = asio::ip::tcp;
  Proto::endpoint endpoint(address, port);
  Proto::acceptor acceptor(*impl->iocs[0]);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) set_close_on_exec(acceptor.native_handle());
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err{ServerError::bind(host + ":" + std::to_string(port) + ": " + ec.message())};
  impl->port = acceptor.local_endpoint(ec).port();

  impl->listener = std::make_shared<Listener<Proto>>(impl->contexts(), std::move(acceptor), impl->shared);
  impl->listener->start();
  impl->run_threads();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->port; }
const std::string& Server::unix_path() const { return impl_->unix_path; }

std::size_t Server::connection_count() const {
  std::lock_guard lock(impl_->shared->mu);
  return impl_->shared->sessions.size();
}

void Server::stop() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    if (m.stop_requested) return;
    m.stop_requested = true;
    m.stop_time = std::chrono::steady_clock::now();
  }
  m.shared->stopping.store(true);
  m.listener->close();
  for (auto& s : m.shared->snapshot()) s->shutdown_idle();
  m.cv.notify_all();
}

void Server::wait() {
  Impl& m = *impl_;
  {
    std::unique_lock lock(m.mu);
    m.cv.wait(lock, [&] { return m.stop_requested; });
    if (m.waiting || m.finished) {
      m.cv.wait(lock, [&] { return m.finished; });
      return;
    }
    m.waiting = true;
  }
  const auto deadline = m.stop_time + m.shared->options.shutdown_grace;
  {
    std::unique_lock lock(m.shared->mu);
    bool drained =
        m.shared->cv.wait_until(lock, deadline, [&] { return m.shared->sessions.empty(); });
    if (!drained) {
      lock.unlock();
      for (auto& s : m.shared->snapshot()) s->force_close();
      lock.lock();
      m.shared->cv.wait_for(lock, std::chrono::seconds(1),
                            [&] { return m.shared->sessions.empty(); });
    }
  }
  m.work.clear();
  for (auto& ioc : m.iocs) ioc->stop();
  for (auto& t : m.io_threads) t.join();
  m.io_threads.clear();
  // Handlers queued in the stopped io_context never run: close the listening
  // socket (connections still in its backlog see the end now, not when the
  // server object goes) and whatever connection is left, here.
  m.listener->close_now();
  for (auto& s : m.shared->snapshot()) s->close_now();
  if (m.owns_pool) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    m.shared->pool->shutdown(std::max(left, std::chrono::milliseconds(200)));
  }
  m.remove_socket_file();
  {
    std::lock_guard lock(m.mu);
    m.finished = true;
  }
  m.cv.notify_all();
}

}  // namespace orvo::core::http

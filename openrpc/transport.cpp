#include "openrpc/transport.hpp"

#include "core/fs/unique_fd.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/fs/atomic_write.hpp"
#include "core/http/server.hpp"
#include "core/text/utf8.hpp"

namespace orvo::openrpc {

// --- the client handle ---------------------------------------------------------

using Clock = std::chrono::steady_clock;

// The idle keep-alive connections of one peer and the count of its calls in
// flight. Never destroyed: clients and their calls may outlive any owner.
struct RpcClient::PeerPool {
  struct Idle {
    int fd;
    Clock::time_point since;
  };
  std::mutex mutex;
  std::vector<Idle> idle;  // the most recently used last
  std::atomic<std::size_t> in_flight{0};
};

namespace {

// Enough for the concurrency a server's searches reach; more idle
// connections than this would only hold descriptors in the peer.
constexpr std::size_t kMaxIdlePerPeer = 32;
// Well under the idle time after which our own listener closes a connection,
// so a reused connection is seldom one the peer is closing right then.
constexpr auto kIdleMaxAge = std::chrono::seconds(30);

std::atomic<std::size_t> g_peer_call_limit{128};

RpcClient::PeerPool& pool_for(std::string_view path) {
  static std::mutex mutex;
  static auto* pools = new std::map<std::string, std::unique_ptr<RpcClient::PeerPool>, std::less<>>();
  std::lock_guard<std::mutex> lock(mutex);
  auto it = pools->find(path);
  if (it == pools->end()) it = pools->emplace(std::string(path), std::make_unique<RpcClient::PeerPool>()).first;
  return *it->second;
}

// An idle connection young enough to reuse, or -1.
int take_idle(RpcClient::PeerPool& pool) {
  std::vector<int> stale;
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    const auto now = Clock::now();
    while (!pool.idle.empty()) {
      const auto c = pool.idle.back();
      pool.idle.pop_back();
      if (now - c.since < kIdleMaxAge) {
        fd = c.fd;
        break;
      }
      stale.push_back(c.fd);
    }
  }
  for (int s : stale) ::close(s);
  return fd;
}

void give_back(RpcClient::PeerPool& pool, int fd) {
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.idle.size() < kMaxIdlePerPeer) {
      pool.idle.push_back({fd, Clock::now()});
      return;
    }
  }
  ::close(fd);
}

// Holds one of the peer's call places for the length of a call.
class CallSlot {
 public:
  explicit CallSlot(RpcClient::PeerPool& pool) : pool_(pool) {
    const std::size_t limit = g_peer_call_limit.load(std::memory_order_relaxed);
    const std::size_t mine = pool_.in_flight.fetch_add(1, std::memory_order_acq_rel) + 1;
    granted_ = limit == 0 || mine <= limit;
    limit_ = limit;
  }
  ~CallSlot() { pool_.in_flight.fetch_sub(1, std::memory_order_acq_rel); }
  CallSlot(const CallSlot&) = delete;
  CallSlot& operator=(const CallSlot&) = delete;
  bool granted() const { return granted_; }
  std::size_t limit() const { return limit_; }

 private:
  RpcClient::PeerPool& pool_;
  bool granted_ = false;
  std::size_t limit_ = 0;
};

}  // namespace

std::string too_many_calls_text(std::string_view socket_path, std::size_t limit) {
  return fmt::format("Too many calls waiting on {} ({} at once); try again later", socket_path, limit);
}

std::size_t peer_call_limit() { return g_peer_call_limit.load(); }
void set_peer_call_limit(std::size_t limit) { g_peer_call_limit.store(limit); }

std::size_t peer_calls_in_flight(std::string_view socket_path) {
  return pool_for(socket_path).in_flight.load();
}

void drop_idle_connections(std::string_view socket_path) {
  RpcClient::PeerPool& pool = pool_for(socket_path);
  std::vector<RpcClient::PeerPool::Idle> idle;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    idle.swap(pool.idle);
  }
  for (const auto& c : idle) ::close(c.fd);
}

RpcClient::RpcClient(std::string socket_path)
    : socket_path_(std::move(socket_path)), pool_(&pool_for(socket_path_)) {}

RpcClient::RpcClient(RpcClient&& other) noexcept
    : socket_path_(std::move(other.socket_path_)),
      rpc_path_(std::move(other.rpc_path_)),
      next_id_(other.next_id_.load()),
      timeout_(other.timeout_),
      pool_(other.pool_) {}

RpcClient& RpcClient::operator=(RpcClient&& other) noexcept {
  socket_path_ = std::move(other.socket_path_);
  rpc_path_ = std::move(other.rpc_path_);
  next_id_.store(other.next_id_.load());
  timeout_ = other.timeout_;
  pool_ = other.pool_;
  return *this;
}

std::string RpcClientError::to_string() const {
  switch (kind) {
    case Kind::Connection: return "Connection error: " + text;
    case Kind::Serialization: return "Serialization error: " + text;
    case Kind::Deserialization: return "Deserialization error: " + text;
    case Kind::Transport: return "Transport error: " + text;
    case Kind::Rpc: {
      std::string out = fmt::format("RPC error {}: {}", code, message);
      if (data) out += fmt::format(" (data: {})", core::json::dump(*data));
      return out;
    }
    case Kind::Timeout: return "Timeout: " + text;
    case Kind::InvalidResponse: return "Invalid response: " + text;
  }
  return text;
}

// --- the wire -------------------------------------------------------------------

namespace {

using Socket = core::UniqueFd;

std::string os_error(int code) { return core::io_error_from_errno(code).message; }

using Deadline = std::optional<Clock::time_point>;

// What is left of a deadline in milliseconds for poll: -1 for none, 0 once
// it has passed.
int poll_budget(const Deadline& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until `fd` is ready for `events`: 1 ready, 0 the deadline passed,
// -1 an error (errno set).
int wait_ready(int fd, short events, const Deadline& deadline) {
  for (;;) {
    const int budget = poll_budget(deadline);
    if (budget == 0) return 0;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, budget);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) {
      if (deadline) return 0;
      continue;
    }
    return 1;
  }
}

// A connected Unix stream socket, or the errno of the failure. With a
// deadline, connecting gives up with EAGAIN when it passes (a peer whose
// backlog is full).
int open_unix_stream(std::string_view path, int& fd_out, const Deadline& deadline = std::nullopt) {
  fd_out = -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.find('\0') != std::string_view::npos) return EINVAL;
  if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  if (deadline) {
    const int budget = poll_budget(deadline);
    if (budget == 0) {
      ::close(fd);
      return EAGAIN;
    }
    timeval tv{static_cast<time_t>(budget / 1000), static_cast<suseconds_t>((budget % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    int e = errno;
    if (e == EINTR) {
      // The connection goes on in the background; wait for its outcome.
      const int ready = wait_ready(fd, POLLOUT, deadline);
      if (ready == 0) {
        e = EAGAIN;
      } else {
        socklen_t sl = sizeof e;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &sl) != 0) e = errno;
      }
    }
    if (e != 0) {
      ::close(fd);
      return e;
    }
  }
  fd_out = fd;
  return 0;
}

RpcClientError connect_error(std::string_view path, int code) {
  return RpcClientError::connection(fmt::format("Failed to connect to {}: {}", path, os_error(code)));
}

// Reads one HTTP/1.1 response from a socket: head, then a body framed by
// Content-Length, chunked coding or the end of the connection.
class ResponseReader {
 public:
  ResponseReader(int fd, Deadline deadline) : fd_(fd), deadline_(deadline) {}

  // True when the last failure was the deadline passing.
  bool timed_out() const { return timed_out_; }
  // True when the last read took at least one byte.

  struct Head {
    int status = 0;
    bool chunked = false;
    bool keep_alive = false;  // HTTP/1.1 without "Connection: close"
    std::optional<std::uint64_t> content_length;
  };

  // After a complete answer: the connection holds nothing more and may carry
  // the next exchange.
  bool reusable(const Head& head) const {
    const bool framed = head.chunked || head.content_length || head.status == 204 || head.status == 304;
    return head.keep_alive && framed && buffered() == 0;
  }

  // Fails with the text that follows "Request failed: ".
  core::Result<Head, std::string> read_head() {
    for (;;) {
      Head head;
      ORVO_TRY(read_final_or_informational_head(head));
      // Informational answers (100 Continue and the like) precede the real one.
      if (head.status >= 100 && head.status < 200) continue;
      return head;
    }
  }

  // Fails with the text that follows "Failed to read response body: ".
  core::Result<std::string, std::string> read_body(const Head& head) {
    std::string body;
    if (head.status == 204 || head.status == 304) return body;
    if (head.chunked) {
      ORVO_TRY(read_chunked(body));
      return body;
    }
    if (head.content_length) {
      const std::uint64_t want = *head.content_length;
      while (buffered() < want) {
        ORVO_ASSIGN_OR_RETURN(std::size_t n, fill());
        if (n == 0) {
          return core::Err{fmt::format("connection closed before the body was complete ({} of {} bytes)",
                                       buffered(), want)};
        }
      }
      body.assign(buf_, pos_, static_cast<std::size_t>(want));
      pos_ += static_cast<std::size_t>(want);
      return body;
    }
    // Neither length nor chunks: the body runs to the end of the connection.
    for (;;) {
      ORVO_ASSIGN_OR_RETURN(std::size_t n, fill());
      if (n == 0) break;
    }
    body.assign(buf_, pos_, std::string::npos);
    pos_ = buf_.size();
    return body;
  }

 private:
  static constexpr std::size_t kMaxHeadBytes = 1 << 20;
  static constexpr std::size_t kMaxChunkLineBytes = 64 * 1024;
  static constexpr std::size_t kReadChunk = 16 * 1024;

  std::size_t buffered() const { return buf_.size() - pos_; }

  core::Result<void, std::string> await_readable() {
    const int ready = wait_ready(fd_, POLLIN, deadline_);
    if (ready == 0) {
      timed_out_ = true;
      return core::Err{std::string("no complete answer in time")};
    }
    if (ready < 0) return core::Err{"error reading from the connection: " + os_error(errno)};
    return {};
  }

  // Reads what the socket has; 0 at the end of the connection.
  core::Result<std::size_t, std::string> fill() {
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    // Received into a fixed block and appended: growing the string first
    // would zero-fill the whole block on every read.
    char chunk[kReadChunk];
    // Right after the request went out the answer is not there yet: the
    // first read waits for it at once instead of first finding nothing.
    if (!waited_) {
      waited_ = true;
      ORVO_TRY(await_readable());
    }
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ORVO_TRY(await_readable());
        continue;
      }
      if (n < 0) return core::Err{"error reading from the connection: " + os_error(errno)};
      buf_.append(chunk, static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
  }

  // One line without its line ending (CRLF or a bare LF), or none at the end
  // of the connection.
  // `budget` is what the line may still take (its line ending included) and
  // shrinks by what it took: counted in bytes, not buffer positions, since
  // fill() starts the buffer afresh once it is all consumed.
  core::Result<std::optional<std::string_view>, std::string> next_line(std::size_t& budget,
                                                                       std::string_view what) {
    for (;;) {
      const std::size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string_view line(buf_.data() + pos_, nl - pos_);
        budget -= std::min(budget, line.size() + 1);
        pos_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return std::optional<std::string_view>(line);
      }
      if (buffered() > budget) return core::Err{fmt::format("{} too large", what)};
      ORVO_ASSIGN_OR_RETURN(std::size_t n, fill());
      if (n == 0) return std::optional<std::string_view>{};
    }
  }

  core::Result<void, std::string> read_final_or_informational_head(Head& head) {
    std::size_t budget = kMaxHeadBytes;
    ORVO_ASSIGN_OR_RETURN(auto status_line, next_line(budget, "response head"));
    if (!status_line) {
      return core::Err{std::string("connection closed before message completed")};
    }
    ORVO_TRY(parse_status_line(*status_line, head.status));
    head.keep_alive = (*status_line)[7] == '1';
    std::optional<std::uint64_t> length;
    for (;;) {
      ORVO_ASSIGN_OR_RETURN(auto line, next_line(budget, "response head"));
      if (!line) return core::Err{std::string("connection closed before message completed")};
      if (line->empty()) break;
      const std::size_t colon = line->find(':');
      if (colon == std::string_view::npos || colon == 0) {
        return core::Err{std::string("invalid HTTP header line")};
      }
      const std::string_view name = line->substr(0, colon);
      const std::string_view value = trim(line->substr(colon + 1));
      if (iequals(name, "content-length")) {
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec != std::errc{} || end != value.data() + value.size() || value.empty()) {
          return core::Err{std::string("invalid Content-Length header")};
        }
        if (length && *length != n) return core::Err{std::string("conflicting Content-Length headers")};
        length = n;
      } else if (iequals(name, "transfer-encoding")) {
        // Chunked when it is the last coding named.
        std::string_view last = value;
        if (auto comma = value.rfind(','); comma != std::string_view::npos) last = trim(value.substr(comma + 1));
        head.chunked = iequals(last, "chunked");
      } else if (iequals(name, "connection")) {
        if (has_token(value, "close")) head.keep_alive = false;
      }
    }
    if (!head.chunked) head.content_length = length;
    return {};
  }

  static core::Result<void, std::string> parse_status_line(std::string_view line, int& status) {
    // HTTP/1.x SSS[ reason]
    if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ' ||
        (line[7] != '0' && line[7] != '1')) {
      return core::Err{std::string("invalid HTTP status line")};
    }
    int code = 0;
    for (std::size_t i = 9; i < 12; ++i) {
      if (line[i] < '0' || line[i] > '9') return core::Err{std::string("invalid HTTP status code")};
      code = code * 10 + (line[i] - '0');
    }
    if (code < 100 || (line.size() > 12 && line[12] != ' ')) {
      return core::Err{std::string("invalid HTTP status code")};
    }
    status = code;
    return {};
  }

  core::Result<void, std::string> read_chunked(std::string& body) {
    for (;;) {
      std::size_t line_budget = kMaxChunkLineBytes;
      ORVO_ASSIGN_OR_RETURN(auto line, next_line(line_budget, "chunk size line"));
      if (!line) return core::Err{std::string("connection closed before the chunked body was complete")};
      std::string_view size_text = *line;
      if (auto semi = size_text.find(';'); semi != std::string_view::npos) size_text = size_text.substr(0, semi);
      size_text = trim(size_text);
      std::uint64_t size = 0;
      auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
      if (size_text.empty() || ec != std::errc{} || end != size_text.data() + size_text.size()) {
        return core::Err{std::string("invalid chunk size line")};
      }
      if (size == 0) {
        // Trailer lines up to the blank line that ends the message.
        for (;;) {
          std::size_t trailer_budget = kMaxChunkLineBytes;
          ORVO_ASSIGN_OR_RETURN(auto trailer, next_line(trailer_budget, "trailer"));
          if (!trailer) return core::Err{std::string("connection closed before the chunked body was complete")};
          if (trailer->empty()) return {};
        }
      }
      // The chunk and its line end; written without size + 2, which wraps
      // for a size near 2^64.
      while (buffered() < size || buffered() - size < 2) {
        ORVO_ASSIGN_OR_RETURN(std::size_t n, fill());
        if (n == 0) return core::Err{std::string("connection closed before the chunked body was complete")};
      }
      body.append(buf_, pos_, static_cast<std::size_t>(size));
      pos_ += static_cast<std::size_t>(size);
      if (buf_[pos_] == '\r' && buf_[pos_ + 1] == '\n') {
        pos_ += 2;
      } else if (buf_[pos_] == '\n') {
        pos_ += 1;
      } else {
        return core::Err{std::string("invalid chunk end")};
      }
    }
  }

  static std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  }
  // A comma-separated header value names `token` (any case).
  static bool has_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      if (iequals(trim(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
    return false;
  }
  static bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  }

  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
  Deadline deadline_;
  bool timed_out_ = false;
  bool waited_ = false;  // the first read has waited for the answer
};

// The client's error text names the status as the listener would.
std::string_view reason_phrase(int status) {
  const std::string_view known = status < 0 ? std::string_view() : core::http::reason_phrase(static_cast<unsigned>(status));
  return known.empty() ? std::string_view("<unknown status code>") : known;
}

// A failed exchange on an open connection is also told on standard error,
// where an operator watching the service sees it even when the caller only
// keeps the error value.
void report_connection_error(std::string_view text) {
  const std::string line = fmt::format("OpenRPC transport: connection error: {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

bool valid_target(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  for (char c : target) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}

}  // namespace

namespace {

Deadline deadline_after(std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) return std::nullopt;
  return Clock::now() + *timeout;
}

enum class SendOutcome { Sent, TimedOut, Failed };

// Writes all of `data`, waiting for room no longer than the deadline; on
// Failed, `error` holds the errno.
SendOutcome send_all(int fd, std::string_view data, const Deadline& deadline, int& error) {
  for (std::size_t sent = 0; sent < data.size();) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int ready = wait_ready(fd, POLLOUT, deadline);
      if (ready == 0) return SendOutcome::TimedOut;
      if (ready < 0) {
        error = errno;
        return SendOutcome::Failed;
      }
      continue;
    }
    if (n < 0) {
      error = errno;
      return SendOutcome::Failed;
    }
    sent += static_cast<std::size_t>(n);
  }
  return SendOutcome::Sent;
}

// One exchange on a connection of the peer's pool, or a new one.
core::Result<std::string, RpcClientError> post(RpcClient::PeerPool& pool, std::string_view socket_path,
                                               std::string_view target, std::string_view body,
                                               std::optional<std::chrono::milliseconds> timeout) {
  const Deadline deadline = deadline_after(timeout);
  auto timeout_error = [&] {
    return RpcClientError::timeout(
        fmt::format("no answer from {} within {} ms", socket_path, timeout ? timeout->count() : 0));
  };
  CallSlot slot(pool);
  if (!slot.granted()) {
    return core::Err{RpcClientError::connection(too_many_calls_text(socket_path, slot.limit()))};
  }

  std::string request;
  for (int attempt = 0;; ++attempt) {
    // Only the first attempt may take an idle connection: the second exists
    // because a reused one turned out closed.
    int fd = attempt == 0 ? take_idle(pool) : -1;
    const bool reused = fd >= 0;
    if (!reused) {
      if (int e = open_unix_stream(socket_path, fd, deadline)) {
        if (deadline && (e == EAGAIN || e == EWOULDBLOCK)) return core::Err{timeout_error()};
        return core::Err{connect_error(socket_path, e)};
      }
    }
    Socket sock(fd);

    if (request.empty()) {
      if (!valid_target(target)) {
        if (reused) give_back(pool, sock.release());
        return core::Err{RpcClientError::transport(
            fmt::format("Failed to build request: invalid request target {}", core::quote_debug(target)))};
      }
      request.reserve(body.size() + target.size() + 128);
      request.append("POST ").append(target).append(" HTTP/1.1\r\n");
      request.append("Content-Type: application/json\r\nHost: localhost\r\nContent-Length: ");
      request.append(std::to_string(body.size())).append("\r\n\r\n");
      request.append(body);
    }

    int send_error = 0;
    const SendOutcome sent = send_all(fd, request, deadline, send_error);
    if (sent == SendOutcome::TimedOut) return core::Err{timeout_error()};
    if (sent == SendOutcome::Failed) {
      // A peer that closed an idle connection read none of the request.
      if (reused) continue;
      const std::string text = "error writing the request: " + os_error(send_error);
      report_connection_error(text);
      return core::Err{RpcClientError::transport("Request failed: " + text)};
    }

    ResponseReader reader(fd, deadline);
    auto head = reader.read_head();
    if (!head.ok() && reader.timed_out()) return core::Err{timeout_error()};
    if (!head.ok()) {
      report_connection_error(head.error());
      return core::Err{RpcClientError::transport("Request failed: " + head.error())};
    }
    auto response_body = reader.read_body(head.value());
    if (!response_body.ok() && reader.timed_out()) return core::Err{timeout_error()};
    if (!response_body.ok()) {
      report_connection_error(response_body.error());
      return core::Err{RpcClientError::transport("Failed to read response body: " + response_body.error())};
    }
    if (reader.reusable(head.value())) give_back(pool, sock.release());

    const int status = head->status;
    if (status >= 200 && status <= 299) return std::move(response_body).value();
    return core::Err{RpcClientError::transport(fmt::format("HTTP {} {} from {}: {}", status, reason_phrase(status),
                                                           target, core::utf8_lossy(response_body.value())))};
  }
}

}  // namespace

core::Result<RpcClient, RpcClientError> rpc_connect_unix(std::string_view socket_path,
                                                         std::optional<std::chrono::milliseconds> timeout) {
  int fd = -1;
  if (int e = open_unix_stream(socket_path, fd, deadline_after(timeout))) {
    if (timeout && (e == EAGAIN || e == EWOULDBLOCK)) {
      return core::Err{RpcClientError::timeout(
          fmt::format("no connection to {} within {} ms", socket_path, timeout->count()))};
    }
    return core::Err{connect_error(socket_path, e)};
  }
  RpcClient client{std::string(socket_path)};
  give_back(client.pool(), fd);  // the probe's connection serves the first call
  return client;
}

core::Result<std::string, RpcClientError> rpc_post_unix(std::string_view socket_path,
                                                        std::string_view target,
                                                        std::string_view body,
                                                        std::optional<std::chrono::milliseconds> timeout) {
  return post(pool_for(socket_path), socket_path, target, body, timeout);
}

// --- the envelope ---------------------------------------------------------------

namespace {

const core::json::ParseOptions& response_parse_options() {
  // A repeated member of the envelope or of the error object is a fault;
  // repeats anywhere else (inside the result or the error's data, or in
  // members of other names, which are skipped) keep the last value.
  static const core::json::ParseOptions options = [] {
    core::json::ParseOptions o;
    o.keep_last_duplicates_under = {""};
    o.unique_members = {"/jsonrpc", "/result", "/error", "/id", "/error/code", "/error/message", "/error/data"};
    return o;
  }();
  return options;
}

// Shape faults are reported at the end of the value, where a reader that
// checks members after the closing brace finds them.
RpcClientError shape_error(std::string_view text, std::string message) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\n' || text[end - 1] == '\r' ||
                     text[end - 1] == '\t')) {
    --end;
  }
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  core::json::ParseError e{std::move(message), line, column};
  return RpcClientError::deserialization("Failed to parse response: " + e.to_string());
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

}  // namespace

core::Result<Value, RpcClientError> parse_rpc_response(std::string_view body) {
  namespace json = core::json;
  auto parsed = json::parse(body, response_parse_options());
  if (!parsed.ok()) {
    return core::Err{RpcClientError::deserialization("Failed to parse response: " + parsed.error().to_string())};
  }
  Value& v = parsed.value();
  if (!v.is_object()) return core::Err{shape_error(body, json::invalid_type(v, "struct JsonRpcResponse"))};

  auto jsonrpc = v.find("jsonrpc");
  if (jsonrpc == v.end()) return core::Err{shape_error(body, missing_field("jsonrpc"))};
  if (!jsonrpc->is_string()) return core::Err{shape_error(body, json::invalid_type(*jsonrpc, "a string"))};

  auto id = v.find("id");
  if (id == v.end()) return core::Err{shape_error(body, missing_field("id"))};
  if (auto r = json::read_u64(*id); !r.ok()) return core::Err{shape_error(body, r.error())};

  std::optional<JsonRpcError> error;
  if (auto e = v.find("error"); e != v.end() && !e->is_null()) {
    if (!e->is_object()) return core::Err{shape_error(body, json::invalid_type(*e, "struct JsonRpcError"))};
    auto code = e->find("code");
    if (code == e->end()) return core::Err{shape_error(body, missing_field("code"))};
    auto code_value = json::read_i64(*code);
    if (!code_value.ok()) return core::Err{shape_error(body, code_value.error())};
    auto message = e->find("message");
    if (message == e->end()) return core::Err{shape_error(body, missing_field("message"))};
    auto message_value = json::read_string(*message);
    if (!message_value.ok()) return core::Err{shape_error(body, message_value.error())};
    JsonRpcError rpc_error;
    rpc_error.code = code_value.value();
    rpc_error.message = std::move(message_value).value();
    if (auto data = e->find("data"); data != e->end() && !data->is_null()) rpc_error.data = std::move(*data);
    error = std::move(rpc_error);
  }

  if (error) return core::Err{RpcClientError::rpc(std::move(*error))};
  auto result = v.find("result");
  if (result == v.end() || result->is_null()) {
    return core::Err{RpcClientError::invalid_response("Response contains neither result nor error")};
  }
  return Value(std::move(*result));
}

// --- the call -------------------------------------------------------------------

namespace {

template <class J>
core::Result<std::string, std::string> serialize_request(std::string_view method, const J& params,
                                                         std::uint64_t id) {
  // Written piece by piece so the params are not copied into an envelope;
  // the member order is fixed: jsonrpc, method, params, id.
  auto method_text = core::json::write(OrderedValue(std::string(method)));
  if (!method_text.ok()) return core::Err{std::move(method_text).error()};
  auto params_text = core::json::write(params);
  if (!params_text.ok()) return core::Err{std::move(params_text).error()};
  std::string out;
  out.reserve(method_text->size() + params_text->size() + 48);
  out.append(R"({"jsonrpc":"2.0","method":)").append(*method_text);
  out.append(R"(,"params":)").append(*params_text);
  out.append(R"(,"id":)").append(std::to_string(id)).push_back('}');
  return out;
}

template <class J>
core::Result<std::string, RpcClientError> call_for_text(const RpcClient& client, std::string_view method,
                                                        const J& params) {
  const std::uint64_t id = client.take_id();
  auto request = serialize_request(method, params, id);
  if (!request.ok()) return core::Err{RpcClientError::serialization(std::move(request).error())};
  auto body = post(client.pool(), client.socket_path(), client.rpc_path(), request.value(), client.timeout());
  if (!body.ok()) return core::Err{std::move(body).error()};
  if (auto fault = core::find_utf8_fault(body.value())) {
    return core::Err{RpcClientError::deserialization("Response is not valid UTF-8: " + fault->to_string())};
  }
  return body;
}

template <class J>
core::Result<Value, RpcClientError> call(const RpcClient& client, std::string_view method, const J& params) {
  auto body = call_for_text(client, method, params);
  if (!body.ok()) return core::Err{std::move(body).error()};
  return parse_rpc_response(body.value());
}

}  // namespace

core::Result<std::string, std::string> serialize_rpc_request(std::string_view method, const OrderedValue& params,
                                                             std::uint64_t id) {
  return serialize_request(method, params, id);
}

core::Result<std::string, std::string> serialize_rpc_request(std::string_view method, const Value& params,
                                                             std::uint64_t id) {
  return serialize_request(method, params, id);
}

core::Result<Value, RpcClientError> rpc_call(const RpcClient& client, std::string_view method,
                                             const OrderedValue& params) {
  return call(client, method, params);
}

core::Result<Value, RpcClientError> rpc_call(const RpcClient& client, std::string_view method,
                                             const Value& params) {
  return call(client, method, params);
}

core::Result<std::string, RpcClientError> rpc_call_text(const RpcClient& client, std::string_view method,
                                                        const OrderedValue& params) {
  return call_for_text(client, method, params);
}

}  // namespace orvo::openrpc

// Conn: a raw HTTP/1.1 client for tests of servers on this listener, so a
// test sees exactly the bytes on the wire. Test code only; one thread each.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace orvo::core::http::testkit {

using namespace std::chrono_literals;

// A raw client, so the tests see exactly the bytes on the wire.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() {
    // The descriptor is -1 after a failed connect or a move, and then there is nothing to close.
    if (fd_ >= 0) ::close(fd_);
  }
  // Leaves -1 behind so that just one of the two destructors closes the descriptor. The buffer is
  // not carried over, so move a Conn before its first read.
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  bool ok() const { return fd_ >= 0; }

  static Conn unix_socket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most one byte less than the array into a zeroed struct keeps the path
    // null-terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return Conn(-1);
    }
    return Conn(fd);
  }
  static Conn tcp(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return Conn(-1);
    }
    return Conn(fd);
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      // The kernel may take only part of the data, so the loop sends the rest. Without
      // MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and end the test process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until `pred(buffer)` holds, the peer closes or `timeout` passes.
  template <class Pred>
  bool read_until(Pred pred, std::chrono::milliseconds timeout = 5s) {
    // The deadline is fixed once, so a peer that trickles bytes cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The predicate runs before any wait, so bytes left over from an earlier read can satisfy it
    // without touching the socket.
    while (!pred(buf_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
      // Zero is an orderly close and a negative value an error; both count as closed. The
      // predicate runs once more because sees_close tests the flag that was just set.
      if (n <= 0) {
        closed_ = true;
        return pred(buf_);
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
    return true;
  }

  struct Reply {
    int status = 0;
    std::string head;
    std::string body;
  };
  // One complete response (Content-Length framed), or status 0.
  Reply read_reply(std::chrono::milliseconds timeout = 5s) {
    Reply r;
    if (!read_until([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; },
                    timeout))
      return r;
    std::size_t end = buf_.find("\r\n\r\n");
    r.head = buf_.substr(0, end + 4);
    std::size_t length = 0;
    std::string lower = r.head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The search runs on a lowercased copy because header names ignore case. 15 is the length of
    // "content-length:", and strtoul skips the blank after it. Without the header the length stays
    // 0 and the body is empty.
    if (auto p = lower.find("content-length:"); p != std::string::npos)
      length = std::strtoul(lower.c_str() + p + 15, nullptr, 10);
    if (!read_until([&](const std::string& b) { return b.size() >= end + 4 + length; }, timeout))
      return r;
    r.body = buf_.substr(end + 4, length);
    // "HTTP/1.1 " is 9 characters, so the status digits start at index 9. It is set only once the
    // body is complete, so a reply cut short may have a head but keeps status 0.
    r.status = std::atoi(r.head.c_str() + 9);
    // Drops this reply only; bytes of a following one stay for the next call.
    buf_.erase(0, end + 4 + length);
    return r;
  }

  // True when the peer closes the connection within `timeout`.
  bool sees_close(std::chrono::milliseconds timeout = 5s) {
    read_until([this](const std::string&) { return closed_; }, timeout);
    return closed_;
  }

 private:
  int fd_;
  std::string buf_;
  bool closed_ = false;
};

// `extra` sits right before the blank line that ends the head, so each header line in it must
// bring its own "\r\n".
inline std::string post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

}  // namespace orvo::core::http::testkit

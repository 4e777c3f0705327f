#include "library/pdf/devtools_client.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <map>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "core/fs/atomic_write.hpp"
#include "core/fs/private_dirs.hpp"
#include "core/hash/hash.hpp"
#include "core/json/json.hpp"
#include "core/process/run.hpp"
#include "core/text/utf8.hpp"

namespace orvo::library {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using core::Err;
using core::Result;
using core::json::Value;

namespace {

// Printed PDFs of long books run to tens of megabytes of base64.
constexpr std::uint64_t kMaxMessageBytes = 512ull << 20;
constexpr auto kStartupTimeout = std::chrono::seconds(20);

struct Endpoint {
  std::string port;
  std::string path;
};

// The port file and the pid record are a line or two; the profile folder
// is a temporary one another process could have put anything in.
constexpr core::ReadLimits kProfileFileLimits = core::ReadLimits::read_back(4096);

// The browser writes its port and WebSocket path here once it listens.
std::optional<Endpoint> read_active_port(const std::filesystem::path& profile) {
  auto text = core::read_file(profile / "DevToolsActivePort", kProfileFileLimits);
  if (!text.ok()) return std::nullopt;
  std::istringstream in(*text);
  Endpoint e;
  if (!std::getline(in, e.port) || !std::getline(in, e.path) || e.port.empty() || e.path.empty()) {
    return std::nullopt;
  }
  return e;
}

// "<browser pid> <its start time> <owner pid> <its start time>": enough to
// tell after a crash whether the owner is gone and the pid still names the
// browser it started.
struct PidRecord {
  int browser = 0;
  std::uint64_t browser_started = 0;
  int owner = 0;
  std::uint64_t owner_started = 0;
};

std::optional<PidRecord> read_pid_record(const std::filesystem::path& profile) {
  auto text = core::read_file(profile / kBrowserPidFile, kProfileFileLimits);
  if (!text.ok()) return std::nullopt;
  std::istringstream in(*text);
  PidRecord r;
  if (!(in >> r.browser >> r.browser_started >> r.owner >> r.owner_started) || r.browser <= 1 || r.owner <= 0) {
    return std::nullopt;
  }
  return r;
}

bool alive_as_recorded(int pid, std::uint64_t started) {
  const auto now = core::process_start_time(pid);
  return now && *now == started;
}


// The text member `key` of an object; "" for anything else. Browser messages
// are read without trusting their shape.
std::string string_member(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Value& object_member(const Value& obj, std::string_view key) {
  static const Value kNull;
  if (!obj.is_object()) return kNull;
  const auto it = obj.find(key);
  return it != obj.end() ? *it : kNull;
}

std::string error_text(const Value& error) {
  const std::string message = string_member(error, "message");
  return message.empty() ? core::json::dump(error) : message;
}

}  // namespace

struct Browser::Impl {
  explicit Impl(core::ChildProcess c) : child(std::move(c)), ws(ioc) {}
  ~Impl() {
    beast::error_code ec;
    ws.next_layer().close(ec);
    // The profile and scratch files are thrown away with the caller's
    // directory, so the browser gets no time to tidy up: the whole group is
    // ended at once, which also takes helpers a crashed main process left.
    child.stop(std::chrono::milliseconds(0));
  }

  core::ChildProcess child;
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws;
  std::chrono::milliseconds idle{30000};
  std::int64_t next_id = 1;
  std::map<std::string, RequestFilter> filters;
  std::string loading_session;
  bool loaded = false;

  beast::flat_buffer buffer;
  bool read_pending = false;
  bool read_done = false;
  beast::error_code read_ec;

  Result<void, std::string> connect(const Endpoint& e) {
    beast::error_code ec;
    tcp::resolver resolver(ioc);
    const auto addrs = resolver.resolve("127.0.0.1", e.port, ec);
    if (ec) return Err{ec.message()};
    asio::connect(ws.next_layer(), addrs, ec);
    if (ec) return Err{ec.message()};
    ws.read_message_max(kMaxMessageBytes);
    ws.handshake("127.0.0.1:" + e.port, e.path, ec);
    if (ec) return Err{"WebSocket handshake: " + ec.message()};
    ws.text(true);
    return {};
  }

  // One message, or none when `deadline` passes first. A read still running
  // at the deadline stays pending and is finished by the next call.
  Result<std::optional<std::string>, std::string> read_message(Clock::time_point deadline) {
    if (!read_pending) {
      buffer.clear();
      read_done = false;
      read_pending = true;
      ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
        read_ec = ec;
        read_done = true;
      });
    }
    const auto idle_deadline = Clock::now() + idle;
    const auto until = std::min(deadline, idle_deadline);
    while (!read_done && Clock::now() < until) {
      ioc.restart();
      ioc.run_one_until(until);
    }
    if (!read_done) {
      if (until == idle_deadline && idle_deadline <= deadline) {
        return Err{fmt::format("no answer from the browser within {} ms", idle.count())};
      }
      return std::optional<std::string>();
    }
    read_pending = false;
    if (read_ec) return Err{read_ec.message()};
    return std::optional<std::string>(beast::buffers_to_string(buffer.data()));
  }

  Result<std::int64_t, std::string> send(std::string_view method, Value params, const std::string& session) {
    core::json::OrderedValue msg;
    const std::int64_t id = next_id++;
    msg["id"] = id;
    msg["method"] = method;
    msg["params"] = std::move(params);
    if (!session.empty()) msg["sessionId"] = session;
    const std::string text = core::json::dump(msg);
    beast::error_code ec;
    ws.write(asio::buffer(text), ec);
    if (ec) return Err{ec.message()};
    return id;
  }

  // Events are handled as they come; the answer tells whether `msg` was one.
  void on_event(const Value& msg) {
    const std::string method = string_member(msg, "method");
    const std::string session = string_member(msg, "sessionId");
    if (method == "Fetch.requestPaused") {
      const Value& params = object_member(msg, "params");
      const std::string request_id = string_member(params, "requestId");
      const std::string url = string_member(object_member(params, "request"), "url");
      const auto f = filters.find(session);
      const bool allowed = f != filters.end() && f->second(url);
      Value p = {{"requestId", request_id}};
      if (allowed) {
        (void)send("Fetch.continueRequest", std::move(p), session);
      } else {
        p["errorReason"] = "BlockedByClient";
        (void)send("Fetch.failRequest", std::move(p), session);
      }
    } else if (method == "Page.loadEventFired" && session == loading_session) {
      loaded = true;
    }
  }

  // Reads until `stop` holds or `deadline` passes; messages are parsed and
  // handed to `on_message` (events first go to on_event).
  template <class OnMessage>
  Result<bool, std::string> pump_until(Clock::time_point deadline, OnMessage&& on_message) {
    while (true) {
      ORVO_ASSIGN_OR_RETURN(auto text, read_message(deadline));
      if (!text) return false;
      auto parsed = core::json::parse(*text);
      if (!parsed.ok() || !parsed->is_object()) continue;  // not ours to judge
      if (parsed->contains("method")) {
        on_event(*parsed);
        if (on_message(*parsed)) return true;
        continue;
      }
      if (on_message(*parsed)) return true;
    }
  }

  Result<Value, std::string> call(std::string_view method, Value params, const std::string& session = {}) {
    ORVO_ASSIGN_OR_RETURN(const std::int64_t id, send(method, std::move(params), session));
    std::optional<Result<Value, std::string>> answer;
    ORVO_ASSIGN_OR_RETURN(
        const bool got, pump_until(Clock::time_point::max(), [&](const Value& msg) {
          const auto it = msg.find("id");
          if (it == msg.end() || !it->is_number_integer() || it->get<std::int64_t>() != id) return false;
          if (msg.contains("error")) {
            answer.emplace(Err{error_text(object_member(msg, "error"))});
          } else {
            const Value& result = object_member(msg, "result");
            answer.emplace(result.is_object() ? result : Value::object());
          }
          return true;
        }));
    if (!got || !answer) return Err{std::string("connection closed")};
    return std::move(*answer);
  }
};

Browser::Browser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Browser::Browser(Browser&&) noexcept = default;
Browser& Browser::operator=(Browser&&) noexcept = default;
Browser::~Browser() = default;

int Browser::pid() const { return impl_->child.pid(); }

std::vector<std::string> browser_command_line(const BrowserLaunch& options) {
  std::vector<std::string> argv = {options.executable.string(),
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + options.profile_dir.string()};
  argv.insert(argv.end(), options.extra_switches.begin(), options.extra_switches.end());
  return argv;
}

Result<Browser, std::string> Browser::launch(const BrowserLaunch& options) {
  std::vector<std::string> argv = browser_command_line(options);
  argv.push_back("--remote-debugging-port=0");
  argv.push_back("about:blank");
  core::ChildOutput output;
  output.inherit_stderr = false;
  output.own_group = true;
  core::ProcessOptions process;
  process.env = options.env;
  // The browser dies with the thread that prints (and so with a crashed
  // server); its helpers, in its group, are ended by the next start, which
  // finds the group in the pid file.
  process.end_with_owner = true;
  auto child = core::ChildProcess::spawn(argv, process, output);
  if (!child.ok()) return Err{child.error().to_string()};
  {
    const int pid = child->pid();
    const auto started = core::process_start_time(pid);
    const auto owner_started = core::process_start_time(::getpid());
    if (started && owner_started) {
      (void)core::write_file_atomic(options.profile_dir / kBrowserPidFile,
                                    fmt::format("{} {} {} {}\n", pid, *started, ::getpid(), *owner_started), 0600);
    }
  }
  auto impl = std::make_unique<Impl>(std::move(child).value());
  impl->idle = options.idle_timeout;

  const auto deadline = Clock::now() + kStartupTimeout;
  std::optional<Endpoint> endpoint;
  while (!(endpoint = read_active_port(options.profile_dir))) {
    if (!impl->child.running()) return Err{std::string("the browser exited during start-up")};
    if (Clock::now() >= deadline) return Err{std::string("the browser did not open its DevTools port in time")};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ORVO_TRY(impl->connect(*endpoint));
  return Browser(std::move(impl));
}

bool end_browser_left_in(const std::filesystem::path& profile_dir) {
  // A record is obeyed only when nobody but our own user could have written
  // it: one another user put there would have us kill a group of their
  // choosing (as root, any group). The caller has checked the print folder.
  if (!core::owned_alone(profile_dir, S_IFDIR) || !core::owned_alone(profile_dir / kBrowserPidFile, S_IFREG)) {
    return false;
  }
  const auto record = read_pid_record(profile_dir);
  if (!record) return false;
  // A live owner still prints there.
  if (alive_as_recorded(record->owner, record->owner_started)) return false;
  // Only the browser itself, known by its start time, proves the group is
  // the one we started: a pid that now names another process, or none (a
  // group whose leader is gone), is left alone.
  if (alive_as_recorded(record->browser, record->browser_started)) ::kill(-record->browser, SIGKILL);
  return true;
}

Result<std::string, std::string> Browser::new_tab() {
  ORVO_ASSIGN_OR_RETURN(const Value created, impl_->call("Target.createTarget", {{"url", "about:blank"}}));
  const std::string target = string_member(created, "targetId");
  if (target.empty()) return Err{std::string("no target id")};
  ORVO_ASSIGN_OR_RETURN(const Value attached,
                        impl_->call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}));
  std::string session = string_member(attached, "sessionId");
  if (session.empty()) return Err{std::string("no session id")};
  ORVO_TRY(impl_->call("Page.enable", Value::object(), session));
  return session;
}

Result<void, std::string> Browser::filter_requests(const std::string& session, RequestFilter filter) {
  impl_->filters[session] = std::move(filter);
  Value params = {{"patterns", Value::array({Value{{"urlPattern", "*"}}})}};
  ORVO_TRY(impl_->call("Fetch.enable", std::move(params), session));
  return {};
}

Result<void, std::string> Browser::navigate(const std::string& session, const std::string& url) {
  impl_->loading_session = session;
  impl_->loaded = false;
  ORVO_ASSIGN_OR_RETURN(const Value r, impl_->call("Page.navigate", {{"url", url}}, session));
  if (std::string e = string_member(r, "errorText"); !e.empty()) return Err{std::move(e)};
  return {};
}

Result<void, std::string> Browser::wait_for_load(const std::string& session, std::chrono::milliseconds timeout) {
  if (impl_->loading_session != session) return Err{std::string("no navigation in this tab")};
  if (impl_->loaded) return {};
  ORVO_ASSIGN_OR_RETURN(const bool done,
                        impl_->pump_until(Clock::now() + timeout, [&](const Value&) { return impl_->loaded; }));
  if (!done) return Err{fmt::format("the page did not finish loading within {} ms", timeout.count())};
  return {};
}

Result<void, std::string> Browser::pump_for(std::chrono::milliseconds duration) {
  ORVO_TRY(impl_->pump_until(Clock::now() + duration, [](const Value&) { return false; }));
  return {};
}

Result<std::string, std::string> Browser::print_to_pdf(const std::string& session, const std::string& params_json) {
  auto params = core::json::parse(params_json);
  if (!params.ok()) return Err{params.error().to_string()};
  ORVO_ASSIGN_OR_RETURN(const Value r, impl_->call("Page.printToPDF", std::move(params).value(), session));
  const Value& data = object_member(r, "data");
  if (!data.is_string()) return Err{std::string("no PDF data in the answer")};
  auto bytes = core::base64_decode(data.get_ref<const std::string&>());
  if (!bytes) return Err{std::string("the PDF data is not base64")};
  return std::move(*bytes);
}

}  // namespace orvo::library

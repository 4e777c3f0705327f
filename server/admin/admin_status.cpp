// The admin status and inspection methods: statistics, health, search, the
// book list, service logs and the external editor.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "ai/https_client.hpp"
#include "core/fs/unique_fd.hpp"
#include "core/logger/logger.hpp"
#include "core/process/run.hpp"
#include "library/books/book_list.hpp"
#include "library/vectorsdk/search_service.hpp"
#include "proc_sdk/service_logs.hpp"
#include "server/admin/admin_dispatch.hpp"

namespace orvo::server::admin {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The source name under which the search lines are written to the log.
constexpr std::string_view kSource = "orvo_books.server";

Value strings(const std::vector<std::string>& items) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Value out = Value::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

std::uint64_t whole_ms_between(Clock::time_point from, Clock::time_point to) {
  // The cast rounds down, so 1.9 ms is reported as 1. The steady clock does not run backwards, so
  // the difference stays non-negative as long as from was taken first.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The figures that admin_stats and admin_health have in common, gathered by overview().
struct Overview {
  std::size_t book_count = 0;
  library::LibraryNames names;
  bool embedder_connected = false;
};

Overview overview(const AdminContext& context) {
  Overview o;
  // The snapshot is shared, so counting copies no book.
  o.book_count = library::book_list_snapshot()->size();
  // This asks the embedder anew on each call, so statistics and health answers wait for the probe
  // when the embedder is slow or silent.
  o.embedder_connected = probe_embedder_info(context.app_state->embedder_url);
  o.names = library::current_library_names(context.app_state->library_names);
  return o;
}

// True once the peer at this socket path sends back at least one byte after an info request. What
// the reply says is not looked at.
bool probe_unix(const std::string& path) {
  sockaddr_un addr{};
  // The path must leave room for a closing zero byte, which the zeroed addr supplies. A path that
  // exactly fills sun_path is therefore refused too.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  // Limits each send and receive to three seconds, so a peer that accepts the connection but never
  // answers cannot block the caller for good.
  timeval tv{3, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return false;
  constexpr std::string_view kLine = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"info\",\"params\":[]}\n";
  std::size_t sent = 0;
  while (sent < kLine.size()) {
    // send may take only part of the line, so the loop goes on from the first unsent byte.
    // MSG_NOSIGNAL turns a closed connection into an error return, where SIGPIPE would by default
    // end the server.
    const ssize_t n = ::send(fd.get(), kLine.data() + sent, kLine.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  char buffer[4096];
  // Zero means the peer closed without a reply, and a negative result is an error or the timeout.
  // Both count as not connected.
  return ::recv(fd.get(), buffer, sizeof(buffer), 0) > 0;
}

}  // namespace

bool probe_embedder_info(const std::string& url) {
  constexpr std::string_view kUnix = "unix://";
  if (url.starts_with(kUnix)) return probe_unix(url.substr(kUnix.size()));
  ai::HttpsRequest request;
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = R"({"id":1,"jsonrpc":"2.0","method":"info","params":[]})";
  // A probe must not hold a statistics answer for long.
  request.timeout_secs = 5;
  auto response = ai::https_post(request);
  // Only the HTTP status counts, so a JSON-RPC error sent with status 200 still means that the
  // embedder is reachable.
  return response.ok() && response->status == 200;
}

std::string format_uptime(Clock::time_point started, Clock::time_point now) {
  // A start that lies after now gives 0s and not a negative time.
  const auto secs = now > started ? std::chrono::duration_cast<std::chrono::seconds>(now - started).count() : 0;
  // The two largest units are shown: 59 gives "59s", 3599 gives "59m 59s" and 3725 gives "1h 2m".
  // Hours are not turned into days, so 90000 gives "25h 0m".
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs < 3600) return fmt::format("{}m {}s", secs / 60, secs % 60);
  return fmt::format("{}h {}m", secs / 3600, (secs % 3600) / 60);
}

MethodOutcome admin_stats(const AdminContext& context) {
  Overview o = overview(context);
  Value libraries = Value::array();
  // Only the name of each library goes into the list; the display name paired with it is left out.
  for (const auto& [name, display] : o.names) libraries.push_back(name);
  return Value{{"book_count", o.book_count},
               {"embedder_connected", o.embedder_connected},
               {"embedder_url", context.app_state->embedder_url},
               {"libraries", std::move(libraries)},
               {"library_count", o.names.size()},
               {"uptime", format_uptime(context.started)}};
}

MethodOutcome admin_health(const AdminContext& context) {
  Overview o = overview(context);
  // The status is "ok" whenever this method answers. An unreachable embedder shows only in
  // embedder_connected.
  return Value{{"book_count", o.book_count},
               {"embedder_connected", o.embedder_connected},
               {"library_count", o.names.size()},
               {"status", "ok"},
               {"uptime", format_uptime(context.started)}};
}

MethodOutcome admin_search(const AdminContext& context, const Value& params) {
  auto query = text_param(params, "query");
  if (!query) return core::Err{invalid_params("Missing 'query' parameter")};
  std::optional<std::string> library = text_param(params, "library");
  // "namespace" is accepted as a second name for the same filter and is read only when "library"
  // gives no text. With neither, the library stays empty and the log line says "all".
  if (!library) library = text_param(params, "namespace");
  const std::optional<std::string> book = text_param(params, "book");
  const std::uint64_t limit = count_param(params, "limit").value_or(10);
  std::vector<std::string> topics;
  // A topics value that is not an array counts as no topics, and entries that are not strings are
  // skipped without an error.
  if (const Value* t = param(params, "topics"); t != nullptr && t->is_array()) {
    for (const Value& e : *t) {
      if (e.is_string()) topics.push_back(e.get<std::string>());
    }
  }

  core::console_log(kSource, core::LogLevel::Info,
                    fmt::format("[search] Admin search: '{}' in ns={}", *query, library.value_or("all")));
  const auto total_start = Clock::now();
  const auto search_start = Clock::now();
  const auto found =
      library::search_namespaces(search_config_for(*context.app_state), *query, book, topics, limit, library);
  // A reference into found, which therefore has to stay alive until the results are built.
  const auto& hits = found.hits;
  const auto end = Clock::now();
  const std::uint64_t total_ms = whole_ms_between(total_start, end);
  const std::uint64_t embedder_ms = whole_ms_between(search_start, end);
  core::console_log(kSource, core::LogLevel::Info,
                    fmt::format("[search] Found {} results for '{}' in {}ms", hits.size(), *query, total_ms));

  Value results = Value::array();
  for (const auto& h : hits) {
    // JSON has no way to write infinity or NaN, so a distance that is not finite is sent as null.
    results.push_back(Value{{"answer", h.answer},
                            {"book", h.book},
                            {"book_dir", h.book_dir},
                            {"display_title", h.title},
                            {"distance", std::isfinite(h.distance) ? Value(h.distance) : Value(nullptr)},
                            {"page", h.page},
                            {"question", h.question},
                            {"relevance_percent", h.relevance_percent},
                            {"topic", h.topic},
                            {"topic_color", h.topic_color}});
  }
  Value out{{"result_count", hits.size()},
            {"results", std::move(results)},
            {"timing", {{"embedder_ms", embedder_ms}, {"filter_ms", 0}, {"total_ms", total_ms}}}};
  // Why the results are few or none (a missing library, a failed embedder),
  // as search.query says it.
  if (!found.warning.empty()) out["warning"] = found.warning;
  return out;
}

MethodOutcome admin_books_get(const Value& params) {
  auto name = text_param(params, "name");
  if (!name) return core::Err{invalid_params("Missing 'name' parameter")};
  // Holding the snapshot keeps its books alive while the loop reads them.
  const auto books = library::book_list_snapshot();
  for (const auto& b : *books) {
    // The name alone decides and the first match is returned, so a book of the same name in a
    // later namespace would not be reached.
    if (b.name != *name) continue;
    return Value{{"name", b.name}, {"page_count", b.page_count}, {"path", b.path}, {"tags", strings(b.tags)},
                 {"title", b.title}};
  }
  return core::Err{invalid_params(fmt::format("Book '{}' not found", *name))};
}

MethodOutcome admin_books_list() {
  const auto books = library::book_list_snapshot();
  Value out = Value::array();
  for (const auto& b : *books) {
    // Unlike admin_books_get, each entry also carries the namespace and the source paths, which
    // help tell books of the same name apart.
    out.push_back(Value{{"name", b.name},
                        {"namespace", b.namespace_},
                        {"page_count", b.page_count},
                        {"path", b.path},
                        {"source_paths", strings(b.source_paths)},
                        {"tags", strings(b.tags)},
                        {"title", b.title}});
  }
  return Value{{"books", std::move(out)}};
}

MethodOutcome admin_collections_list() {
  const auto books = library::book_list_snapshot();
  Value out = Value::array();
  // A collection in this answer is simply a book, cut down to its name and page count.
  for (const auto& b : *books) out.push_back(Value{{"name", b.name}, {"page_count", b.page_count}});
  return Value{{"collections", std::move(out)}};
}

MethodOutcome admin_logs_get(const AdminContext& context, const Value& params) {
  const std::uint64_t limit = count_param(params, "limit").value_or(100);
  // The count is unsigned but the log call takes a signed number. Without the cap, a limit above
  // INT64_MAX would turn negative in the cast.
  const auto lines_wanted = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX));
  auto lines = proc_sdk::proc_logs_get_blocking(context.proc_socket, "orvo_books_server", lines_wanted);
  Value logs = Value::array();
  // When the process manager gives no lines, the answer is an empty list and not an error.
  if (lines) {
    // The id is the position within this answer, so the same log line can have another id in the
    // next one.
    for (std::size_t i = 0; i < lines->size(); ++i) logs.push_back(Value{{"id", i}, {"message", (*lines)[i]}});
  }
  return Value{{"logs", std::move(logs)}};
}

MethodOutcome admin_logs_clear() {
  // Nothing is deleted here. The call succeeds, and the message tells the client why the log stays
  // as it is.
  return Value{{"message", "OrvoProc logs are append-only"}, {"ok", true}};
}

MethodOutcome admin_editor_check() {
  auto ran = core::run_process({"which", "zed"});
  // Installed means that which ran and exited with success. If which itself cannot be started, the
  // answer is false as well.
  return Value{{"installed", ran.ok() && ran->success()}};
}

MethodOutcome admin_editor_open(const Value& params) {
  auto path = text_param(params, "path");
  if (!path) return core::Err{invalid_params("Missing 'path' parameter")};
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing, so a missing or
  // unreadable path ends in the same invalid-params answer.
  if (!fs::is_directory(*path, ec))
    return core::Err{invalid_params(fmt::format("Path does not exist or is not a directory: {}", *path))};
  // An absolute path always begins with "/", so the editor never reads it
  // as an option.
  const fs::path absolute = fs::absolute(*path, ec);
  if (ec) return core::Err{internal_error(fmt::format("Failed to open Zed: {}", ec.message()))};
  // The path is an argument of its own, so spaces in it need no quoting. lexically_normal tidies
  // it by its text alone: /a/b/../c becomes /a/c.
  auto child = core::ChildProcess::spawn({"zed", absolute.lexically_normal().string()});
  if (!child.ok()) return core::Err{internal_error(fmt::format("Failed to open Zed: {}", child.error().message))};
  // The editor runs on after the answer; this thread reaps it when it exits.
  std::thread([editor = std::move(child).value()]() mutable { editor.wait(); }).detach();
  // This says that the editor was started, not that it has opened the directory.
  return Value{{"ok", true}};
}

}  // namespace orvo::server::admin

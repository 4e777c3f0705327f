// libraries.list, libraries.get, server.health, the fixed admin.logs.*
// answers and rpc.discover.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "core/text/utf8.hpp"
#include "library/books/exported_book.hpp"
#include "library/library/display_names.hpp"
#include "library/vectorsdk/vector_store.hpp"
#include "library/books/book_list.hpp"
#include "server/web/rpc/embedder_probe.hpp"
#include "server/web/rpc/exported_books.hpp"
#include "server/web/rpc/openrpc_document.hpp"
#include "server/web/rpc/rpc_methods.hpp"

namespace orvo::server::rpc {

namespace fs = std::filesystem;

namespace {

Value optional_text(const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); }

Value book_object(const library::ExportedBook& book) {
  std::set<std::string> collections;
  for (const auto& p : book.pages) {
    if (!p.collection.empty()) collections.insert(p.collection);
  }
  Value style = nullptr;
  if (book.style) {
    style = Value{{"fontFamily", optional_text(book.style->font_family)},
                  {"fontSize", optional_text(book.style->font_size)},
                  {"pageSize", book.style->page_size}};
  }
  std::string name = book.folder.filename().string();
  if (!core::is_valid_utf8(name)) name.clear();
  return Value{{"author", optional_text(book.author)},
               {"collections", Value(std::vector<std::string>(collections.begin(), collections.end()))},
               {"fileCount", book.files.size()},
               {"generateToc", book.generate_toc},
               {"imageCount", book.images.size()},
               {"keywords", book.keywords},
               {"name", name},
               {"namespace", optional_text(book.namespace_)},
               {"pageCount", book.pages.size()},
               {"style", std::move(style)},
               {"subtitle", optional_text(book.subtitle)},
               {"title", book.title},
               {"tocDepth", book.toc_depth}};
}

}  // namespace

namespace {
// The whole seconds of a time as "YYYY-MM-DDTHH:MM:SS", kept per thread for
// the last second asked: gmtime_r takes the C library's time-zone lock, which
// every health answer of every I/O thread would otherwise queue on.
const std::string& utc_seconds_text(std::int64_t secs) {
  thread_local std::int64_t cached_secs = 0;
  thread_local std::string cached;
  if (cached.empty() || cached_secs != secs) {
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char base[32];
    std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
    cached = base;
    cached_secs = secs;
  }
  return cached;
}
}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::string out;
  out.reserve(48);
  out = utc_seconds_text(secs);
  char digits[16];
  if (frac != 0) {
    if (frac % 1'000'000 == 0) {
      std::snprintf(digits, sizeof digits, ".%03lld", static_cast<long long>(frac / 1'000'000));
    } else if (frac % 1'000 == 0) {
      std::snprintf(digits, sizeof digits, ".%06lld", static_cast<long long>(frac / 1'000));
    } else {
      std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(frac));
    }
    out += digits;
  }
  return out + "+00:00";
}

MethodResult rpc_libraries_list(const Value&, const AppState& app) {
  Value libraries = Value::array();
  const auto counts = book_folder_counts(app.libraries_dir);
  for (const auto& [name, display] : library::library_display_names(app.libraries_dir)) {
    auto count = counts.find(name);
    libraries.push_back(Value{{"bookCount", count == counts.end() ? 0 : count->second},
                              {"displayName", display},
                              {"name", name}});
  }
  return Value{{"libraries", std::move(libraries)}};
}

MethodResult rpc_libraries_get(const Value& params, const AppState& app) {
  const std::string* name = string_param(params, "name");
  if (name == nullptr) return rpc_error(kInvalidParams, "Invalid params: missing 'name' parameter");
  const std::string& library_name = *name;
  auto names = library::library_display_names(app.libraries_dir);
  // Only a name the listing produced reaches the file system.
  if (names.find(library_name) == names.end()) return rpc_error(kNotFound, "Library '" + library_name + "' not found");

  Value books = Value::array();
  std::uint64_t total_pages = 0;
  for_each_exported_book(app.libraries_dir, [&](const std::string& library, library::ExportedBook& book) {
    if (library != library_name) return;
    total_pages += book.pages.size();
    books.push_back(book_object(book));
  });
  std::size_t count = books.size();
  return Value{{"bookCount", count},
               {"books", std::move(books)},
               {"displayName", library::library_display_name(library_name)},
               {"name", library_name},
               {"totalPages", total_pages}};
}

namespace {
// The result written as text, members in the order a Value keeps them: the
// answer from memory is made without building a tree, and the pool's answer
// reads this same text, so the two cannot drift apart.
std::string server_health_text(const AppState& app, const EmbedderHealth& embedder) {
  // The names kept for the process (updated as libraries come and go), not
  // a walk of the books root per request.
  // None known counts as the one "default" library that the listing shows.
  const std::size_t libraries = std::max<std::size_t>(1, library::current_library_count(app.library_names));
  const bool connected = embedder.answered && embedder.models_loaded;
  std::string out;
  out.reserve(160);
  out.append(R"({"collectionsCount":)").append(std::to_string(libraries));
  out.append(R"(,"embedderConnected":)").append(connected ? "true" : "false");
  // Our own digits and separators only: nothing here needs escaping.
  out.append(R"(,"startTime":")").append(rfc3339_utc(std::chrono::system_clock::now()));
  out.append(R"(","status":"ok","uptime":0,"version":")").append(kServerVersion).append(R"("})");
  return out;
}
}  // namespace

MethodResult rpc_server_health(const Value&, const AppState& app) {
  auto text = server_health_text(
      app, probe_embedder_health(app.embedder_url, kHealthProbeTimeout, app.health_keep_time));
  auto value = core::json::parse(text);
  if (!value.ok()) return rpc_error(kInternalError, "Internal error: " + value.error().to_string());
  return std::move(value).value();
}

std::optional<std::string> rpc_server_health_from_memory(const Value&, const AppState& app) {
  EmbedderHealthChecks* checks = embedder_health_checks(app.embedder_url);
  // No socket to ask: the check would answer "not connected" at once.
  if (checks == nullptr) return server_health_text(app, EmbedderHealth{});
  auto kept = checks->recent(app.health_keep_time);
  if (!kept) return std::nullopt;
  return server_health_text(app, *kept);
}

MethodResult rpc_admin_logs_get(const Value&, const AppState&) { return Value{{"logs", Value::array()}}; }

MethodResult rpc_admin_logs_clear(const Value&, const AppState&) {
  return Value{{"message", "OrvoProc logs are append-only"}, {"ok", true}};
}

MethodResult rpc_discover(const Value&, const AppState&) { return openrpc_document(); }

}  // namespace orvo::server::rpc

// The admin library methods: list, read, create, update and delete libraries
// below the books root, and start re-scans and re-embeds.
#include <chrono>

#include <fmt/format.h>

#include "core/logger/logger.hpp"
#include "core/text/utf8.hpp"
#include "library/books/book_list.hpp"
#include "library/library/config_sync.hpp"
#include "library/library/display_names.hpp"
#include "library/library/library_files.hpp"
#include "library/vectorsdk/search_service.hpp"
#include "server/admin/admin_dispatch.hpp"

namespace orvo::server::admin {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSource = "orvo_books.server";

void info(const std::string& line) { core::console_log(kSource, core::LogLevel::Info, line); }
void warn(const std::string& line) { core::console_log(kSource, core::LogLevel::Warn, line); }
void error(const std::string& line) { core::console_log(kSource, core::LogLevel::Error, line); }

// Durations are cut, not rounded: 1999 microseconds give 1. The clock is steady, so a change of
// the system time cannot make the difference negative.
std::uint64_t whole_ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// A path is raw bytes and need not be valid UTF-8, which JSON text must be. The text is for
// display: a path with invalid bytes cannot be rebuilt from it.
std::string path_text(const fs::path& p) { return core::utf8_lossy(p.native()); }

// The same answer serves an unusable name, a missing directory and a missing config, so a caller
// cannot tell these apart from the reply.
MethodError not_found(std::string_view name) { return invalid_params(fmt::format("Library '{}' not found", name)); }

// The requested name, or the error of its absence.
core::Result<std::string, MethodError> library_name(const Value& params) {
  auto name = text_param(params, "name");
  if (!name) return core::Err{invalid_params("Missing 'name' parameter")};
  return *name;
}

// Only a valid name is ever joined to the books root.
core::Result<std::string, MethodError> existing_name(const Value& params) {
  // Checks the form of the name, not the disk; the methods that call this look for the library
  // themselves. A bad form such as ".." or "a/b" is reported as not found.
  auto name = library_name(params);
  if (!name.ok()) return name;
  if (!library::is_single_path_component(*name)) return core::Err{not_found(*name)};
  return name;
}

// Follows links, so a dangling link gives false, and so does a path that cannot be examined.
bool status_readable(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

// Entries that are directories once links are followed, hidden ones too.
std::uint64_t count_dirs(const fs::path& dir) {
  std::uint64_t n = 0;
  std::error_code ec;
  // A missing directory sets ec, the loop does not start and the count is 0. An error midway ends
  // the loop and returns the count so far.
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Kept apart from ec, which the loop condition tests: an entry that cannot be examined, such
    // as a link loop, is skipped without ending the count.
    std::error_code entry_ec;
    if (fs::is_directory(it->path(), entry_ec)) ++n;
  }
  return n;
}

// Wrongly typed fields fall back to absent or false, and an entry that is no object still yields a
// source with nothing set, so the list keeps its length. Note that pull defaults to false here but
// to true in admin_export.
std::vector<library::ScanSource> scans_from(const Value& list) {
  std::vector<library::ScanSource> scans;
  for (const Value& e : list) {
    library::ScanSource s;
    s.git_url = text_param(e, "git_url");
    s.path = text_param(e, "path");
    s.pull = bool_param(e, "pull").value_or(false);
    s.reset = bool_param(e, "reset").value_or(false);
    scans.push_back(std::move(s));
  }
  return scans;
}

// Absent text becomes JSON null, which keeps it distinct from an empty string.
Value optional_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

// Body of the re-scan job. The hook receives just the app state, so the name labels the log lines
// and does not narrow the export.
void rescan_job(const std::string& name, const std::shared_ptr<const AppState>& app, const AdminHooks& hooks) {
  info(fmt::format("[rescan:{}] Rescan triggered for library '{}'", name, name));
  const auto start = Clock::now();
  auto exported = hooks.export_all_books(app);
  if (!exported.ok()) {
    error(fmt::format("[rescan:{}] Rescan failed after {}ms: {}", name, whole_ms_since(start), exported.error()));
    // Leaving here keeps the current book list in place after a failed export.
    return;
  }
  // Must follow the export: rebuilt earlier, the list would miss the books just written.
  library::rebuild_book_list(app->libraries_dir);
  info(fmt::format("[rescan:{}] Rescan complete in {}ms", name, whole_ms_since(start)));
}

// Body of the re-embed job. By the time it runs, admin_library_reembed has taken the library out
// of the indexed set.
void reembed_job(const std::string& name, const std::shared_ptr<const AppState>& app) {
  info(fmt::format("[reembed:{}] Force re-embed triggered for library '{}'", name, name));
  const auto start = Clock::now();
  // Every page is embedded afresh, whatever the store already holds.
  library::IndexBookOptions options;
  options.force = true;
  library::index_namespace_books({app->embedder_url, app->libraries_dir}, name, options);
  info(fmt::format("[reembed:{}] Re-embed complete in {}ms", name, whole_ms_since(start)));
}

}  // namespace

// Lists directories, not configs: a library without library.toml appears with has_config false and
// a display name derived from its directory name. A stored display name is used even when it is
// empty.
MethodOutcome admin_library_list(const AppState& app) {
  Value libraries = Value::array();
  for (const std::string& name : library::list_namespaces(app.libraries_dir)) {
    const fs::path dir = app.libraries_dir / name;
    auto config = library::load_library_config(app.libraries_dir, name);
    auto state = library::load_doctree_state(app.libraries_dir, name);
    libraries.push_back(Value{{"books", count_dirs(dir / "books")},
                              {"collections", count_dirs(dir / "collections")},
                              {"display_name", config ? config->display_name : library::library_display_name(name)},
                              {"has_config", config.has_value()},
                              {"name", name},
                              {"pages", state ? state->total_pages : 0},
                              {"path", path_text(dir)}});
  }
  return Value{{"libraries", std::move(libraries)}};
}

// Needs a loadable config, so a directory that admin_library_list shows with has_config false is
// not found here.
MethodOutcome admin_library_get(const AppState& app, const Value& params) {
  ORVO_ASSIGN_OR_RETURN(std::string name, existing_name(params));
  auto config = library::load_library_config(app.libraries_dir, name);
  if (!config) return core::Err{not_found(name)};
  auto state = library::load_doctree_state(app.libraries_dir, name);
  Value scans = Value::array();
  for (const auto& s : config->scans) {
    scans.push_back(Value{{"git_url", optional_text(s.git_url)},
                          {"path", optional_text(s.path)},
                          {"pull", s.pull},
                          {"reset", s.reset}});
  }
  // Null means that there is no scan state yet; an empty array means a state that lists no
  // collections.
  Value collections = nullptr;
  if (state) {
    collections = Value::array();
    for (const auto& c : state->collections) collections.push_back(c);
  }
  return Value{{"display_name", config->display_name},
               {"name", config->name},
               {"path", path_text(app.libraries_dir / name)},
               {"scans", std::move(scans)},
               {"state",
                {{"collections", std::move(collections)},
                 {"last_scan_ts", state ? state->last_scan_ts : 0},
                 {"total_pages", state ? state->total_pages : 0}}}};
}

// Applies is_valid_library_name, a stricter rule than the path check of the other methods, because
// this name becomes a directory and later appears in log lines, which a line feed would split.
MethodOutcome admin_library_create(const AppState& app, const Value& params) {
  ORVO_ASSIGN_OR_RETURN(std::string name, library_name(params));
  if (!library::is_valid_library_name(name))
    return core::Err{invalid_params(fmt::format("Invalid library name '{}'", name))};
  // Looks for the config file, not the directory, so a directory that already holds collections
  // can be given a config without losing them.
  if (status_readable(app.libraries_dir / name / "library.toml"))
    return core::Err{invalid_params(fmt::format("Library '{}' already exists", name))};
  library::LibraryConfig config;
  config.name = name;
  // Text of the wrong type counts as absent: with name "docs" and display_name 5, the display name
  // is "docs".
  config.display_name = text_param(params, "display_name").value_or(name);
  if (const Value* scans = param(params, "scans"); scans != nullptr && scans->is_array()) {
    config.scans = scans_from(*scans);
  }
  if (auto saved = library::save_library_config(app.libraries_dir, config); !saved.ok())
    return core::Err{internal_error("Failed to save: " + saved.error().message)};
  return Value{{"name", name}, {"ok", true}, {"path", path_text(app.libraries_dir / name)}};
}

// Changes just the fields that are present with the right type. For scans, [] clears the list,
// while "no" leaves the stored one alone.
MethodOutcome admin_library_update(const AppState& app, const Value& params) {
  ORVO_ASSIGN_OR_RETURN(std::string name, existing_name(params));
  auto config = library::load_library_config(app.libraries_dir, name);
  if (!config) return core::Err{not_found(name)};
  if (auto display = text_param(params, "display_name")) config->display_name = std::move(*display);
  if (const Value* scans = param(params, "scans"); scans != nullptr && scans->is_array()) {
    config->scans = scans_from(*scans);
  }
  // The file goes back where it was read from: a name stored in it must not
  // steer the write to another library's directory (or out of the root).
  config->name = name;
  if (auto saved = library::save_library_config(app.libraries_dir, *config); !saved.ok())
    return core::Err{internal_error("Failed to save: " + saved.error().message)};
  return Value{{"ok", true}};
}

// Removes the files first and the records after, so a failed removal leaves the records as they
// were.
MethodOutcome admin_library_delete(const AppState& app, const Value& params) {
  ORVO_ASSIGN_OR_RETURN(std::string name, existing_name(params));
  const fs::path dir = app.libraries_dir / name;
  std::error_code ec;
  // Looks at the entry itself without following it, so a link is recognised as a link and a
  // dangling one can still be deleted.
  const fs::file_status status = fs::symlink_status(dir, ec);
  if (ec || !fs::exists(status)) return core::Err{not_found(name)};
  if (fs::is_symlink(status)) {
    // Takes away the link alone; the directory it points to stays.
    fs::remove(dir, ec);
  } else if (!fs::is_directory(status)) {
    // A plain file is left in place, and the error set here goes out through the shared failure
    // reply below.
    ec = std::make_error_code(std::errc::not_a_directory);
  } else {
    fs::remove_all(dir, ec);
  }
  if (ec) return core::Err{internal_error(fmt::format("Failed to delete: {} (os error {})", ec.message(), ec.value()))};

  // Everything that would bring the library back: its record in the store
  // (restored to disk at start), the book list, the names and the indexed set.
  if (auto forgotten = library::forget_library_config(app.embedder_url, name); !forgotten.ok())
    warn(fmt::format("Cannot remove the stored config of library '{}': {}", name, forgotten.error()));
  // Has to come after the removal, or the rebuild would find the deleted books on disk and list
  // them again.
  library::rebuild_book_list(app.libraries_dir);
  library::remove_library_name(name, app.library_names);
  library::unmark_namespace_indexed(name);
  return Value{{"ok", true}};
}

// Replies once the job is queued, so a failing export shows up in the log and not in the answer.
// The directory is enough; no library.toml is required.
MethodOutcome admin_library_rescan(const std::shared_ptr<const AppState>& app, const AdminRuntime& runtime,
                                   const Value& params) {
  ORVO_ASSIGN_OR_RETURN(std::string name, existing_name(params));
  if (!status_readable(app->libraries_dir / name)) return core::Err{not_found(name)};
  // Tested before queuing, because calling an empty std::function throws, and that would happen
  // inside the job after the caller had been told it started.
  if (!runtime.hooks.export_all_books) return core::Err{internal_error("Rescan is not available: no library export")};
  // The job can outlive this request, so it owns copies of the name and the hooks and a share of
  // the app state.
  const bool started =
      runtime.start_job([name, app, hooks = runtime.hooks] { rescan_job(name, app, hooks); });
  if (!started) return core::Err{internal_error("Rescan could not be started: the server is shutting down")};
  return Value{{"message", fmt::format("Rescan started for '{}'", name)}, {"ok", true}};
}

MethodOutcome admin_library_reembed(const std::shared_ptr<const AppState>& app, const AdminRuntime& runtime,
                                    const Value& params) {
  ORVO_ASSIGN_OR_RETURN(std::string name, existing_name(params));
  if (!status_readable(app->libraries_dir / name)) return core::Err{not_found(name)};
  // Unmarked before the job is queued: done afterwards, it could run once a quick job had finished
  // and wipe the mark which that indexing had just set.
  library::unmark_namespace_indexed(name);
  if (!runtime.start_job([name, app] { reembed_job(name, app); }))
    return core::Err{internal_error("Re-embed could not be started: the server is shutting down")};
  return Value{{"message", fmt::format("Re-embed started for '{}'", name)}, {"ok", true}};
}

}  // namespace orvo::server::admin

/*
 * Turns the parsed serve options, the environment and fixed defaults into one AppState, then
 * derives from it the smaller configurations and the printed start-up lines. build_app_state does
 * the resolving, so the functions that take a state read finished values and look up no defaults
 * themselves. An optional text without a value stands for a feature that is not configured.
 */
#include "server/app_state.hpp"

#include <cstdlib>
#include <system_error>

#include "core/text/fix.hpp"
#include "core/text/utf8.hpp"
#include "embedder_sdk/socket_paths.hpp"

namespace orvo::server {

namespace {

std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  // Invalid UTF-8 counts as unset, so the caller falls back to its default. An empty value is
  // valid UTF-8 and passes through as it is.
  if (v == nullptr || !core::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> non_empty(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

std::string default_proc_socket() {
  if (auto v = utf8_env("ORVO_PROC_SOCKET")) return *v;
  const std::string home = utf8_env("HOME").value_or("/root");
  return home + "/orvo/var/sockets/orvo_proc/rpc.sock";
}

std::filesystem::path docs_tool_path() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The error_code overload reports an unreadable link in ec instead of throwing. The bare name is
  // then a relative path.
  if (ec || !self.has_parent_path()) return "orvo_docs";
  return self.parent_path() / "orvo_docs";
}

AppState build_app_state(const ServeArgs& args) {
  AppState s;
  // Only the default has its "~" expanded; a given directory is taken literally, so "~/given"
  // stays "~/given".
  s.libraries_dir = args.libraries_dir ? std::filesystem::path(*args.libraries_dir)
                                       : core::expand_home_prefix("~/orvo/var/books");
  s.proc_socket = default_proc_socket();
  s.docs_dir = docs_tool_path();
  s.embedder_url = args.embedder_url ? *args.embedder_url : embedder_sdk::embedder_socket_url();
  // startup_lines tests these optionals for presence alone, so an empty text has to become absent
  // here or it would be announced as enabled.
  s.password = non_empty(args.password);
  s.orvo_secret = non_empty(args.orvo_secret);
  s.orvo_auth_url = non_empty(args.orvo_auth_url);
  s.ai_concurrency = args.ai_concurrency;
  s.force_reindex = args.force_reindex;
  s.push_ai = args.push_ai;
  s.skip_discover = args.skip_discover;
  return s;
}

std::vector<std::string> startup_lines(const AppState& state) {
  std::vector<std::string> lines;
  lines.push_back(std::string("Starting Orvo Books Server v") + kServerVersion);
  lines.push_back("  Libraries dir: " + state.libraries_dir.string());
  lines.push_back("  AI concurrency: " + std::to_string(state.ai_concurrency));
  if (state.password) lines.push_back("  Auth:      Basic Auth enabled (user: orvo)");
  if (state.orvo_secret) lines.push_back("  Admin:     JWT auth enabled (orvo_auth)");
  return lines;
}

library::ops::OpsConfig ops_config_for(const AppState& state) {
  library::ops::OpsConfig config;
  config.libraries_dir = state.libraries_dir;
  config.embedder_url = state.embedder_url;
  config.ai_concurrency = state.ai_concurrency;
  config.force_reindex = state.force_reindex;
  config.push_ai = state.push_ai;
  config.skip_discover = state.skip_discover;
  return config;
}

library::SearchServiceConfig search_config_for(const AppState& state) {
  library::SearchServiceConfig config{state.embedder_url, state.libraries_dir, state.search_timeout_ms};
  // A pointer to the map inside `state`, not a copy: a temporary AppState passed here would leave
  // it dangling.
  config.startup_library_names = &state.library_names;
  return config;
}

}  // namespace orvo::server

// AppState: the start-up configuration of the server, built once from the
// command line, the environment and fixed defaults.
//
// It is completed by the start-up (library_names) and then shared read-only
// through a std::shared_ptr<const AppState> with every handler and the
// background work; nothing changes it afterwards, so readers take no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "library/ops/ops_config.hpp"
#include "library/vectorsdk/search_service.hpp"
#include "server/cli.hpp"

namespace orvo::server {

struct AppState {
  std::filesystem::path libraries_dir;
  std::string embedder_url;
  std::string proc_socket;
  std::filesystem::path docs_dir;  // the documentation tool itself, beside the executable
  std::optional<std::string> password;
  std::optional<std::string> orvo_secret;
  std::optional<std::string> orvo_auth_url;
  std::map<std::string, std::string> library_names;  // library name -> display name
  std::size_t ai_concurrency = 20;
  // How long a health outcome of the embedder stands for its state (GET
  // /health and server.health); zero checks on every request.
  std::chrono::milliseconds health_keep_time{1000};
  // Bounds each embedder call of a search (the search's deadline).
  std::uint64_t search_timeout_ms = 30000;
  bool force_reindex = false;
  bool push_ai = false;
  bool skip_discover = false;
};

// The configuration of one run; reads HOME, ORVO_PROC_SOCKET and, for the
// embedder default, the socket directory's variables.
AppState build_app_state(const ServeArgs& args);

// The process-manager socket: ORVO_PROC_SOCKET when set and valid UTF-8, else
// <HOME or /root>/orvo/var/sockets/orvo_proc/rpc.sock.
std::string default_proc_socket();

// <directory of the running executable>/orvo_docs, or "orvo_docs".
std::filesystem::path docs_tool_path();

// What the library operations need of the start-up configuration.
library::ops::OpsConfig ops_config_for(const AppState& state);

// What the search service needs of it; refers to `state`, which must
// outlive the search.
library::SearchServiceConfig search_config_for(const AppState& state);

// The lines printed before the server run, in order.
std::vector<std::string> startup_lines(const AppState& state);

}  // namespace orvo::server

// The command line of orvo_books_server: the root command and its one
// subcommand `serve` (hidden alias `_serve`), which carries every option.
//
// The environment fallbacks are read while parsing, once, before
// settings.toml reaches the environment, so a value copied from that file
// never changes the options of the same run. Parsing writes nothing itself:
// the outcome carries the texts meant for standard output and standard error
// and the exit status, so that main decides where they go.
//
// Thread safety: parse_command_line reads the environment; call it before
// other threads start.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace orvo::server {

inline constexpr const char* kServerVersion = "0.1.5";

struct ServeArgs {
  std::optional<std::string> libraries_dir;
  std::optional<std::string> embedder_url;
  bool force_reindex = false;
  std::optional<std::string> password;
  std::optional<std::string> orvo_secret;
  std::optional<std::string> orvo_auth_url;
  bool push_ai = false;
  bool skip_discover = false;
  std::size_t ai_concurrency = 20;
};

struct CliOutcome {
  // Present when the server is to run; otherwise the process ends with
  // `exit_code` after printing `out` and `err`.
  std::optional<ServeArgs> serve;
  int exit_code = 0;
  std::string out;
  std::string err;
};

// `argv` includes the program name.
CliOutcome parse_command_line(const std::vector<std::string>& argv);

// Overwrites, in place, the values of --password and --orvo-secret (both
// "--opt value" and "--opt=value") with NUL bytes, so that once parsed they no
// longer show in the process list (/proc/<pid>/cmdline is this memory). The
// option names stay. Call after parse_command_line, before other threads.
void wipe_secret_arguments(int argc, char** argv);

}  // namespace orvo::server

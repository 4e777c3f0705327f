// orvo_books_server: the document-library server (`serve`).
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "ai/https_client.hpp"
#include "core/logger/logger.hpp"
#include "core/process/stop_signals.hpp"
#include "server/ai_settings.hpp"
#include "server/app_state.hpp"
#include "server/cli.hpp"
#include "server/routes.hpp"
#include "server/run_server.hpp"

int main(int argc, char** argv) {
  using namespace orvo;
  // Before any thread: the signal mask is inherited, and libcurl's global
  // set-up is not thread-safe. A peer that goes away mid-answer must not
  // end the process.
  const core::StopSignals stop_signals;
  ::signal(SIGPIPE, SIG_IGN);
  ai::https_global_init();

  const server::CliOutcome cli = server::parse_command_line(std::vector<std::string>(argv, argv + argc));
  server::wipe_secret_arguments(argc, argv);
  if (!cli.serve) {
    std::fputs(cli.out.c_str(), stdout);
    std::fputs(cli.err.c_str(), stderr);
    return cli.exit_code;
  }

  server::AppState app = server::build_app_state(*cli.serve);
  server::apply_ai_settings_to_env(server::load_ai_settings());
  for (const auto& line : server::startup_lines(app))
    core::console_log("orvo_books.server", core::LogLevel::Info, line);

  server::ServerHooks hooks = server::default_server_hooks();
  hooks.wait_for_stop = [&stop_signals] { return stop_signals.wait(); };
  const std::string proc_socket = app.proc_socket;
  auto result = server::run_server(std::move(app), proc_socket, std::move(hooks));
  if (!result.ok()) {
    std::fflush(stdout);
    std::cerr << "Error: " << result.error() << std::endl;
    return 1;
  }
  return 0;
}

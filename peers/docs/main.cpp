// orvo_docs: the documentation tool stand-in that the server's docs.* jobs
// run.
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "core/fs/atomic_write.hpp"
#include "core/http/server.hpp"
#include "core/process/stop_signals.hpp"
#include "peers/docs/docs_site.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvo;
using namespace orvo::peers;

constexpr const char* kHelp =
    "orvo_docs: a small local documentation tool, in place of the one the\n"
    "server's docs.* methods drive, so those jobs run offline.\n"
    "\n"
    "A site is a folder of Markdown pages; building writes <path>/build/index.html,\n"
    "which lists the pages found (they are listed, not rendered).\n"
    "\n"
    "  orvo_docs new --name NAME --path PATH [--force]   a new site, then built\n"
    "  orvo_docs generate [--] PATH                      build the site at PATH\n"
    "  orvo_docs install-template --path PATH [--reset]  write PATH/template.html\n"
    "  orvo_docs update-template --path PATH             rewrite PATH/template.html\n"
    "  orvo_docs build --path PATH                       build the site at PATH\n"
    "  orvo_docs dev --path PATH --host HOST --port N    serve PATH/build on loopback\n"
    "  orvo_docs publish --path PATH --name NAME         build, copy to PATH/publish/NAME\n"
    "  orvo_docs publish-dev --path PATH --name NAME     build, copy to PATH/publish-dev/NAME\n";

struct Args {
  std::string command;
  std::map<std::string, std::string> options;  // "--path" -> value
  std::vector<std::string> flags;              // "--force"
  std::vector<std::string> positional;
};

// Options take the next word as their value whatever it looks like, so a
// path beginning with "-" is still a path; after "--" every word is
// positional.
bool parse(int argc, char** argv, Args& out, std::string& fault) {
  if (argc < 2) {
    fault = "no command given";
    return false;
  }
  out.command = argv[1];
  static const std::vector<std::string> kValued = {"--name", "--path", "--host", "--port"};
  static const std::vector<std::string> kFlags = {"--force", "--reset"};
  bool only_positional = false;
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    if (only_positional) {
      out.positional.push_back(word);
    } else if (word == "--") {
      only_positional = true;
    } else if (std::find(kValued.begin(), kValued.end(), word) != kValued.end()) {
      if (i + 1 >= argc) {
        fault = word + " needs a value";
        return false;
      }
      out.options[word] = argv[++i];
    } else if (std::find(kFlags.begin(), kFlags.end(), word) != kFlags.end()) {
      out.flags.push_back(word);
    } else if (word.starts_with("-")) {
      fault = "unknown option " + word;
      return false;
    } else {
      out.positional.push_back(word);
    }
  }
  return true;
}

bool has_flag(const Args& a, const char* f) { return std::find(a.flags.begin(), a.flags.end(), f) != a.flags.end(); }

int usage_error(const std::string& fault) {
  std::cerr << "orvo_docs: " << fault << "\n\n" << kHelp;
  return 2;
}

int outcome(const core::Result<void, std::string>& r) {
  if (r.ok()) return 0;
  std::cerr << "orvo_docs: " << r.error() << std::endl;
  return 1;
}

// Serves the built site until SIGTERM or Ctrl+C; loopback only.
int serve(const fs::path& site, const std::string& host, const std::string& port_text,
          const core::StopSignals& stop_signals) {
  std::uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9' || port > 65535) return usage_error("not a port: " + port_text);
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port_text.empty() || port > 65535) return usage_error("not a port: " + port_text);
  std::error_code ec;
  if (!fs::is_directory(site / "build", ec)) {
    auto built = build_docs_site(site, std::cout);
    if (!built.ok()) return outcome(core::Err{built.error()});
  }
  const fs::path build_root = fs::canonical(site / "build", ec);
  if (ec) return outcome(core::Err{"cannot open " + (site / "build").string()});
  auto handler = [build_root](const core::http::Request& req) {
    if (req.method != "GET" && req.method != "HEAD") return core::http::Response::text(405, "Method Not Allowed\n");
    std::string rel(req.path());
    if (rel.empty() || rel.back() == '/') rel += "index.html";
    std::error_code e;
    const fs::path file = fs::weakly_canonical(build_root / fs::path(rel).relative_path(), e);
    // Only files inside the build folder are served.
    auto [root_end, file_it] = std::mismatch(build_root.begin(), build_root.end(), file.begin(), file.end());
    if (e || root_end != build_root.end()) return core::http::Response::text(404, "Not Found\n");
    auto body = core::read_file(file);
    if (!body.ok()) return core::http::Response::text(404, "Not Found\n");
    core::http::Response r;
    r.body = std::move(body).value();
    r.set_header("Content-Type", file.extension() == ".html" ? "text/html; charset=utf-8" : "application/octet-stream");
    return r;
  };
  const std::string bind_host = host == "localhost" ? "127.0.0.1" : host;
  auto server = core::http::Server::listen_tcp(bind_host, static_cast<std::uint16_t>(port), handler);
  if (!server.ok()) return outcome(core::Err{server.error().to_string()});
  std::cout << "orvo_docs: serving " << build_root.string() << " on http://" << host << ":" << server.value()->port()
            << "/" << std::endl;
  stop_signals.wait();
  server.value()->stop();
  server.value()->wait();
  std::cout << "orvo_docs: stopped" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const core::StopSignals stop_signals;
  signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << kHelp;
    return 0;
  }
  Args a;
  std::string fault;
  if (!parse(argc, argv, a, fault)) return usage_error(fault);
  auto opt = [&](const char* key) -> const std::string* {
    auto it = a.options.find(key);
    return it == a.options.end() ? nullptr : &it->second;
  };
  const std::string* path = opt("--path");
  const std::string* name = opt("--name");

  if (a.command == "generate") {
    if (a.positional.size() != 1) return usage_error("generate takes one path");
    auto built = build_docs_site(a.positional[0], std::cout);
    return built.ok() ? 0 : outcome(core::Err{built.error()});
  }
  if (!a.positional.empty()) return usage_error("unexpected argument " + a.positional[0]);
  if (path == nullptr) return usage_error(a.command + " needs --path");
  if (a.command == "new") {
    if (name == nullptr) return usage_error("new needs --name");
    return outcome(new_docs_site(*name, *path, has_flag(a, "--force"), std::cout));
  }
  if (a.command == "install-template") return outcome(install_docs_template(*path, has_flag(a, "--reset"), std::cout));
  if (a.command == "update-template") return outcome(install_docs_template(*path, true, std::cout));
  if (a.command == "build") {
    auto built = build_docs_site(*path, std::cout);
    return built.ok() ? 0 : outcome(core::Err{built.error()});
  }
  if (a.command == "dev") {
    const std::string* host = opt("--host");
    const std::string* port = opt("--port");
    return serve(*path, host ? *host : "localhost", port ? *port : "3000", stop_signals);
  }
  if (a.command == "publish" || a.command == "publish-dev") {
    if (name == nullptr) return usage_error(a.command + " needs --name");
    return outcome(publish_docs_site(*path, *name, a.command, std::cout));
  }
  return usage_error("unknown command " + a.command);
}

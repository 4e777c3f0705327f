// Fixtures of the admin tests: a temporary directory, small books roots, an
// admin context, and our stand-ins for the embedder and the process manager
// as child processes on sockets inside the temporary directory.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process/run.hpp"
#include "core/testing/hermetic.hpp"
#include "embedder_sdk/lite_peer_process.hpp"
#include "library/books/exported_book.hpp"
#include "library/vectorsdk/test_support.hpp"
#include "openrpc/transport.hpp"
#include "proc_sdk/proc_client.hpp"
#include "server/run_server.hpp"

namespace orvo::server::admin::testing_support {

namespace fs = std::filesystem;

using library::testing::TempDir;

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the text is in the file
  // before the function returns. Existing content is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

// <root>/<ns>/books/<folder>/book.json with one page per name (and its
// Markdown file under content/).
inline void write_book(const fs::path& root, const std::string& ns, const std::string& folder,
                       const std::string& title, const std::vector<std::string>& pages) {
  library::ExportedBook book;
  book.title = title;
  book.namespace_ = ns;
  std::uint64_t n = 0;
  for (const auto& name : pages) {
    library::ExportedPage p;
    p.pagename = name;
    p.collection = folder;
    // Page numbers follow the order of the names and start at 1.
    p.page_number = ++n;
    p.relative_path = name + ".md";
    book.pages.push_back(p);
    write_file(root / ns / "books" / folder / "content" / (name + ".md"),
               "# " + name + "\n\nThe " + name + " page of " + title + " explains how the roof is mended.\n");
  }
  // Made after the loop, because the JSON text has to include all the pages added there.
  auto text = library::book_json_text(book);
  write_file(root / ns / "books" / folder / "book.json", text.ok() ? *text : "");
}

// Fills only the books root, the embedder address and the start time. proc_socket is left as
// AdminContext sets it, so a test that reads service logs has to fill it in itself.
inline std::shared_ptr<AdminContext> context_for(const fs::path& books_root, const std::string& embedder_url) {
  auto app = std::make_shared<AppState>();
  app->libraries_dir = books_root;
  app->embedder_url = embedder_url;
  auto context = std::make_shared<AdminContext>();
  context->started = std::chrono::steady_clock::now();
  context->app_state = app;
  return context;
}

// orvo_embedder_lite on <dir>/embedder.sock with its data in <dir>/embedder-data.
class Embedder {
 public:
  explicit Embedder(const fs::path& dir)
      : peer_(ORVO_BIN_DIR, dir / "embedder.sock", dir / "embedder-data") {}
  bool running() { return peer_.running(); }
  std::string url() const { return peer_.url(); }

 private:
  // Owns the embedder process, so an Embedder has to outlive the calls made to its url().
  embedder_sdk::LitePeerProcess peer_;
};

// orvo_proc_lite on `socket`.
class ProcManager {
 public:
  // Starts the process and waits until its socket accepts a connection. The constructor does not
  // report failure, so a test should check running() before it relies on the manager.
  explicit ProcManager(const std::string& socket) : socket_(socket) {
    auto child = core::ChildProcess::spawn({std::string(ORVO_BIN_DIR) + "/orvo_proc_lite", "--socket", socket},
                                             core::testing::hermetic());
    // child_ stays empty when the start fails, and running() and run_job() then return false.
    if (!child.ok()) return;
    child_.emplace(std::move(child).value());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Tries a connection every 10 ms and stops when one succeeds, when the process has exited or
    // when ten seconds are over. Watching the process avoids the full wait after an early crash.
    while (child_->running() && !openrpc::rpc_connect_unix(socket).ok() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Opens a fresh connection on each call, so true means that the process is alive and also
  // accepts clients.
  bool running() { return child_ && child_->running() && openrpc::rpc_connect_unix(socket_).ok(); }
  // Starts a job whose output lines become the service's log lines.
  bool run_job(const std::string& service, const std::string& script) {
    auto client = proc_sdk::ProcClient::connect(socket_);
    if (!client.ok()) return false;
    proc_sdk::JobCreateInput in;
    in.spec.name = service;
    in.spec.script = script;
    // True means that the manager accepted the job. Its output may still be on the way, so a test
    // that reads the log has to wait for the lines.
    return client->job_create(in).ok();
  }

 private:
  std::string socket_;
  std::optional<core::ChildProcess> child_;
};

}  // namespace orvo::server::admin::testing_support

namespace orvo::server::admin::testing_support {

// orvo_llm_lite on a free loopback port; base_url() is its /v1 root.
class Llm {
 public:
  Llm() {
    core::ChildOutput output;
    // Port 0 lets the system pick a free port, and the process prints the number it got as its
    // first line. Without the captured output the port would stay unknown.
    output.capture_stdout = true;
    auto child = core::ChildProcess::spawn({std::string(ORVO_BIN_DIR) + "/orvo_llm_lite", "--port", "0"},
                                             core::testing::hermetic(), output);
    if (!child.ok()) return;
    child_.emplace(std::move(child).value());
    // Reading this line also serves as the wait for the start, for at most ten seconds.
    auto line = child_->read_line(std::chrono::seconds(10));
    // atoi gives 0 for text that does not begin with a number, and running() takes port 0 as not
    // started.
    if (line.ok()) port_ = std::atoi(line->c_str());
  }
  bool running() { return child_ && child_->running() && port_ > 0; }
  // Meaningful only once running() is true, since before that the address would contain port 0.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  std::optional<core::ChildProcess> child_;
  int port_ = 0;
};

}  // namespace orvo::server::admin::testing_support

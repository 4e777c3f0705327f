#include "library/pdf/devtools_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/http/server.hpp"
#include "core/process/run.hpp"
#include "core/testing/planted_files.hpp"
#include "library/pdf/page_pdf.hpp"
#include "library/pdf/pdf_test_support.hpp"

namespace orvo::library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stand-in browser: waits for the pid file of the launch, copies it and
// the list of its own descriptors (`ls -l`) into the profile, and exits.
fs::path write_fake_browser(const fs::path& dir) {
  const fs::path exe = dir / "fake-browser";
  std::ofstream(exe) << "#!/bin/sh\n"
                        "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) p=\"${a#--user-data-dir=}\";; esac; done\n"
                        "i=0; while [ ! -f \"$p/orvo-browser.pid\" ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done\n"
                        "cp \"$p/orvo-browser.pid\" \"$p/pid-seen\"\n"
                        "ls -l /proc/$$/fd > \"$p/fds\"\n";
  fs::permissions(exe, fs::perms::owner_all);
  return exe;
}

TEST(BrowserLaunch, TheBrowserHoldsNoneOfTheServersDescriptorsAndIsRecorded) {
  const fs::path dir = make_test_dir("devtools");
  // A listener that serves while the browser starts.
  auto server = core::http::Server::listen_unix((dir / "s.sock").string(),
                                                [](const core::http::Request&) {
                                                  return core::http::Response::text(200, "ok");
                                                });
  ASSERT_TRUE(server.ok());
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (dir / "s.sock").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  char answer[256];
  ASSERT_GT(::recv(client, answer, sizeof answer, 0), 0);  // accepted and served

  const int leaked = ::open((dir / "leaked").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GT(leaked, 2);
  fs::create_directories(dir / "profile");
  BrowserLaunch launch{write_fake_browser(dir), dir / "profile", {}, {}, 5s};
  auto browser = Browser::launch(launch);
  EXPECT_FALSE(browser.ok());  // it exits without opening a port
  // The shell holds its script, the list it writes and what it was handed
  // (/dev/null for the three standard descriptors): no socket, no pipe and
  // not the file left open without O_CLOEXEC.
  const std::string listed = read_all(dir / "profile/fds");
  std::istringstream listing(listed);
  std::size_t entries = 0;
  for (std::string line; std::getline(listing, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    ++entries;
    const std::string target = line.substr(arrow + 4);
    EXPECT_TRUE(target == "/dev/null" || target == launch.executable.string() ||
                target == (dir / "profile/fds").string())
        << line;
  }
  EXPECT_GE(entries, 3u) << listed;
  ::close(leaked);
  // The record names the browser and this process, with their start times.
  std::istringstream record(read_all(dir / "profile/pid-seen"));
  int browser_pid = 0, owner = 0;
  std::uint64_t browser_started = 0, owner_started = 0;
  ASSERT_TRUE(record >> browser_pid >> browser_started >> owner >> owner_started);
  EXPECT_EQ(owner, ::getpid());
  EXPECT_EQ(owner_started, core::process_start_time(::getpid()).value());
  EXPECT_GT(browser_pid, 0);
  EXPECT_GT(browser_started, 0u);
  ::close(client);
  fs::remove_all(dir);
}

// A record that is no regular file of a line (another process may put
// anything in a temporary folder) is no record: it is never waited on nor
// read without end, and nothing is killed or removed for it.
TEST(LeftoverBrowsers, ARecordThatIsNoFileIsNoRecord) {
  const fs::path root = make_test_dir("record_forms");
  for (const auto form : core::testing::kPlantedForms) {
    SCOPED_TRACE(core::testing::planted_form_name(form));
    ASSERT_TRUE(core::testing::plant(root / ".tmpform/profile" / kBrowserPidFile, form));
    EXPECT_FALSE(end_browser_left_in(root / ".tmpform/profile"));
    EXPECT_EQ(end_leftover_browsers(root), 0u);
    EXPECT_TRUE(fs::exists(root / ".tmpform"));
  }
  fs::remove_all(root);
}

// A print folder as a crashed run leaves it: a profile whose pid file names
// a browser group and its owner.
struct LeftPrint {
  fs::path folder;
  std::optional<core::ChildProcess> group;  // stands in for the browser and a helper
};

TEST(LeftoverBrowsers, OnlyGroupsOfEndedOwnersAreEndedAndRemoved) {
  const fs::path root = make_test_dir("leftovers");
  // A pid that named a process which has ended: a reaped child's.
  auto gone = core::ChildProcess::spawn({"true"});
  ASSERT_TRUE(gone.ok());
  const int dead_owner = gone->pid();
  gone->wait();
  const std::uint64_t self_started = core::process_start_time(::getpid()).value();

  struct Case {
    const char* name;
    bool owner_alive;
    bool browser_pid_reused;  // the recorded start time is not the process's
    bool ended;               // the group is killed and the folder removed
  };
  const Case cases[] = {
      {".tmpdead", false, false, true},
      {".tmplive", true, false, false},
      {".tmpreused", false, true, true},
  };
  std::vector<LeftPrint> prints;
  for (const auto& c : cases) {
    LeftPrint p;
    p.folder = root / c.name;
    fs::create_directories(p.folder / "profile");
    core::ChildOutput output;
    output.own_group = true;
    output.inherit_stderr = false;
    auto group = core::ChildProcess::spawn({"sh", "-c", "sleep 60 & sleep 60"}, {}, output);
    EXPECT_TRUE(group.ok());
    const int pid = group->pid();
    const std::uint64_t started = core::process_start_time(pid).value() + (c.browser_pid_reused ? 1 : 0);
    std::ofstream(p.folder / "profile" / kBrowserPidFile)
        << pid << " " << started << " " << (c.owner_alive ? ::getpid() : dead_owner) << " "
        << (c.owner_alive ? self_started : 1) << "\n";
    p.group.emplace(std::move(group).value());
    prints.push_back(std::move(p));
  }
  // A folder of the same name pattern without a record (another program's) is left.
  fs::create_directories(root / ".tmpnorecord/profile");

  EXPECT_EQ(end_leftover_browsers(root), 2u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto& p = prints[i];
    EXPECT_EQ(fs::exists(p.folder), !c.ended) << c.name;
    // A reused pid is another process: it is never killed.
    const bool killed = c.ended && !c.browser_pid_reused;
    if (killed) {
      EXPECT_EQ(p.group->wait(), -1) << c.name;
    } else {
      EXPECT_TRUE(p.group->running()) << c.name;
    }
  }
  EXPECT_TRUE(fs::exists(root / ".tmpnorecord"));
  prints.clear();  // stops what is still running
  fs::remove_all(root);
}

}  // namespace
}  // namespace orvo::library

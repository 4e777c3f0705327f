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

// What would make a record untrustworthy: another user owns, or anyone but
// our own user may write to, the print folder, the profile or the record.
enum class Tamper {
  None,
  FolderOfAnother,
  ProfileOfAnother,
  RecordOfAnother,
  FolderGroupWritable,
  FolderWorldWritable,
  ProfileWorldWritable,
  RecordGroupWritable,
};

TEST(LeftoverBrowsers, OnlyTrustedRecordsOfEndedOwnersEndTheirOwnGroups) {
  const fs::path root = make_test_dir("leftovers");
  // A pid that named a process which has ended: a reaped child's.
  auto gone = core::ChildProcess::spawn({"true"});
  ASSERT_TRUE(gone.ok());
  const int dead_owner = gone->pid();
  gone->wait();
  const std::uint64_t self_started = core::process_start_time(::getpid()).value();
  const bool root_user = ::geteuid() == 0;
  constexpr uid_t kAnotherUser = 65534;

  struct Case {
    const char* name;
    bool owner_alive;
    bool browser_pid_reused;  // the recorded start time is not the process's
    bool leaderless;          // the browser is gone, a helper of its group runs on
    Tamper tamper;
    bool obeyed;  // the record is acted on: the folder is removed
    bool killed;  // the group is ended
  };
  const Case cases[] = {
      {".tmpdead", false, false, false, Tamper::None, true, true},
      {".tmplive", true, false, false, Tamper::None, false, false},
      {".tmpreused", false, true, false, Tamper::None, true, false},
      {".tmpleaderless", false, false, true, Tamper::None, true, false},
      {".tmpfolderofanother", false, false, false, Tamper::FolderOfAnother, false, false},
      {".tmpprofileofanother", false, false, false, Tamper::ProfileOfAnother, false, false},
      {".tmprecordofanother", false, false, false, Tamper::RecordOfAnother, false, false},
      {".tmpgroupwritable", false, false, false, Tamper::FolderGroupWritable, false, false},
      {".tmpworldwritable", false, false, false, Tamper::FolderWorldWritable, false, false},
      {".tmpprofilewritable", false, false, false, Tamper::ProfileWorldWritable, false, false},
      {".tmprecordwritable", false, false, false, Tamper::RecordGroupWritable, false, false},
  };
  struct Print {
    const Case* c;
    fs::path folder;
    std::optional<core::ChildProcess> group;  // stands in for the browser and a helper
    int group_id = 0;
    int helper = 0;  // of a leaderless group
  };
  std::vector<Print> prints;
  std::size_t expected_removed = 0;
  for (const auto& c : cases) {
    const bool needs_root = c.tamper == Tamper::FolderOfAnother || c.tamper == Tamper::ProfileOfAnother ||
                            c.tamper == Tamper::RecordOfAnother;
    if (needs_root && !root_user) {
      // Giving a file to another user takes root; run as root (CI does) for these rows.
      std::cout << "[  SKIPPED ] " << c.name << ": needs root to give files to another user\n";
      continue;
    }
    Print p{&c, root / c.name, std::nullopt};
    fs::create_directories(p.folder / "profile");
    core::ChildOutput output;
    output.own_group = true;
    output.inherit_stderr = false;
    const fs::path helper_file = p.folder / "helper";
    auto group = c.leaderless ? core::ChildProcess::spawn({"sh", "-c", "sleep 60 & echo $! > \"$0\"", helper_file.string()},
                                                          {}, output)
                              : core::ChildProcess::spawn({"sh", "-c", "sleep 60 & sleep 60"}, {}, output);
    ASSERT_TRUE(group.ok());
    p.group_id = group->pid();
    const std::uint64_t started = core::process_start_time(p.group_id).value() + (c.browser_pid_reused ? 1 : 0);
    const fs::path record = p.folder / "profile" / kBrowserPidFile;
    std::ofstream(record) << p.group_id << " " << started << " " << (c.owner_alive ? ::getpid() : dead_owner) << " "
                          << (c.owner_alive ? self_started : 1) << "\n";
    if (c.leaderless) {
      EXPECT_EQ(group->wait(), 0);  // the leader is gone and reaped; its helper runs on
      std::ifstream(helper_file) >> p.helper;
      ASSERT_GT(p.helper, 0);
    } else {
      p.group.emplace(std::move(group).value());
    }
    ::chmod(p.folder.c_str(), 0755);
    ::chmod(record.c_str(), 0644);
    switch (c.tamper) {
      case Tamper::None: break;
      case Tamper::FolderOfAnother: ASSERT_EQ(::chown(p.folder.c_str(), kAnotherUser, kAnotherUser), 0); break;
      case Tamper::ProfileOfAnother:
        ASSERT_EQ(::chown((p.folder / "profile").c_str(), kAnotherUser, kAnotherUser), 0);
        break;
      case Tamper::RecordOfAnother: ASSERT_EQ(::chown(record.c_str(), kAnotherUser, kAnotherUser), 0); break;
      case Tamper::FolderGroupWritable: ::chmod(p.folder.c_str(), 0775); break;
      case Tamper::FolderWorldWritable: ::chmod(p.folder.c_str(), 0777); break;
      case Tamper::ProfileWorldWritable: ::chmod((p.folder / "profile").c_str(), 0777); break;
      case Tamper::RecordGroupWritable: ::chmod(record.c_str(), 0664); break;
    }
    if (c.obeyed) ++expected_removed;
    prints.push_back(std::move(p));
  }
  // A folder of the same name pattern without a record (another program's) is left.
  fs::create_directories(root / ".tmpnorecord/profile");

  EXPECT_EQ(end_leftover_browsers(root), expected_removed);
  for (auto& p : prints) {
    const Case& c = *p.c;
    EXPECT_EQ(fs::exists(p.folder), !c.obeyed) << c.name;
    if (c.leaderless) {
      // A group without its recorded leader is not known to be ours.
      EXPECT_TRUE(core::process_start_time(p.helper).has_value()) << c.name;
      ::kill(-p.group_id, SIGKILL);  // the test's own helper
    } else if (c.killed) {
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

/*
 * Exercises ChildProcess against real programs, mostly small sh scripts, and needs a Linux /proc.
 * Cases that read output spawn with a pipe on standard output; the lines the script prints serve
 * as data and as a sign of how far it has got. The tests then stop or wait for the child and check
 * its status, where -1 stands for death by signal. Helper processes are not children of the test,
 * so their end is polled for instead of waited for.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/process/run.hpp"

namespace orvo::core {
namespace {

using namespace std::chrono_literals;

// Gone, or a zombie waiting for whoever adopted it to reap it.
bool process_ended(int pid) {
  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still does, so its
  // state has to be read below.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may itself hold a ')', so the last one counts. In "7 (sh) Z 1" it is
  // at index 5 and the state at 7.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

ChildOutput captured() {
  ChildOutput o;
  o.capture_stdout = true;
  return o;
}

TEST(ChildProcess, ReadsLinesThenStopsWithTerm) {
  // exec turns the shell into sleep under the same pid, so the TERM sent to that pid reaches sleep
  // itself.
  auto child = ChildProcess::spawn({"sh", "-c", "echo port 4242; echo second; exec sleep 30"}, {}, captured());
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  EXPECT_EQ(child->read_line(5s).value(), "port 4242");
  EXPECT_EQ(child->read_line(5s).value(), "second");
  EXPECT_TRUE(child->running());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(child->stop(), -1);  // sleep dies of SIGTERM
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(child->running());
}

TEST(ChildProcess, ReadLineFailsOnSilenceAndOnEndOfOutput) {
  auto silent = ChildProcess::spawn({"sleep", "30"}, {}, captured());
  ASSERT_TRUE(silent.ok());
  EXPECT_FALSE(silent->read_line(50ms).ok());

  auto quitter = ChildProcess::spawn({"sh", "-c", "printf partial; exit 3"}, {}, captured());
  ASSERT_TRUE(quitter.ok());
  // "partial" has no line feed, so end of output is an error and not a last line.
  EXPECT_FALSE(quitter->read_line(5s).ok());
  EXPECT_EQ(quitter->stop(), 3);
}

TEST(ChildProcess, KillsAChildThatIgnoresTerm) {
  auto stubborn = ChildProcess::spawn({"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}, {},
                                      captured());
  ASSERT_TRUE(stubborn.ok());
  // The trap is set before "ready" is printed; stopping earlier could let TERM end the shell.
  ASSERT_EQ(stubborn->read_line(5s).value(), "ready");
  // Copied now because stop() resets the stored pid to -1.
  const int pid = stubborn->pid();
  EXPECT_EQ(stubborn->stop(200ms), -1);
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: no such process any more
}

TEST(ChildProcess, MergedOutputAndGroupStop) {
  ChildOutput o = captured();
  o.merge_stderr = true;
  o.inherit_stderr = false;
  o.own_group = true;
  // The shell's helper is a process of its own: stopping the shell alone
  // would leave it running.
  auto child = ChildProcess::spawn({"sh", "-c", "echo out; echo err >&2; sleep 30 & echo $!; wait"}, {}, o);
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  EXPECT_EQ(child->read_line(5s).value(), "out");
  EXPECT_EQ(child->read_line(5s).value(), "err");
  const pid_t helper = std::stoi(child->read_line(5s).value());
  child->stop(2s);
  // Gone, or a zombie left for its new parent to reap.
  auto ended = [helper] {
    std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  };
  // stop() reaps the shell only, so the helper may vanish a little later; allow 200 x 10 ms = 2 s.
  for (int i = 0; i < 200 && !ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended());

  auto partial = ChildProcess::spawn({"sh", "-c", "printf 'a\nlast'; exit 4"}, {}, captured());
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->read_line(5s).value(), "a");
  // The unfinished line stays buffered after the failure, and take_partial_line() hands it out.
  EXPECT_FALSE(partial->read_line(5s).ok());
  EXPECT_EQ(partial->take_partial_line(), "last");
  EXPECT_EQ(partial->wait(), 4);
}

TEST(ChildProcess, MissingProgramIsASpawnError) {
  auto r = ChildProcess::spawn({"/nonexistent/orvo-program"});
  // The child reports the errno of its failed exec through a pipe, so spawn itself fails instead
  // of yielding a child that exits with 127.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ProcessError::Kind::Spawn);
}

TEST(ChildProcess, MovedFromOwnsNothing) {
  auto a = ChildProcess::spawn({"sleep", "30"});
  ASSERT_TRUE(a.ok());
  // The move leaves pid -1 behind, so destroying the source neither signals nor reaps the child b
  // now owns.
  ChildProcess b = std::move(a).value();
  EXPECT_TRUE(b.running());
  b.stop();
  EXPECT_FALSE(b.running());
}

TEST(ChildProcess, OwnGroupStopEndsTheHelpersToo) {
  ChildOutput output = captured();
  output.own_group = true;
  // The helper ignores TERM, so only the group's SIGKILL ends it.
  auto parent = ChildProcess::spawn(
      {"sh", "-c", "sh -c 'trap \"\" TERM; while :; do sleep 1; done' & echo $!; wait"}, {}, output);
  ASSERT_TRUE(parent.ok());
  const int helper = std::stoi(parent->read_line(5s).value());
  // Proves the helper was alive, so its absence later is the work of stop().
  ASSERT_EQ(::kill(helper, 0), 0);
  parent->stop(200ms);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = process_ended(helper);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(ChildProcess, ChildHoldsOnlyWhatItWasHanded) {
  // A descriptor opened without O_CLOEXEC, as a library might.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // On 0-2 it would be replaced by the child's own standard streams and the test would show
  // nothing.
  ASSERT_GT(leaked, 2);
  ChildOutput merged = captured();
  merged.merge_stderr = true;
  ChildOutput grouped = captured();
  grouped.own_group = true;
  for (const ChildOutput& output : {captured(), merged, grouped}) {
    // $$ is the shell's pid; ls looking at itself would also list the directory it has open.
    auto child = ChildProcess::spawn({"sh", "-c", "ls /proc/$$/fd"}, {}, output);
    ASSERT_TRUE(child.ok());
    std::string listed;
    for (auto line = child->read_line(5s); line.ok(); line = child->read_line(5s)) listed += *line + " ";
    EXPECT_EQ(listed, "0 1 2 ") << output.merge_stderr << output.own_group;
    EXPECT_EQ(child->wait(), 0);
  }
  ::close(leaked);
}

TEST(ChildProcess, EndsWithTheThreadThatStartedIt) {
  ProcessOptions options;
  options.end_with_owner = true;
  // Declared outside the thread so that the handle outlives it; otherwise its destructor, not the
  // owner's end, would stop the child.
  std::optional<ChildProcess> child;
  // The owner thread starts the child and ends; the child must go with it.
  std::thread owner([&] {
    auto spawned = ChildProcess::spawn({"sleep", "30"}, options);
    if (spawned.ok()) child.emplace(std::move(spawned).value());
  });
  owner.join();
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->wait(), -1);  // killed, not a normal exit after 30 s

  // Without the option, the same child outlives its thread.
  std::optional<ChildProcess> free_child;
  std::thread other([&] {
    auto spawned = ChildProcess::spawn({"sleep", "30"});
    if (spawned.ok()) free_child.emplace(std::move(spawned).value());
  });
  other.join();
  ASSERT_TRUE(free_child.has_value());
  // Gives a wrongly armed death signal time to show before the check.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(free_child->running());
}

}  // namespace
}  // namespace orvo::core

#include <signal.h>

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/process/run.hpp"

namespace orvo::core {
namespace {

using namespace std::chrono_literals;

// Gone, or a zombie waiting for whoever adopted it to reap it.
bool process_ended(int pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

ChildOutput captured() {
  ChildOutput o;
  o.capture_stdout = true;
  return o;
}

TEST(ChildProcess, ReadsLinesThenStopsWithTerm) {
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
  EXPECT_FALSE(quitter->read_line(5s).ok());
  EXPECT_EQ(quitter->stop(), 3);
}

TEST(ChildProcess, KillsAChildThatIgnoresTerm) {
  auto stubborn = ChildProcess::spawn({"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}, {},
                                      captured());
  ASSERT_TRUE(stubborn.ok());
  ASSERT_EQ(stubborn->read_line(5s).value(), "ready");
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
  for (int i = 0; i < 200 && !ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended());

  auto partial = ChildProcess::spawn({"sh", "-c", "printf 'a\nlast'; exit 4"}, {}, captured());
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->read_line(5s).value(), "a");
  EXPECT_FALSE(partial->read_line(5s).ok());
  EXPECT_EQ(partial->take_partial_line(), "last");
  EXPECT_EQ(partial->wait(), 4);
}

TEST(ChildProcess, MissingProgramIsASpawnError) {
  auto r = ChildProcess::spawn({"/nonexistent/orvo-program"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ProcessError::Kind::Spawn);
}

TEST(ChildProcess, MovedFromOwnsNothing) {
  auto a = ChildProcess::spawn({"sleep", "30"});
  ASSERT_TRUE(a.ok());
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
  ASSERT_EQ(::kill(helper, 0), 0);
  parent->stop(200ms);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = process_ended(helper);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace orvo::core

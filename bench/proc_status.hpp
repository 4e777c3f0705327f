// What /proc/<pid>/status tells of a process, for the benches' figures.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace orvo::bench {

// VmRSS of process `pid` (0: this process), in KiB; -1 when unknown.
inline long rss_kib(int pid) {
  std::ifstream in("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// CPU time (user and system) that process `pid` (0: this process) has used
// so far, and with `children` also its running children, in seconds; -1
// when unknown.
inline double cpu_seconds(int pid, bool children = false) {
  const std::string id = pid == 0 ? std::string("self") : std::to_string(pid);
  std::ifstream in("/proc/" + id + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  // After the name: state, then fields 4 to 13, then utime and stime.
  std::istringstream fields(stat.substr(paren + 2));
  std::string skip;
  for (int i = 3; i <= 13; ++i) fields >> skip;
  double utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  double total = (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  if (children) {
    std::ifstream kids("/proc/" + id + "/task/" + (pid == 0 ? std::to_string(::getpid()) : id) + "/children");
    int child = 0;
    while (kids >> child) {
      const double c = cpu_seconds(child);
      if (c > 0) total += c;
    }
  }
  return total;
}

}  // namespace orvo::bench

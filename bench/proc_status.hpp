// What /proc/<pid>/status tells of a process, for the benches' figures.
#pragma once

#include <cstdlib>
#include <fstream>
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

}  // namespace orvo::bench

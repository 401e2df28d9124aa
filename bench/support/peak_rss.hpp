// The process's peak resident set, for benchmarks that report memory.
#pragma once

#include <fstream>
#include <string>

namespace qw::bench {

// The peak resident set of the process in KiB (VmHWM), 0 when unreadable.
inline double peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      double kib = 0;
      status >> kib;
      return kib;
    }
    std::getline(status, key);
  }
  return 0;
}

// Starts the peak over from the present resident set, so that each case
// reports its own peak.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace qw::bench

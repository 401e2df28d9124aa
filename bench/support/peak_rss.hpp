// The process's peak resident set, for benchmarks that report memory.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace qw::bench {

// One kB figure of /proc/self/status (`key` with its colon, e.g. "VmHWM:"),
// 0 when unreadable.
inline double proc_status_kib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == key) {
      double kib = 0;
      status >> kib;
      return kib;
    }
    std::getline(status, word);
  }
  return 0;
}

// The peak resident set of the process in KiB (VmHWM), 0 when unreadable.
inline double peak_rss_kib() { return proc_status_kib("VmHWM:"); }

// The resident set of the process now, in KiB (VmRSS), 0 when unreadable.
inline double rss_kib() { return proc_status_kib("VmRSS:"); }

// Starts the peak over from the present resident set, so that each case
// reports its own peak.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace qw::bench

// Nanoseconds since a steady-clock instant, for the solve's timing counters.
#pragma once

#include <chrono>
#include <cstdint>

namespace qw::cascade::solver {

inline std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace qw::cascade::solver

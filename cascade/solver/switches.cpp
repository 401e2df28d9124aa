#include "cascade/solver/switches.hpp"

#include <cstdlib>

#include "cascade/eval/kernel_lanes.hpp"
#include "cascade/solver/context.hpp"
#include "cascade/solver/parallel_scan.hpp"

namespace qw::cascade::solver {

bool read_scan_to_slab_off_env() noexcept {
  // Presence is what counts: an empty value also switches the scans off.
  return std::getenv("QW_SCAN_TO_SLAB_OFF") != nullptr;
}

bool scan_to_slab_off() noexcept {
  static const bool off = read_scan_to_slab_off_env();
  return off;
}

bool fast_roads_off() noexcept {
  static const bool off = std::getenv("QW_FAST_ROADS_OFF") != nullptr;
  return off;
}

bool row_blocks_off() noexcept {
  static const bool off = std::getenv("QW_ROW_BLOCKS_OFF") != nullptr;
  return off;
}

SolverSwitches SolverSwitches::from_process() noexcept {
  return {eval::kernel_lanes_off(), solver::scan_to_slab_off(), solver::parallel_scan_off(), solver::fast_roads_off(),
          solver::row_blocks_off()};
}

}  // namespace qw::cascade::solver

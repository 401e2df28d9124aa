/*
 * Answers the solver's process-wide switches, each read by name from base::switches, and gathers
 * them with the kernel-lane and parallel-scan ones into a single value.
 */
#include "cascade/solver/switches.hpp"

#include "base/switches.hpp"
#include "cascade/eval/kernel_lanes.hpp"
#include "cascade/solver/context.hpp"
#include "cascade/solver/parallel_scan.hpp"

namespace qw::cascade::solver {

using base::switches::Switch;

bool scan_to_slab_off() noexcept { return base::switches::on(Switch::ScanToSlabOff); }

bool fast_roads_off() noexcept { return base::switches::on(Switch::FastRoadsOff); }

bool row_blocks_off() noexcept { return base::switches::on(Switch::RowBlocksOff); }

// The braces fill the members by position, so this order has to follow their declaration.
SolverSwitches SolverSwitches::from_process() noexcept {
  return {eval::kernel_lanes_off(), solver::scan_to_slab_off(), solver::parallel_scan_off(), solver::fast_roads_off(),
          solver::row_blocks_off()};
}

}  // namespace qw::cascade::solver

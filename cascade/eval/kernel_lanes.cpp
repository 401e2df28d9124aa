/*
 * Forwards the lane query to base/switches and keeps no state.
 */
#include "cascade/eval/kernel_lanes.hpp"

#include "base/switches.hpp"

namespace qw::cascade::eval {

// True means lanes are disabled.
bool kernel_lanes_off() noexcept { return base::switches::on(base::switches::Switch::KernelLanesOff); }

}  // namespace qw::cascade::eval

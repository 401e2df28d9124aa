// The process-wide switch QW_KERNEL_LANES_OFF.
//
// When the variable is present in the environment, with any value (the empty
// one included), scoped per-row expressions are never computed lane by lane.
// The variable is read once per process, on first use; it does not affect the
// fold kernels.
#pragma once

namespace qw::cascade::eval {

// Cached for the life of the process (base/switches).
bool kernel_lanes_off() noexcept;

}  // namespace qw::cascade::eval

// QW_SCAN_TO_SLAB_OFF: whole columns read by aggregations are read cell by
// cell instead of being scanned into slabs. On when the variable is present in
// the environment, whatever its value (the empty one included). Read once per
// process.
#pragma once

namespace qw::cascade::solver {

bool scan_to_slab_off() noexcept;
// Reads the environment now, uncached; the rule scan_to_slab_off() applies.
bool read_scan_to_slab_off_env() noexcept;

}  // namespace qw::cascade::solver

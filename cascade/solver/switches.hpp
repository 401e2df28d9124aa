// QW_SCAN_TO_SLAB_OFF: whole columns read by aggregations are read cell by
// cell instead of being scanned into slabs. On when the variable is present in
// the environment, whatever its value (the empty one included). Read once per
// process (base/switches).
//
// QW_FAST_ROADS_OFF: the solver's faster roads are not taken and every cell
// goes through the key batches and the per-cell schedule; present means on,
// as above.
//
// QW_ROW_BLOCKS_OFF: own-row cells are not computed ahead in row blocks; the
// walk computes every cell. Present means on.
#pragma once

namespace qw::cascade::solver {

bool scan_to_slab_off() noexcept;

bool fast_roads_off() noexcept;
bool row_blocks_off() noexcept;

}  // namespace qw::cascade::solver

#include "cascade/solver/prewalk.hpp"

namespace qw::cascade::solver {

base::sql::Result<void> prefetch_prewalk(SolveContext&, std::span<const CellTarget>) { return {}; }

}  // namespace qw::cascade::solver

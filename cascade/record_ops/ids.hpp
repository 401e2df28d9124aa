// Id allocation for worksheets and worksheet columns: ids are decimal integers
// stored as text, and a new one is one more than the largest stored (ids that
// are not numbers count as 0). Nothing is reserved: the caller inserts its row
// on the same connection, under its lock and transaction, before allocating again.
#pragma once

#include <cstdint>

#include "base/sqlite.hpp"

namespace qw::cascade::record_ops {

[[nodiscard]] base::sql::Result<std::uint32_t> next_sheet_id(base::sql::Connection& conn);
// Column ids are numbered across the whole project, not per sheet.
[[nodiscard]] base::sql::Result<std::uint32_t> next_column_id(base::sql::Connection& conn);

}  // namespace qw::cascade::record_ops

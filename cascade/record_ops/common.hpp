// Internal helpers shared by the record operations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/try.hpp"
#include "cascade/record_ops/rows.hpp"

namespace qw::cascade::record_ops::detail {

// Every multi-statement write of a record operation runs inside this savepoint.
inline constexpr std::string_view kSavepoint = "qw_record_op";

// Insert positions accept 1 ... n + 1 (p = 0 fails too).
inline bool insert_out_of_range(std::uint32_t p, std::uint32_t n) {
  return p == 0 || static_cast<std::uint64_t>(p) - 1 >= static_cast<std::uint64_t>(n) + 1;
}
// Removal and move positions accept 1 ... n.
inline bool remove_out_of_range(std::uint32_t p, std::uint32_t n) { return p == 0 || p - 1 >= n; }

// The sheet test: the sheet's name, SheetNotFound, or Sql.
[[nodiscard]] inline RecordOpResult<std::string> sheet_test(Connection& conn, std::string_view sheet) {
  QW_ASSIGN_OR_RETURN(auto name, sheet_name(conn, sheet));
  if (!name) return std::unexpected(RecordOpError::SheetNotFound{std::string(sheet)});
  return std::move(*name);
}

}  // namespace qw::cascade::record_ops::detail

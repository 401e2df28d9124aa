// Column reconciliation of live sheets: brings a live sheet's columns in line
// with the properties its version's markups carry.
//
// - every property key in use (a non-null `meta` value on some markup, plus
//   the caller's extra keys) gets an `engine_tag` column, except the reserved
//   "Quantity", "Type", "Page", "Unit" and names the sheet's engine or
//   engine_tag columns already have;
// - `engine_tag` columns named after a property schema take its label;
// - positions are renumbered 0..n-1 with every engine column first, then the
//   engine_tag columns, then the user columns, each group in its former order.
//
// Columns are never deleted, their sources never rewritten, cells never
// touched. The sheet's generation is raised only when something was written,
// so a run over an aligned sheet is a pure read.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/sqlite.hpp"
#include "quarrow/error.hpp"

namespace qw::app::db {

class WriteTx;  // quarrow/db/write_tx.hpp

// In a savepoint of the write: all or nothing, so that a failure leaves no
// half-ordered sheet behind in a write that commits what its operation left
// standing. True when anything was written.
[[nodiscard]] QwResult<bool> reconcile_columns(WriteTx& tx, std::string_view sheet_id, std::string_view content_hash,
                                               const std::set<std::string>& extra_keys = {});

}  // namespace qw::app::db

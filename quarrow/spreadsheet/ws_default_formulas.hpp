// Column default formulas: column metadata that raw-less cells inherit, so
// setting one writes no cell.
//
// Both operations check that every column exists before anything is written,
// then store the sheet's column labels in the engine (kept when the
// unit that follows fails), then write in a unit of their own: a transaction
// on a connection that holds none, a savepoint inside a caller's (the
// desktop's write). A failure, a failed COMMIT or release included, rolls
// back the unit's writes and leaves no undo entry. The caller holds the
// engine lock for writing and the connection.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/record_ops/inverse.hpp"
#include "cascade/verbs/verb_common.hpp"

namespace qw::app {
class TraceLog;
}
namespace qw::app::state {
struct Spreadsheet;
}

namespace qw::app::spreadsheet {

// One column: the inverse recorded (one UpdateColumnMetadata restoring only
// the default), or none when the stored default already equals the new one
// byte for byte (absent equals absent only). A missing column, or an UPDATE
// that changes no row, is ColumnIdNotFound. The caller pushes the entry.
[[nodiscard]] std::expected<std::vector<cascade::record_ops::InverseOp>, cascade::VerbError>
set_column_default_formula_sync_stamp(state::Spreadsheet& ss, base::sql::Connection& conn, std::string_view sheet_id,
                                      std::string_view column_id, const std::optional<std::string>& default_formula,
                                      cascade::engine::ColumnDisplays displays);

// (column id, default formula), in the preset's order.
using DefaultFormulaItem = std::pair<std::string, std::optional<std::string>>;

// A preset's defaults in one "BEGIN IMMEDIATE" transaction (or, inside a
// caller's, under a savepoint: the caller's rollback then takes them and
// must take back the entry too) under one User bracket: one undo entry,
// pushed once COMMIT succeeded. No items: nothing is
// read, stored or written. With a trace log, marks "install.fn_entered",
// "install.metadata_done", "install.flush_done" and "install.commit_done".
[[nodiscard]] cascade::verbs::VerbResult set_column_default_formulas(state::Spreadsheet& ss,
                                                                     base::sql::Connection& conn,
                                                                     std::string_view sheet_id,
                                                                     const std::vector<DefaultFormulaItem>& items,
                                                                     cascade::engine::ColumnDisplays displays,
                                                                     TraceLog* trace = nullptr);

}  // namespace qw::app::spreadsheet

// Column default formulas: column metadata that raw-less cells inherit, so
// setting one writes no cell.
//
// Both operations check that every column exists before anything is written,
// then store the sheet's column labels in the engine (kept when the
// unit that follows fails), then write in a savepoint of the caller's write
// (the desktop's). A failure, a failed release included, rolls back the
// unit's writes and leaves no undo entry. The caller holds the engine lock
// for writing and the write.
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
namespace qw::app::db {
class WriteTx;  // quarrow/db/write_tx.hpp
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
set_column_default_formula_sync_stamp(state::Spreadsheet& ss, db::WriteTx& tx, std::string_view sheet_id,
                                      std::string_view column_id, const std::optional<std::string>& default_formula,
                                      cascade::engine::ColumnDisplays displays);

// (column id, default formula), in the preset's order.
using DefaultFormulaItem = std::pair<std::string, std::optional<std::string>>;

// A preset's defaults in one savepoint of the caller's write (the caller's
// rollback then takes them and must take back the entry too) under one User
// bracket: one undo entry, pushed once the savepoint is released. Its
// failures keep the names "BEGIN IMMEDIATE" and "COMMIT". No items: nothing is
// read, stored or written. With a trace log, marks "install.fn_entered",
// "install.metadata_done", "install.flush_done" and "install.commit_done".
[[nodiscard]] cascade::verbs::VerbResult set_column_default_formulas(state::Spreadsheet& ss, db::WriteTx& tx,
                                                                     std::string_view sheet_id,
                                                                     const std::vector<DefaultFormulaItem>& items,
                                                                     cascade::engine::ColumnDisplays displays,
                                                                     TraceLog* trace = nullptr);

}  // namespace qw::app::spreadsheet

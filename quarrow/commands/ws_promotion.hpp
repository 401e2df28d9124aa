// Runner operations that turn a custom worksheet into a lookup table, back
// again, and move its key column: one verb under one User bracket (one undo
// entry) in one desktop write.
//
// The promote and the key-column move then bring the key ledger up to date in
// the same locked span, after the bracket closed: a ledger failure is
// returned with the change kept and undoable, and with no epoch bumped.
// Success bumps the shape epoch ("formula_set_lookup_table" or
// "formula_set_key_column"), then, except for the demote, the schema epoch.
// Verb errors through map_verb_error, as a promotion.
#pragma once

#include <functional>
#include <string_view>

#include "quarrow/error.hpp"

namespace qw::app::db {
class WriteTx;  // quarrow/db/write_tx.hpp
}

namespace qw::app::state {
class AppState;
}

namespace qw::app::commands {

// Rebuilds the choices of the select schema kept for a sheet's key column.
using KeyLedgerSync =
    std::function<QwResult<void>(db::WriteTx&, std::string_view sheet_id, std::string_view column_id)>;

[[nodiscard]] QwResult<void> promote_sheet(state::AppState& app, std::string_view sheet_id,
                                           std::string_view key_column_id, const KeyLedgerSync& sync_key_ledger);
[[nodiscard]] QwResult<void> demote_sheet(state::AppState& app, std::string_view sheet_id);
[[nodiscard]] QwResult<void> move_key_column(state::AppState& app, std::string_view sheet_id,
                                             std::string_view key_column_id,
                                             const KeyLedgerSync& sync_key_ledger);

}  // namespace qw::app::commands

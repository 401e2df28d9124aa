#include "quarrow/commands/ws_promotion.hpp"

#include <utility>

#include "base/try.hpp"
#include "cascade/verbs/sheet_verbs.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/spreadsheet/verb_error_map.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"

namespace qw::app::commands {

namespace ws_promotion_impl {

using base::sql::Connection;
using cascade::verbs::VerbResult;
using state::ShapeReason;
using state::Spreadsheet;

// The verb in its bracket, then (when given) the ledger, in one desktop
// write; then the epochs, once the write has committed, so that no solve
// stores the old shape under the new epoch. A ledger failure fails the
// command, while the write commits the change its bracket released: kept and
// undoable.
template <typename Verb>
QwResult<void> run_promotion_verb(state::AppState& app, std::string_view sheet_id, Verb&& verb,
                                  const KeyLedgerSync* ledger, std::string_view key_column_id, ShapeReason reason) {
  QW_TRY(app.with_spreadsheet_mut([&](Spreadsheet& ss, db::WriteTx& write) -> QwResult<void> {
    Connection& conn = write.connection();
    VerbResult r;
    {
      cascade::Bracket b({conn, ss.engine, &ss.undo}, cascade::BracketDriver::user());
      r = verb(b);
      if (auto closed = b.close(); !closed && r) r = std::unexpected(std::move(closed.error()));
    }
    if (!r) {
      const spreadsheet::StoredNames names(conn);
      return std::unexpected(spreadsheet::map_verb_error(spreadsheet::VerbCommand::Promotion, r.error(),
                                                         {.sheet_id = sheet_id, .names = &names}));
    }
    if (ledger != nullptr) {
      QW_TRY((*ledger)(write, sheet_id, key_column_id));
    }
    return {};
  }));
  app.bump_shape_epoch(reason);
  if (ledger != nullptr) app.schema_epoch().fetch_add(1);
  return {};
}

}  // namespace ws_promotion_impl

using namespace ws_promotion_impl;  // NOLINT: this file's own helpers

QwResult<void> promote_sheet(state::AppState& app, std::string_view sheet_id, std::string_view key_column_id,
                             const KeyLedgerSync& sync_key_ledger) {
  return run_promotion_verb(
      app, sheet_id, [&](cascade::Bracket& b) { return cascade::verbs::set_promoted(b, sheet_id, key_column_id); },
      &sync_key_ledger, key_column_id, ShapeReason::FormulaSetLookupTable);
}

QwResult<void> demote_sheet(state::AppState& app, std::string_view sheet_id) {
  return run_promotion_verb(
      app, sheet_id, [&](cascade::Bracket& b) { return cascade::verbs::set_demoted(b, sheet_id); }, nullptr, {},
      ShapeReason::FormulaSetLookupTable);
}

QwResult<void> move_key_column(state::AppState& app, std::string_view sheet_id, std::string_view key_column_id,
                               const KeyLedgerSync& sync_key_ledger) {
  return run_promotion_verb(
      app, sheet_id,
      [&](cascade::Bracket& b) { return cascade::verbs::change_key_column(b, sheet_id, key_column_id); },
      &sync_key_ledger, key_column_id, ShapeReason::FormulaSetKeyColumn);
}

}  // namespace qw::app::commands

/*
 * Each operation here is a thin shell around one call that does the real change. Renames, the
 * column delete and the three sizing batches hand in_user_bracket a verb to run and a callback
 * that turns the verb's result into the operation's own. An error from either returns early
 * through QW_TRY, so the epoch bump that follows a rename or a delete is reached on success alone.
 * The column reconcile takes another way: a plain read decides whether a write is needed, and its
 * epoch depends on the answer of that write.
 */
#include "quarrow/commands/ws_shape.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/try.hpp"
#include "cascade/verbs/column_verbs.hpp"
#include "cascade/verbs/sheet_verbs.hpp"
#include "cascade/verbs/sizing_verbs.hpp"
#include "quarrow/commands/long_work.hpp"
#include "quarrow/spreadsheet/verb_error_map.hpp"
#include "quarrow/db/worksheets/reconcile.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"

namespace qw::app::commands {

namespace ws_shape_impl {

using base::sql::Connection;
using cascade::verbs::VerbResult;
using state::ShapeReason;
using state::Spreadsheet;

// Runs `verb(bracket)` in one User bracket of one desktop write; `done` maps
// its result (and, when it takes it, the connection) to the operation's.
// The caller raises its epochs once this returned success: the write has
// committed by then, so no solve stores the old shape under the new epoch.
template <typename Verb, typename Done>
auto in_user_bracket(state::AppState& app, Verb&& verb, Done&& done) {
  return app.with_spreadsheet_mut([&](Spreadsheet& ss, db::WriteTx& write) {
    Connection& conn = write.connection();
    VerbResult r;
    {
      cascade::Bracket b({conn, ss.engine, &ss.undo}, cascade::BracketDriver::user());
      r = verb(ss, b);
      // Closing by hand, inside the block, lets a failed close be reported. It replaces the result
      // only when the verb had succeeded, so the verb's own error, the earlier cause, is the one
      // that survives.
      if (auto closed = b.close(); !closed && r) r = std::unexpected(std::move(closed.error()));
    }
    // Chosen at compile time by the callback's parameters: one that takes the connection gets it
    // while the write is still open, after the bracket has closed. sizing_done takes the result
    // alone and lands in the other branch.
    if constexpr (std::is_invocable_v<Done, VerbResult, Connection&>) {
      return done(std::move(r), conn);
    } else {
      return done(std::move(r));
    }
  });
}

// The sizing lists read a size back as a signed 32-bit number: a larger one
// would be stored and then break every list of the sheet.
constexpr std::uint32_t kLargestSize = std::numeric_limits<std::int32_t>::max();

// The member pointers let one check serve widths and heights, and name the field and the record in
// the message. It runs before a bracket is opened, so one bad size refuses the whole batch with
// nothing written.
template <typename Update>
QwResult<void> check_sizes(const std::vector<Update>& updates, std::string_view what,
                           std::optional<std::uint32_t> Update::*size, std::string_view id_name,
                           std::string Update::*id) {
  for (const Update& u : updates) {
    const std::optional<std::uint32_t>& px = u.*size;
    // An update without a size passes. The limit itself is allowed: 2147483647 goes through,
    // 2147483648 is refused.
    if (px && *px > kLargestSize) {
      return std::unexpected(QwError::InvalidArgument(fmt::format("{} {} of {} {} is out of range (at most {})", what,
                                                                  *px, id_name, u.*id, kLargestSize)));
    }
  }
  return {};
}

QwResult<void> sizing_done(VerbResult r) {
  QW_TRY(r, spreadsheet::map_verb_error(spreadsheet::VerbCommand::Sizing, _));
  return {};
}

}  // namespace ws_shape_impl

using namespace ws_shape_impl;  // NOLINT: this file's own helpers

QwResult<void> rename_worksheet(state::AppState& app, std::string_view sheet_id, std::string_view new_name) {
  QW_TRY(in_user_bracket(
      app,
      [&](Spreadsheet&, cascade::Bracket& b) {
        return cascade::verbs::rename_sheet(b, sheet_id, new_name, cascade::verbs::RenameCellTexts::Kept);
      },
      [&](VerbResult r) -> QwResult<void> {
        QW_TRY(r, spreadsheet::map_verb_error(spreadsheet::VerbCommand::RenameSheet, _));
        return {};
      }));
  app.bump_shape_epoch(ShapeReason::WorksheetsRename);
  return {};
}

QwResult<void> rename_sheet_column(state::AppState& app, std::string_view sheet_id, std::string_view column_id,
                                   std::string_view new_name) {
  QW_TRY(in_user_bracket(
      app,
      [&](Spreadsheet&, cascade::Bracket& b) {
        return cascade::verbs::rename_column(b, sheet_id, column_id, new_name, cascade::verbs::RenameCellTexts::Kept);
      },
      [&](VerbResult r, Connection& conn) -> QwResult<void> {
        if (!r) {
          // Built only on failure, from the write's connection, which is why this callback asks
          // for the connection as well.
          const spreadsheet::StoredNames names(conn);
          return std::unexpected(
              spreadsheet::map_verb_error(spreadsheet::VerbCommand::RenameColumn, r.error(), {.names = &names}));
        }
        return {};
      }));
  app.bump_shape_epoch(ShapeReason::FormulaColumnRename);
  return {};
}

QwResult<void> delete_sheet_column(state::AppState& app, std::string_view sheet_id,
                                   std::string_view column_id) {
  // Carries a failed lookup out of the verb callback, which can answer only with a VerbResult, to
  // the callback that builds the operation's error.
  bool missing = false;
  // On a large sheet the delete is long: the end of the program stops it.
  const WorkStop stop = &app.long_work_stop();
  QW_TRY(in_user_bracket(
      app,
      [&](Spreadsheet& ss, cascade::Bracket& b) -> VerbResult {
        const auto* layout = ss.engine.find_layout(sheet_id);
        // An unknown sheet has no layout and ends the same way as an unknown column, as
        // ColumnNotFound.
        const auto index = layout != nullptr ? layout->column_index(column_id) : std::nullopt;
        if (!index) {
          missing = true;
          // An empty success, so the bracket closes normally with no verb run in it.
          return {};
        }
        // The verb is given the layout index plus one: a column at index 2 is passed as 3.
        return cascade::verbs::delete_column_at(b, sheet_id, *index + 1, stop);
      },
      [&](VerbResult v) -> QwResult<void> {
        // Asked only after a failure: a delete that finished before the stop was raised still
        // counts as done. Once the stop is raised, it takes the place of whatever error the verb
        // gave.
        if (!v && stop_requested(stop)) return std::unexpected(work_stopped("column delete"));
        QW_TRY(v, spreadsheet::map_verb_error(spreadsheet::VerbCommand::ColumnEdit, _));
        // Checked after the result, so a failed close is reported ahead of the missing column.
        if (missing) return std::unexpected(QwError::ColumnNotFound(std::string(column_id)));
        return {};
      }));
  app.bump_shape_epoch(ShapeReason::WorksheetColumnsDelete);
  return {};
}

QwResult<void> worksheet_column_set_widths(state::AppState& app, const std::vector<ColumnWidthUpdate>& updates) {
  QW_TRY(check_sizes(updates, "widthPx", &ColumnWidthUpdate::width_px, "column", &ColumnWidthUpdate::column_id));
  std::vector<std::pair<std::string, std::optional<std::uint32_t>>> items;
  for (const auto& u : updates) items.emplace_back(u.column_id, u.width_px);
  // The list is moved into the verb, so this callback can serve for one run only.
  return in_user_bracket(
      app, [&](Spreadsheet&, cascade::Bracket& b) { return cascade::verbs::set_column_widths(b, std::move(items)); },
      sizing_done);
}

// Wrap modes are no numbers with a range to keep, so this batch goes to its verb without a size
// check.
QwResult<void> worksheet_column_set_wraps(state::AppState& app, const std::vector<ColumnWrapUpdate>& updates) {
  std::vector<std::pair<std::string, cascade::lang::WrapMode>> items;
  for (const auto& u : updates) items.emplace_back(u.column_id, u.wrap_mode);
  return in_user_bracket(
      app, [&](Spreadsheet&, cascade::Bracket& b) { return cascade::verbs::set_column_wraps(b, std::move(items)); },
      sizing_done);
}

QwResult<void> worksheet_row_set_heights(state::AppState& app, const std::vector<RowHeightUpdate>& updates) {
  QW_TRY(check_sizes(updates, "heightPx", &RowHeightUpdate::height_px, "row", &RowHeightUpdate::row_id));
  std::vector<std::pair<std::string, std::optional<std::uint32_t>>> items;
  for (const auto& u : updates) items.emplace_back(u.row_id, u.height_px);
  return in_user_bracket(
      app, [&](Spreadsheet&, cascade::Bracket& b) { return cascade::verbs::set_row_heights(b, std::move(items)); },
      sizing_done);
}

QwResult<bool> reconcile_sheet_columns(state::AppState& app, std::string_view sheet_id) {
  // A sheet of no drawing stays a read.
  auto sheet = app.with_db([&](Connection& conn) { return db::get_worksheet(conn, sheet_id); });
  QW_TRY(sheet);
  if (!sheet->content_hash || sheet->content_hash->empty()) return false;
  // The hash comes from the earlier read, which was a separate call.
  auto changed =
      app.with_db_write([&](db::WriteTx& tx) { return db::reconcile_columns(tx, sheet_id, *sheet->content_hash); });
  // Once the write has committed, so that no solve stores the old shape
  // under the new epoch.
  if (changed && *changed) app.bump_shape_epoch(ShapeReason::WorksheetColumnsReconcile);
  // An error passes through as it is, and false means that the columns already stood as the
  // reconcile wanted them; neither raises the epoch.
  return changed;
}

}  // namespace qw::app::commands

#include "quarrow/commands/ws_sheets.hpp"

#include <cstdint>
#include <utility>

#include "base/log.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/ids.hpp"
#include "cascade/verbs/sheet_verbs.hpp"
#include "quarrow/spreadsheet/verb_error_map.hpp"
#include "quarrow/commands/long_work.hpp"
#include "quarrow/db/documents/versions.hpp"
#include "quarrow/db/worksheets/duplicate.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/db/worksheets/sheet_names.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/spreadsheet/formula_text.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/spreadsheet/import_sheet.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/runners.hpp"
#include "quarrow/state/spreadsheet.hpp"

namespace qw::app::commands {

namespace ws_sheets_impl {

using base::sql::Connection;
using state::ShapeReason;
using state::Spreadsheet;

QwResult<std::string> allocate_sheet_id(Connection& conn) {
  QW_ASSIGN_OR_RETURN(auto id, cascade::record_ops::next_sheet_id(conn));
  return std::to_string(id);
}

}  // namespace ws_sheets_impl

using namespace ws_sheets_impl;  // NOLINT: this file's own helpers

QwResult<db::Worksheet> worksheets_create_live(state::AppState& app, std::string_view name,
                                               std::string_view content_hash) {
  auto sheet = app.with_db_write([&](db::WriteTx& tx) -> QwResult<db::Worksheet> {
    // A live sheet shows a version's markups: a hash no version holds would
    // make a sheet of nothing that no drawing ever fills.
    if (!content_hash.empty()) {
      QW_TRY(db::require_version(tx.connection(), content_hash));
    }
    return db::create_live_sheet(tx, name, content_hash);
  });
  QW_TRY(sheet);
  // Once the write has committed, so that no solve stores the old shape
  // under the new epoch.
  app.bump_shape_epoch(ShapeReason::WorksheetsCreate);
  return sheet;
}

QwResult<void> register_live_sheet(state::AppState& app, std::string_view name, const db::Worksheet& sheet) {
  return app.with_spreadsheet_mut([&](Spreadsheet& ss) -> QwResult<void> {
    spreadsheet::register_live_sheet(ss.engine, name, sheet.id);
    return {};
  });
}

QwResult<db::Worksheet> worksheets_create_custom(state::AppState& app, std::string_view name) {
  auto sheet = app.with_spreadsheet_mut([&](Spreadsheet& ss, db::WriteTx& write) -> QwResult<db::Worksheet> {
    Connection& conn = write.connection();
    QW_ASSIGN_OR_RETURN(auto id, allocate_sheet_id(conn));
    cascade::verbs::VerbResult r;
    {
      cascade::Bracket b({conn, ss.engine, &ss.undo}, cascade::BracketDriver::user());
      r = cascade::verbs::create_sheet(b, id, name, "custom");
      if (auto closed = b.close(); !closed && r) r = std::unexpected(std::move(closed.error()));
    }
    QW_TRY(r, spreadsheet::map_verb_error(spreadsheet::VerbCommand::CreateSheet, _));
    return db::get_worksheet(conn, id);
  });
  QW_TRY(sheet);
  app.bump_shape_epoch(ShapeReason::WorksheetsCreate);
  return sheet;
}

QwResult<db::Worksheet> copy_worksheet(state::AppState& app, std::string_view source_id) {
  auto copy = app.with_db_write([&](db::WriteTx& tx) -> QwResult<db::Worksheet> {
    Connection& conn = tx.connection();
    // The copy of a large sheet is long: at the end of the program its
    // statements stop and its one transaction rolls back.
    auto interrupt = conn.interrupt_when(app.long_work_stop());
    QW_ASSIGN_OR_RETURN(auto id, allocate_sheet_id(conn));
    QW_ASSIGN_OR_RETURN(auto source, db::get_worksheet(conn, source_id));
    QW_ASSIGN_OR_RETURN(auto name, source.is_live() ? db::duplicate_sheet_name(conn, source.name)
                                  : db::pick_unique_sheet_name(conn, source.name, "copy"));
    // A formula is copied as the text its source shows: the cells its tree
    // names, at today's positions, which the copy's own rows and columns hold.
    // Its tree goes with it: a text alone is bound by position whenever it is
    // read, so after another program moved or deleted a row or column under
    // it the copy would name other cells than its source.
    QW_ASSIGN_OR_RETURN(auto trees, spreadsheet::SheetFormulaBlobs::read(conn, source_id));
    spreadsheet::FormulaTexts texts(conn);
    const std::string sheet(source_id);
    const db::CopiedText shown = [&](std::string_view row, std::string_view col,
                                     const std::string& raw) -> QwResult<db::CopiedFormula> {
      const std::vector<std::uint8_t>* tree = trees.find(row, col);
      QW_ASSIGN_OR_RETURN(auto r, texts.rewritten(sheet, raw, tree));
      return db::CopiedFormula{std::move(r.text), tree};
    };
    return db::duplicate_worksheet(tx, source_id, id, name, shown);
  });
  QW_TRY(copy);
  app.bump_shape_epoch(ShapeReason::WorksheetsDuplicate);
  return copy;
}

QwResult<void> hydrate_duplicate(state::AppState& app, std::string_view new_id) {
  return app.with_spreadsheet_mut([&](Spreadsheet& ss, db::WriteTx& write) {
    Connection& conn = write.connection();
    auto interrupt = conn.interrupt_when(app.long_work_stop());
    return spreadsheet::hydrate_sheet(ss.engine, conn, new_id);
  });
}

QwResult<db::Worksheet> duplicate_and_hydrate(state::AppState& app, std::string_view source_id) {
  // A statement the end of the program interrupted says so by name.
  const auto stopped_or = [stop = &app.long_work_stop()](QwError e) {
    return std::unexpected(stop_requested(stop) ? work_stopped("copy") : std::move(e));
  };
  auto copy = copy_worksheet(app, source_id);
  if (!copy) return stopped_or(std::move(copy.error()));
  if (auto h = hydrate_duplicate(app, copy->id); !h) {
    if (auto u = spreadsheet::run_silent_unregister_sheet(app, copy->id); !u) {
      base::log::warn(db::kWorksheetCommandsLogTarget, "worksheets_duplicate rollback: silent_unregister_sheet {} failed: {}",
                      copy->id, u.error().debug());
    }
    return stopped_or(std::move(h.error()));
  }
  return copy;
}

QwResult<void> delete_worksheet(state::AppState& app, std::string_view sheet_id) {
  QW_TRY(app.with_spreadsheet_mut([&](Spreadsheet& ss, db::WriteTx& write) -> QwResult<void> {
    Connection& conn = write.connection();
    cascade::verbs::VerbResult r;
    {
      cascade::Bracket b({conn, ss.engine, &ss.undo}, cascade::BracketDriver::user());
      // Reading a large sheet into its undo snapshot and taking its cells
      // out are the long part: at the end of the program they stop.
      r = cascade::verbs::delete_sheet(b, sheet_id, &app.long_work_stop());
      if (auto closed = b.close(); !closed && r) r = std::unexpected(std::move(closed.error()));
    }
    if (!r && stop_requested(&app.long_work_stop())) return std::unexpected(work_stopped("delete"));
    if (!r) {
      const spreadsheet::StoredNames names(conn);
      return std::unexpected(
          spreadsheet::map_verb_error(spreadsheet::VerbCommand::DeleteSheet, r.error(), {.names = &names}));
    }
    return {};
  }));
  app.bump_shape_epoch(ShapeReason::WorksheetsDelete);
  return {};
}

}  // namespace qw::app::commands

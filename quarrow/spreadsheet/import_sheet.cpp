#include "quarrow/spreadsheet/import_sheet.hpp"

#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/try.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/record_ops/ids.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "cascade/verbs/column_verbs.hpp"
#include "cascade/verbs/sheet_verbs.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/spreadsheet/verb_error_map.hpp"
#include "quarrow/spreadsheet/ws_staged_undo.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"

namespace qw::app::spreadsheet {

namespace import_sheet_impl {

using base::sql::Connection;
using cascade::Bracket;
using cascade::BracketDriver;
using cascade::CascadeError;
using cascade::VerbError;
using cascade::verbs::VerbResult;

VerbError import_failure(std::string_view what, const base::sql::Error& e) {
  return VerbError(CascadeError::database("import_custom_with_layout: " + std::string(what) + " failed: " + e.message));
}

VerbResult import_verbs(Bracket& b, std::string_view sheet_id, std::string_view sheet_name,
                        const std::vector<ImportColumnLayout>& columns, std::vector<cascade::verbs::RowCells> rows) {
  namespace verbs = cascade::verbs;
  QW_TRY(verbs::create_sheet(b, sheet_id, sheet_name, "custom"));
  std::uint32_t position = 1;
  for (const ImportColumnLayout& col : columns) {
    if (auto r = verbs::create_column_at(b, sheet_id, position++, col.id, col.source, col.label, col.default_formula,
                                         {});
        !r) {
      return r;
    }
    if (col.format || col.decimals) {
      verbs::ColumnMetadataChange change;
      if (col.format) change.format = col.format;
      if (col.decimals) change.decimals = col.decimals;
      QW_TRY(verbs::update_column_metadata(b, col.id, change));
    }
  }
  return verbs::insert_rows_at(b, sheet_id, 1, cascade::lang::RowSource::User, std::nullopt, std::nullopt,
                               std::move(rows));
}

// Takes a failed import back out under the same lock: the row the file may
// still hold (by id, never by name), every engine registration (the engine
// as it was before), and any entry above the recorded depth.
void roll_back_import(state::Spreadsheet& ss, Connection& conn, const std::string& sheet_id,
                      cascade::engine::Engine before, std::size_t depth) {
  auto stored = cascade::record_ops::sheet_table::exists(conn, sheet_id);
  if (!stored || *stored) {
    if (auto r = silent_unregister_sheet(ss, conn, sheet_id); !r) {
      base::log::warn(kSpreadsheetLogTarget, "csv_import rollback: silent_unregister_sheet {} failed: {}", sheet_id,
                      r.error().message());
    }
  }
  ss.engine = std::move(before);
  state::truncate_undo_lifo(ss.undo, depth);
}

// The whole sheet in one "BEGIN IMMEDIATE" transaction under one User bracket:
// the custom sheet, its columns at positions 1..n (with format and decimals
// where given), then every row at position 1. The undo entry goes on the
// stack only once COMMIT succeeded; any failure rolls the file back and
// leaves the stack alone. Engine registrations made before a failure stay
// (the caller tears them down).
VerbResult import_custom_with_layout(state::Spreadsheet& ss, Connection& conn, std::string_view sheet_id,
                                     std::string_view sheet_name, const std::vector<ImportColumnLayout>& columns,
                                     std::vector<cascade::verbs::RowCells> rows) {
  QW_ASSIGN_OR_RETURN(auto tx, base::sql::Transaction::begin(conn, base::sql::Behavior::Immediate),
                      import_failure("BEGIN IMMEDIATE", _));
  StagedUndo staged;
  VerbResult r;
  {
    Bracket b({conn, ss.engine, staged.lifo()}, BracketDriver::user());
    r = import_verbs(b, sheet_id, sheet_name, columns, std::move(rows));
    if (auto closed = b.close(); !closed && r) r = std::unexpected(std::move(closed.error()));
  }
  if (!r) {
    (void)tx.rollback();
    return r;
  }
  if (auto c = tx.commit(); !c) {
    // A failed COMMIT can leave the transaction open; end it here.
    (void)tx.rollback();
    return std::unexpected(import_failure("COMMIT", c.error()));
  }
  staged.publish(ss.undo);
  return {};
}

}  // namespace import_sheet_impl

using namespace import_sheet_impl;  // NOLINT: this file's own helpers

QwResult<void> silent_unregister_sheet(state::Spreadsheet& ss, Connection& conn, std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto name, cascade::record_ops::sheet_table::name(conn, sheet_id),
                      QwError::Database("silent_unregister_sheet: " + _.message));
  if (auto r = cascade::verbs::silent_unregister_sheet({conn, ss.engine, nullptr}, sheet_id); !r) {
    // Nothing stored under the id: what the engine still holds for it is stale.
    if (!name) forget_sheet(ss.engine, sheet_id);
    return std::unexpected(map_verb_error(VerbCommand::Unregister, r.error()));
  }
  if (!name) return {};
  QW_ASSIGN_OR_RETURN(auto other, cascade::record_ops::sheet_table::id_named(conn, *name),
                      QwError::Database("silent_unregister_sheet: " + _.message));
  if (other) {
    // Hand the name over only when no sheet holds it in the engine now.
    const auto& by_name = ss.engine.sheets_by_name();
    if (by_name.find(cascade::lang::sheet_key(*name)) == by_name.end()) ss.engine.register_sheet(*name, *other);
  }
  return {};
}

QwResult<void> run_silent_unregister_sheet(state::AppState& app, std::string_view sheet_id) {
  return app.with_spreadsheet_mut([&](state::Spreadsheet& ss) {
    return app.with_db_mut([&](Connection& conn) { return silent_unregister_sheet(ss, conn, sheet_id); });
  });
}

QwResult<void> run_csv_import(state::AppState& app, std::optional<std::string>& sheet_id_out,
                              const BuildImportLayouts& build, std::string_view sheet_name) {
  return app.with_spreadsheet_mut([&](state::Spreadsheet& ss) {
    return app.with_db_mut([&](Connection& conn) -> QwResult<void> {
      const std::size_t depth = ss.undo.undo_stack().size();
      QW_ASSIGN_OR_RETURN(auto sid, cascade::record_ops::next_sheet_id(conn), QwError::Database(_.message));
      const std::string sheet_id = std::to_string(sid);
      sheet_id_out = sheet_id;
      cascade::engine::Engine before = ss.engine;  // cheap: layouts are shared handles

      auto first_column = cascade::record_ops::next_column_id(conn);
      if (!first_column) {
        roll_back_import(ss, conn, sheet_id, std::move(before), depth);
        return std::unexpected(QwError::Database(first_column.error().message));
      }
      ImportLayouts layouts = build(*first_column);
      auto r = import_custom_with_layout(ss, conn, sheet_id, sheet_name, layouts.columns, std::move(layouts.rows));
      if (!r) {
        // Named while the new sheet is still in the file.
        const StoredNames names(conn);
        QwError error = map_verb_error(VerbCommand::CsvImport, r.error(), {.names = &names});
        roll_back_import(ss, conn, sheet_id, std::move(before), depth);
        return std::unexpected(std::move(error));
      }
      app.bump_shape_epoch(state::ShapeReason::CsvImport);
      return {};
    });
  });
}

}  // namespace qw::app::spreadsheet

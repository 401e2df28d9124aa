#include "quarrow/commands/worksheet.hpp"

#include <set>
#include <utility>

#include "base/json/codec.hpp"
#include "base/try.hpp"
#include "quarrow/commands/ws_ops.hpp"
#include "quarrow/commands/ws_presets.hpp"
#include "quarrow/commands/ws_shape.hpp"
#include "quarrow/commands/ws_sheets.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/spreadsheet/key_ledger.hpp"
#include "quarrow/spreadsheet/markup_verbs.hpp"
#include "quarrow/spreadsheet/sheet_name_check.hpp"
#include "quarrow/spreadsheet/verb_error_map.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/ops_worksheet_reads.hpp"
#include "quarrow/state/spreadsheet.hpp"

namespace qw::app::commands {

namespace worksheet_body_impl {

using base::sql::Connection;
using cascade::lang::ExportedChange;
using cascade::lang::RowSource;
using state::WorldReason;

constexpr std::string_view kLiveSheetKind = "live";
constexpr std::string_view kCustomSheetKind = "custom";

std::uint32_t row_index(std::size_t i) { return static_cast<std::uint32_t>(i); }

}  // namespace worksheet_body_impl

using namespace worksheet_body_impl;  // NOLINT: this file's own helpers

// ------------------------------------------------------------ packed rows

PackedRows PackedRows::from_rows(std::string_view sheet_id, const std::vector<db::WorksheetRow>& rows) {
  PackedRows out;
  out.worksheet_id = std::string(sheet_id);
  out.ids.reserve(rows.size());
  out.positions.reserve(rows.size());
  if (!rows.empty()) out.default_source = rows.front().source;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const db::WorksheetRow& r = rows[i];
    out.ids.push_back(r.id);
    out.positions.push_back(r.position);
    if (r.source != out.default_source) out.source_exceptions.emplace_back(row_index(i), r.source);
    if (r.markup_id) out.markup_ids.emplace_back(row_index(i), *r.markup_id);
    if (r.link_mode) out.link_modes.emplace_back(row_index(i), *r.link_mode);
    if (r.cell_format) out.cell_formats.emplace_back(row_index(i), *r.cell_format);
  }
  return out;
}

namespace {

// `from_rows` one row at a time, fed by a bulk read.
class PackedRowsBuilder final : public db::rows::StoredRowSink {
 public:
  explicit PackedRowsBuilder(std::string_view sheet_id) { out_.worksheet_id = std::string(sheet_id); }

  void row(const db::rows::StoredRowView& r) override {
    const std::uint32_t i = row_index(out_.ids.size());
    if (i == 0) out_.default_source = r.source;
    out_.ids.emplace_back(r.id);
    out_.positions.push_back(r.position);
    if (r.source != out_.default_source) out_.source_exceptions.emplace_back(i, r.source);
    if (r.markup_id) out_.markup_ids.emplace_back(i, *r.markup_id);
    if (r.link_mode) out_.link_modes.emplace_back(i, *r.link_mode);
    if (r.cell_format) out_.cell_formats.emplace_back(i, *r.cell_format);
  }

  PackedRows take() && { return std::move(out_); }

 private:
  PackedRows out_;
};

}  // namespace

QwResult<PackedRows> worksheet_rows_packed(state::AppState& app, std::string_view sheet_id) {
  PackedRowsBuilder builder(sheet_id);
  QW_TRY(state::worksheet_rows_packed_into(app, sheet_id, builder));
  return std::move(builder).take();
}

// ------------------------------------------------- sheets and their rows

QwResult<db::Worksheet> worksheets_create(state::AppState& app, std::string_view name, std::string_view kind,
                                          const std::optional<std::string>& content_hash) {
  QwResult<db::Worksheet> sheet;
  QW_TRY(spreadsheet::check_sheet_name(name));
  if (kind == kLiveSheetKind) {
    // An absent hash is refused like an empty one, before anything is written.
    sheet = worksheets_create_live(app, name, content_hash.value_or(std::string()));
    QW_TRY(sheet);
    QW_TRY(register_live_sheet(app, name, *sheet));
  } else if (kind == kCustomSheetKind) {
    sheet = worksheets_create_custom(app, name);
    QW_TRY(sheet);
  } else {
    return std::unexpected(QwError::InvalidArgument("worksheets_create: unsupported kind " + std::string(kind) +
                                                    "; expected \"custom\" or \"live\""));
  }
  app.caches().clear_dup_key_cache();
  app.bump_world_epoch(WorldReason::Structural);
  return sheet;
}

QwResult<db::Worksheet> worksheets_duplicate(state::AppState& app, std::string_view worksheet_id) {
  QW_ASSIGN_OR_RETURN(auto copy, duplicate_and_hydrate(app, worksheet_id));
  app.bump_world_epoch(WorldReason::Structural);
  return copy;
}

QwResult<std::vector<ExportedChange>> worksheet_rows_delete(state::AppState& app, std::string_view row_id) {
  QW_ASSIGN_OR_RETURN(auto sheet_id, state::locate_row_for_delete(app, row_id));
  if (!sheet_id) return std::unexpected(QwError::RowNotFound(std::string(row_id)));
  QW_TRY(delete_sheet_row(app, *sheet_id, row_id));
  app.caches().clear_dup_key_cache();
  app.bump_world_epoch(WorldReason::Structural);
  return std::vector<ExportedChange>{};
}

// -------------------------------------------------------------- columns

QwResult<std::vector<ExportedChange>> worksheet_columns_delete(state::AppState& app,
                                                               std::string_view column_id) {
  // The position read here may be stale by the time the engine lock is held;
  // the delete finds the column by id again under that lock.
  QW_ASSIGN_OR_RETURN(auto at, state::locate_column_for_delete(app, column_id));
  if (!at) return std::unexpected(QwError::ColumnNotFound(std::string(column_id)));
  const std::string& sheet_id = (at)->sheet_id;
  QW_TRY(delete_sheet_column(app, sheet_id, column_id));
  app.caches().invalidate_preflight_column(sheet_id);
  app.caches().clear_dup_key_cache();
  app.bump_world_epoch(WorldReason::Structural);
  return std::vector<ExportedChange>{};
}

QwResult<std::vector<ExportedChange>> worksheet_columns_upsert(state::AppState& app,
                                                               const db::WorksheetColumn& column) {
  spreadsheet::ColumnUpsert want;
  want.sheet_id = column.worksheet_id;
  want.column_id = column.id;
  want.position = static_cast<std::uint32_t>(column.position) + 1;
  want.source = column.source;
  want.label = column.label;
  want.default_formula = column.default_formula;
  want.is_key = column.is_key;
  want.format = column.format;
  want.decimals = column.decimals;
  QW_ASSIGN_OR_RETURN(auto prior, state::read_column_for_upsert(app, column.id));
  QW_TRY(upsert_sheet_column(app, prior, want));
  app.caches().invalidate_preflight_column(column.worksheet_id);
  const state::SheetColumnRef upserted[] = {{column.worksheet_id, column.id}};
  app.caches().invalidate_dup_keys_for_columns(upserted);
  // A key column may compute from this one: a new column, a label or a
  // default formula changes what its formulas read.
  if (!prior || prior->label != want.label || prior->default_formula != want.default_formula) {
    app.caches().clear_dup_key_cache();
  }
  app.bump_world_epoch(WorldReason::Structural);
  // The structural verbs report no cell changes of their own.
  return std::vector<ExportedChange>{};
}

QwResult<spreadsheet::SolveAccepted> worksheets_set_column_default_formula(const spreadsheet::SolveApp& solve,
                                                                           std::string_view sheet_id,
                                                                           std::string_view column_id,
                                                                           const std::optional<std::string>& formula) {
  state::AppState& app = *solve.state;
  const std::optional<std::string> wanted = formula && formula->empty() ? std::nullopt : formula;
  auto columns = state::worksheet_columns_list(app, sheet_id);
  QW_TRY(columns);
  const db::WorksheetColumn* target = nullptr;
  for (const auto& c : *columns) {
    if (c.id == column_id) {
      target = &c;
      break;
    }
  }
  if (target == nullptr) return std::unexpected(QwError::ColumnNotFound(std::string(column_id)));
  if (!target->source.is_user()) {
    return std::unexpected(QwError::InvalidArgument(
        "cannot set default_formula on engine-source column " + std::string(column_id) +
        ": engine cells are projected from markups, defaults would never stamp"));
  }
  QW_ASSIGN_OR_RETURN(auto labels, state::read_column_labels(app, sheet_id));
  // The engine lock, then the connection.
  auto changed = app.with_spreadsheet_mut([&](state::Spreadsheet& ss, db::WriteTx& write) -> QwResult<bool> {
    QW_ASSIGN_OR_RETURN(
        auto entry,
        spreadsheet::set_column_default_formula_sync_stamp(ss, write, sheet_id, column_id, wanted, std::move(labels)),
        spreadsheet::map_verb_error(spreadsheet::VerbCommand::ColumnEdit, _));
    if (entry.empty()) return false;
    ss.undo.clear_redo();
    ss.undo.push_undo({cascade::BracketDriver::user(), std::move(entry)});
    return true;
  });
  QW_TRY(changed);
  if (*changed) {
    // Once the write has committed, so that no solve keeps the old shape
    // under the new epoch.
    app.bump_shape_epoch(state::ShapeReason::SetColumnDefaultFormula);
    // Empty key cells take the default, and key columns may compute from this one.
    app.caches().clear_dup_key_cache();
    app.bump_world_epoch(WorldReason::Structural);
  }
  // No cell is written: the call ends with a lone terminal, and the cells
  // that inherit the default are recomputed when next solved.
  return spreadsheet::enqueue_solve(solve, {}, false);
}

QwResult<std::vector<db::WorksheetColumn>> column_presets_apply(state::AppState& app,
                                                                std::string_view preset_id,
                                                                std::string_view worksheet_id) {
  QW_ASSIGN_OR_RETURN(auto columns, apply_preset_whole(app, preset_id, worksheet_id));
  app.caches().invalidate_preflight_column(worksheet_id);
  app.caches().invalidate_dup_key_cache_sheet(worksheet_id);
  app.caches().clear_dup_key_cache();
  app.bump_world_epoch(WorldReason::Structural);
  return columns;
}

}  // namespace qw::app::commands

// The writers that worksheet.hpp leaves to this file.
namespace qw::base::json {
template void write(std::string&, const app::commands::PackedRows&);
}  // namespace qw::base::json

#include "quarrow/commands/ws_presets.hpp"

#include <algorithm>
#include <utility>

#include "base/try.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "quarrow/db/documents/markups.hpp"
#include "quarrow/db/worksheets/column_presets.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/spreadsheet/markup_verbs.hpp"
#include "quarrow/spreadsheet/sheet_delta.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"

namespace qw::app::commands {

namespace ws_presets_impl {

using base::sql::Connection;
using state::ShapeReason;
using state::Spreadsheet;
using state::WorldReason;

// Rebuilds the live sheet of `content_hash` from its stored markups.
QwResult<void> rematerialize_from_file(Connection& conn, cascade::engine::Engine& engine,
                                       std::string_view content_hash) {
  QW_ASSIGN_OR_RETURN(auto markups, db::markups::load(conn, content_hash));
  auto r = spreadsheet::rematerialize_live_sheet(conn, engine, content_hash, markups);
  QW_TRY(r);
  return {};
}

// Runs `body(engine)` in one IMMEDIATE transaction; any failure, a failed
// COMMIT included, rolls the file back and puts the engine back as it was.
template <typename Body>
auto in_one_transaction(Spreadsheet& ss, Connection& conn, Body&& body) -> decltype(body()) {
  using R = decltype(body());
  cascade::engine::Engine before = ss.engine;  // cheap: layouts are shared handles
  QW_ASSIGN_OR_RETURN(auto tx, base::sql::TransactionScope::begin(conn, base::sql::Behavior::Immediate));
  R r = body();
  if (r) {
    if (auto c = tx.commit(); !c) r = std::unexpected(QwError(c.error()));
  }
  if (!r) {
    (void)tx.rollback();
    ss.engine = std::move(before);
  }
  return r;
}

}  // namespace ws_presets_impl

using namespace ws_presets_impl;  // NOLINT: this file's own helpers

QwResult<std::vector<db::WorksheetColumn>> write_preset_columns(state::AppState& app, std::string_view preset_id,
                                                                std::string_view sheet_id) {
  return app.with_db_mut([&](Connection& conn) -> QwResult<std::vector<db::WorksheetColumn>> {
    auto columns = db::apply_preset(conn, preset_id, sheet_id);
    QW_TRY(columns);
    app.bump_shape_epoch(ShapeReason::ApplyPreset);
    return columns;
  });
}

QwResult<void> set_column_order(state::AppState& app, std::string_view sheet_id,
                                const std::vector<db::WorksheetColumn>& columns) {
  std::vector<const db::WorksheetColumn*> order;
  order.reserve(columns.size());
  for (const auto& c : columns) order.push_back(&c);
  std::stable_sort(order.begin(), order.end(),
                   [](const db::WorksheetColumn* a, const db::WorksheetColumn* b) { return a->position < b->position; });
  std::vector<std::string> ids;
  ids.reserve(order.size());
  for (const auto* c : order) ids.push_back(c->id);
  return app.with_spreadsheet_mut([&](Spreadsheet& ss) -> QwResult<void> {
    ss.engine.set_columns(sheet_id, std::move(ids));
    return {};
  });
}

QwResult<void> refresh_after_preset(state::AppState& app, std::string_view sheet_id) {
  return app.with_spreadsheet_mut([&](Spreadsheet& ss) {
    return app.with_db_mut([&](Connection& conn) -> QwResult<void> {
      QW_ASSIGN_OR_RETURN(auto sheet, db::get_worksheet(conn, sheet_id));
      if (sheet.is_live() && sheet.content_hash) {
        auto r = in_one_transaction(ss, conn, [&]() -> QwResult<void> {
          auto refreshed = spreadsheet::refresh_live_for_hash(conn, ss.engine, *sheet.content_hash);
          QW_TRY(refreshed);
          return {};
        });
        QW_TRY(r);
      } else {
        QW_ASSIGN_OR_RETURN(auto shape, spreadsheet::markup_delta::sheet_shape_for(conn, sheet_id));
        QW_TRY(spreadsheet::markup_delta::apply_sheet(ss.engine, conn, shape));
      }
      app.bump_shape_epoch(ShapeReason::ApplyPreset);
      return {};
    });
  });
}

QwResult<void> worksheets_update(state::AppState& app, std::string_view sheet_id,
                                 const std::optional<std::string>& content_hash) {
  return app.with_spreadsheet_mut([&](Spreadsheet& ss) {
    return app.with_db_mut([&](Connection& conn) -> QwResult<void> {
      if (!content_hash) return db::update_worksheet(conn, sheet_id, std::nullopt, std::nullopt);
      bool rebuilt = false;
      auto r = in_one_transaction(ss, conn, [&]() -> QwResult<void> {
        QW_TRY(db::update_worksheet(conn, sheet_id, std::nullopt, content_hash));
        QW_ASSIGN_OR_RETURN(auto live, cascade::record_ops::sheet_table::is_live(conn, sheet_id));
        if (!live) return {};
        rebuilt = true;
        return rematerialize_from_file(conn, ss.engine, *content_hash);
      });
      QW_TRY(r);
      if (rebuilt) {
        app.bump_shape_epoch(ShapeReason::WorksheetsUpdate);
        app.bump_world_epoch(WorldReason::Structural);
      }
      return {};
    });
  });
}

QwResult<db::Worksheet> worksheets_ensure_live(state::AppState& app, std::string_view content_hash) {
  return app.with_spreadsheet_mut([&](Spreadsheet& ss) {
    return app.with_db_mut([&](Connection& conn) -> QwResult<db::Worksheet> {
      bool existed = false;
      auto r = in_one_transaction(ss, conn, [&]() -> QwResult<db::Worksheet> {
        QW_ASSIGN_OR_RETURN(existed, cascade::record_ops::sheet_table::has_live_sheet(conn, content_hash));
        auto sheet = db::ensure_live(conn, content_hash);
        if (!sheet || existed) return sheet;
        QW_TRY(rematerialize_from_file(conn, ss.engine, content_hash));
        return sheet;
      });
      if (r && !existed) {
        app.bump_shape_epoch(ShapeReason::WorksheetsEnsureLive);
        app.bump_world_epoch(WorldReason::Markup);
      }
      return r;
    });
  });
}

}  // namespace qw::app::commands

/*
 * Switches the project between metric and imperial units. markups_reconvert_units checks the
 * target and takes care of the engine transaction, the epochs and the cache, while
 * reconvert_markup_units does the work inside the write it is given. That work stores the unit
 * system, relabels the page scales, rewrites the scale overrides held in markup data, and only
 * then re-derives the live sheets, which have to be built from the new values. The outcome gathers
 * the counts and relabeled overrides for the response.
 */
#include "quarrow/commands/reconvert.hpp"

#include <cmath>
#include <utility>

#include "base/json/value.hpp"
#include "base/sql_text.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/row_table.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "quarrow/db/documents/markups.hpp"
#include "quarrow/db/documents/page_scales.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/spreadsheet/engine_transaction.hpp"
#include "quarrow/spreadsheet/markup_verbs.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "quarrow/types/measure.hpp"

namespace qw::app::commands {

namespace {

namespace sql = base::sql;
namespace json = base::json;

using db::markups::StoredMarkupText;

// The override rewritten in `base`, or none when the markup keeps its data.
std::optional<RelabeledOverride> relabel_override(json::Value& data, const StoredMarkupText& m, std::string_view base) {
  // The factor changes its unit but keeps the real length it stands for. Going from m to ft, with
  // 0.001 m and about 0.0032808 ft to the millimetre, 0.5 per point becomes about 1.6404.
  auto ov = spreadsheet::read_scale_override(data);
  if (!ov || ov->unit == base) return std::nullopt;
  const double f = ov->pdf_point_to_real * (spreadsheet::unit_per_mm(base) / spreadsheet::unit_per_mm(ov->unit));
  // Tested before data is touched, so a factor that overflowed or is not positive leaves the
  // markup as it was.
  if (!std::isfinite(f) || f <= 0) return std::nullopt;
  // The unchecked lookups here and for the precision rely on read_scale_override having accepted
  // this override above.
  json::Object& so = data.as_object().find("scaleOverride")->as_object();
  so.insert_or_assign("pdfPointToReal", json::Value(f));
  so.insert_or_assign("unit", json::Value(std::string(base)));
  RelabeledOverride out{m.id, m.content_hash, f, std::string(base), so.find("precision")->as_f64(), std::nullopt};
  if (const json::Value* label = so.find("scaleLabel"); label != nullptr && label->is_string())
    out.scale_label = label->as_string();
  return out;
}

}  // namespace

QwResult<ReconvertOutcome> reconvert_markup_units(db::WriteTx& write, cascade::engine::Engine& engine, bool imperial) {
  sql::Connection& conn = write.connection();
  const std::string_view target = imperial ? "imperial" : "metric";
  const std::string_view base_unit = imperial ? "ft" : "m";
  ReconvertOutcome out;

  // The system in force: a missing row reads as metric, so the row is
  // written whenever it is missing, and the system flips only when the
  // effective one differs.
  const bool flipped = (db::read_unit_system(conn) == UnitSystem::Imperial) != imperial;
  // Must stay after flipped is computed: once the target is stored, the comparison would find no
  // difference and a real switch would go unnoticed.
  QW_TRY(db::write_unit_system(write, target));

  QW_ASSIGN_OR_RETURN(auto scales, db::relabel_page_scale_units(write, base_unit));
  out.scales_relabeled = static_cast<std::uint32_t>(scales);

  QW_ASSIGN_OR_RETURN(auto rows, db::markups::load_all_data(conn));
  for (const StoredMarkupText& m : rows) {
    auto data = json::parse(m.data);
    // Data that does not parse is left alone and does not stop the conversion of the other
    // markups.
    if (!data) continue;
    auto relabel = relabel_override(*data, m, base_unit);
    if (!relabel) continue;
    const std::string text = json::to_string(*data);
    QW_TRY(db::markups::set_data(write, m.id, text));
    // The sheet's row table holds this text too, so both places get the same string in the same
    // write.
    QW_TRY(cascade::record_ops::row_table::set_markup_detail_data(conn, m.id, text));
    out.relabeled_overrides.push_back(std::move(*relabel));
  }

  QW_ASSIGN_OR_RETURN(auto hashes, cascade::record_ops::sheet_table::live_hashes(conn));
  // When neither the system nor a page scale changed, the sheets are not re-derived and inspected
  // stays 0, even if overrides were relabeled above.
  if (!flipped && out.scales_relabeled == 0) return out;
  for (const std::string& hash : hashes) {
    QW_ASSIGN_OR_RETURN(auto markups, db::markups::load_markups_with_measures(conn, hash));
    QW_ASSIGN_OR_RETURN(auto r, spreadsheet::rematerialize_live_sheet(write, engine, hash, markups));
    out.inspected += static_cast<std::uint32_t>(markups.size());
    out.sheets_changed = out.sheets_changed || r.rows_changed || r.columns_changed || r.rows_moved;
  }
  // All or nothing: with 12 markups inspected, a switch of system reports 12 converted, while a
  // run that only relabeled page scales reports 0.
  if (flipped) out.converted = out.inspected;
  return out;
}

QwResult<ReconvertResponse> markups_reconvert_units(state::AppState& app, std::string_view target) {
  if (target != "metric" && target != "imperial")
    return std::unexpected(QwError::InvalidArgument("unit_system must be 'metric' or 'imperial', got '" +
                                                    std::string(target) + "'"));
  auto done = app.with_spreadsheet_mut([&](state::Spreadsheet& ss, db::WriteTx& write) -> QwResult<ReconvertOutcome> {
    QW_ASSIGN_OR_RETURN(auto tx, spreadsheet::EngineTransaction::begin(write, ss.engine));
    // Every live sheet may have been re-derived before a failure.
    tx.touch_every_live_sheet();
    QW_ASSIGN_OR_RETURN(auto r, reconvert_markup_units(write, ss.engine, target == "imperial"));
    if (r.changed()) app.bump_world_epoch(state::WorldReason::Markup);
    QW_TRY(tx.commit());
    return r;
  });
  // A failure ends the call here, before the shape epoch and the cache are touched.
  QW_TRY(done);
  // Once the write has committed, so that no solve stores the old shape under the new epoch.
  if (done->sheets_changed) app.bump_shape_epoch(state::ShapeReason::MarkupsReconvertUnits);
  if (done->changed()) app.caches().clear_dup_key_cache();
  // The world epoch is read now, so the response carries the current one even when this call did
  // not move it. The overrides are moved out last, after changed() has been asked.
  return ReconvertResponse{done->converted, done->inspected, done->scales_relabeled, app.world_epoch(),
                           std::move(done->relabeled_overrides)};
}

}  // namespace qw::app::commands

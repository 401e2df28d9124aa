/*
 * Stores, restores and reads the drawing scales kept per page. The three writers check their input
 * and pass a store step as a callback to one shared body, which reads the old scales, runs that
 * step, re-derives the live sheet for the content hash and commits, all inside one
 * with_spreadsheet_mut call. The shape epoch and the caches are touched only after that call has
 * succeeded. The receipt pairs the scales from before the write with the new world epoch. The two
 * readers only query the database.
 */
#include "quarrow/commands/page_scale_commands.hpp"

#include <functional>
#include <utility>

#include "base/decimal.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "quarrow/db/documents/versions.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/spreadsheet/engine_transaction.hpp"
#include "quarrow/spreadsheet/markup_verbs.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "quarrow/types/measure.hpp"

namespace qw::app::commands {

namespace {

namespace sql = base::sql;

// Serves the log lines only; the stores are handed the double itself, so the form of this text
// cannot affect what is written.
std::string scale_ratio_text(double ratio) {
  std::string out;
  base::append_shortest(out, ratio, base::kPlainNumberLayout);
  return out;
}

// The shared body: pre-image, write, re-derivation, epochs, commit; caches
// after the locks are released.
QwResult<PageScaleWriteReceipt> run_scale_write(state::AppState& app, std::string_view content_hash,
                                                const std::function<QwResult<void>(db::WriteTx&)>& store) {
  bool shape_changed = false;
  auto done =
      app.with_spreadsheet_mut([&](state::Spreadsheet& ss, db::WriteTx& write) -> QwResult<PageScaleWriteReceipt> {
        sql::Connection& conn = write.connection();
        QW_ASSIGN_OR_RETURN(auto tx, spreadsheet::EngineTransaction::begin(write, ss.engine));
        // Comes before the store and the re-derivation, so the hash is already marked if either of
        // them fails partway.
        tx.touch(content_hash);
        PageScaleWriteReceipt out;
        // Has to run before the store: the same query afterwards would return the new scales, and
        // the receipt would lose the old ones.
        QW_ASSIGN_OR_RETURN(out.prior, db::list_page_scales(conn, content_hash));
        QW_TRY(store(write));
        // Follows the store because the sheet has to be derived from the scales just written, and
        // uses the same write, so a failure here fails the scale change too. The answer tells
        // whether rows changed, which alone decides on the shape epoch below.
        QW_ASSIGN_OR_RETURN(auto rows_changed, spreadsheet::refresh_live_for_hash(write, ss.engine, content_hash));
        out.world_epoch = app.bump_world_epoch(state::WorldReason::Scale);
        QW_TRY(tx.commit());
        shape_changed = rows_changed;
        return out;
      });
  QW_TRY(done);
  // Once the write has committed, so that no solve stores the old shape under the new epoch.
  if (shape_changed) app.bump_shape_epoch(state::ShapeReason::PageScaleSet);
  // Both caches are emptied after every successful write, even when no row changed.
  app.caches().clear_preflight_markup_rows_cache();
  app.caches().clear_dup_key_cache();
  return done;
}

// A new scale in a unit the measurement does not know would be read as
// millimetres. Restores are not checked: they put back what was stored.
QwResult<void> check_scale_unit(std::string_view command, std::string_view unit) {
  if (spreadsheet::is_length_unit(unit)) return {};
  return std::unexpected(QwError::InvalidArgument(std::string(command) + " unit must be one of " +
                                                  spreadsheet::length_units_text() + " (got \"" + std::string(unit) +
                                                  "\")"));
}

}  // namespace

QwResult<PageScaleWriteReceipt> page_scale_set(state::AppState& app, const db::PageScale& scale) {
  base::log::info(kPageScalesLogTarget, "page_scale_set hash={} page={} ratio=1:{} unit={}", scale.content_hash,
                  scale.page, scale_ratio_text(scale.ratio), scale.unit);
  // Runs before the spreadsheet is locked, so a bad unit is refused without waiting for it.
  QW_TRY(check_scale_unit("page_scale_set", scale.unit));
  // Through the patch store, which checks page, ratio and unit before it writes.
  const std::vector<db::PageScalePatchEntry> one{{scale.page, db::PageScaleValue{scale.ratio, scale.unit}}};
  // The callback may capture by reference, since the shared body runs it before returning.
  return run_scale_write(app, scale.content_hash, [&](db::WriteTx& write) -> QwResult<void> {
    QW_TRY(db::require_version(write.connection(), scale.content_hash));
    return db::apply_page_scale_patches(write, scale.content_hash, one);
  });
}

QwResult<PageScaleWriteReceipt> page_scale_set_all(state::AppState& app, std::string_view content_hash,
                                               std::int32_t page_count, double ratio, std::string_view unit) {
  base::log::info(kPageScalesLogTarget, "page_scale_set_all hash={} pages={} ratio=1:{} unit={}", content_hash,
                  page_count, scale_ratio_text(ratio), unit);
  QW_TRY(check_scale_unit("page_scale_set_all", unit));
  return run_scale_write(app, content_hash, [&](db::WriteTx& write) -> QwResult<void> {
    QW_TRY(db::require_version(write.connection(), content_hash));
    return db::set_all_page_scales(write, content_hash, page_count, ratio, unit);
  });
}

QwResult<std::uint64_t> page_scales_restore(state::AppState& app, std::string_view content_hash,
                                            const std::vector<db::PageScalePatchEntry>& entries) {
  base::log::info(kPageScalesLogTarget, "page_scales_restore hash={} entries={}", content_hash, entries.size());
  if (entries.empty()) return std::unexpected(QwError::InvalidArgument("page_scales_restore entries must be non-empty"));
  auto r = run_scale_write(app, content_hash, [&](db::WriteTx& write) {
    return db::apply_page_scale_patches(write, content_hash, entries);
  });
  // Checked first because the next line dereferences the result. The old scales in the receipt are
  // dropped here.
  QW_TRY(r);
  return r->world_epoch;
}

QwResult<std::vector<db::PageScale>> page_scales_list(state::AppState& app, std::string_view content_hash) {
  return app.with_db([&](sql::Connection& conn) { return db::list_page_scales(conn, content_hash); });
}

QwResult<std::optional<db::PageScale>> page_scale_get(state::AppState& app, std::string_view content_hash,
                                                      std::int32_t page) {
  return app.with_db([&](sql::Connection& conn) { return db::get_page_scale(conn, content_hash, page); });
}

}  // namespace qw::app::commands

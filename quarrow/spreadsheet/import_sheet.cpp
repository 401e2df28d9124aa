#include "quarrow/spreadsheet/import_sheet.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/record_ops/bulk.hpp"
#include "cascade/record_ops/ids.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "cascade/verbs/column_verbs.hpp"
#include "cascade/verbs/sheet_verbs.hpp"
#include "quarrow/db/write_tx.hpp"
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
namespace inverse = cascade::record_ops::inverse;

VerbError import_failure(std::string_view what, std::string_view message) {
  return VerbError(
      CascadeError::database("import_custom_with_layout: " + std::string(what) + " failed: " + std::string(message)));
}
VerbError import_failure(std::string_view what, const base::sql::Error& e) { return import_failure(what, e.message); }

VerbError import_stopped() { return VerbError(CascadeError::database("import_custom_with_layout: stopped")); }

// The new rows' ids, drawn for the whole import at once and sorted, then
// handed out in turn: each batch appends to the end of the rows' and cells'
// indexes, as one insert of every row does, instead of writing all over
// indexes larger than the page cache. Held as 16 bytes an id until handed
// out. Rows beyond the expected count take ids drawn one by one.
class ImportRowIds {
 public:
  // A million ids take a while to draw and sort: they are drawn and sorted a
  // piece at a time, then merged, and none are once `stop` is set (the
  // program is ending).
  [[nodiscard]] static std::optional<ImportRowIds> draw(std::size_t expected, const std::atomic<bool>& stop) {
    ImportRowIds ids;
    std::vector<base::UuidBytes>& drawn = ids.drawn_;
    drawn.resize(expected);
    const auto stopped = [&] { return stop.load(std::memory_order_relaxed); };
    for (std::size_t first = 0; first < expected; first += kIdsPerPiece) {
      if (stopped()) return std::nullopt;
      const auto piece = std::span(drawn).subspan(first, std::min(kIdsPerPiece, expected - first));
      base::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(piece.data()), piece.size_bytes()));
      for (base::UuidBytes& u : piece) {
        u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x40);  // version 4
        u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);  // variant 10
      }
      // Byte order is the order of the lower-case texts.
      std::sort(piece.begin(), piece.end());
    }
    for (std::size_t width = kIdsPerPiece; width < expected; width *= 2) {
      for (std::size_t first = 0; first + width < expected; first += 2 * width) {
        if (stopped()) return std::nullopt;
        const auto at = [&](std::size_t i) { return drawn.begin() + static_cast<std::ptrdiff_t>(i); };
        std::inplace_merge(at(first), at(first + width), at(std::min(first + 2 * width, expected)));
      }
    }
    return ids;
  }
  std::string next() { return next_ < drawn_.size() ? base::uuid_to_string(drawn_[next_++]) : base::uuid_v4(); }

 private:
  static constexpr std::size_t kIdsPerPiece = std::size_t{1} << 16;
  ImportRowIds() = default;

  std::vector<base::UuidBytes> drawn_;
  std::size_t next_ = 0;
};

// Folds the InsertRows record of the batch just inserted into the first
// batch's, so the entry holds one insert of every row, as a single insert
// of them all would have recorded.
void fold_row_inverse(Bracket& b, std::optional<std::size_t>& first) {
  auto& ops = b.inverses();
  if (ops.empty() || !std::holds_alternative<inverse::InsertRows>(ops.back())) return;
  if (!first) {
    first = ops.size() - 1;
    return;
  }
  auto* into = std::get_if<inverse::InsertRows>(&ops[*first]);
  if (into == nullptr || *first == ops.size() - 1) return;
  auto& ids = std::get<inverse::InsertRows>(ops.back()).row_ids;
  into->row_ids.insert(into->row_ids.end(), std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
  ops.pop_back();
}

// The sheet, its columns, then each batch of rows appended and its cells
// written before the next batch is drawn. A failure of `next_rows` lands in
// `rows_failed` (the verb result then only says that it failed). Once `stop`
// is set the row ids are not drawn on and a batch's cells are not written:
// the import fails.
VerbResult import_verbs(Bracket& b, std::string_view sheet_id, std::string_view sheet_name,
                        const std::vector<ImportColumnLayout>& columns, const NextImportRows& next_rows,
                        std::optional<std::size_t> expected_rows, const std::atomic<bool>& stop,
                        std::optional<QwError>& rows_failed) {
  namespace verbs = cascade::verbs;
  QW_TRY(verbs::create_sheet(b, sheet_id, sheet_name, "custom"));
  if (!cascade::record_ops::bulk_write_off()) {
    // All columns in one verb: a file thousands of columns wide costs what
    // its columns cost, and stops between two of them once the program ends.
    std::vector<cascade::record_ops::NewColumn> laid_out;
    laid_out.reserve(columns.size());
    for (const ImportColumnLayout& col : columns) {
      laid_out.push_back({col.id, col.source, col.label, col.default_formula, col.format, col.decimals});
    }
    QW_TRY(verbs::create_columns_of_new_sheet(b, sheet_id, laid_out, &stop));
  } else {
    std::uint32_t position = 1;
    for (const ImportColumnLayout& col : columns) {
      if (stop.load(std::memory_order_relaxed)) return std::unexpected(import_stopped());
      QW_TRY(verbs::create_column_at(b, sheet_id, position++, col.id, col.source, col.label, col.default_formula, {}));
      if (col.format || col.decimals) {
        verbs::ColumnMetadataChange change;
        if (col.format) change.format = col.format;
        if (col.decimals) change.decimals = col.decimals;
        QW_TRY(verbs::update_column_metadata(b, col.id, change));
      }
    }
  }
  std::vector<cascade::verbs::RowCells> rows;
  std::optional<ImportRowIds> ids;
  if (expected_rows) {
    ids = ImportRowIds::draw(*expected_rows, stop);
    if (!ids) return std::unexpected(import_stopped());
  }
  std::uint32_t next_position = 1;
  std::optional<std::size_t> row_inverse;
  std::int64_t flushes = 0;
  for (;;) {
    if (auto drawn = next_rows(columns, rows); !drawn) {
      rows_failed = std::move(drawn.error());
      return std::unexpected(VerbError(CascadeError::database("import_custom_with_layout: rows failed")));
    }
    if (rows.empty()) break;
    const auto count = static_cast<std::uint32_t>(rows.size());
    if (!ids) {
      QW_TRY(verbs::insert_rows_at(b, sheet_id, next_position, cascade::lang::RowSource::User, std::nullopt,
                                   std::nullopt, std::exchange(rows, {})));
    } else {
      std::vector<std::pair<std::string, cascade::verbs::RowCells>> batch;
      batch.reserve(rows.size());
      for (cascade::verbs::RowCells& cells : rows) batch.emplace_back(ids->next(), std::move(cells));
      rows = {};
      QW_TRY(verbs::insert_rows_with_ids(b, sheet_id, next_position, cascade::lang::RowSource::User, std::nullopt,
                                         std::nullopt, std::move(batch)));
    }
    next_position += count;
    fold_row_inverse(b, row_inverse);
    // The batch's cells are the longer half of its write: once the program
    // is ending they are not written, and the rows before them roll back.
    if (stop.load(std::memory_order_relaxed)) {
      (void)b.take_pending_raws();
      return std::unexpected(import_stopped());
    }
    if (!b.pending_raws().empty()) ++flushes;
    QW_TRY(b.flush_staged());
  }
  // Each flush raised the sheet's generation; one write of the whole sheet
  // raises it once.
  if (flushes > 1) {
    QW_TRY(cascade::record_ops::sheet_table::raise_generation_by(b.connection(), sheet_id, 1 - flushes),
           import_failure("generation", _));
  }
  return {};
}

// Takes a failed import back out under the same lock: the row the file may
// still hold (by id, never by name), every engine registration (the engine
// as it was before), and any entry above the recorded depth.
void roll_back_import(state::Spreadsheet& ss, db::WriteTx& write, const std::string& sheet_id,
                      cascade::engine::Engine before, std::size_t depth) {
  auto stored = cascade::record_ops::sheet_table::exists(write.connection(), sheet_id);
  if (!stored || *stored) {
    if (auto r = silent_unregister_sheet(ss, write, sheet_id); !r) {
      base::log::warn(kSpreadsheetLogTarget, "csv_import rollback: silent_unregister_sheet {} failed: {}", sheet_id,
                      r.error().message());
    }
  }
  ss.engine = std::move(before);
  state::truncate_undo_lifo(ss.undo, depth);
}

// The whole sheet in one savepoint of the desktop write under one User
// bracket: the custom sheet, its columns at positions 1..n (with format and
// decimals where given), then the rows in order, a batch at a time. The undo
// entry goes on the stack only once the savepoint is released; any failure
// rolls the file back and leaves the stack alone. Engine registrations made
// before a failure stay (the caller tears them down). The failures keep the
// names "BEGIN IMMEDIATE" and "COMMIT" that the log has always shown.
VerbResult import_custom_with_layout(state::Spreadsheet& ss, db::WriteTx& write, std::string_view sheet_id,
                                     std::string_view sheet_name, const std::vector<ImportColumnLayout>& columns,
                                     const NextImportRows& next_rows, std::optional<std::size_t> expected_rows,
                                     const std::atomic<bool>& stop, std::optional<QwError>& rows_failed) {
  Connection& conn = write.connection();
  QW_ASSIGN_OR_RETURN(auto tx, write.savepoint(), import_failure("BEGIN IMMEDIATE", _.detail()));
  StagedUndo staged;
  VerbResult r;
  {
    Bracket b({conn, ss.engine, staged.lifo()}, BracketDriver::user());
    r = import_verbs(b, sheet_id, sheet_name, columns, next_rows, expected_rows, stop, rows_failed);
    if (auto closed = b.close(); !closed && r) r = std::unexpected(std::move(closed.error()));
  }
  if (!r) {
    (void)tx.rollback();
    return r;
  }
  if (auto c = tx.commit(); !c) {
    // A failed release can leave the savepoint open; end it here.
    (void)tx.rollback();
    return std::unexpected(import_failure("COMMIT", c.error()));
  }
  staged.publish(ss.undo);
  return {};
}

}  // namespace import_sheet_impl

using namespace import_sheet_impl;  // NOLINT: this file's own helpers

QwResult<void> silent_unregister_sheet(state::Spreadsheet& ss, db::WriteTx& tx, std::string_view sheet_id) {
  Connection& conn = tx.connection();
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
  return app.with_spreadsheet_mut(
      [&](state::Spreadsheet& ss, db::WriteTx& write) { return silent_unregister_sheet(ss, write, sheet_id); });
}

QwResult<void> run_csv_import(state::AppState& app, std::optional<std::string>& sheet_id_out,
                              const BuildImportColumns& build_columns, const NextImportRows& next_rows,
                              std::optional<std::size_t> expected_rows, std::string_view sheet_name) {
  QW_TRY(app.with_spreadsheet_mut([&](state::Spreadsheet& ss, db::WriteTx& write) -> QwResult<void> {
    Connection& conn = write.connection();
    const std::size_t depth = ss.undo.undo_stack().size();
    QW_ASSIGN_OR_RETURN(auto sid, cascade::record_ops::next_sheet_id(conn), QwError::Database(_.message));
    const std::string sheet_id = std::to_string(sid);
    sheet_id_out = sheet_id;
    cascade::engine::Engine before = ss.engine;  // cheap: layouts are shared handles

    auto first_column = cascade::record_ops::next_column_id(conn);
    if (!first_column) {
      roll_back_import(ss, write, sheet_id, std::move(before), depth);
      return std::unexpected(QwError::Database(first_column.error().message));
    }
    const std::vector<ImportColumnLayout> columns = build_columns(*first_column);
    std::optional<QwError> rows_failed;
    auto r = import_custom_with_layout(ss, write, sheet_id, sheet_name, columns, next_rows, expected_rows,
                                       app.long_work_stop(), rows_failed);
    if (!r) {
      // Named while the new sheet is still in the file.
      const StoredNames names(conn);
      // Stopped as the program ends: nothing failed, so nothing is logged;
      // the caller answers the stop.
      QwError error = rows_failed ? std::move(*rows_failed)
                      : app.long_work_stop().load()
                          ? QwError::Database(r.error().debug())
                          : map_verb_error(VerbCommand::CsvImport, r.error(), {.names = &names});
      roll_back_import(ss, write, sheet_id, std::move(before), depth);
      return std::unexpected(std::move(error));
    }
    return {};
  }));
  // Once the write has committed, so that no solve stores the old shape
  // under the new epoch.
  app.bump_shape_epoch(state::ShapeReason::CsvImport);
  return {};
}

QwResult<void> run_csv_import(state::AppState& app, std::optional<std::string>& sheet_id_out,
                              const BuildImportLayouts& build, std::string_view sheet_name) {
  std::vector<cascade::verbs::RowCells> all_rows;
  bool given = false;
  return run_csv_import(
      app, sheet_id_out,
      [&](std::uint32_t first_column_id) {
        ImportLayouts layouts = build(first_column_id);
        all_rows = std::move(layouts.rows);
        return std::move(layouts.columns);
      },
      [&](std::span<const ImportColumnLayout>, std::vector<cascade::verbs::RowCells>& rows) -> QwResult<void> {
        rows.clear();
        if (!std::exchange(given, true)) rows = std::move(all_rows);
        return {};
      },
      std::nullopt, sheet_name);
}

}  // namespace qw::app::spreadsheet

/*
 * Turns row and column requests into structural verbs, each request under one bracket that
 * `close_after` closes before the result goes back. The functions first read what they need from
 * the engine's layout or the prior column, so a request with nothing to act on, or one that is
 * refused, returns before a bracket is opened. Edits made for the user record into `ss.undo`; the
 * preset sync passes no undo stack. Layout indexes count from 0 and verb positions from 1, hence
 * the additions of one throughout.
 */
#include "quarrow/spreadsheet/ws_rows_columns.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/try.hpp"
#include "cascade/verbs/bracket.hpp"
#include "cascade/verbs/column_verbs.hpp"
#include "cascade/verbs/row_verbs.hpp"
#include "cascade/verbs/sheet_verbs.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/state/spreadsheet.hpp"

namespace qw::app::spreadsheet {

namespace ws_rows_columns_impl {

namespace verbs = cascade::verbs;
using cascade::Bracket;
using cascade::BracketDriver;
using cascade::VerbError;
using verbs::VerbResult;

Bracket ws_user_bracket(state::Spreadsheet& ss, db::WriteTx& tx) {
  return Bracket({tx.connection(), ss.engine, &ss.undo}, BracketDriver::user());
}

// Runs `body` in `b` and closes it whatever the outcome; a refused flush
// fails a body that succeeded.
template <typename Body>
auto close_after(Bracket& b, Body&& body) {
  // A `QW_TRY` or early return inside `body` leaves only the lambda, so the close below still
  // runs. When both fail, the body's error is the one returned.
  auto r = body();
  if (auto closed = b.close(); !closed && r) r = std::unexpected(std::move(closed.error()));
  return r;
}

VerbResult upsert_existing(Bracket& b, const db::ColumnForUpsert& prior, const ColumnUpsert& want) {
  // Compared as signed 64-bit, so a large unsigned position such as 3000000000 does not turn
  // negative.
  if (static_cast<std::int64_t>(want.position) != prior.position) {
    QW_TRY(verbs::move_column(b, want.sheet_id, want.column_id, want.position));
  }
  // An absent label and an empty one count as different, though both reach the verb as an empty
  // string.
  if (want.label != prior.label) {
    if (auto r = verbs::rename_column(b, want.sheet_id, want.column_id, want.label.value_or(std::string()),
                                      verbs::RenameCellTexts::Kept);
        !r) {
      return r;
    }
  }
  // Only fields that differ are set: with decimals going from 2 to 3 and the rest equal, the patch
  // holds decimals alone.
  verbs::ColumnMetadataChange change;
  if (want.default_formula != prior.default_formula) change.default_formula = want.default_formula;
  if (want.format != prior.format) change.format = want.format;
  if (want.decimals != prior.decimals) change.decimals = want.decimals;
  if (!change.default_formula && !change.format && !change.decimals) return {};
  return verbs::update_column_metadata(b, want.column_id, change);
}

VerbResult upsert_new(Bracket& b, const ColumnUpsert& want) {
  if (auto r = verbs::create_column_at(b, want.sheet_id, want.position, want.column_id, want.source, want.label,
                                       want.default_formula, {});
      !r) {
    return r;
  }
  // The default formula already went in with the creation, so the patch below is needed only for
  // format or decimals.
  if (!want.format && !want.decimals) return {};
  verbs::ColumnMetadataChange change;
  if (want.format) change.format = want.format;
  if (want.decimals) change.decimals = want.decimals;
  return verbs::update_column_metadata(b, want.column_id, change);
}

}  // namespace ws_rows_columns_impl

using namespace ws_rows_columns_impl;  // NOLINT: this file's own helpers

VerbResult insert_user_row_below(state::Spreadsheet& ss, db::WriteTx& tx, std::string_view sheet_id) {
  // With 5 rows the new one goes to position 6.
  const std::uint32_t count = ss.engine.count_rows(sheet_id);
  Bracket b = ws_user_bracket(ss, tx);
  return close_after(b, [&] {
    return verbs::insert_row_at(b, sheet_id, count + 1, cascade::lang::RowSource::User, std::nullopt, std::nullopt,
                                {});
  });
}

std::expected<bool, VerbError> delete_user_row(state::Spreadsheet& ss, db::WriteTx& tx, std::string_view sheet_id,
                                               std::string_view row_id) {
  const auto* layout = ss.engine.find_layout(sheet_id);
  const auto index = layout != nullptr ? layout->row_index(row_id) : std::nullopt;
  // Covers both an unknown sheet and an unknown row, before any bracket exists.
  if (!index) return false;
  Bracket b = ws_user_bracket(ss, tx);
  auto r = close_after(b, [&] { return verbs::delete_row_at(b, sheet_id, *index + 1); });
  // Passes on the error of the verb or of the close; the success value is replaced by true.
  QW_TRY(r);
  return true;
}

VerbResult upsert_column(state::Spreadsheet& ss, db::WriteTx& tx, const std::optional<db::ColumnForUpsert>& prior,
                         const ColumnUpsert& want) {
  // Key columns change only through the key-column commands.
  if (prior ? want.is_key != prior->is_key : want.is_key) {
    return std::unexpected(VerbError(VerbError::IsKeyChangeNotSupported{want.column_id}));
  }
  Bracket b = ws_user_bracket(ss, tx);
  return close_after(b, [&] { return prior ? upsert_existing(b, *prior, want) : upsert_new(b, want); });
}

VerbResult sync_column_layout_after_preset(state::Spreadsheet& ss, db::WriteTx& tx, std::string_view sheet_id,
                                           const std::vector<PresetColumn>& preset) {
  // Copied because the verbs below change the layout these ids are read from, while the loop still
  // needs the original indexes.
  const auto span = ss.engine.column_ids(sheet_id);
  const std::vector<std::string> engine_cols(span.begin(), span.end());
  std::unordered_set<std::string> in_preset;
  for (const auto& c : preset) in_preset.insert(c.id);
  // Kept in step with each verb below, so its size is the current column count and size plus one
  // is the end of the layout.
  std::unordered_set<std::string> in_engine(engine_cols.begin(), engine_cols.end());

  Bracket b({tx.connection(), ss.engine, nullptr}, BracketDriver::hydrate());
  return close_after(b, [&]() -> VerbResult {
    // Highest position first, so the positions still to come stay valid.
    for (std::size_t i = engine_cols.size(); i-- > 0;) {
      if (in_preset.contains(engine_cols[i])) continue;
      // With engine columns A, B, C, D and preset A, C, E, D goes at position 4 and then B at 2.
      // In ascending order, removing B would shift D to 3 and position 4 would be wrong.
      QW_TRY(verbs::unregister_column(b, sheet_id, static_cast<std::uint32_t>(i + 1)));
      in_engine.erase(engine_cols[i]);
    }
    // Preset positions decide only the order of registration, with ties kept in the preset's
    // order. In the example above E lands at 3 whatever its preset position, and columns already
    // present are not moved.
    std::vector<PresetColumn> by_position = preset;
    std::stable_sort(by_position.begin(), by_position.end(),
                     [](const PresetColumn& a, const PresetColumn& c) { return a.position < c.position; });
    for (const auto& c : by_position) {
      if (in_engine.contains(c.id)) continue;
      const auto end = static_cast<std::uint32_t>(in_engine.size() + 1);
      QW_TRY(verbs::register_column(b, sheet_id, end, c.id, {}));
      // Also makes a repeated id in the preset register once, since the second one is then
      // skipped.
      in_engine.insert(c.id);
    }
    return {};
  });
}

// Goes through `close_after` like the edits, so a flush refused at the close still reaches the
// caller as an error.
VerbResult fire_field_scope_membership_shift(state::Spreadsheet& ss, db::WriteTx& tx, std::string_view field_key) {
  Bracket b = ws_user_bracket(ss, tx);
  return close_after(b, [&] { return verbs::fire_scope_membership_shift(b, field_key, std::nullopt); });
}

}  // namespace qw::app::spreadsheet

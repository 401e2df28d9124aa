/*
 * Inserts, removes, moves, renames and resizes worksheet columns, keeping the database rows and
 * the engine's in-memory layout and labels in step. Callers pass 1-based positions, except to
 * insert_new_sheet_column, while the table stores 0-based ones. Operations that renumber or
 * relabel check their input, write inside a savepoint, commit, and only then change the engine, so
 * a failed statement leaves the engine untouched. Some functions touch one side only: the
 * metadata, width and wrap ones work on the database, and the register pair changes just the
 * layout.
 */
#include "cascade/record_ops/columns.hpp"

#include <algorithm>

#include "base/sql_text.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/sheet_shape.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/lang/parse_context.hpp"
#include "cascade/record_ops/column_table.hpp"
#include "cascade/record_ops/common.hpp"

namespace qw::cascade::record_ops {

namespace sql = base::sql;
using detail::insert_out_of_range;
using detail::kSavepoint;
using detail::remove_out_of_range;
using detail::sheet_test;

namespace {

// ?1 is the step, ?2 the sheet and ?3 the first 0-based position that moves. With +1 it opens a
// slot before an insert; with -1 it closes the gap after a delete.
constexpr std::string_view kShiftColumns =
    "UPDATE worksheet_columns\n"
    "         SET position = position + ?1\n"
    "         WHERE worksheet_id = ?2 AND position >= ?3";

// The label is read as plain text, so a query using this reader must exclude NULL labels, as
// ordered_labels does.
[[nodiscard]] sql::Result<std::pair<std::string, std::string>> id_label_row(const sql::Statement& s) {
  QW_ASSIGN_OR_RETURN(auto id, sql::checked::text(s, 0));
  QW_ASSIGN_OR_RETURN(auto label, sql::checked::text(s, 1));
  return std::pair{std::move(id), std::move(label)};
}

}  // namespace

// Feeds the labels to the engine's index in the order given, so callers pass them in column
// position order.
engine::ColumnDisplays display_map(const LabelRows& labels) {
  engine::ColumnDisplays out;
  for (const auto& [id, label] : labels) engine::index_label(out, label, id);
  return out;
}

engine::IdMap<std::string> promoted_label_map(const LabelRows& labels) {
  engine::IdMap<std::string> out;
  // try_emplace keeps the first entry for a key. If two labels give the same dot key, the column
  // that comes first in `labels` owns it, which is the leftmost one when the rows come from
  // ordered_labels.
  for (const auto& [id, label] : labels) out.try_emplace(lang::dot_key(label), id);
  return out;
}

// Columns without a label are left out, but an empty string still counts as a label here.
RecordOpResult<LabelRows> ordered_labels(Connection& conn, std::string_view sheet) {
  QW_ASSIGN_OR_RETURN(auto rows, (conn.query_all<std::pair<std::string, std::string>>(
                                      "SELECT id, label FROM worksheet_columns\n"
                                      "         WHERE worksheet_id = ?1 AND label IS NOT NULL ORDER BY position",
                                      id_label_row, sheet)));
  return rows;
}

RecordOpResult<std::vector<std::string>> column_ids(Connection& conn, std::string_view sheet) {
  QW_ASSIGN_OR_RETURN(auto rows, column_table::ids_in_order(conn, sheet));
  return rows;
}

// Adds one column with a caller-chosen id at a 1-based position, to the table first and then to
// the layout. Valid positions are judged against the stored columns, not against the layout.
RecordOpResult<void> record_column_with_id(Connection& conn, Engine& engine, std::string_view sheet,
                                          std::uint32_t position, std::string col_id,
                                          const lang::ColumnSource& source) {
  QW_TRY(sheet_test(conn, sheet));
  QW_ASSIGN_OR_RETURN(auto taken, column_table::id_taken(conn, col_id));
  const engine::SheetLayout* layout = engine.find_layout(sheet);
  // Both sides are checked because they can differ: register_column_in_layout adds an id to a
  // layout without writing a row. The table check covers every sheet, the layout check just this
  // one.
  if (taken || (layout && layout->contains_column(col_id))) {
    return std::unexpected(RecordOpError::ColumnAlreadyInLayout{std::string(sheet), col_id});
  }
  QW_ASSIGN_OR_RETURN(auto ids, column_ids(conn, sheet));
  const auto n = static_cast<std::uint32_t>(ids.size());
  if (insert_out_of_range(position, n)) {
    return std::unexpected(RecordOpError::PositionOutOfRange{std::string(sheet), "column", position, n});
  }
  std::optional<std::string> label;
  if (const auto* e = std::get_if<lang::ColumnSource::Engine>(&source.v)) label = e->var;
  if (const auto* t = std::get_if<lang::ColumnSource::EngineTag>(&source.v)) label = t->name;
  const std::string json = lang::column_source_to_text(source);
  // The subtraction relies on the range check above, since position is unsigned and 0 would wrap
  // round to a huge number.
  const auto at = static_cast<std::int32_t>(position - 1);
  {
    QW_ASSIGN_OR_RETURN(auto sp, sql::Savepoint::begin(conn, kSavepoint));
    // Appending needs no shift. With 3 columns, position 4 gives 3 < 3, which is false, and the
    // row goes in at 3. Position 2 gives 1 < 3, so the columns at 1 and 2 move to 2 and 3 before
    // the new one takes 1.
    if (position - 1 < n) {
      QW_TRY(conn.execute(kShiftColumns, 1, sheet, at));
    }
    auto r = conn.execute(
        "INSERT INTO worksheet_columns\n"
        "            (id, worksheet_id, label, source, default_formula, is_key, format, decimals, position)\n"
        "         VALUES (?1, ?2, ?3, ?4, NULL, 0, NULL, NULL, ?5)",
        col_id, sheet, label, json, at);
    QW_TRY(r);
    QW_TRY(sp.commit());
  }
  engine::SheetLayout& l = engine.layout_mut(sheet);
  // The layout may hold fewer columns than the table, so the index is capped at its count and the
  // column then goes to the end.
  l.insert_column_at(std::min(position - 1, l.column_count()), std::move(col_id));
  return {};
}

namespace {

// The label a new column is stored with: the one given, else its source's.
std::optional<std::string> stored_label(const NewColumn& column) {
  // A given label wins even when it is an empty string; the source is consulted only when no label
  // was passed at all.
  if (column.label) return column.label;
  if (const auto* e = std::get_if<lang::ColumnSource::Engine>(&column.source.v)) return e->var;
  if (const auto* t = std::get_if<lang::ColumnSource::EngineTag>(&column.source.v)) return t->name;
  return std::nullopt;
}

}  // namespace

// Writes one row and nothing else: the position is the 0-based stored one, no neighbours are
// shifted, no range is checked and the engine is not told. The caller numbers the columns and
// afterwards calls show_new_sheet_columns to update the layout.
RecordOpResult<void> insert_new_sheet_column(Connection& conn, std::string_view sheet, std::int32_t position,
                                             const NewColumn& column) {
  const std::optional<std::string> label = stored_label(column);
  QW_TRY(conn.execute(
      "INSERT INTO worksheet_columns\n"
      "            (id, worksheet_id, label, source, default_formula, is_key, format, decimals, position)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, ?7, ?8)",
      column.id, sheet, label, lang::column_source_to_text(column.source), column.default_formula, column.format,
      column.decimals, position));
  return {};
}

void show_new_sheet_columns(Engine& engine, std::string_view sheet, const std::vector<std::string>& before,
                            std::span<const NewColumn> columns) {
  std::vector<std::string> ids = before;
  ids.reserve(before.size() + columns.size());
  for (const NewColumn& c : columns) ids.push_back(c.id);
  // The whole id list is replaced in one call, with the earlier ids first and the new ones behind
  // them in the order given.
  engine.layout_mut(sheet).set_columns(std::move(ids));
  // Labelling a column rebuilds the display labels from the stored ones of
  // every column made so far: the last column given a label settles them.
  const auto last =
      std::find_if(columns.rbegin(), columns.rend(), [](const NewColumn& c) { return c.label.has_value(); });
  if (last == columns.rend()) return;
  LabelRows labels;
  // last.base() points just past the last column with a given label, so the loop includes that
  // column and stops. For A with source name x, B labelled b and C with source name y, the
  // displays get x and b; C comes after the last given label and stays out.
  for (auto it = columns.begin(); it != last.base(); ++it) {
    if (auto label = stored_label(*it)) labels.emplace_back(it->id, std::move(*label));
  }
  engine.set_column_displays(sheet, display_map(labels));
}

// Deletes the column at a 1-based position, closes the gap and refreshes the labels. The id is
// looked up before the delete because the layout is updated by id afterwards.
RecordOpResult<void> remove_column(Connection& conn, Engine& engine, std::string_view sheet, std::uint32_t position) {
  QW_TRY(sheet_test(conn, sheet));
  QW_ASSIGN_OR_RETURN(auto ids, column_ids(conn, sheet));
  const auto n = static_cast<std::uint32_t>(ids.size());
  if (remove_out_of_range(position, n)) {
    return std::unexpected(RecordOpError::PositionOutOfRange{std::string(sheet), "column", position, n});
  }
  const std::string col_id = (ids)[position - 1];
  LabelRows labels;
  {
    QW_ASSIGN_OR_RETURN(auto sp, sql::Savepoint::begin(conn, kSavepoint));
    QW_TRY(column_table::remove(conn, col_id));
    // The 1-based position of the removed column equals the 0-based position of its right
    // neighbour. Removing position 2 of 3 deletes the row at 1 and shifts from 2 on, so the last
    // column moves from 2 to 1. For the last column nothing matches.
    QW_TRY(conn.execute(kShiftColumns, -1, sheet, static_cast<std::int32_t>(position)));
    // Read the remaining labels before anything in the engine changes, so a
    // failed read leaves both sides as they were.
    QW_ASSIGN_OR_RETURN(labels, ordered_labels(conn, sheet));
    QW_TRY(sp.commit());
  }
  if (const engine::SheetLayout* l = engine.find_layout(sheet)) {
    // The column is found by id because its index in the layout need not match its stored
    // position. A sheet without a layout, or a layout without the column, is left alone.
    if (auto idx = l->column_index(col_id)) engine.layout_mut(sheet).remove_column_at(*idx);
  }
  engine.set_column_displays(sheet, display_map(labels));
  return {};
}

// Moves a column to a 1-based position on its own sheet and returns the 1-based position it had
// before, which a caller can pass back to undo the move.
RecordOpResult<std::uint32_t> move_column(Connection& conn, Engine& engine, std::string_view sheet,
                                         std::string_view col_id, std::uint32_t position) {
  QW_TRY(sheet_test(conn, sheet));
  QW_ASSIGN_OR_RETURN(auto from, column_table::position_on_sheet(conn, sheet, col_id));
  if (!from) return std::unexpected(RecordOpError::ColumnIdNotFound{std::string(col_id)});
  const auto b = static_cast<std::int32_t>(*from);
  QW_ASSIGN_OR_RETURN(auto ids, column_ids(conn, sheet));
  const auto n = static_cast<std::uint32_t>(ids.size());
  // The removal range applies, not the insertion one: the number of columns stays the same, so the
  // target must be an existing slot and n + 1 is not one.
  if (remove_out_of_range(position, n)) {
    return std::unexpected(RecordOpError::PositionOutOfRange{std::string(sheet), "column", position, n});
  }
  const auto a = static_cast<std::int32_t>(position - 1);
  // A move onto its own place succeeds without any write or layout change.
  if (a == b) return static_cast<std::uint32_t>(b + 1);
  {
    QW_ASSIGN_OR_RETURN(auto sp, sql::Savepoint::begin(conn, kSavepoint));
    // Parked at -1, outside 0 ... n-1, so the block shift never touches it.
    QW_TRY(conn.execute("UPDATE worksheet_columns SET position = -1 WHERE id = ?1", col_id));
    sql::Result<std::int64_t> r;
    // Only the columns between the two places shift, by one towards the slot being vacated. Moving
    // from 3 to 1 turns positions 1 and 2 into 2 and 3; moving from 1 to 3 turns 2 and 3 into 1
    // and 2. Either way the target is then free for set_position.
    if (a < b) {
      r = conn.execute(
          "UPDATE worksheet_columns SET position = position + 1\n"
          "             WHERE worksheet_id = ?1 AND position >= ?2 AND position < ?3",
          sheet, a, b);
    } else {
      r = conn.execute(
          "UPDATE worksheet_columns SET position = position - 1\n"
          "             WHERE worksheet_id = ?1 AND position > ?2 AND position <= ?3",
          sheet, b, a);
    }
    QW_TRY(r);
    QW_TRY(column_table::set_position(conn, col_id, a));
    QW_TRY(sp.commit());
  }
  engine::SheetLayout& l = engine.layout_mut(sheet);
  // The column is taken out first, so index `a` already means its final place and needs no
  // correction for the direction of the move.
  if (auto idx = l.column_index(col_id)) l.remove_column_at(*idx);
  l.insert_column_at(std::min(static_cast<std::uint32_t>(a), l.column_count()), std::string(col_id));
  return static_cast<std::uint32_t>(b + 1);
}

// Changes or clears a label, then rebuilds the names derived from it. The row is found by column
// id alone, while `sheet` decides whose labels are rebuilt, so it must be the sheet that holds the
// column.
RecordOpResult<void> update_column_name(Connection& conn, Engine& engine, std::string_view sheet,
                                       std::string_view col_id, std::optional<std::string> label) {
  LabelRows labels;
  std::optional<std::string> sheet_name;
  {
    QW_ASSIGN_OR_RETURN(auto sp, sql::Savepoint::begin(conn, kSavepoint));
    QW_ASSIGN_OR_RETURN(auto r, column_table::set_label(conn, col_id, label));
    // SQLite counts a matched row as changed even when the new value equals the old one, so 0
    // means the id is missing and not that the label was already the same.
    if (r == 0) return std::unexpected(RecordOpError::ColumnIdNotFound{std::string(col_id)});
    // Labels and sheet name are read before the commit, so a failed read also drops the label
    // change and the engine keeps matching the table.
    QW_ASSIGN_OR_RETURN(labels, ordered_labels(conn, sheet));
    QW_ASSIGN_OR_RETURN(sheet_name, record_ops::sheet_name(conn, sheet));
    QW_TRY(sp.commit());
  }
  engine.set_column_displays(sheet, display_map(labels));
  if (!sheet_name) return {};
  const std::string key = lang::sheet_key(*sheet_name);
  if (const engine::PromotedSheet* p = engine.promoted_sheet(key)) {
    // The sheet id and key column are carried over from the current entry; only the map from label
    // to column is built anew. Sheets that are not promoted skip this.
    engine::PromotedSheet next{p->sheet_id, p->key_col, promoted_label_map(labels)};
    engine.set_promoted_sheet(key, std::move(next));
  }
  return {};
}

// Updates only the settings passed in. For the nested optionals the outer level says whether to
// change the setting and the inner one gives the value, with an empty inner level storing NULL.
RecordOpResult<void> update_column_metadata(Connection& conn, std::string_view col_id,
                                           std::optional<std::optional<std::string>> default_formula,
                                           std::optional<bool> is_key,
                                           std::optional<std::optional<std::string>> format,
                                           std::optional<std::optional<std::int32_t>> decimals) {
  std::string text = "UPDATE worksheet_columns SET ";
  bool any = false;
  auto add = [&](std::string_view assignment) {
    if (any) text += ", ";
    text += assignment;
    any = true;
  };
  if (default_formula) add("default_formula = ?");
  if (is_key) add("is_key = ?");
  if (format) add("format = ?");
  if (decimals) add("decimals = ?");
  // With nothing to change this succeeds without touching the database, so a missing column is not
  // reported in that case.
  if (!any) return {};
  text += " WHERE id = ?";
  QW_ASSIGN_OR_RETURN(auto st, conn.prepare(text));
  int i = 0;
  sql::Result<void> b;
  // The placeholders are unnumbered and count from left to right, so these binds must follow the
  // order of the add calls above. With is_key and decimals given, the flag is bound to 1, the
  // decimals to 2 and the id to 3. Testing `b` each time keeps the first bind error from being
  // overwritten.
  if (default_formula && b) b = st.bind(++i, *default_formula);
  if (is_key && b) b = st.bind(++i, static_cast<std::int32_t>(*is_key ? 1 : 0));
  if (format && b) b = st.bind(++i, *format);
  if (decimals && b) {
    std::optional<std::int64_t> d;
    if (*decimals) d = **decimals;
    b = st.bind(++i, d);
  }
  if (b) b = st.bind(++i, col_id);
  QW_TRY(b);
  QW_ASSIGN_OR_RETURN(auto r, st.execute());
  if (r == 0) return std::unexpected(RecordOpError::ColumnIdNotFound{std::string(col_id)});
  return {};
}

// Changes the engine's layout alone; the database is used just to test the sheet. Position and
// duplicates are therefore judged against the layout, and a sheet without one counts as having no
// columns.
RecordOpResult<void> register_column_in_layout(Connection& conn, Engine& engine, std::string_view sheet,
                                              std::uint32_t position, std::string col_id) {
  QW_TRY(sheet_test(conn, sheet));
  const engine::SheetLayout* layout = engine.find_layout(sheet);
  if (layout && layout->contains_column(col_id)) {
    return std::unexpected(RecordOpError::ColumnAlreadyInLayout{std::string(sheet), std::move(col_id)});
  }
  const std::uint32_t n = layout ? layout->column_count() : 0;
  if (insert_out_of_range(position, n)) {
    return std::unexpected(RecordOpError::PositionOutOfRange{std::string(sheet), "column", position, n});
  }
  engine.layout_mut(sheet).insert_column_at(position - 1, std::move(col_id));
  return {};
}

// Takes the column out of the layout and hands back its id, leaving its row in the table.
RecordOpResult<std::string> unregister_column_in_layout(Connection& conn, Engine& engine, std::string_view sheet,
                                                       std::uint32_t position) {
  QW_TRY(sheet_test(conn, sheet));
  const engine::SheetLayout* layout = engine.find_layout(sheet);
  const std::uint32_t n = layout ? layout->column_count() : 0;
  if (remove_out_of_range(position, n)) {
    return std::unexpected(RecordOpError::PositionOutOfRange{std::string(sheet), "column", position, n});
  }
  return engine.layout_mut(sheet).remove_column_at(position - 1);
}

RecordOpResult<void> set_column_width(Connection& conn, std::string_view col_id, std::optional<std::uint32_t> width) {
  std::optional<std::int64_t> w;
  // Widening to 64 bits keeps the full unsigned range positive: 4294967295 would not fit a signed
  // 32-bit value.
  if (width) w = *width;
  QW_ASSIGN_OR_RETURN(auto r, column_table::set_width(conn, col_id, w));
  if (r == 0) return std::unexpected(RecordOpError::ColumnIdNotFound{std::string(col_id)});
  return {};
}

RecordOpResult<std::optional<std::uint32_t>> column_width(Connection& conn, std::string_view col_id) {
  auto r = conn.query_optional<std::optional<std::int64_t>>(
      "SELECT width_px FROM worksheet_columns WHERE id = ?1",
      [](const sql::Statement& s) { return s.get<std::optional<std::int64_t>>(0); }, col_id);
  QW_TRY(r);
  // The levels are peeled one by one: *r is empty when there is no row, **r is empty when the
  // stored width is NULL, and ***r is the number. Only the missing row is an error.
  if (!*r) return std::unexpected(RecordOpError::ColumnIdNotFound{std::string(col_id)});
  if (!**r) return std::optional<std::uint32_t>();
  // Widths written by set_column_width come back unchanged through these casts, since they fit 32
  // unsigned bits.
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(***r)));
}

RecordOpResult<void> set_column_wrap(Connection& conn, std::string_view col_id, lang::WrapMode mode) {
  QW_ASSIGN_OR_RETURN(auto r, column_table::set_wrap(conn, col_id, lang::wrap_mode_name(mode)));
  if (r == 0) return std::unexpected(RecordOpError::ColumnIdNotFound{std::string(col_id)});
  return {};
}

RecordOpResult<lang::WrapMode> column_wrap(Connection& conn, std::string_view col_id) {
  auto r = conn.query_optional<std::optional<std::string>>(
      "SELECT wrap_mode FROM worksheet_columns WHERE id = ?1",
      [](const sql::Statement& s) { return s.get<std::optional<std::string>>(0); }, col_id);
  QW_TRY(r);
  // A NULL wrap mode is reported in the same way as a missing column, unlike a NULL width, which
  // is a valid answer.
  if (!*r || !**r) return std::unexpected(RecordOpError::ColumnIdNotFound{std::string(col_id)});
  if (auto mode = lang::wrap_mode_from_stored(***r)) return *mode;
  // The row exists but its text names no known mode, so the stored text goes into the error for
  // the caller to show.
  return std::unexpected(RecordOpError::InvalidWrapMode{std::move(***r)});
}

}  // namespace qw::cascade::record_ops

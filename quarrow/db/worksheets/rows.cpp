#include "quarrow/db/worksheets/rows.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "base/try.hpp"
#include "cascade/record_ops/row_table.hpp"

namespace qw::app::db::rows {

namespace {

// Moves a successful read into `out`, or hands back its error.
template <typename T, typename U>
bool take(sql::Result<T>&& r, U& out, sql::Error& err) {
  if (!r) {
    err = std::move(r.error());
    return false;
  }
  out = std::move(*r);
  return true;
}

}  // namespace

sql::Result<Worksheet> worksheet(const sql::Statement& s) {
  Worksheet w;
  sql::Error e;
  if (take(text(s, 0), w.id, e) && take(text(s, 1), w.name, e) && take(text(s, 2), w.kind, e) &&
      take(optional_text(s, 3), w.content_hash, e) && take(flag(s, 4), w.is_lookup_table, e) &&
      take(optional_int32(s, 5), w.tree_order, e) && take(text(s, 6), w.created_at, e) &&
      take(text(s, 7), w.updated_at, e)) {
    return w;
  }
  // A name another program stored as bytes that are not UTF-8 cannot be
  // shown: the failure says which sheet holds it, by id.
  if (!w.id.empty()) e.message = "worksheet '" + w.id + "': " + e.message;
  return std::unexpected(std::move(e));
}

namespace {

// Every column but the source (positions 0-2 and 4-8).
bool column_fields(const sql::Statement& s, WorksheetColumn& c, sql::Error& e) {
  return take(text(s, 0), c.id, e) && take(text(s, 1), c.worksheet_id, e) && take(optional_text(s, 2), c.label, e);
}
bool column_tail(const sql::Statement& s, WorksheetColumn& c, sql::Error& e) {
  return take(optional_text(s, 4), c.default_formula, e) && take(flag(s, 5), c.is_key, e) &&
         take(optional_text(s, 6), c.format, e) && take(optional_int32(s, 7), c.decimals, e) &&
         take(int32(s, 8), c.position, e);
}

}  // namespace

sql::Result<WideColumn> wide_column(const sql::Statement& s) {
  WideColumn w;
  sql::Error e;
  if (take(text(s, 3), w.source_text, e) && column_fields(s, w.column, e) && column_tail(s, w.column, e)) {
    w.column.source = ColumnSource::user();
    return w;
  }
  return std::unexpected(std::move(e));
}

sql::Result<WorksheetColumn> worksheet_column(const sql::Statement& s) {
  std::string source_text;
  WorksheetColumn c;
  sql::Error e;
  if (!take(text(s, 3), source_text, e) || !column_fields(s, c, e)) return std::unexpected(std::move(e));
  c.source = parse_column_source(source_text);
  if (!column_tail(s, c, e)) return std::unexpected(std::move(e));
  return c;
}

sql::Result<StoredRow> stored_row(const sql::Statement& s) {
  StoredRow r;
  sql::Error e;
  if (take(text(s, 0), r.row.id, e) && take(text(s, 1), r.row.worksheet_id, e) &&
      take(optional_text(s, 2), r.row.markup_id, e) && take(optional_text(s, 3), r.row.session_id, e) &&
      take(optional_text(s, 4), r.row.link_mode, e) && take(text(s, 5), r.source_text, e) &&
      take(int32(s, 6), r.row.position, e) && take(optional_text(s, 7), r.row.cell_format, e)) {
    return r;
  }
  return std::unexpected(std::move(e));
}

namespace {

// A read whose value is not kept: only its failure counts.
template <typename T>
bool checked(sql::Result<T>&& r, sql::Error& err) {
  if (!r) {
    err = std::move(r.error());
    return false;
  }
  return true;
}

// The view of one row of the stored-row SELECT list, its source still text.
// The columns are checked in the order `stored_row` reads them, so a row
// with two bad columns fails on the same one.
bool stored_row_view(const sql::Statement& s, StoredRowView& r, std::string_view& source_text, sql::Error& e) {
  return take(text_view(s, 0), r.id, e) && checked(text_view(s, 1), e) &&
         take(optional_text_view(s, 2), r.markup_id, e) && checked(optional_text_view(s, 3), e) &&
         take(optional_text_view(s, 4), r.link_mode, e) && take(text_view(s, 5), source_text, e) &&
         take(int32(s, 6), r.position, e) && take(optional_text_view(s, 7), r.cell_format, e);
}

}  // namespace

QwResult<void> read_stored_rows(sql::Connection& conn, std::string_view sheet_id, StoredRowSink& sink) {
  std::optional<QwError> bad_source;
  QW_TRY(conn.for_each_row(
      cascade::record_ops::row_table::kRowsInOrderSql,
      [&](const sql::Statement& s) -> sql::Result<void> {
        StoredRowView r;
        std::string_view source_text;
        sql::Error e;
        if (!stored_row_view(s, r, source_text, e)) return std::unexpected(std::move(e));
        if (auto source = cascade::lang::row_source_from_stored(source_text)) {
          r.source = *source;
        } else if (!bad_source) {
          bad_source = parse_row_source(source_text, r.id).error();
        }
        sink.row(r);
        return {};
      },
      sheet_id));
  if (bad_source) return std::unexpected(std::move(*bad_source));
  return {};
}

sql::Result<ColumnPreset> column_preset(const sql::Statement& s) {
  ColumnPreset p;
  sql::Error e;
  if (take(text(s, 0), p.id, e) && take(text(s, 1), p.name, e) && take(text(s, 2), p.columns, e) &&
      take(text(s, 3), p.created_at, e)) {
    return p;
  }
  return std::unexpected(std::move(e));
}

sql::Result<WorksheetRowSizing> row_sizing(const sql::Statement& s) {
  WorksheetRowSizing z;
  sql::Error e;
  if (take(text(s, 0), z.row_id, e) && take(optional_int32(s, 1), z.height_px, e)) return z;
  return std::unexpected(std::move(e));
}

}  // namespace qw::app::db::rows

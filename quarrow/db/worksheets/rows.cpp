/*
 * Turns records decoded by the record layer into the application's worksheet records. The
 * single-statement decoders send the decoder's result through mapped, which applies a plain
 * converter such as column_of to a good record and passes an error on; column_preset reads its
 * columns itself. Rows carry RowSource::User as a placeholder until their source text is parsed,
 * by worksheet_rows_of for a whole vector or by read_stored_rows while the rows stream to a sink.
 */
#include "quarrow/db/worksheets/rows.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "base/try.hpp"
#include "cascade/record_ops/row_table.hpp"

namespace qw::app::db::rows {

namespace ro = cascade::record_ops;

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

// Hands on a record layer decoder's record as the application's record.
template <typename Stored, typename Convert>
auto mapped(sql::Result<Stored>&& r, Convert convert) -> sql::Result<decltype(convert(std::move(*r)))> {
  QW_TRY(r);
  return convert(std::move(*r));
}

}  // namespace

Worksheet worksheet_of(ro::sheet_table::StoredSheet&& s) {
  // Filled by position, so the order must follow the field order of Worksheet; two swapped fields
  // of the same type would still compile.
  return Worksheet{std::move(s.id),         std::move(s.name),       std::move(s.kind), std::move(s.content_hash),
                   std::move(s.created_at), std::move(s.updated_at), s.is_lookup_table, s.tree_order};
}

sql::Result<Worksheet> worksheet(const sql::Statement& s) {
  return mapped(ro::sheet_table::decode_sheet(s), [](auto&& w) { return worksheet_of(std::move(w)); });
}

WorksheetColumn column_of(ro::column_table::StoredColumn&& c, ColumnSource source) {
  return WorksheetColumn{std::move(c.id),     std::move(c.worksheet_id),    std::move(c.label),
                         std::move(source),   std::move(c.default_formula), c.is_key,
                         std::move(c.format), c.decimals,                   c.position};
}

sql::Result<WideColumn> wide_column(const sql::Statement& s) {
  return mapped(ro::column_table::decode_column(s), [](auto&& c) {
    // Taken out first, so that nothing is read from c once column_of has moved its fields away.
    std::string source_text = std::move(c.source);
    return WideColumn{column_of(std::move(c), ColumnSource::user()), std::move(source_text)};
  });
}

sql::Result<WorksheetColumn> worksheet_column(const sql::Statement& s) {
  return mapped(ro::column_table::decode_column(s), [](auto&& c) {
    ColumnSource source = parse_column_source(c.source);
    return column_of(std::move(c), std::move(source));
  });
}

StoredRow stored_row_of(ro::row_table::StoredRow&& r) {
  return StoredRow{WorksheetRow{std::move(r.id), std::move(r.worksheet_id), std::move(r.markup_id),
                                std::move(r.session_id), std::move(r.link_mode), RowSource::User, r.position,
                                std::move(r.cell_format)},
                   std::move(r.source)};
}

QwResult<std::vector<WorksheetRow>> worksheet_rows_of(std::vector<ro::row_table::StoredRow>&& stored) {
  std::vector<WorksheetRow> out;
  out.reserve(stored.size());
  for (auto& stored_row : stored) {
    StoredRow r = stored_row_of(std::move(stored_row));
    // The row id goes along so that the error can name the row. The first bad source ends the
    // conversion, and the rows converted so far go with it.
    QW_ASSIGN_OR_RETURN(auto source, parse_row_source(r.source_text, r.row.id));
    r.row.source = source;
    out.push_back(std::move(r.row));
  }
  return out;
}

sql::Result<StoredRow> stored_row(const sql::Statement& s) {
  return mapped(ro::row_table::decode_stored_row(s), [](auto&& r) { return stored_row_of(std::move(r)); });
}

QwResult<void> read_stored_rows(sql::Connection& conn, std::string_view sheet_id, StoredRowSink& sink) {
  std::optional<QwError> bad_source;
  QW_TRY(ro::row_table::each_row_in_order(conn, sheet_id, [&](const ro::row_table::StoredRowView& stored) {
    StoredRowView r{stored.id, stored.markup_id, stored.link_mode, RowSource::User, stored.position,
                    stored.cell_format};
    if (auto source = cascade::lang::row_source_from_stored(stored.source)) {
      r.source = *source;
    } else if (!bad_source) {
      // Parsed a second time only to build the error. Taking error() unchecked relies on
      // parse_row_source refusing whatever row_source_from_stored refuses. Only the first bad row
      // is kept.
      bad_source = parse_row_source(stored.source, r.id).error();
    }
    // A row with a bad source still reaches the sink, marked User, because the read goes on to the
    // end.
    sink.row(r);
  }));
  // Looked at after the read has succeeded, so a database error in a later row wins over a bad
  // source in an earlier one.
  if (bad_source) return std::unexpected(std::move(*bad_source));
  return {};
}

sql::Result<ColumnPreset> column_preset(const sql::Statement& s) {
  ColumnPreset p;
  sql::Error e;
  // The chain stops at the first column that fails, so e holds that column's error and the later
  // columns are not read.
  if (take(text(s, 0), p.id, e) && take(text(s, 1), p.name, e) && take(text(s, 2), p.columns, e) &&
      take(text(s, 3), p.created_at, e)) {
    return p;
  }
  return std::unexpected(std::move(e));
}

WorksheetRowSizing row_sizing_of(ro::row_table::PinnedHeight&& z) {
  return WorksheetRowSizing{std::move(z.row_id), z.height_px};
}

sql::Result<WorksheetRowSizing> row_sizing(const sql::Statement& s) {
  return mapped(ro::row_table::decode_pinned_height(s), [](auto&& z) { return row_sizing_of(std::move(z)); });
}

}  // namespace qw::app::db::rows

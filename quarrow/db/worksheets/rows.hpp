// Row mappings of the worksheet queries: how one stored record of the record
// layer (cascade/record_ops, which holds the statements, their column order
// and the reading of each column) becomes a worksheet record. Every query of
// the worksheet family reads its rows through these, so a record has exactly
// one decoder and every column one reading rule:
//
//   text              TEXT holding valid UTF-8; NULL or another class fails
//   optional text     as text, NULL is absent
//   32-bit integer    INTEGER within the signed 32-bit range
//   optional 32-bit   as above, NULL is absent
//   flag              32-bit integer, non-zero is true
//   64-bit integer    INTEGER
//   boolean           INTEGER (64-bit), non-zero is true
//
// A failing column fails the row with the database layer's error; the
// owner of the query returns it as `Database` and drops the rows read so far.
// Each statement decoder reads the SELECT list of its record layer read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/record_ops/column_table.hpp"
#include "cascade/record_ops/row_table.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "quarrow/db/column_reads.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/error.hpp"

namespace qw::app::db::rows {

namespace sql = base::sql;

// A stored sheet as a record.
[[nodiscard]] Worksheet worksheet_of(cascade::record_ops::sheet_table::StoredSheet&& s);
[[nodiscard]] sql::Result<Worksheet> worksheet(const sql::Statement& s);

// A stored column as a record with the given source.
[[nodiscard]] WorksheetColumn column_of(cascade::record_ops::column_table::StoredColumn&& c, ColumnSource source);
// A text that is not a ColumnSource reads as user.
[[nodiscard]] sql::Result<WorksheetColumn> worksheet_column(const sql::Statement& s);

// The same columns with the source text kept for the caller to parse strictly
// once every row is read; `column.source` is the user placeholder.
struct WideColumn {
  WorksheetColumn column;
  std::string source_text;
};
[[nodiscard]] sql::Result<WideColumn> wide_column(const sql::Statement& s);

// The source stays text; the owner converts it with parse_row_source after the read.
struct StoredRow {
  WorksheetRow row;
  std::string source_text;
};
[[nodiscard]] StoredRow stored_row_of(cascade::record_ops::row_table::StoredRow&& r);
// The rows as the program holds them, each source parsed; a source no
// program writes fails the read naming its row.
[[nodiscard]] QwResult<std::vector<WorksheetRow>> worksheet_rows_of(
    std::vector<cascade::record_ops::row_table::StoredRow>&& stored);
[[nodiscard]] sql::Result<StoredRow> stored_row(const sql::Statement& s);

// The fields of a stored row that the grid's packed form carries, borrowed
// rather than copied: the texts point into the statement (or the record they
// were taken from) and last until its next step. A bulk read that builds no
// WorksheetRow records spends far less on memory.
struct StoredRowView {
  std::string_view id;
  std::optional<std::string_view> markup_id;
  std::optional<std::string_view> link_mode;
  RowSource source = RowSource::User;
  std::int32_t position = 0;
  std::optional<std::string_view> cell_format;

  static StoredRowView of(const WorksheetRow& r) {
    return {r.id, r.markup_id, r.link_mode, r.source, r.position, r.cell_format};
  }
};

// Receives the rows of a bulk read one at a time, in row order.
class StoredRowSink {
 public:
  virtual void row(const StoredRowView& r) = 0;

 protected:
  StoredRowSink() = default;
  StoredRowSink(const StoredRowSink&) = default;
  StoredRowSink& operator=(const StoredRowSink&) = default;
  ~StoredRowSink() = default;
};

// The sheet's stored rows in position order, handed to `sink` as they are
// stepped. Every column is checked as `stored_row` checks it (the worksheet
// and session ids too, though not handed on), with the same errors, and a
// bad source is reported only once every row has read, as the record read
// reports it. On failure the sink may have seen some rows: drop them.
[[nodiscard]] QwResult<void> read_stored_rows(sql::Connection& conn, std::string_view sheet_id,
                                              StoredRowSink& sink);

// id, name, columns, created_at (the column presets' own read)
[[nodiscard]] sql::Result<ColumnPreset> column_preset(const sql::Statement& s);

// A pinned height as a record.
[[nodiscard]] WorksheetRowSizing row_sizing_of(cascade::record_ops::row_table::PinnedHeight&& z);
[[nodiscard]] sql::Result<WorksheetRowSizing> row_sizing(const sql::Statement& s);

}  // namespace qw::app::db::rows

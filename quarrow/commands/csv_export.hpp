// CSV export: one worksheet written as a UTF-8 CSV file in the English
// (comma, decimal period) or European (semicolon, decimal comma) dialect.
//
// The file holds an optional byte-order mark, one header line of the column
// labels and one line per row in row order; each cell contributes its raw
// text (a formula its formula text; computed values are never written),
// localised for the dialect and then quoted. Every line ends with LF alone.
// The data comes from a point-in-time read on a connection of its own, and
// the file is replaced only by a complete new one. As no value is written,
// the read solves nothing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/csv/csv.hpp"
#include "base/json/declare.hpp"
#include "quarrow/commands/export.hpp"
#include "quarrow/error.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"

namespace qw::app::state {
class AppState;
}  // namespace qw::app::state

namespace qw::app::commands {

using base::csv::CsvDialect;

struct CsvExportOptions {
  CsvDialect dialect = CsvDialect::English;
  bool write_bom = true;
};
constexpr auto json_record(base::json::tag_t<CsvExportOptions>) {
  using C = CsvExportOptions;
  namespace json = base::json;
  return json::record(
      "CsvExportOptions",
      json::field("dialect", &C::dialect,
                  "english: comma separator and period decimal; european: semicolon separator and comma decimal."),
      json::field("writeBom", &C::write_bom,
                  "Start the file with the UTF-8 byte-order mark (read correctly by spreadsheet programs in every "
                  "locale); false follows RFC 4180 strictly."));
}

// european: a plain decimal number (optional sign, a digit or a period then a
// digit, then digits and at most one period) gets a decimal comma; anything
// else, and every text in english, is returned unchanged.
std::string localize_number_for_dialect(std::string_view text, CsvDialect dialect);

// The field as written: a text that a spreadsheet would take for a formula
// (leading = + - @) becomes a quoted formula yielding the text, unless it is
// a plain decimal number in the dialect's own mark ("-5", european "-0,5");
// a text holding the separator, a quote, LF or CR is quoted; else unchanged.
std::string quote_csv_field(std::string_view text, CsvDialect dialect);

// One row's fields: each text localised, then quoted, in column order.
std::vector<std::string> csv_export_row_fields(std::span<const std::string> texts, CsvDialect dialect);

// The raw texts of a sheet in row and column position order, filled cell by
// cell as a snapshot streams in: a cell whose row or column the layout does
// not place inside the grid is skipped; a place no cell fills stays empty.
class CsvExportGrid {
 public:
  explicit CsvExportGrid(spreadsheet::SheetExportFrame frame);
  void put(std::string_view row_id, std::string_view col_id, std::string raw);
  // The place of a cell in raws(), none when the grid has none for it. The
  // positions the snapshot handed over are taken when the ids there match.
  std::optional<std::size_t> place(std::string_view row_id, std::string_view col_id,
                                   std::uint32_t row_position = spreadsheet::SnapshotCell::kNoPosition,
                                   std::uint32_t col_position = spreadsheet::SnapshotCell::kNoPosition) const;
  void put_at(std::size_t place, std::string raw) { raws_[place] = std::move(raw); }
  const std::vector<db::WorksheetColumn>& columns() const { return columns_; }
  const cascade::engine::SheetLayout& layout() const { return layout_; }
  std::span<const std::string> raws() const { return raws_; }  // rows x columns
  std::span<std::string> raws() { return raws_; }

 private:
  std::vector<db::WorksheetColumn> columns_;
  cascade::engine::SheetLayout layout_;
  std::vector<std::string> raws_;
};

// The whole file: BOM when asked, header of the labels, then the grid's rows.
// Each field is written straight into the file's bytes, and each row's texts
// are let go once written, so the grid and the bytes are not both held whole.
std::string build_csv_export(CsvExportGrid&& grid, CsvDialect dialect, bool write_bom);
// The same from a snapshot held whole.
std::string build_csv_export(const spreadsheet::SheetExportRead& sheet, CsvDialect dialect, bool write_bom);

// The CSV export's read at one point in time: columns (InvalidArgument
// "Worksheet <id> has no columns to export" for none), layout, then the
// snapshot's cells with defaults (stream_sheet_unsolved: their raw texts, no
// solve) streamed into the grid. Once `stop` is set the read
// ends early, failed or with a grid only partly filled: the caller asks
// `stop` before it uses the grid.
[[nodiscard]] QwResult<CsvExportGrid> read_csv_export_grid(state::AppState& app,
                                                           const std::optional<std::string>& project_path,
                                                           std::string_view sheet_id, ExportStop stop = nullptr);

// The file's bytes: the sheet read at one point in time and each row written
// as its cells come, no grid of the sheet held (the file build_csv_export
// makes of read_csv_export_grid's grid). Once the program is ending (the
// state's long_work_stop) it stops at its next step with export_stopped.
[[nodiscard]] QwResult<std::string> csv_export_bytes(state::AppState& app,
                                                     const std::optional<std::string>& project_path,
                                                     std::string_view sheet_id, CsvDialect dialect, bool write_bom);

// csv_export_bytes, then the file written atomically to `destination`.
// Stopped, it leaves no temporary file and the destination as it was.
[[nodiscard]] QwResult<void> export_worksheet_csv(state::AppState& app, const std::optional<std::string>& project_path,
                                                  std::string_view sheet_id, const std::string& destination,
                                                  CsvDialect dialect, bool write_bom,
                                                  const ExportMidway& midway = {});

// csv_export: the project's path is taken now, the export runs as one task
// on the blocking pool (the handle's export_midway once the content is ready).
[[nodiscard]] BlockingWork<void> csv_export(state::AppState& app, AppHandle& handle, std::string worksheet_id,
                                            std::string path, CsvExportOptions options);

}  // namespace qw::app::commands

// The writers are built once, in csv_export.cpp.
namespace qw::base::json {
extern template void write(std::string&, const app::commands::CsvExportOptions&);
}  // namespace qw::base::json

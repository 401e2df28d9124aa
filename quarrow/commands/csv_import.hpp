// CSV import: the preview that shows what an import of a file would give
// (encoding, delimiter, header, column types inferred from the first 50 data
// rows), and the commit that turns the file into a new custom worksheet in
// one undoable step.
//
// The preview reads the file once, in pieces, and keeps only the records it
// shows: no lock, no open project.
// The commit reads the file again with the user's confirmed choices, so the
// same arguments twice give two sheets of equal contents. Its checks run in a
// fixed order and change nothing; the sheet is then built under the engine
// lock by `run_csv_import`, which takes the rows a batch at a time, as the
// file is read, and leaves no trace when it fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/csv/csv.hpp"
#include "base/json/declare.hpp"
#include "cascade/verbs/row_cells.hpp"
#include "quarrow/commands/blocking_work.hpp"
#include "quarrow/commands/long_work.hpp"
#include "quarrow/commands/picked_file.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/error.hpp"

namespace qw::app::state {
class AppState;
}  // namespace qw::app::state

namespace qw::app::spreadsheet {
struct ImportColumnLayout;
}  // namespace qw::app::spreadsheet

namespace qw::app::commands {

using base::csv::ColumnStatus;
using base::csv::CsvColType;
using base::csv::CsvDelimiter;
using base::csv::CsvDialect;
using base::csv::CsvEncoding;

// ------------------------------------------------------------------ preview

// One inferred column.
struct CsvColumnPreview {
  std::string header;
  CsvColType detected_type = CsvColType::String;
  std::optional<CsvDialect> decimal_style;
  std::optional<std::string> date_format;
  ColumnStatus status = ColumnStatus::Resolved;
  std::string warning;
  bool operator==(const CsvColumnPreview&) const = default;
};
constexpr auto json_record(base::json::tag_t<CsvColumnPreview>) {
  using C = CsvColumnPreview;
  namespace json = base::json;
  return json::record(
      "CsvColumnPreview",
      json::field("header", &C::header,
                  "The first record's field when a header is guessed and it has the column, else \"Col n\" (1-based)."),
      json::field("detectedType", &C::detected_type, "The inferred type."),
      json::field("decimalStyle", &C::decimal_style,
                  "The decimal style of a number column; null for string and date and for an undecided style."),
      json::field("dateFormat", &C::date_format,
                  "YYYY-MM-DD, DD.MM.YYYY, DD/MM/YYYY or MM/DD/YYYY for a date column; null otherwise or undecided."),
      json::field("status", &C::status, "How sure the inference is."),
      json::field("warning", &C::warning,
                  "One line explaining a needsAttention or ambiguous status; empty for a clean resolved column."));
}

// What an import of the file would produce.
struct CsvPreview {
  std::string path;
  CsvEncoding encoding = CsvEncoding::Utf8;
  CsvDelimiter delimiter = CsvDelimiter::Comma;
  ColumnStatus delimiter_status = ColumnStatus::Ambiguous;
  bool has_header_guess = false;
  std::vector<CsvColumnPreview> columns;
  std::vector<std::vector<std::string>> sample_rows;
  std::uint32_t total_rows = 0;
  std::vector<std::string> file_warnings;
};
constexpr auto json_record(base::json::tag_t<CsvPreview>) {
  using C = CsvPreview;
  namespace json = base::json;
  return json::record(
      "CsvPreview", json::field("path", &C::path, "The path argument, unchanged, for csv_import_commit."),
      json::field("encoding", &C::encoding, "The encoding detected on the first 65,536 bytes."),
      json::field("delimiter", &C::delimiter, "The sniffed delimiter."),
      json::field("delimiterStatus", &C::delimiter_status,
                  "resolved, or ambiguous when the delimiter counts were tied or all zero."),
      json::field("hasHeaderGuess", &C::has_header_guess, "Whether the first record is taken as the header row."),
      json::field("columns", &C::columns, "One entry per column, in column order."),
      json::field("sampleRows", &C::sample_rows,
                  "The first 50 data rows, each as its fields exactly as read, ragged rows left as they are."),
      json::field("totalRows", &C::total_rows, "The number of records in the whole file, the header row included."),
      json::field("fileWarnings", &C::file_warnings,
                  "File-level warnings: the encoding fallback notice and the notice that long sample fields are "
                  "shown cut, else empty."));
}

enum class DateKind : std::uint8_t { Iso, DottedDayFirst, SlashDayFirst, SlashMonthFirst, SlashEither, NotDate };
enum class NumberKind : std::uint8_t { English, European, Plain, Either, NotNumber };

// The value tests of the inference (each trims the value itself).
DateKind classify_date_text(std::string_view value);
NumberKind classify_number_text(std::string_view value);
bool has_leading_zeros(std::string_view value);
bool is_english_number(std::string_view value);
bool is_european_number(std::string_view value);
bool is_grouped_integer(std::string_view text, char separator);

// Type, style, format, status and warning of one column from its sample values.
CsvColumnPreview infer_csv_column(std::string name, std::span<const std::string_view> values);

// For each header, whether it repeats an earlier one under the rule that
// keeps a sheet's column labels apart (same Unicode upper case or canonical
// name); an empty header repeats nothing. The commit would fail on such a
// column, so the preview marks it ambiguous and the commit refuses it.
std::vector<bool> repeated_csv_headers(std::span<const std::string_view> headers);

// The most columns a sheet takes, as a workbook does.
inline constexpr std::size_t kCsvMaxColumns = 16384;
// The bytes a preview shows of one field.
inline constexpr std::size_t kCsvSampleFieldBytes = 256;

// What a preview holds of a file of any shape: the records it shows (the
// header included) have at most `columns` fields, else the file is refused,
// and each of their fields is cut to `field_bytes` bytes (back to a whole
// character), with a file warning.
struct CsvPreviewBounds {
  std::size_t columns = kCsvMaxColumns;
  std::size_t field_bytes = kCsvSampleFieldBytes;
};

// Reads the file (Io "read <path>: <error>") and previews it. A column whose
// header repeats an earlier one is ambiguous, with a warning naming it. The encoding is
// detected on the first 65,536 bytes; a head that is valid UTF-8 over a file
// that is not reports windows1252 (the text the whole file decodes to).
// A shown record wider than the bounds' columns is refused (InvalidArgument
// "CSV file too wide to preview: record <n> has more than <columns> fields, the
// most columns a sheet takes") as soon as it is read that far.
// With `stop` set it stops before its next piece of the file: work_stopped
// "preview".
[[nodiscard]] QwResult<CsvPreview> csv_import_preview(const std::string& path, const CsvPreviewBounds& bounds = {},
                                                      WorkStop stop = nullptr);

// The preview as the command runs it: one task on the blocking pool, so a
// large file keeps no other caller waiting; it stops with the program's long
// work.
[[nodiscard]] BlockingWork<CsvPreview> csv_import_preview_work(state::AppState& app, std::string path);

// The whole regular file, or Io "read <path>: <error>" with the system's
// message or "not a regular file" (a pipe or a device is never read).
[[nodiscard]] QwResult<std::string> read_import_file(const std::string& path);

// The records of a file decoded with `encoding` and split at `delimiter`,
// as read_csv_records gives them for the whole decoded text, drawn a batch
// at a time: the file passes through a bounded buffer, and what is held at
// once is one batch and the records of one piece of the file.
// The bounds the commit reads with: the fields of the columns it imports,
// each of at most a cell's characters (kMaxTextLength), from the first data
// record on (the second with a header).
base::csv::CsvSplitBounds csv_commit_bounds(std::size_t columns, bool has_header);

class CsvFileRecords {
 public:
  // Opens the file; the failures are read_import_file's. With `stop` set,
  // a read stops before its next piece of the file: work_stopped "import".
  [[nodiscard]] static QwResult<CsvFileRecords> open(const std::string& path, CsvEncoding encoding,
                                                     CsvDelimiter delimiter, base::csv::CsvSplitBounds bounds = {},
                                                     WorkStop stop = nullptr);
  // How many records the whole file holds, read through once and none kept.
  [[nodiscard]] static QwResult<std::uint64_t> count(const std::string& path, CsvEncoding encoding,
                                                     CsvDelimiter delimiter, base::csv::CsvSplitBounds bounds = {},
                                                     WorkStop stop = nullptr);
  // The next `count` records in file order, in place of what `out` held;
  // fewer only at the end of the file, none once every record was drawn.
  // A read failure is read_import_file's; a field past the bounds' characters
  // is InvalidArgument "CSV import: field <f> of record <r> holds more than
  // <n> characters, the most a cell takes" (both 1-based).
  [[nodiscard]] QwResult<void> next(std::size_t count, std::vector<base::csv::CsvRecord>& out);

 private:
  CsvFileRecords(PickedFilePieces pieces, CsvEncoding encoding, CsvDelimiter delimiter,
                 base::csv::CsvSplitBounds bounds, WorkStop stop);
  std::size_t field_chars_;
  PickedFilePieces pieces_;
  WorkStop stop_;
  base::csv::CsvChunkDecoder decoder_;
  base::csv::CsvRecordSplitter splitter_;
  std::deque<base::csv::CsvRecord> ready_;
  std::string text_;
  bool ended_ = false;
};

// ------------------------------------------------------------------- commit

// One confirmed column.
struct CsvImportColumn {
  std::string header;
  CsvColType col_type = CsvColType::String;
  std::optional<CsvDialect> decimal_style;
  std::optional<std::string> date_format;
};
constexpr auto json_record(base::json::tag_t<CsvImportColumn>) {
  using C = CsvImportColumn;
  namespace json = base::json;
  return json::record(
      "CsvImportColumn", json::field("header", &C::header, "The column's label in the new sheet; not trimmed."),
      json::field("colType", &C::col_type, "string, number or date."),
      json::field("decimalStyle", &C::decimal_style,
                  "The decimal style of a number column; without one its texts are kept unchanged."),
      json::field("dateFormat", &C::date_format, "The date format of a date column; date cells keep their text."));
}

// The user's confirmed choices.
struct CsvImportOptions {
  std::string name;
  CsvEncoding encoding = CsvEncoding::Utf8;
  CsvDelimiter delimiter = CsvDelimiter::Comma;
  bool has_header = false;
  std::vector<CsvImportColumn> columns;
};
constexpr auto json_record(base::json::tag_t<CsvImportOptions>) {
  using C = CsvImportOptions;
  namespace json = base::json;
  return json::record(
      "CsvImportOptions",
      json::field("name", &C::name, "Name of the new worksheet; surrounding white space is trimmed."),
      json::field("encoding", &C::encoding, "Encoding to decode the file with."),
      json::field("delimiter", &C::delimiter, "Field separator."),
      json::field("hasHeader", &C::has_header, "When true the first record is the header row, not data."),
      json::field("columns", &C::columns, "One entry per column to import, in column order."));
}

// The new sheet's columns: ids first_column_id + i in decimal, user source,
// format "number" / "date" / none by type, no default formula, no decimals.
std::vector<spreadsheet::ImportColumnLayout> csv_import_column_layouts(std::span<const CsvImportColumn> columns,
                                                                       std::uint32_t first_column_id);

// One map per data record (all but the first with a header): field j under
// column id j when j is below the column count and the field is not empty; a
// number column with a decimal style stores the normalised text, a string
// column a field with leading zeros (007) as a text formula (="007"), so it
// stays the text it was.
std::vector<cascade::verbs::RowCells> csv_import_row_cells(std::span<const base::csv::CsvRecord> records,
                                                           bool has_header,
                                                           std::span<const spreadsheet::ImportColumnLayout> layouts,
                                                           std::span<const CsvImportColumn> columns);

// How many cells' worth of rows the commit reads, builds and writes at a
// time (one row at least): what it holds of the file beside the sheet, and
// the most that the end of the program waits for before the import stops.
inline constexpr std::size_t kCsvImportBatchCells = 25000;

// The commit's body: checks, the file opened, name test (ASCII case by the
// store, full Unicode case here too), then under the engine lock the file
// read and imported `batch_cells` cells' worth of rows at a time, all in one
// transaction and one undo entry; the new sheet read back, then the world
// epoch "structural".
[[nodiscard]] QwResult<db::Worksheet> csv_import(state::AppState& app, const std::string& path,
                                                 const CsvImportOptions& options,
                                                 std::size_t batch_cells = kCsvImportBatchCells);

// The commit as the command runs it: one task on the blocking pool, which
// reaches the project only through the runners.
[[nodiscard]] BlockingWork<db::Worksheet> csv_import_work(state::AppState& app, std::string path,
                                                          CsvImportOptions options);

}  // namespace qw::app::commands

// The writers are built once, in csv_import.cpp.
namespace qw::base::json {
extern template void write(std::string&, const app::commands::CsvColumnPreview&);
extern template void write(std::string&, const app::commands::CsvImportColumn&);
extern template void write(std::string&, const app::commands::CsvImportOptions&);
extern template void write(std::string&, const app::commands::CsvPreview&);
}  // namespace qw::base::json

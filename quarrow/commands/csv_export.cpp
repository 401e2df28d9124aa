#include "quarrow/commands/csv_export.hpp"

#include <memory>
#include <unordered_map>

#include "base/ascii.hpp"
#include "base/json/codec.hpp"
#include "base/try.hpp"
#include "cascade/solver/covered_read.hpp"
#include "quarrow/commands/export.hpp"
#include "quarrow/spreadsheet/formula_text.hpp"

namespace qw::app::commands {
namespace {

// How many formula texts are worked out between two looks at the stop flag.
constexpr std::size_t kStopCheckEvery = 1024;

// Optional sign, then a digit or `mark` and a digit, then digits and at most
// one `mark` in all (one at the very end allowed).
bool csv_is_plain_decimal(std::string_view s, char mark) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  if (!base::ascii_is_digit(s[0]) && !(s[0] == mark && s.size() > 1 && base::ascii_is_digit(s[1]))) return false;
  int marks = 0;
  for (const char c : s) {
    if (c == mark) {
      if (++marks > 1) return false;
    } else if (!base::ascii_is_digit(c)) {
      return false;
    }
  }
  return true;
}

char csv_export_separator(CsvDialect dialect) {
  return base::csv::kDelimiterChars[static_cast<std::uint8_t>(dialect)];
}

void csv_append_quote_doubled(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
}

}  // namespace

std::string localize_number_for_dialect(std::string_view text, CsvDialect dialect) {
  std::string out(text);
  if (dialect == CsvDialect::European && csv_is_plain_decimal(text, '.')) {
    for (char& c : out)
      if (c == '.') c = ',';
  }
  return out;
}

namespace {

// quote_csv_field's rule, appending to `out`.
void append_quoted_csv_field(std::string& out, std::string_view text, CsvDialect dialect) {
  const char sep = csv_export_separator(dialect);
  const char mark = dialect == CsvDialect::English ? '.' : ',';
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@') &&
      !csv_is_plain_decimal(text, mark)) {
    // A formula that yields the text, so a spreadsheet shows it instead of
    // evaluating it.
    std::string inner = "=\"";
    csv_append_quote_doubled(inner, text);
    inner.push_back('"');
    out.push_back('"');
    csv_append_quote_doubled(out, inner);
    out.push_back('"');
    return;
  }
  const char specials[] = {sep, '"', '\n', '\r'};
  if (text.find_first_of(std::string_view(specials, sizeof specials)) != std::string_view::npos) {
    out.push_back('"');
    csv_append_quote_doubled(out, text);
    out.push_back('"');
    return;
  }
  out.append(text);
}

// A field as csv_export_row_fields makes it (localised, then quoted),
// appended to `out`; a text the dialect leaves as it is is not copied first.
void append_csv_field(std::string& out, std::string_view text, CsvDialect dialect) {
  if (dialect == CsvDialect::European && text.find('.') != std::string_view::npos &&
      csv_is_plain_decimal(text, '.')) {
    append_quoted_csv_field(out, localize_number_for_dialect(text, dialect), dialect);
    return;
  }
  append_quoted_csv_field(out, text, dialect);
}

}  // namespace

std::string quote_csv_field(std::string_view text, CsvDialect dialect) {
  std::string out;
  append_quoted_csv_field(out, text, dialect);
  return out;
}

std::vector<std::string> csv_export_row_fields(std::span<const std::string> texts, CsvDialect dialect) {
  std::vector<std::string> fields;
  fields.reserve(texts.size());
  for (const std::string& t : texts) fields.push_back(quote_csv_field(localize_number_for_dialect(t, dialect), dialect));
  return fields;
}

CsvExportGrid::CsvExportGrid(spreadsheet::SheetExportFrame frame)
    : columns_(std::move(frame.columns)),
      layout_(std::move(frame.layout)),
      raws_(std::size_t{layout_.row_count()} * columns_.size()) {}

std::optional<std::size_t> CsvExportGrid::place(std::string_view row_id, std::string_view col_id,
                                                std::uint32_t row_position, std::uint32_t col_position) const {
  const std::size_t rows = layout_.row_count();
  const std::size_t cols = columns_.size();
  const auto r = row_position < rows && layout_.row_id(row_position) == row_id ? std::optional(row_position)
                                                                               : layout_.row_index(row_id);
  const auto c = col_position < layout_.column_count() && layout_.column_id(col_position) == col_id
                     ? std::optional(col_position)
                     : layout_.column_index(col_id);
  if (!r || !c || *r >= rows || *c >= cols) return std::nullopt;
  return *r * cols + *c;
}

void CsvExportGrid::put(std::string_view row_id, std::string_view col_id, std::string raw) {
  if (const auto at = place(row_id, col_id)) raws_[*at] = std::move(raw);
}

std::string build_csv_export(CsvExportGrid&& grid, CsvDialect dialect, bool write_bom) {
  const char sep = csv_export_separator(dialect);
  const std::size_t rows = grid.layout().row_count();
  const std::size_t cols = grid.columns().size();
  const std::span<std::string> raws = grid.raws();
  // Sized once for the fields as they stand; quoting only adds to it.
  std::size_t size = 3 + (rows + 1) * (cols + 1);
  for (const std::string& raw : raws) size += raw.size();
  std::string out;
  out.reserve(size);
  if (write_bom) out.append("\xEF\xBB\xBF");
  for (std::size_t c = 0; c < cols; ++c) {
    if (c) out.push_back(sep);
    append_quoted_csv_field(out, grid.columns()[c].label.value_or(""), dialect);
  }
  out.push_back('\n');
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      if (c) out.push_back(sep);
      std::string& raw = raws[r * cols + c];
      append_csv_field(out, raw, dialect);
      std::string().swap(raw);
    }
    out.push_back('\n');
  }
  return out;
}

std::string build_csv_export(const spreadsheet::SheetExportRead& sheet, CsvDialect dialect, bool write_bom) {
  CsvExportGrid grid(spreadsheet::SheetExportFrame{sheet.columns, sheet.layout});
  for (const auto& cell : sheet.cells) grid.put(cell.key.row_id, cell.key.col, cell.raw);
  return build_csv_export(std::move(grid), dialect, write_bom);
}

QwResult<CsvExportGrid> read_csv_export_grid(state::AppState& app, const std::optional<std::string>& project_path,
                                             std::string_view sheet_id, ExportStop stop) {
  return spreadsheet::with_export_read(app, project_path, [&](base::sql::Connection& conn) -> QwResult<CsvExportGrid> {
    // At the end of the program the read's statements fail at their next
    // steps, and the caller answers that the export stopped.
    std::optional<base::sql::Connection::InterruptGuard> interrupt;
    if (stop != nullptr) interrupt.emplace(conn.interrupt_when(*stop));
    // The read passes over most pages of the sheet: through the memory map
    // every page it met would stay in the process.
    const cascade::solver::StreamingReadScope unmapped(conn, cascade::solver::ReadCache::Kept);
    QW_ASSIGN_OR_RETURN(auto frame, spreadsheet::read_csv_export_frame(conn, sheet_id));
    CsvExportGrid grid(std::move(frame));
    // Formula cells are put again with their shown text once the list is
    // handed over, so the connection reads nothing else while it delivers.
    // Their stored trees come with them, one copy of equal ones.
    // They wait in their places with their stored text.
    using Tree = std::vector<std::uint8_t>;
    struct FormulaCell {
      std::size_t place;
      const Tree* tree;
    };
    std::vector<FormulaCell> formulas;
    std::unordered_map<const Tree*, std::unique_ptr<const Tree>> trees;  // the stream's copy -> ours
    // Only raw texts are written: the cells are listed without a solve.
    auto streamed = spreadsheet::stream_sheet_unsolved(
        conn, sheet_id, grid.layout(), true, nullptr, [&](spreadsheet::SnapshotCell&& cell) {
          const auto at = grid.place(cell.row_id, cell.col_id, cell.row_position, cell.col_position);
          if (!at) return;
          if (cell.tree != nullptr) {
            std::unique_ptr<const Tree>& kept = trees[cell.tree];
            if (!kept) kept = std::make_unique<const Tree>(*cell.tree);
            formulas.push_back({*at, kept.get()});
          }
          grid.put_at(*at, std::move(cell.raw));
        });
    QW_TRY(streamed);
    spreadsheet::FormulaTexts texts(conn);
    const std::string sheet(sheet_id);
    for (std::size_t i = 0; i < formulas.size(); ++i) {
      const FormulaCell& cell = formulas[i];
      if (i % kStopCheckEvery == 0 && export_stop_requested(stop)) break;
      QW_ASSIGN_OR_RETURN(auto shown, texts.shown(sheet, grid.raws()[cell.place], cell.tree));
      grid.put_at(cell.place, std::move(shown));
    }
    return grid;
  });
}

namespace {

// The file's bytes as build_csv_export makes them, written as the cells come
// by row position (a row's cells in any order): a row's line once its cells
// are in, a line of separators for a row without cells. Only the row under
// way is held beside the bytes.
class CsvRowsBuilder {
 public:
  CsvRowsBuilder(const std::vector<db::WorksheetColumn>& columns, std::size_t rows, CsvDialect dialect,
                 bool write_bom)
      : dialect_(dialect), sep_(csv_export_separator(dialect)), rows_(rows), row_(columns.size()) {
    if (write_bom) out_.append("\xEF\xBB\xBF");
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c) out_.push_back(sep_);
      append_quoted_csv_field(out_, columns[c].label.value_or(""), dialect);
    }
    out_.push_back('\n');
  }

  // The text of the place at row `row` (not before the row under way) and
  // column `col` (inside the columns); a later text of a place replaces an
  // earlier one.
  void put(std::size_t row, std::size_t col, std::string_view text) {
    if (row != at_) {
      end_row();
      while (++at_ < row) end_row();
    }
    row_[col].assign(text);
  }

  std::string finish() && {
    if (rows_ > 0) {
      end_row();
      while (++at_ < rows_) end_row();
    }
    return std::move(out_);
  }

 private:
  // Writes the row under way (empty places as empty fields) and empties it.
  void end_row() {
    for (std::size_t c = 0; c < row_.size(); ++c) {
      if (c) out_.push_back(sep_);
      append_csv_field(out_, row_[c], dialect_);
      row_[c].clear();
    }
    out_.push_back('\n');
    // Sized once from the first rows, so that a large file is not copied
    // (and held twice) each time it outgrows its buffer.
    if (++ended_ == kRowsBeforeSizing && rows_ > 2 * kRowsBeforeSizing) {
      out_.reserve(out_.size() / kRowsBeforeSizing * rows_ / 8 * 9);
    }
  }

  static constexpr std::size_t kRowsBeforeSizing = 1024;

  CsvDialect dialect_;
  char sep_;
  std::size_t rows_;
  std::size_t at_ = 0;  // the row under way
  std::size_t ended_ = 0;
  std::vector<std::string> row_;
  std::string out_;
};

// The CSV export's read at one point in time, its bytes made as the cells are
// handed over in row order: the file build_csv_export makes of
// read_csv_export_grid's grid, without the grid.
QwResult<std::string> read_csv_export_bytes(state::AppState& app, const std::optional<std::string>& project_path,
                                            std::string_view sheet_id, CsvDialect dialect, bool write_bom,
                                            ExportStop stop) {
  return spreadsheet::with_export_read(app, project_path, [&](base::sql::Connection& conn) -> QwResult<std::string> {
    std::optional<base::sql::Connection::InterruptGuard> interrupt;
    if (stop != nullptr) interrupt.emplace(conn.interrupt_when(*stop));
    const cascade::solver::StreamingReadScope unmapped(conn, cascade::solver::ReadCache::Kept);
    QW_ASSIGN_OR_RETURN(auto frame, spreadsheet::read_csv_export_frame(conn, sheet_id));
    const std::size_t ncols = frame.columns.size();
    const std::size_t nrows = frame.layout.row_count();
    std::optional<CsvRowsBuilder> out(std::in_place, frame.columns, nrows, dialect, write_bom);
    // A column's formula cells mostly share one raw and one tree (equal trees
    // come at one address): its last shown text is used again.
    struct LastShown {
      const std::vector<std::uint8_t>* tree = nullptr;
      std::string raw;
      std::string shown;
    };
    std::vector<LastShown> last(ncols);
    spreadsheet::FormulaTexts texts(conn);
    const std::string sheet(sheet_id);
    std::size_t formulas = 0;
    const auto put = [&](std::uint32_t row, std::uint32_t col, std::string_view raw,
                         const std::vector<std::uint8_t>* tree) -> QwResult<void> {
      if (col >= ncols) return {};
      if (tree == nullptr) {
        out->put(row, col, raw);
        return {};
      }
      if (formulas++ % kStopCheckEvery == 0 && export_stop_requested(stop)) return std::unexpected(export_stopped());
      LastShown& seen = last[col];
      if (seen.tree != tree || seen.raw != raw) {
        seen.tree = nullptr;
        seen.raw.assign(raw);
        QW_ASSIGN_OR_RETURN(seen.shown, texts.shown(sheet, seen.raw, tree));
        seen.tree = tree;
      }
      out->put(row, col, seen.shown);
      return {};
    };
    // Only raw texts are written: the cells are listed without a solve, and
    // each row written as it comes. A sheet the table does not hold in row
    // order is listed whole first.
    QW_ASSIGN_OR_RETURN(const spreadsheet::RowsRead by_rows,
                        spreadsheet::stream_rows_in_table_order(
                            conn, sheet_id, frame.layout, true,
                            [&](const spreadsheet::RowCell& cell) { return put(cell.row, cell.col, cell.raw, cell.tree); }));
    if (by_rows != spreadsheet::RowsRead::Whole) {
      out.emplace(frame.columns, nrows, dialect, write_bom);
      last.assign(ncols, LastShown{});
      QwResult<void> failed;
      auto streamed = spreadsheet::stream_sheet_unsolved(
          conn, sheet_id, frame.layout, true, nullptr,
          [&](spreadsheet::SnapshotCell&& cell) {
            if (failed) failed = put(cell.row_position, cell.col_position, cell.raw, cell.tree);
          },
          spreadsheet::UnsolvedOrder::InLayoutOrder);
      QW_TRY(streamed);
      QW_TRY(failed);
    }
    return std::move(*out).finish();
  });
}

}  // namespace

QwResult<std::string> csv_export_bytes(state::AppState& app, const std::optional<std::string>& project_path,
                                       std::string_view sheet_id, CsvDialect dialect, bool write_bom) {
  const ExportStop stop = &app.long_work_stop();
  auto bytes = read_csv_export_bytes(app, project_path, sheet_id, dialect, write_bom, stop);
  if (export_stop_requested(stop)) return std::unexpected(export_stopped());
  return bytes;
}

QwResult<void> export_worksheet_csv(state::AppState& app, const std::optional<std::string>& project_path,
                                    std::string_view sheet_id, const std::string& destination, CsvDialect dialect,
                                    bool write_bom, const ExportMidway& midway) {
  // A long export must not hold up the end of the program: it stops at its
  // next statement or step, and no partial file is left.
  QW_ASSIGN_OR_RETURN(const std::string bytes, csv_export_bytes(app, project_path, sheet_id, dialect, write_bom));
  if (midway) midway();
  return write_export_atomic(destination, bytes, &app.long_work_stop());
}

BlockingWork<void> csv_export(state::AppState& app, AppHandle& handle, std::string worksheet_id, std::string path,
                              CsvExportOptions options) {
  return {kCsvExportJoinText, [app = &app, handle = &handle, project_path = app.project_path(),
                               id = std::move(worksheet_id), path = std::move(path), options = std::move(options)] {
            return export_worksheet_csv(*app, project_path, id, path, options.dialect, options.write_bom,
                                        [handle] { handle->export_midway(); });
          }};
}

}  // namespace qw::app::commands

// The writers that csv_export.hpp leaves to this file.
namespace qw::base::json {
template void write(std::string&, const app::commands::CsvExportOptions&);
}  // namespace qw::base::json

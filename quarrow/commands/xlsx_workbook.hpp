// The workbook file an export writes: sheets filled cell by cell through
// XlsxSheetWriter, then saved in one step over the destination.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/xml_char.hpp"
#include "quarrow/commands/export.hpp"
#include "quarrow/error.hpp"

struct lxw_workbook;

namespace qw::app::commands {

// Io "xlsx: <text>", or the file-in-use text when the writer's text says the
// file is locked by another program.
QwError describe_xlsx_error(std::string_view writer_text);

using base::xml::holds_non_xml_text;
using base::xml::xml_char_allowed;

// A cell's text as the writer must be given it: every character XML cannot
// carry becomes the workbook's escape ("_x0000_", "_x0007_", "_xFFFE_", a
// lone surrogate's bytes "_xD800_"), any other ill-formed UTF-8 sequence
// U+FFFD, and a text that reads as such an escape
// ("_x0041_") has its "_" escaped ("_x005F_x0041_"); a reader gets the text
// back whole.
std::string xlsx_cell_text(std::string_view text);

// An error a workbook knows ("#DIV/0!" ...), as a formula's cached result.
struct XlsxErrorResult {
  std::string text;
  friend bool operator==(const XlsxErrorResult&, const XlsxErrorResult&) = default;
};

// A boolean, as a formula's cached result.
struct XlsxBoolResult {
  bool value = false;
  friend bool operator==(const XlsxBoolResult&, const XlsxBoolResult&) = default;
};

// What a spreadsheet shows for a formula before it recomputes it: a number,
// a text, an error, a boolean, or nothing (the spreadsheet computes it on
// load).
using XlsxFormulaResult = std::variant<std::monostate, double, std::string, XlsxErrorResult, XlsxBoolResult>;

// One sheet of the workbook, rows and columns counted from 0. A string is
// written as xlsx_cell_text gives it; a formula holding a character XML
// cannot carry is refused (its cell is the caller's to write otherwise), and
// such a cached text is dropped, leaving the result to the spreadsheet.
class XlsxSheetWriter {
 public:
  [[nodiscard]] virtual QwResult<void> string(std::uint32_t row, std::uint32_t col, std::string_view text) = 0;
  [[nodiscard]] virtual QwResult<void> number(std::uint32_t row, std::uint32_t col, double value) = 0;
  [[nodiscard]] virtual QwResult<void> boolean(std::uint32_t row, std::uint32_t col, bool value) = 0;
  // `formula` starts with "=".
  [[nodiscard]] virtual QwResult<void> formula(std::uint32_t row, std::uint32_t col, std::string_view formula,
                                               const XlsxFormulaResult& result) = 0;
  // The same as an array formula over the one cell, which a spreadsheet
  // computes element by element (SUM(A2:A6*B2:B6)).
  [[nodiscard]] virtual QwResult<void> array_formula(std::uint32_t row, std::uint32_t col, std::string_view formula,
                                                     const XlsxFormulaResult& result) = 0;

 protected:
  ~XlsxSheetWriter() = default;
};

// A sheet written on a thread of its own: each call is queued, in batches,
// and made on `sheet` by that thread in the same order, so the cells are
// worked out while the writer formats the ones before them. Only this thread
// may use `sheet` until finish(). The first refusal of `sheet` is answered by
// the calls after it (which are dropped) and by finish().
class XlsxSheetWriterThread final : public XlsxSheetWriter {
 public:
  explicit XlsxSheetWriterThread(XlsxSheetWriter& sheet);
  ~XlsxSheetWriterThread();
  XlsxSheetWriterThread(const XlsxSheetWriterThread&) = delete;
  XlsxSheetWriterThread& operator=(const XlsxSheetWriterThread&) = delete;

  [[nodiscard]] QwResult<void> string(std::uint32_t row, std::uint32_t col, std::string_view text) override;
  [[nodiscard]] QwResult<void> number(std::uint32_t row, std::uint32_t col, double value) override;
  [[nodiscard]] QwResult<void> boolean(std::uint32_t row, std::uint32_t col, bool value) override;
  [[nodiscard]] QwResult<void> formula(std::uint32_t row, std::uint32_t col, std::string_view formula,
                                       const XlsxFormulaResult& result) override;
  [[nodiscard]] QwResult<void> array_formula(std::uint32_t row, std::uint32_t col, std::string_view formula,
                                             const XlsxFormulaResult& result) override;
  // Waits until every call queued is made; the first refusal, if any.
  [[nodiscard]] QwResult<void> finish();

 private:
  struct Call;
  struct Shared;
  [[nodiscard]] QwResult<void> push(Call&& call);

  std::vector<Call> batch_;
  std::unique_ptr<Shared> shared_;
};

// A workbook being built. It is written only by `save`; dropping it unsaved
// writes nothing at the destination.
//
// `rows_in_order`: the sheets are written one after the other, each row by
// row in increasing order (as write_sheet_to_workbook does), so the writer
// keeps only the row under way in memory and the rest in an anonymous
// temporary file, with strings inline in their cells instead of in the
// workbook's shared table; a reader sees the same cells. A write to a row
// above the one under way is refused. Otherwise every cell is held in memory
// until `save`.
class XlsxWorkbook {
 public:
  // The workbook that `save` will put at `destination`.
  [[nodiscard]] static QwResult<XlsxWorkbook> create(const std::string& destination, bool rows_in_order = false);
  XlsxWorkbook(XlsxWorkbook&& other) noexcept;
  XlsxWorkbook& operator=(XlsxWorkbook&& other) noexcept;
  XlsxWorkbook(const XlsxWorkbook&) = delete;
  XlsxWorkbook& operator=(const XlsxWorkbook&) = delete;
  ~XlsxWorkbook();

  // A new last sheet; a name the writer refuses, or one holding a character
  // XML cannot carry, fails through describe_xlsx_error.
  [[nodiscard]] QwResult<XlsxSheetWriter*> add_sheet(const std::string& name);
  // Writes the file beside the destination, fsyncs it and renames it over
  // the destination; the workbook is spent either way. A formula whose
  // result is an error or a boolean is stored as such a cell (t="e",
  // t="b"), and an array formula with its text, error or boolean result,
  // which the writer cannot write itself: its sheet's part is rewritten
  // before the rename.
  // `stop` set before the rename gives export_stopped, the file beside the
  // destination removed.
  [[nodiscard]] QwResult<void> save(ExportStop stop = nullptr);

 private:
  class Sheet;
  XlsxWorkbook(lxw_workbook* workbook, std::string temp, std::string destination);

  lxw_workbook* workbook_ = nullptr;
  std::string temp_;
  std::string destination_;
  std::vector<std::unique_ptr<Sheet>> sheets_;
};

}  // namespace qw::app::commands

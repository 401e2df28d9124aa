// The sample project a new user sees first: one worksheet "Work" of N rows
// with two number columns and three formula columns, and a worksheet "Totals"
// holding five whole-column aggregates over it.
//
// For row i (1-based) of Work:
//   A = (i*7 mod 100) + 0.5, B = (i*13 mod 50) + 1.25, C = [A]*[B],
//   D = ROUND([C]*1.08, 2), E = IF([D]>100, [D]-100, 0).
// Totals holds SUM(C), SUM(D), AVERAGE(E), COUNTIF(A, ">50") and
// SUMIFS(B, A, ">50", E, ">0").
//
// The project is made as the application makes one: the project file by the
// project creation routine, the sheets, columns and rows by the structural
// verbs inside one bracket, and the cell texts by the cell drain, which stores
// each formula with its parsed tree, all in one transaction.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "quarrow/error.hpp"

namespace qw::app::state {
class AppState;
}  // namespace qw::app::state

namespace qw::demo {

inline constexpr std::size_t kTotalCount = 5;
// What each total computes, in the order of the Totals rows.
inline constexpr std::array<std::string_view, kTotalCount> kTotalFormulas = {
    "=SUM(Work![:C])", "=SUM(Work![:D])", "=AVERAGE(Work![:E])", "=COUNTIF(Work![:A], \">50\")",
    "=SUMIFS(Work![:B], Work![:A], \">50\", Work![:E], \">0\")"};

struct SampleProject {
  std::string work_sheet_id;
  std::string totals_sheet_id;
};

// Creates a new project file at `path` (refused when anything exists there)
// holding the two sheets with `rows` rows of Work.
[[nodiscard]] app::QwResult<SampleProject> create_sample_project(const std::string& path, std::uint32_t rows);

// The sample's exports after its solve: both sheets as one XLSX workbook at
// `xlsx_path` and Work as CSV (English, with the byte-order mark) at
// `csv_path`, each as its command writes it. The CSV's content is read and
// built on a thread of its own while the workbook is, and its file is written
// once the workbook's is: the files, and the first failure, come as from the
// two exports one after the other (a workbook that fails leaves no CSV file).
[[nodiscard]] app::QwResult<void> export_sample_project(app::state::AppState& app, const std::string& path,
                                                        const SampleProject& project, const std::string& xlsx_path,
                                                        const std::string& csv_path);

// The five totals for `rows` rows, computed here in exact decimal arithmetic
// rather than by the formula engine, so that a reader can check the engine.
// Precondition: rows >= 1 (the average of no rows is an error, not a number).
std::array<double, kTotalCount> expected_totals(std::uint32_t rows);

}  // namespace qw::demo

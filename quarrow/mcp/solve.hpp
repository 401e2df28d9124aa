// The agent's cell solve: computed values of chosen cells, straight from the
// project file. Each call reads on a connection that only reads, in one deferred
// transaction (one snapshot from the first read to the rollback), hands every
// requested cell to the shared solver in one call (one target per sheet, so a
// sheet's layout and column scans are shared, with read-only sibling
// connections for its parallel column scans). Nothing is written.
//
// The connection and the solve's context are kept for the next call, with the
// stamp of the data they read (the connection's data version, which any
// other connection's commit moves, the agent's own change sets included; the
// schema version; the day TODAY answers). A call that reads the same stamp on
// the same file answers from the kept values; any other drops them. One
// project at a time is kept: a call on another file, or on another file put
// at the same path, starts afresh.
//
// The project path is opened as a plain file name, never a URI, by the
// solve connection and its siblings alike, so all of them read one file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/declare.hpp"
#include "base/json/value.hpp"
#include "cascade/lang/types.hpp"
#include "quarrow/error.hpp"

namespace qw::app::mcp {

struct RequestedCell {
  std::string sheet_id;
  std::string row_id;
  std::string col_id;
  friend bool operator==(const RequestedCell&, const RequestedCell&) = default;
};

// "value": a number, text or boolean, or an error on a sheet and column that
// exist; "empty": no value; "unknown": an error whose sheet or column does
// not exist.
enum class SolvedCellStatus : std::uint8_t { Value, Empty, Unknown };
constexpr auto json_enum(base::json::tag_t<SolvedCellStatus>) {
  return base::json::enumeration<SolvedCellStatus>(
      {{SolvedCellStatus::Value, "value"}, {SolvedCellStatus::Empty, "empty"}, {SolvedCellStatus::Unknown, "unknown"}});
}

struct SolvedCell {
  std::string sheet_id;
  std::string row_id;
  std::string col_id;
  SolvedCellStatus status = SolvedCellStatus::Empty;
  cascade::lang::CellValue value;
  friend bool operator==(const SolvedCell&, const SolvedCell&) = default;
};
constexpr auto json_record(base::json::tag_t<SolvedCell>) {
  namespace json = base::json;
  using S = SolvedCell;
  return json::record("SolvedCell", json::field("sheetId", &S::sheet_id), json::field("rowId", &S::row_id),
                      json::field("colId", &S::col_id), json::field("status", &S::status),
                      json::field("value", &S::value));
}

struct SolveCellsResult {
  std::vector<SolvedCell> cells;  // one per requested cell, in request order
  bool cancelled = false;         // the solver's outcome; no cancel flag is given, so false
  friend bool operator==(const SolveCellsResult&, const SolveCellsResult&) = default;
};
constexpr auto json_record(base::json::tag_t<SolveCellsResult>) {
  namespace json = base::json;
  return json::record("SolveCellsResult", json::field("cancelled", &SolveCellsResult::cancelled),
                      json::field("cells", &SolveCellsResult::cells));
}

// The requested cells of `arguments` ({"cells":[{"sheetId","rowId","colId"}…]},
// other keys ignored), checked before anything is opened: InvalidArgument
// "worksheets.solve requires `cells` array", or "command #<i>: solve cell
// requires string `<key>`" for the first element lacking a string key.
[[nodiscard]] QwResult<std::vector<RequestedCell>> read_solve_arguments(const base::json::Value& arguments);
// The same of the member `key` (the tool's is "cells").
[[nodiscard]] QwResult<std::vector<RequestedCell>> read_solve_cells(const base::json::Value& arguments,
                                                                    std::string_view key);

// Solves the cells on a read-only snapshot of the project at `project_path`.
// An empty list answers at once without opening the file. Database when the
// file cannot be opened or set up, or an existence check fails.
[[nodiscard]] QwResult<SolveCellsResult> solve_cells_read_only(const std::string& project_path,
                                                               const std::vector<RequestedCell>& cells);

// Lets go of the kept connection and context: the next call solves cold.
void forget_kept_solve();
// How many calls answered from a kept context, ever.
[[nodiscard]] std::uint64_t kept_solves_served();
// How many of them found every requested cell among its values, ever: those
// answered from memory alone, computing nothing.
[[nodiscard]] std::uint64_t kept_solves_from_memory();

// The tool body: the cells solved, the result as its JSON value
// ({"cancelled","cells"}, every object's keys in byte order).
[[nodiscard]] QwResult<base::json::Value> solve_requested_cells(const std::string& project_path,
                                                                std::vector<RequestedCell> cells);
// The same from the call's arguments.
[[nodiscard]] QwResult<base::json::Value> worksheets_solve(const std::string& project_path,
                                                           const base::json::Value& arguments);

}  // namespace qw::app::mcp

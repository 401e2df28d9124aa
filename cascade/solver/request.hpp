// Solve requests: the ordered targets of one solve, their JSON reader, and
// their expansion into target cells.
//
// A target names one cell (Cell), an explicit list of cells (Cells), a
// rectangle of 1-indexed display positions (Range) or a whole sheet (Sheet).
// Ranges and sheets are expanded against the layouts frozen for the solve:
// positions 0 and 1 both mean the first row or column, the corners may come in
// either order, and a rectangle is cut at the layout's last row and column.
// Expansion order: targets in request order; within a range or sheet row by
// row, left to right; within a list, the caller's order. Repeats are kept here
// and removed when results are delivered.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/codec.hpp"
#include "cascade/solver/context.hpp"

namespace qw::cascade::solver {

struct CellTarget {
  struct Cell {
    std::string sheet_id;
    std::string row_id;
    std::string col_id;
    bool operator==(const Cell&) const = default;
  };
  struct Range {
    std::string sheet_id;
    std::uint32_t start_row_position = 0;
    std::uint32_t end_row_position = 0;
    std::uint32_t start_col_position = 0;
    std::uint32_t end_col_position = 0;
    bool operator==(const Range&) const = default;
  };
  struct Cells {
    std::string sheet_id;
    std::vector<std::pair<std::string, std::string>> cells;  // (row id, column id)
    bool operator==(const Cells&) const = default;
  };
  struct Sheet {
    std::string sheet_id;
    bool operator==(const Sheet&) const = default;
  };
  // Alternative order is the wire order: cell, range, cells, sheet.
  std::variant<Cell, Range, Cells, Sheet> v;

  const std::string& sheet_id() const;
  bool operator==(const CellTarget&) const = default;
};

// JSON hook: an object tagged by `kind` ("cell", "range", "cells", "sheet";
// members in any order, unknown ones ignored) or an array [kind, fields...].
bool read_json(base::json::Cursor& cur, CellTarget& out);

enum class SolveKind : std::uint8_t { All };

struct SolveRequest {
  std::vector<CellTarget> cells;
  SolveKind kind = SolveKind::All;  // never on the wire
};
constexpr auto json_record(base::json::tag_t<SolveRequest>) {
  return base::json::record("SolveRequest", base::json::field("cells", &SolveRequest::cells));
}

// Readers from a parsed value (a command's argument).
[[nodiscard]] std::expected<CellTarget, base::json::Error> cell_target_from_value(const base::json::Value& v);
[[nodiscard]] std::expected<SolveRequest, base::json::Error> solve_request_from_value(const base::json::Value& v);

// Enumerates the target cells of `t` in order, calling emit(CellId) for each.
// `stop()` is asked before each cell and, for ranges and sheets, also at the
// start of each row; when it answers true the target is abandoned and false
// is returned.
template <typename Emit, typename Stop>
bool for_each_target_cell(const SolveContext& ctx, const CellTarget& t, Emit&& emit, Stop&& stop);

// The ordered target list with ordinals 0, 1, ... (repeats kept).
std::vector<std::pair<CellId, std::uint32_t>> expand_targets(const SolveContext& ctx, const SolveRequest& request);

// ---------------------------------------------------------------- details

namespace detail {
// The frozen sheet of a range or sheet target: none unless the context has
// its layout and the binder its slot.
const engine::BoundSheet* target_sheet(const SolveContext& ctx, const std::string& sheet_id);
}  // namespace detail

template <typename Emit, typename Stop>
bool for_each_target_cell(const SolveContext& ctx, const CellTarget& t, Emit&& emit, Stop&& stop) {
  if (const auto* c = std::get_if<CellTarget::Cell>(&t.v)) {
    if (stop()) return false;
    emit(ctx.binder.cell_id(c->sheet_id, c->row_id, c->col_id));
    return true;
  }
  if (const auto* cs = std::get_if<CellTarget::Cells>(&t.v)) {
    for (const auto& [row, col] : cs->cells) {
      if (stop()) return false;
      emit(ctx.binder.cell_id(cs->sheet_id, row, col));
    }
    return true;
  }
  std::uint32_t row_lo = 0, row_hi = 0, col_lo = 0, col_hi = 0;
  const engine::BoundSheet* bs = detail::target_sheet(ctx, t.sheet_id());
  if (!bs) return true;
  const std::uint32_t rows = bs->layout->row_count();
  const std::uint32_t cols = bs->layout->column_count();
  if (rows == 0 || cols == 0) return true;
  if (const auto* r = std::get_if<CellTarget::Range>(&t.v)) {
    // Position 0 counts as 1.
    auto index = [](std::uint32_t p) { return p == 0 ? 0u : p - 1; };
    const std::uint32_t r1 = index(r->start_row_position), r2 = index(r->end_row_position);
    const std::uint32_t c1 = index(r->start_col_position), c2 = index(r->end_col_position);
    row_lo = std::min(r1, r2);
    row_hi = std::min(std::max(r1, r2), rows - 1);
    col_lo = std::min(c1, c2);
    col_hi = std::min(std::max(c1, c2), cols - 1);
    if (row_lo > rows - 1) return true;
  } else {
    row_hi = rows - 1;
    col_hi = cols - 1;
  }
  for (std::uint32_t row = row_lo; row <= row_hi; ++row) {
    if (stop()) return false;
    if (col_lo > cols - 1) continue;
    for (std::uint32_t col = col_lo; col <= col_hi; ++col) {
      if (stop()) return false;
      emit(CellId::framed(bs->base_slot + col, row));
    }
  }
  return true;
}

}  // namespace qw::cascade::solver

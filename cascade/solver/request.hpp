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
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/bindings/model.hpp"
#include "base/json/declare.hpp"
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
    // The list as ids of the solve's binder, for a caller that froze the
    // sheet in the solve's context first (ensure_layout): no id text is
    // looked up again. Never on the wire; when given, `cells` is empty.
    std::vector<engine::CellId> ids;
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
void write_json(std::string& out, const CellTarget& t);
// Its typed-bindings entry, declared beside the JSON form.
base::bindings::TypeDesc bindings_type(base::json::tag_t<CellTarget>, base::bindings::TypeCollection& c);

enum class SolveKind : std::uint8_t { All };

struct SolveRequest {
  std::vector<CellTarget> cells;
  SolveKind kind = SolveKind::All;  // never on the wire
};
// `kind` is listed without a type: it never travels, and a request read
// from JSON always has All.
constexpr auto json_record(base::json::tag_t<SolveRequest>) {
  return base::json::record("SolveRequest", base::json::field("cells", &SolveRequest::cells),
                            base::json::untyped("kind", &SolveRequest::kind));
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

// The rows and columns (0-based positions, inclusive) a `Range` or `Sheet`
// target walks, rows clipped to the sheet. Columns are clipped too, except
// that a first column past the last leaves col_lo > col_hi: its rows are
// still walked (and checked for a cancel), with no cell. None for the other
// variants, an unknown sheet, an empty sheet or a first row past the last.
struct TargetRectangle {
  const engine::BoundSheet* sheet = nullptr;
  struct Bounds {
    std::uint32_t row_lo = 0, row_hi = 0, col_lo = 0, col_hi = 0;
  } bounds;
  std::uint64_t cells() const {
    if (bounds.col_lo > bounds.col_hi) return 0;
    return std::uint64_t{bounds.row_hi - bounds.row_lo + 1} * (bounds.col_hi - bounds.col_lo + 1);
  }
};
std::optional<TargetRectangle> target_rectangle(const SolveContext& ctx, const CellTarget& t);

template <typename Emit, typename Stop>
bool for_each_target_cell(const SolveContext& ctx, const CellTarget& t, Emit&& emit, Stop&& stop) {
  if (const auto* c = std::get_if<CellTarget::Cell>(&t.v)) {
    if (stop()) return false;
    emit(ctx.binder.cell_id(c->sheet_id, c->row_id, c->col_id));
    return true;
  }
  if (const auto* cs = std::get_if<CellTarget::Cells>(&t.v)) {
    for (const CellId id : cs->ids) {
      if (stop()) return false;
      emit(id);
    }
    for (const auto& [row, col] : cs->cells) {
      if (stop()) return false;
      emit(ctx.binder.cell_id(cs->sheet_id, row, col));
    }
    return true;
  }
  const auto rect = target_rectangle(ctx, t);
  if (!rect) return true;
  const engine::BoundSheet* bs = rect->sheet;
  const std::uint32_t cols = bs->layout->column_count();
  const auto [row_lo, row_hi, col_lo, col_hi] = rect->bounds;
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

// The writers are built once, in request.cpp.
namespace qw::base::json {
extern template void write(std::string&, const cascade::solver::SolveRequest&);
}  // namespace qw::base::json

// The project-wide rewrite of stored formulas after a sheet or column rename.
//
// Formulas name sheets and columns by name, so a rename must rewrite every
// stored formula that names the old one, in `worksheet_cells.raw` and in the
// stored tree beside it (`ast_blob`). The walk works on the database alone,
// without loading sheets into the engine: it reads every cell that can hold a
// formula, rebuilds its tree (from a valid blob, else by parsing the raw),
// rewrites the references, prints before and after, and stores only the cells
// whose printed text changed, with a fresh blob. Column default formulas
// (`worksheet_columns.default_formula`, text beginning "=") are rewritten the
// same way, after the cells, in a savepoint of their own
// ("qw_cold_walk_defaults"); they have no stored tree.
//
// Guarantees:
// - Candidates are handled in chunks of `kColdWalkChunkCells`, each inside its
//   own savepoint ("qw_cold_walk_chunk_<n>", numbered from 0). A failing chunk
//   is rolled back alone; chunks released before it stay, inside the caller's
//   transaction.
// - A cell whose printed text does not change is left exactly as stored, even
//   when its stored raw is not the canonical print.
// - A formula that neither decodes nor parses refers to nothing: the walk
//   leaves it as stored and goes on.
// - Each sheet with a rewritten cell has its generation bumped once per chunk,
//   and once more when one of its default formulas is rewritten.
// - Trees are walked with explicit work lists: operator chains of any length
//   never deepen the stack.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/lang/expr.hpp"

namespace qw::cascade::record_ops {

inline constexpr std::size_t kColdWalkChunkCells = 50000;

// One candidate cell as stored.
struct ColdWalkCell {
  std::string worksheet_id;
  std::string row_id;
  std::string col_id;
  std::string raw;
  std::optional<base::sql::Blob> ast_blob;
};

// What the walk parses and prints with, borrowed from the engine for the
// walk's duration.
struct ColdWalkContext {
  // A sheet name (upper-cased) the name map must resolve although the engine
  // no longer holds it: the sheet walk passes the previous name with its id.
  std::optional<std::pair<std::string, std::string>> extra_sheet;
  const lang::LayoutLookup* layouts = &lang::empty_layout_lookup();
  const lang::NameMap* sheet_names = &lang::empty_name_map();
  const engine::AllColumnDisplays* column_displays = &lang::empty_labels();

  // Borrows the engine's layouts, sheet names and `displays`, which the caller
  // keeps alive (take it from `Engine::all_col_displays`).
  static ColdWalkContext from_engine(const engine::Engine& engine, const engine::AllColumnDisplays& displays);
};

struct ColdWalkReport {
  std::uint64_t cells_scanned = 0;
  std::uint64_t cells_rewritten = 0;
  std::uint64_t chunks = 0;
  std::uint64_t sheets_touched = 0;  // cells or default formulas rewritten
  std::uint64_t defaults_rewritten = 0;
  std::chrono::nanoseconds elapsed{0};
};

class ColdWalkError {
 public:
  struct Sql {
    base::sql::Error error;
  };
  struct Parse {
    std::string sheet;
    std::string row;
    std::string col;
    std::string raw;
    std::string message;
  };
  struct Cancelled {
    std::uint64_t rows = 0;
    std::uint64_t chunks = 0;
  };
  // Alternative order: Sql, Parse, Cancelled.
  using Value = std::variant<Sql, Parse, Cancelled>;

  ColdWalkError(Value v) : value_(std::move(v)) {}  // NOLINT: implicit by design
  const Value& value() const { return value_; }

  // "sql: " + error; "parse: sheet=S row=R col=C raw=\"…\": message";
  // "cancelled: N rows committed across K chunks".
  std::string display() const;

 private:
  Value value_;
};

template <typename T>
using ColdWalkResult = std::expected<T, ColdWalkError>;

// None for a cell that is not a formula; the tree from a valid blob, else from
// its raw parsed against the context for the cell's sheet; `Parse` when
// neither works.
[[nodiscard]] ColdWalkResult<std::optional<lang::Expr>> formula_tree_of_cell(const ColdWalkCell& cell,
                                                                            const ColdWalkContext& ctx);

// Every column default formula (text beginning "="), as a candidate without
// a row: (sheet, "", column, formula), in no set order. A project without
// `worksheet_columns` gives none.
[[nodiscard]] ColdWalkResult<std::vector<ColdWalkCell>> load_default_formulas(base::sql::Connection& conn);

// Every cell whose stored tree holds a row or column kept by position (a
// reference written past its sheet's end) or a label of its own sheet no
// column bore, as stored, in no set order. A
// cell without a tree is left out: it is read from its text on the layout of
// the moment. A project without `worksheet_cells` gives none.
[[nodiscard]] ColdWalkResult<std::vector<ColdWalkCell>> load_cells_with_unbound_positions(base::sql::Connection& conn);

// Every cell whose raw is a formula stored without a tree (one that did not
// parse when written, or written by a road that leaves the tree to a later
// read), in no set order. A project without `worksheet_cells` gives none.
[[nodiscard]] ColdWalkResult<std::vector<ColdWalkCell>> load_formula_cells_without_trees(base::sql::Connection& conn);

// Stores `raw` and `tree` (blob bytes) as the formula of `cell`.
[[nodiscard]] ColdWalkResult<void> rewrite_cell_formula(base::sql::Connection& conn, const ColdWalkCell& cell,
                                                        std::string_view raw, std::string_view tree);

// Whether the tree names the column whose label changes. `old_upper` is the
// old label upper-cased, `old_canonical` its canonical form.
bool expr_references_column(const lang::Expr& e, std::string_view cell_sheet, std::string_view column_sheet,
                            std::optional<std::string_view> sheet_name, std::string_view old_upper,
                            std::string_view old_canonical);

// The sheet walk: `old_name` and `new_name` are upper-cased, `new_display` as typed.
// Both walks give `rewritten`, when asked, every cell they rewrote as it was
// stored before (raw and tree), in walk order.
[[nodiscard]] ColdWalkResult<ColdWalkReport> cold_walk_rename_sheet(base::sql::Connection& conn,
                                                                    const ColdWalkContext& ctx,
                                                                    std::string_view old_name,
                                                                    std::string_view new_name,
                                                                    std::string_view new_display,
                                                                    const std::atomic<bool>& cancel,
                                                                    std::vector<ColdWalkCell>* rewritten = nullptr);

// The column walk over the column of `column_sheet` (registered under
// `sheet_name`, when the engine holds it).
[[nodiscard]] ColdWalkResult<ColdWalkReport> cold_walk_rename_column(
    base::sql::Connection& conn, const ColdWalkContext& ctx, std::string_view column_sheet,
    std::optional<std::string_view> sheet_name, const lang::LabelForms& old_label,
    const lang::LabelForms& new_label, const std::atomic<bool>& cancel,
    std::vector<ColdWalkCell>* rewritten = nullptr);

}  // namespace qw::cascade::record_ops

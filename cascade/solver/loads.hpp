// The loads of a solve: each sheet's layout (row and column order, labels),
// its column kinds and default formulas, the promoted lookup sheets, the
// stored cells of one column, the memo of parsed default formulas, and the
// preload that runs them for every sheet a solve touches before any cell is
// computed.
//
// Sheets are read through the one shape reader (record_ops/sheet_shape.hpp), or
// taken from the caller's shape provider when it has them, so a solve sees the
// same layout, label index and display labels either way.
//
// Guarantees:
// - Each sheet is read at most once per solve; the first layout loaded stays
//   in force. With a shape provider that holds the sheet no SQL is issued.
// - A failed load leaves nothing behind, so a later call reads again.
// - The loads never write to the database. Every database failure is returned
//   unchanged; the preload turns them into warnings and never fails.
//
// Threads: the loads fill the solve context and run on the driver thread
// only, before any worker starts; workers read what they loaded and never
// call them.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/sqlite.hpp"
#include "cascade/lang/token.hpp"
#include "cascade/solver/context.hpp"

namespace qw::cascade::solver {

struct CellTarget;

// Makes sure the sheet's layout, label index and display labels are in the
// context and the sheet is registered with the binder. A sheet with no rows and
// no columns (or no sheet at all) gets an empty layout.
[[nodiscard]] base::sql::Result<void> ensure_layout(SolveContext& ctx, std::string_view sheet_id);

// Loads the layout of every sheet `tokens` (a formula's) name before a dot
// or a bang, so that its tree can bind to them. Tries every one; the first
// failed load is returned.
[[nodiscard]] base::sql::Result<void> ensure_named_layouts(SolveContext& ctx, std::span<const lang::Token> tokens);

// Makes sure the kinds and default formulas of the sheet's columns are in the
// context (loading the layout first). Columns outside the frozen layout are skipped.
[[nodiscard]] base::sql::Result<void> load_column_kinds(SolveContext& ctx, std::string_view sheet_id);

// Every lookup sheet keyed by its upper-cased name. Files without the
// lookup-table or key columns give an empty map. A pure read.
[[nodiscard]] base::sql::Result<eval::PromotedSheets> load_promoted_sheets(base::sql::Connection& conn);

// Whether `table` (a fixed name from our code) has a column `column`.
[[nodiscard]] base::sql::Result<bool> table_has_column(base::sql::Connection& conn, std::string_view table,
                                                       std::string_view column);

// Every stored cell of one column, plus an entry meaning "no stored cell" for
// each listed row that has none, added to `into` only for the cells it does
// not hold yet (their stored texts are not even copied).
[[nodiscard]] base::sql::Result<void> fetch_column_cells_into(const engine::Binder& binder,
                                                              base::sql::Connection& conn, std::string_view sheet_id,
                                                              std::string_view col_id,
                                                              std::span<const std::string> row_ids, PrefetchMap& into);

// Reads the column of global slot `slot` into the prefetch map (cells the
// map holds keep their entries), for every row of the sheet's frozen layout;
// returns that row count. No SQL when the map holds the whole column already.
[[nodiscard]] base::sql::Result<std::uint32_t> prefetch_column(SolveContext& ctx, std::uint32_t slot);

// A column's default formula parsed once per solve (tree or error, memoised).
[[nodiscard]] ParsedDefault default_formula_ast(SolveContext& ctx, std::string_view sheet_id, std::uint32_t slot,
                                  std::string_view text);

// Loads every sheet the solve touches (prefetched cells, loaded layouts, the
// targets' sheets), the promoted sheets, and parses the default formulas.
// Failures become warnings.
void preload_sheets(SolveContext& ctx, std::span<const CellTarget> targets);

}  // namespace qw::cascade::solver

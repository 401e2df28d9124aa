// Whole-column aggregates: SUM, MIN, MAX, AVERAGE and COUNT of one column
// (SUM([:Qty]), MAX(Sheet2![:Qty])) without building a range of cell values.
// The column is scanned once into its list of numbers, the list is kept in the
// solve's column cache, and the aggregate is folded from it with the fold
// kernels, so every later aggregate of the same column in the solve is a fold.
//
// The evaluator offers every call to `try_column_aggregate` first; none means
// "evaluate the call the ordinary way" and the built-in function decides.
// Results are those of the ordinary road, except that an error cell ends a
// SUM/MIN/MAX/AVERAGE scan with the first error in row order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cascade/eval/column_cache.hpp"
#include "cascade/eval/context.hpp"
#include "cascade/eval/eval_value.hpp"
#include "cascade/lang/expr.hpp"

namespace qw::cascade::eval {

enum class AggregateKind : std::uint8_t { Sum, Min, Max, Average, Count };

// "SUM", "MIN", "MAX", "AVERAGE", "COUNT", byte for byte (no case folding).
std::optional<AggregateKind> aggregate_kind(std::string_view name);

// Appends the col_name of every structured reference in `e` not already in
// `names` (byte comparison), depth first, left to right, looking through
// unary and binary operands and the arguments of calls and keyed lookups;
// cross-sheet references and scoped calls are not entered.
void collect_structured_refs(const lang::Expr& e, std::vector<std::string>& names);

// Scans one column of `sheet` (the slab when the solver has one, else the
// cells the view holds, in row order). The first error cell ends the scan and
// is the result.
[[nodiscard]] std::expected<NumericColumn, FormulaError> collect_numeric_column(std::string_view sheet,
                                                                                std::string_view col,
                                                                                const Context& ctx);

// SUM/MIN/MAX of an empty list are 0; AVERAGE of one is #DIV/0!.
CellValue fold_aggregate(AggregateKind kind, std::span<const double> numbers);

// The column cache entry for (sheet, column), scanning on a miss.
// Precondition: ctx.usable_column_cache() is not null.
const ColumnEntry& cached_column(const Context& ctx, std::string_view sheet, std::string_view col);

// The aggregate's value, or none to take the ordinary road (no cache, another
// function, not exactly one whole-column argument, an unknown or stale column,
// or a COUNT over an error column without a slab to count).
std::optional<CellValue> try_column_aggregate(std::string_view name, std::span<const lang::Expr> args,
                                              const Context& ctx);

}  // namespace qw::cascade::eval

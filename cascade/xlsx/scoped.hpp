// Scoped calls in a workbook. A workbook knows no scopes, so the export
// resolves each scope now, with the same resolver the engine uses, and writes
// explicit references to the sheets it finds:
//
//   SUM.project([:Qty])        -> SUM('Level 1'!$C$2:$C$11)+SUM('Level 2'!$C$2:$C$4)
//   MAX.live([:Qty])           -> MAX(A!$C$2:$C$11,B!$C$2:$C$4)
//   SUM.live([Qty]*[Rate])     -> SUMPRODUCT(A!$C$2:$C$11*A!$D$2:$D$11)+...
//
// Calls that fit neither shape keep their own notation.
// The scope, predicates included, only selects sheets: a sheet that enters
// the scope after the export is not seen by the workbook.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cascade/engine/scope_resolver.hpp"
#include "cascade/lang/expr.hpp"
#include "cascade/xlsx/formula.hpp"

namespace qw::cascade::xlsx {

enum class ScopedAggregateKind : std::uint8_t { Sum, Count, Min, Max };

// By the upper-cased name: SUM, COUNT, MIN, MAX; any other has none.
std::optional<ScopedAggregateKind> scoped_aggregate_kind(std::string_view fn_name);

// The text of a ScopedCall node standing where the translation met it.
std::string translate_scoped_call(const lang::Expr::ScopedCall& call, const XlsxFormulaContext& ctx,
                                  std::uint8_t min_prec, XlsxNames names = XlsxNames::AsWritten);

// MIN/MAX: one call over every range; SUM/COUNT: one call per range joined by
// "+", parenthesised when two or more stand at a minimum of 4 or more.
// No range: "0".
std::string join_column_aggregates(ScopedAggregateKind kind, std::span<const std::string> ranges,
                                   std::uint8_t min_prec);

// The row kernel: one SUMPRODUCT per resolved sheet with rows, joined by "+".
std::string translate_scoped_kernel(const lang::Expr::ScopedCall& call, const lang::Expr& arg,
                                    const XlsxFormulaContext& ctx, std::uint8_t min_prec, XlsxNames names);

// The kernel restated on one sheet: each structured reference becomes that
// sheet's column from the first data row to the last. None when a column is
// missing from the map or the sheet's layout.
[[nodiscard]] std::optional<lang::Expr> rewrite_kernel_for_sheet(const lang::Expr& kernel, std::string_view sheet_id,
                                                                 const lang::NameMap& columns,
                                                                 const XlsxFormulaContext& ctx);

// name + scope text + "(" translated arguments ")".
std::string translate_scoped_fallback(const lang::Expr::ScopedCall& call, std::span<const lang::Expr> args,
                                      const XlsxFormulaContext& ctx, XlsxNames names);

// "#NAME?" for an unknown field key, "#VALUE!" for any other failure.
std::string resolver_error_literal(const engine::ScopeResolveError& e);

}  // namespace qw::cascade::xlsx

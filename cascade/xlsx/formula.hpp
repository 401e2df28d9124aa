// Formula trees restated as workbook (XLSX) formulas.
//
// An exported sheet has its column labels in workbook row 1 and its rows
// below, the row at layout position p on workbook row p + 2; the column at
// position c is workbook column c + 1. Identity-based references become A1
// references on that grid, other sheets' references become sheet-qualified
// ranges, keyed lookups into promoted sheets become XLOOKUP calls and scoped
// calls are frozen to the sheets their scope covers now (xlsx/scoped.hpp).
//
// The translation never fails: what cannot be placed in the workbook becomes
// an error literal ("#REF!", "#NAME?", "#VALUE!") in its own position, so the
// rest of the formula survives. It holds no state and reads only the context
// and the tree, so it may run on any thread.
//
// Operator chains of any length translate in constant stack space (a work
// list, as the printer does); only call nesting, which the parser bounds,
// recurses through scoped calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cascade/engine/engine.hpp"
#include "cascade/engine/scope_resolver.hpp"
#include "cascade/lang/expr.hpp"
#include "cascade/lang/parse_context.hpp"

namespace qw::cascade::xlsx {

// Sheet id -> (upper-cased label -> column id).
using SheetColumns = lang::LabelsBySheet;
// Upper-cased sheet name -> promoted sheet.
using PromotedByName = engine::IdMap<engine::PromotedSheet>;

// What one cell's translation reads. Everything is borrowed from the export,
// which builds the maps once and sets `sheet_id`, `layout`, `columns` and
// `row` per sheet and cell.
struct XlsxFormulaContext {
  const lang::LayoutView* layout = &lang::empty_layout();     // the sheet being written
  const lang::NameMap* columns = &lang::empty_name_map();     // its upper label -> column id
  const lang::LayoutLookup* layouts = &lang::empty_layout_lookup();  // every worksheet's layout
  const SheetColumns* sheet_columns = &lang::empty_labels();  // every worksheet's label map
  const PromotedByName* promoted = nullptr;                   // none: no promoted sheets
  const lang::NameMap* sheet_names = &lang::empty_name_map();  // sheet id -> workbook name, every sheet
  std::string_view sheet_id;                                   // the sheet being written
  const engine::ScopeResolver* scope_resolver = nullptr;       // none: scoped calls keep their own form
  std::uint32_t row = 2;                                       // workbook row of the cell (position + 2)
};

// How function names are written: as the tree holds them, or as the file
// stores them (functions newer than the format's first list get "_xlfn.").
enum class XlsxNames : std::uint8_t { AsWritten, Stored };

inline constexpr std::uint32_t kXlsxMaxRow = 1048576;
inline constexpr std::string_view kFuturePrefix = "_xlfn.";
// The largest number a workbook takes as typed; a literal past the float
// range (an infinity) is written as it, with its sign.
inline constexpr std::string_view kXlsxLargestNumber = "9.99999999999999E+307";

// "=" + the tree's text at minimum precedence 0.
std::string to_xlsx_formula(const lang::Expr& e, const XlsxFormulaContext& ctx);

// The same formula as the file must store it: every call of a function
// flagged `future` in the built-in table, and the XLOOKUP of a keyed lookup,
// carry the "_xlfn." prefix. Text literals and sheet names are never touched.
std::string to_xlsx_stored_formula(const lang::Expr& e, const XlsxFormulaContext& ctx);

// Whether a function's argument applies an arithmetic operator (+ - * / ^)
// to a range, as in SUM(A2:A6*B2:B6), MAX([:Qty]*2) or INDEX(A2:A6+B2:B6,2):
// the program computes such an argument element by element, a workbook only
// in an array formula (as an ordinary formula it takes each range's one cell
// in the formula's own row). A sign, a comparison or "&" the program does not
// apply to a range. SUMPRODUCT takes its arguments element by element in any
// formula, and scoped calls are written as plain calls or SUMPRODUCTs, so
// what stands inside either asks for nothing; a criteria call written as a
// SUMPRODUCT asks for an array only when it has partners of its own (see
// workbook_takes_criteria_ranges).
bool needs_array_formula(const lang::Expr& e);

// Whether a workbook computes the formula as the program does as far as the
// criteria functions go: a workbook takes only a reference where SUMIF,
// COUNTIF, AVERAGEIF and their many-criteria forms read the cells to test or
// to add (SUMIF(A2:A6*2,">4") is refused or computes something else), while
// the program takes any value there, element by element. Such a call is
// written as a SUMPRODUCT of comparisons when that computes the same: every
// tested range arithmetic over a range (its values numbers or errors), every
// criterion a number or a text with a number operand, the added or averaged
// range a reference or such arithmetic, and all of one known length on the
// context's layouts. SUMIF(A1:A5*2,">4") is SUMPRODUCT(--((A2:A6*2)>4),
// A2:A6*2); with an added range of its own, SUMIF(A1:A5*2,">4",B1:B5) is
// SUMPRODUCT(IF(((A2:A6*2)>4),B2:B6,0)), which needs an array formula
// (needs_array_formula says so) and reads no partner where nothing matches.
// A formula with a call that is neither is written with the program's value
// and no formula.
bool workbook_takes_criteria_ranges(const lang::Expr& e, const XlsxFormulaContext& ctx);

// Whether the formula holds a criteria call written as the workbook's own
// function (its tested ranges references): a workbook's criteria functions
// pass over an error in a tested cell, where the program's end with it.
bool writes_plain_criteria_call(const lang::Expr& e, const XlsxFormulaContext& ctx);

// Whether every literal past the float range stands where the largest typed
// number a workbook takes computes as its infinity does: an operand of a
// comparison (through signs) or an argument of MIN or MAX, where only its
// order counts. Arithmetic or any other call over it computes something else
// (1/(1E999-A2) is 0 in the program and about 1E-308 in a workbook); such a
// formula is written with the program's value and no formula.
bool workbook_holds_its_literals(const lang::Expr& e);

// The text of one node appended to `out`. A Binary node whose precedence is
// below `min_prec` is parenthesised.
void append_translated(std::string& out, const lang::Expr& e, const XlsxFormulaContext& ctx, std::uint8_t min_prec,
                       XlsxNames names);

// A reference of the sheet being written: "$B$7"; the error the program
// reads in its place, bare, when it names no cell on the grid: "#REF!" for a
// row or column gone (or a kept position the sheet has since grown over) or
// a row past the workbook's last, "#NAME?" for a position still past the
// sheet's end.
std::string translate_a1_ref(const lang::RefPart& ref, const lang::LayoutView& layout);
// The same for a reference into another sheet; `layout` null: the sheet is
// gone, and the reference "#REF!".
std::string translate_cross_ref(const lang::CrossRef& ref, const lang::LayoutView* layout);

// Whether a translated reference is an error literal ("#REF!", "#NAME?").
bool is_error_literal(std::string_view text);

// Bijective base-26 letters of a 1-based column number (0 is taken as 1).
std::string column_letters(std::uint64_t number);

// A whole column as the workbook must read it: "$L$2:$L$N", its cells below
// the header row, N = max(1, rows) + 1. Never "L:L", which takes the header
// in: a lookup's position or a count of blanks would differ from the
// program's.
void append_data_rows(std::string& out, std::string_view letters, std::uint32_t rows);

// The sheet's workbook name as it must stand before "!": its name in
// `sheet_names`, else (a sheet the project no longer holds) its id; bare when it is letters, digits, "." and "_", does not
// start with a digit or "." and does not read as a reference or a boolean
// (Q1, FY2024, R1C1, RC, TRUE: a workbook would take those for a cell or a
// value), else quoted with inner apostrophes doubled.
std::string quote_sheet_name(std::string_view sheet_id, const lang::NameMap& sheet_names);

// A call's name as the file stores it: "_xlfn." + name for a built-in
// flagged `future`, else the name unchanged.
std::string stored_function_name(std::string_view name);

}  // namespace qw::cascade::xlsx

// The canonical formula printer and the in-place reference rewrites.
//
// Printing turns a tree back into formula text (without the leading "=") in
// one canonical form: no spaces, fixed quoting of sheet names, parentheses
// only where precedence needs them. Bound ids become positions through the
// current layouts; a row or column that is gone prints as a #REF! form, which
// reads back as a reference that names nothing, so it never binds again to
// what takes the name later. Printing never fails.
//
// The rewrites move references for fill and paste (shifting) and follow
// column and sheet renames. All functions are pure apart from the tree they
// are given to rewrite; no walk recurses, so operator chains of any length
// print and rewrite in constant stack space.
//
// Every tree the parser builds prints to a text that parses back to the same
// tree (against the same layouts and names). Numbers are written by
// number_text.hpp, except infinity, which prints as a literal beyond the
// double range ("1e309") because "inf" would read as a name. Where the
// canonical form would not read back, the printer falls back to another form
// the parser accepts for the same tree: a scope predicate value is quoted
// unless it is a plain name or a canonical number; a keyed-lookup column that
// is no plain name prints as Sheet["name"]; a this-row column whose name
// begins with "@", ":" or '"' prints as [@name]; a cross-sheet whole column
// that its name would not find again (no label, or a "$" mark) prints by its
// letters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cascade/lang/expr.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/lang/number_text.hpp"
#include "cascade/lang/parse_context.hpp"

namespace qw::cascade::lang {

// The home sheet's layout and every sheet's layout by id (both borrowed).
// `sheet_ids`, when given, holds every sheet there is (sheet key -> id): a
// reference to a sheet id not among them names a deleted sheet and prints as
// a "#REF!" form, whatever position it kept. Without it a layout cannot tell
// a deleted sheet from one with no rows or columns.
struct PrintContext {
  const LayoutView* home = &empty_layout();
  const LayoutLookup* layouts = &empty_layout_lookup();
  const NameMap* sheet_ids = nullptr;
};

// The formula text of `e`. `min_prec` is 0 for a whole formula; a Binary
// node whose own precedence is below it is wrapped in parentheses.
std::string print_expr(const Expr& e, const PrintContext& ctx, int min_prec = 0);
void append_expr(std::string& out, const Expr& e, const PrintContext& ctx, int min_prec = 0);


// Column letters of a binding on `layout` (Unbound(n): letters of n, 0 as 1;
// Bound: the id's position + 1), or none when the id is not in the layout.
std::optional<std::string> col_binding_letters(const ColBinding& col, const LayoutView& layout);
// The 1-based row number (Unbound(n): n unchanged), or none.
std::optional<std::uint32_t> row_binding_number(const RowBinding& row, const LayoutView& layout);

// A range names the rectangle between its corners, whichever way round they
// stand, and prints top-left corner first: its ends are bound to ids, and
// rows or columns that move can carry them across each other (C1:C2 over two
// rows that then swap places still prints C1:C2). Puts the corners of a
// range in that order on `layout`, each coordinate keeping its own "$" mark,
// when all four resolve; the parser builds every range so.
void order_range_corners(RefPart& start, RefPart& end, const LayoutView& layout);
void order_range_corners(CrossRef& start, CrossRef& end, const LayoutView& layout);

// The modifiers of a scoped call in list order: ".live", ".floor=2",
// ".zone=\"North Wing\"" (a value quoted unless it reads back bare).
std::string scope_text(std::span<const ScopeFilter> scope);

// Moves every cell and range reference of the tree by dr rows and dc columns
// (absolute coordinates stay). Cross-sheet targets move on their own sheet's
// layout (the empty layout when there is none). Never fails.
void shift_expr_refs(Expr& e, const LayoutView& home, const LayoutLookup& layouts, std::int32_t dr,
                     std::int32_t dc);

// One raw formula text with its deltas.
struct ShiftRefItem {
  std::string raw;
  std::int32_t dr = 0;
  std::int32_t dc = 0;
};

// Entry i is items[i].raw shifted by its own deltas and printed again with
// "=" in front; a raw that is not a formula or does not tokenize or parse
// comes back unchanged.
std::vector<std::string> shift_raw_formulas(std::span<const ShiftRefItem> items, const ParseContext& parse_ctx,
                                            const PrintContext& print_ctx, const LayoutView& home,
                                            const LayoutLookup& layouts);

// The formula text that names what `tree` names on the current layouts:
// `raw` (a formula, "=" first) as written while it parses in `parse_ctx` to
// `tree` itself, else "=" followed by the printed tree. References are bound
// by id, so once rows or columns move, the positions written in a raw can
// name other cells than its tree, which is what the engine computes.
std::string formula_text_for_tree(std::string_view raw, const Expr& tree, const ParseContext& parse_ctx,
                                  const PrintContext& print_ctx);

// Renames a column in place. `column_sheet` is the name under which the
// engine registers the column's sheet (none when it holds no such sheet);
// `formula_on_column_sheet` tells whether the formula belongs to that sheet.
void rename_column_refs(Expr& e, std::optional<std::string_view> column_sheet, bool formula_on_column_sheet,
                        const LabelForms& old_label, const LabelForms& new_label);

// Renames a sheet in place in keyed lookups and cross-sheet references. A
// reference into a sheet that is gone keeps its name, whatever sheet bears
// that name now; given the renamed sheet's id, so does every cross-sheet
// reference bound to another sheet.
void rename_sheet_refs(Expr& e, std::string_view old_upper, std::string_view new_upper, std::string_view new_supplied,
                       std::optional<std::string_view> sheet_id = std::nullopt);

// For each row index, in order: sheet + "!" + the A1 address ("Prices!B7").
std::vector<std::string> qualified_cell_names(std::string_view sheet_name, std::uint32_t col_index,
                                              std::span<const std::uint32_t> row_indexes);

}  // namespace qw::cascade::lang

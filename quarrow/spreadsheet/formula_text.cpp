/*
 * Chooses between a formula's stored raw text and a fresh print of its stored tree. The raw is
 * parsed again in today's context; if that gives the stored tree, the raw stands, otherwise the
 * tree is printed under current names and layouts. The sheet-wide and single-cell readers at the
 * end both fetch raw and tree from the file and pass them through the same path, so they agree on
 * the text. Results are remembered per object, keyed by everything the caller passes in.
 */
#include "quarrow/spreadsheet/formula_text.hpp"

#include <utility>

#include "base/try.hpp"
#include "cascade/lang/ast_blob.hpp"
#include "cascade/lang/parser.hpp"
#include "cascade/lang/printer.hpp"
#include "cascade/record_ops/flush.hpp"
#include "quarrow/db/worksheets/cells.hpp"

namespace qw::app::spreadsheet {
namespace {

namespace lang = cascade::lang;

// The zero byte keeps the pair unambiguous: row "a" with column "bc" and row "ab" with column "c"
// would otherwise share the key "abc".
std::string cell_key(std::string_view row_id, std::string_view col_id) {
  std::string key(row_id);
  key += '\0';
  key += col_id;
  return key;
}

}  // namespace

QwResult<SheetFormulaBlobs> SheetFormulaBlobs::read(base::sql::Connection& conn, std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto rows, db::list_sheet_formula_blobs(conn, sheet_id));
  SheetFormulaBlobs out;
  out.by_cell_.reserve(rows.size());
  for (db::SheetFormulaBlob& r : rows) out.by_cell_.insert_or_assign(cell_key(r.row_id, r.col_id), std::move(r.ast_blob));
  return out;
}

// The pointer refers into the map, so it is valid only as long as this object lives.
const std::vector<std::uint8_t>* SheetFormulaBlobs::find(std::string_view row_id, std::string_view col_id) const {
  const auto it = by_cell_.find(cell_key(row_id, col_id));
  return it == by_cell_.end() ? nullptr : &it->second;
}

QwResult<std::string> FormulaTexts::shown(const std::string& sheet_id, const std::string& raw,
                                          const std::vector<std::uint8_t>* blob) {
  QW_ASSIGN_OR_RETURN(auto r, rewritten(sheet_id, raw, blob));
  return std::move(r.text);
}

QwResult<RewrittenFormula> FormulaTexts::rewritten(const std::string& sheet_id, const std::string& raw,
                                                   const std::vector<std::uint8_t>* blob) {
  // The order matters: `front()` may not be called on an empty string. Past this line the raw
  // starts with "=", which the `substr(1)` below relies on.
  if (blob == nullptr || raw.empty() || raw.front() != '=') return RewrittenFormula{raw, false};
  std::string key = sheet_id;
  key += '\0';
  key += raw;
  key += '\0';
  // The tree is part of the key because equal raws can be bound to different cells: two cells both
  // typed as the same reference may need different texts once rows have moved.
  key.append(blob->begin(), blob->end());
  if (const auto it = memo_.find(key); it != memo_.end()) return it->second;

  auto tree = lang::decode_ast_blob(std::span<const std::uint8_t>(*blob));
  // A tree that does not decode is recomputed from the raw by the solver, so
  // the raw is what the engine computes.
  if (!tree) return RewrittenFormula{raw, false};
  // Sheets the raw names bind its parse; sheets the tree names print it.
  auto tokens = cascade::record_ops::formula_tokens(raw);
  // A raw that cannot be split into tokens does not end the work; the context is then built from
  // no tokens, and the tree can still be printed.
  QW_ASSIGN_OR_RETURN(auto ctx,
                      world_.context_for(sheet_id, tokens ? std::span<const lang::Token>(*tokens) : std::span<const lang::Token>()));
  std::optional<QwError> failed;
  lang::visit_preorder(*tree, [&](const lang::Expr& e) {
    if (const auto* x = std::get_if<lang::Expr::CrossSheetRef>(&e.node)) {
      if (auto r = world_.load(x->data->sheet_id); !r) {
        // The visitor can only steer the walk, so the error is parked here and returned once the
        // walk has stopped.
        failed = std::move(r.error());
        return lang::Walk::Stop;
      }
    }
    return lang::Walk::Descend;
  });
  if (failed) return std::unexpected(std::move(*failed));
  RewrittenFormula out;
  // For example, a raw "=A1" whose row now stands second parses to a different tree than the
  // stored one, so the tree is printed instead and gives "=A2". Where nothing moved, the user's
  // own spelling is kept.
  if (auto again = lang::parse_formula(std::string_view(raw).substr(1), ctx); again && *again == *tree) {
    out.text = raw;
  } else {
    // The tree holds the names it was parsed under; renames since (a kept
    // undo entry, a revert) must not print names that no longer bind.
    QW_TRY(world_.name_as_now(*tree, sheet_id));
    lang::PrintContext print;
    print.home = ctx.home;
    print.layouts = &world_;
    print.sheet_ids = ctx.sheet_ids;
    out.text = "=" + lang::print_expr(*tree, print);
    auto printed = lang::parse_formula(std::string_view(out.text).substr(1), ctx);
    // The text suffices alone only if it parses back to an equal tree; a failed parse counts as a
    // difference.
    out.keeps_tree = !printed || *printed != *tree;
  }
  // Failures and undecodable trees return earlier and are not remembered. An entry is never
  // refreshed, so use a new object after names or layouts change.
  memo_.emplace(std::move(key), out);
  return out;
}

QwResult<void> show_formula_texts(base::sql::Connection& conn, std::string_view sheet_id,
                                  std::span<lang::CellSnapshot> cells) {
  QW_ASSIGN_OR_RETURN(auto blobs, SheetFormulaBlobs::read(conn, sheet_id));
  // Shared by the whole loop, so a formula repeated down a column with the same tree is worked out
  // once.
  FormulaTexts texts(conn);
  const std::string sheet(sheet_id);
  for (lang::CellSnapshot& cell : cells) {
    const std::vector<std::uint8_t>* blob = blobs.find(cell.key.row_id, cell.key.col);
    if (blob == nullptr) continue;
    // Cells are changed in place, so an error partway leaves the earlier ones already converted.
    QW_ASSIGN_OR_RETURN(cell.raw, texts.shown(sheet, cell.raw, blob));
  }
  return {};
}

QwResult<std::optional<std::string>> read_shown_cell_text(base::sql::Connection& conn, std::string_view sheet_id,
                                                          std::string_view row_id, std::string_view col_id) {
  QW_ASSIGN_OR_RETURN(auto cell, db::read_sheet_cell(conn, sheet_id, row_id, col_id));
  // A cell that is not stored is a success holding no text, distinct from a failed read.
  if (!cell) return std::optional<std::string>();
  FormulaTexts texts(conn);
  QW_ASSIGN_OR_RETURN(auto text,
                      texts.shown(std::string(sheet_id), (cell)->raw, (cell)->ast_blob ? &*(cell)->ast_blob : nullptr));
  return std::optional<std::string>(std::move(text));
}

}  // namespace qw::app::spreadsheet

// The text a user reads, and an export writes, for a stored formula.
//
// A formula's references are bound to row, column and sheet ids, so the
// engine keeps computing the same cells when rows and columns move, while the
// positions written in its stored raw text stay as typed. What is shown is
// therefore the stored raw while it still names what its tree names, and the
// tree printed on the current layouts once it does not (a moved reference,
// or "#REF!" for one whose row or column is gone). The stored raw and tree
// are never rewritten here. Cells without a stored tree (literals, formulas
// that do not parse, column defaults) show their raw.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/lang/expr.hpp"
#include "cascade/lang/types.hpp"
#include "quarrow/error.hpp"
#include "quarrow/spreadsheet/parse_world.hpp"

namespace qw::app::spreadsheet {

// The stored formula trees of one sheet's cells, by row id and column id.
class SheetFormulaBlobs {
 public:
  [[nodiscard]] static QwResult<SheetFormulaBlobs> read(base::sql::Connection& conn, std::string_view sheet_id);
  // The cell's blob, or null when it has none.
  const std::vector<std::uint8_t>* find(std::string_view row_id, std::string_view col_id) const;

 private:
  std::unordered_map<std::string, std::vector<std::uint8_t>> by_cell_;  // row id "\0" column id
};

// What a road that writes a stored formula again (a copy of its sheet, an
// undo, a revert) stores for it: the text it shows, and its tree beside that
// text when the text does not parse back to the tree. A reference whose row
// or column is gone shows as a "#REF!" form, which does not parse; stored
// alone, the text would compute a name error where the source computed
// #REF!, so the tree, which still computes it, is kept.
struct RewrittenFormula {
  std::string text;
  bool keeps_tree = false;
};

// Shown texts of formulas read on one connection; repeated formulas (the
// same raw with the same tree) are worked out once.
class FormulaTexts {
 public:
  explicit FormulaTexts(base::sql::Connection& conn) : world_(conn) {}

  // The text of a stored cell of `sheet_id` with raw `raw` and stored tree
  // `blob` (null: none).
  [[nodiscard]] QwResult<std::string> shown(const std::string& sheet_id, const std::string& raw,
                                            const std::vector<std::uint8_t>* blob);
  // The same cell as a road that writes it again stores it.
  [[nodiscard]] QwResult<RewrittenFormula> rewritten(const std::string& sheet_id, const std::string& raw,
                                                     const std::vector<std::uint8_t>* blob);

 private:
  ParseWorld world_;
  std::unordered_map<std::string, RewrittenFormula> memo_;  // sheet "\0" raw "\0" blob -> text
};

// Gives every cell of `cells` (all of `sheet_id`) that holds a formula with a
// stored tree its shown text in place of its raw.
[[nodiscard]] QwResult<void> show_formula_texts(base::sql::Connection& conn, std::string_view sheet_id,
                                                std::span<cascade::lang::CellSnapshot> cells);

// The shown text of one stored cell; absent when the cell is not stored.
[[nodiscard]] QwResult<std::optional<std::string>> read_shown_cell_text(base::sql::Connection& conn,
                                                                        std::string_view sheet_id,
                                                                        std::string_view row_id,
                                                                        std::string_view col_id);

}  // namespace qw::app::spreadsheet

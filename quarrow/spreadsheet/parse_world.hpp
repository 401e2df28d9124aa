// What stored formulas parse and print against outside a solve: every
// sheet's name, and the shape (layout, label index, display labels) of each
// sheet a formula lives on or refers to, read from the project file once per
// world when first needed. The cell drain parses formulas in one, as a solve
// does; the formula texts shown to users are printed in one. A writer that
// stores many formulas between changes of shape (a change set's cell writes)
// may keep one across them, and must drop it when a sheet's rows, columns,
// labels or name change.
//
// A world borrows its connection and reads nothing after the caller is done
// with it; it is not shared between threads.
#pragma once

#include <memory>
#include <optional>
#include <unordered_map>
#include <span>
#include <string>
#include <string_view>

#include "base/sqlite.hpp"
#include "cascade/record_ops/sheet_shape.hpp"
#include "cascade/lang/expr.hpp"
#include "cascade/lang/parse_context.hpp"
#include "cascade/lang/token.hpp"
#include "quarrow/error.hpp"

namespace qw::app::spreadsheet {

class ParseWorld final : public cascade::lang::LayoutLookup {
 public:
  explicit ParseWorld(base::sql::Connection& conn) : conn_(&conn) {}

  // The context for a formula of `home`, with every sheet `tokens` refers to loaded.
  [[nodiscard]] QwResult<cascade::lang::ParseContext> context_for(const std::string& home,
                                                                  std::span<const cascade::lang::Token> tokens);
  // Reads the sheet's shape unless it is held already; an id that names no
  // sheet holds an empty one.
  [[nodiscard]] QwResult<void> load(std::string_view sheet_id);

  // Sets the names `tree` holds of the sheets and columns it binds by id to
  // those they bear now, where they differ: a tree kept across renames (an
  // undo entry's, a change set's inverse) then prints what it names, not the
  // names it was parsed under. A sheet or column that is gone keeps its old
  // name; the printer shows it as gone. Lookups bind by name: left alone.
  [[nodiscard]] QwResult<void> name_as_now(cascade::lang::Expr& tree, const std::string& home);

  const cascade::lang::LayoutView* find(std::string_view sheet_id) const override;

 private:
  // The sheet's name as stored now; none when no sheet has the id.
  [[nodiscard]] QwResult<const std::optional<std::string>*> sheet_name(const std::string& sheet_id);

  base::sql::Connection* conn_;
  std::optional<cascade::lang::NameMap> names_;  // upper-cased sheet name -> sheet id
  cascade::engine::IdMap<std::shared_ptr<const cascade::engine::SheetShape>> shapes_;
  cascade::lang::LabelsBySheet labels_;  // sheet id -> (column id -> label)
  std::unordered_map<std::string, std::optional<std::string>> sheet_names_;  // sheet id -> name; none: gone
};

}  // namespace qw::app::spreadsheet

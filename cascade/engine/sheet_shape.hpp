// A sheet's shape as a solve reads it: rows and columns in position order,
// each column's source and default formula, and the label lookup. Immutable
// once built and shared between the application's shape cache and every
// solve that holds it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cascade/engine/engine.hpp"
#include "cascade/lang/parse_context.hpp"
#include "cascade/lang/types.hpp"

namespace qw::cascade::engine {

struct ShapeColumn {
  std::string id;
  std::optional<lang::ColumnSource> source;  // none: the stored text is not a column source
};

struct SheetShape {
  LayoutHandle layout;
  std::vector<ShapeColumn> columns;                                // position order
  std::vector<std::pair<std::string, std::string>> default_formulas;  // (column id, text), non-empty only
  lang::NameMap column_by_label;  // trimmed label -> column id, first in position order wins
};

}  // namespace qw::cascade::engine

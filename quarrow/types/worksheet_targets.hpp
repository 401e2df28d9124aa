// PromotedSheetTarget: one promoted sheet with its column labels, from which
// the user interface completes a dot access (sheet name, dot, column label)
// in a formula. Written only, in the list of `worksheets_promoted_targets`.
#pragma once

#include <string>
#include <vector>

#include "base/json/declare.hpp"

namespace qw::app {

struct PromotedSheetTarget {
  std::string sheet_name;
  std::vector<std::string> columns;
  friend bool operator==(const PromotedSheetTarget&, const PromotedSheetTarget&) = default;
};

constexpr auto json_record(base::json::tag_t<PromotedSheetTarget>) {
  namespace json = base::json;
  return json::record(
      {"PromotedSheetTarget",
       "DEPENDENCY: One promoted sheet with its column labels, for the interface's sheet-dot-column\n"
       "completion. `worksheets_promoted_targets` returns one per promoted sheet, with the columns in layout\n"
       "order and the unlabelled (system and markup) columns left out."},
      json::field("sheetName", &PromotedSheetTarget::sheet_name,
                  "The sheet's display name with its case kept. The user interface matches it against the text "
                  "typed before the dot; the engine resolves dot accesses without regard to case."),
      json::field("columns", &PromotedSheetTarget::columns,
                  "The labels of the sheet's labelled columns in layout order; columns whose label is null or "
                  "empty are left out. Empty when the sheet has no labelled column."));
}

}  // namespace qw::app

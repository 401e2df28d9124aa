// The values the application state's caches hold by shared ownership: the
// facts a cell edit or paste checks before it writes, and the duplicate-key
// groups of a promoted sheet's key column. They are built by the loaders of
// the edit, paste and duplicate-key paths and never changed once shared.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json/declare.hpp"

namespace qw::cascade::engine {
struct SheetShape;
}  // namespace qw::cascade::engine

namespace qw::app::state {

// The markup variable an engine column is bound to, where an edit may write.
enum class ExtrusionField : std::uint8_t { Height = 0, WallThickness = 1 };

// The column facts of one sheet.
struct PreflightColumnSnapshot {
  // Position of the key column when the sheet is a promoted lookup table.
  std::optional<std::uint32_t> key_column_position;
  // Positions of the immutable columns (source engine or engine_tag).
  std::set<std::uint32_t> engine_column_positions;
  // Trimmed, lower-cased column label -> column id.
  std::unordered_map<std::string, std::string> column_label_index;
  std::unordered_map<std::uint32_t, std::string> column_ids_by_position;
  std::unordered_map<std::uint32_t, ExtrusionField> extrusion_fields_by_position;
};

// The ids of one sheet's markup-backed rows.
using PreflightMarkupRows = std::unordered_set<std::string>;

// One key value held by more than one row of a promoted sheet's key column.
struct DuplicateKeyGroup {
  std::string key;
  std::vector<std::string> row_ids;
  friend bool operator==(const DuplicateKeyGroup&, const DuplicateKeyGroup&) = default;
};

// Written only, in the list of `worksheets_get_duplicate_keys`.
constexpr auto json_record(base::json::tag_t<DuplicateKeyGroup>) {
  namespace json = base::json;
  return json::record(
      {"DuplicateKeyGroup",
       "NARRATIVE: One group of duplicate key cells on a promoted sheet's key column, as\n"
       "`worksheets_get_duplicate_keys` returns it. An empty list means no duplicates; it is also the answer\n"
       "for a sheet that is not promoted or has no key column."},
      json::field("key", &DuplicateKeyGroup::key, "The duplicated key value, as text."),
      json::field("rowIds", &DuplicateKeyGroup::row_ids,
                  "The ids of every row in the group, sorted by the rows' current layout position."));
}

// A sheet's shape as the solver sees it (cascade/record_ops/sheet_shape.hpp). The
// sheet shape cache module builds and stamps the entries; the application
// state only holds and clears them.
using SheetShape = cascade::engine::SheetShape;

}  // namespace qw::app::state

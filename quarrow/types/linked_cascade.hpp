// The live-sheet rows linked to a markup, with their cells, as a deleted
// markup's pre-image carries them: the markup store writes them back, the
// agent's change-set inverses store them. Members are the table columns;
// JSON keys are snake_case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/declare.hpp"

namespace qw::app {

namespace json = base::json;

// One `worksheet_rows` row linked to a markup; each member its column.
struct LinkedRowSnapshot {
  std::string id;
  std::string worksheet_id;
  std::optional<std::string> markup_id;
  std::optional<std::string> session_id;
  std::optional<std::string> link_mode;
  std::string source;  // as stored; not checked here
  std::int64_t position = 0;
  std::optional<std::string> cell_format;
  std::optional<std::int64_t> height_px;
  bool operator==(const LinkedRowSnapshot&) const = default;
};

// One `worksheet_cells` row of a linked row.
struct LinkedCellSnapshot {
  std::string worksheet_id;
  std::string row_id;
  std::string col_id;
  std::string raw;
  std::optional<std::vector<std::uint8_t>> ast_blob;  // JSON: an array of byte values
  bool operator==(const LinkedCellSnapshot&) const = default;
};

// The live-sheet rows that were linked to a deleted markup, with their cells.
struct LinkedCascadeSnapshot {
  std::vector<LinkedRowSnapshot> rows;
  std::vector<LinkedCellSnapshot> cells;
  bool operator==(const LinkedCascadeSnapshot&) const = default;
};

constexpr auto json_record(json::tag_t<LinkedRowSnapshot>) {
  using R = LinkedRowSnapshot;
  return json::record("LinkedRowSnapshot", json::field("id", &R::id), json::field("worksheet_id", &R::worksheet_id),
                      json::field("markup_id", &R::markup_id), json::field("session_id", &R::session_id),
                      json::field("link_mode", &R::link_mode), json::field("source", &R::source),
                      json::field("position", &R::position), json::field("cell_format", &R::cell_format),
                      json::field("height_px", &R::height_px));
}
constexpr auto json_record(json::tag_t<LinkedCellSnapshot>) {
  using C = LinkedCellSnapshot;
  return json::record("LinkedCellSnapshot", json::field("worksheet_id", &C::worksheet_id),
                      json::field("row_id", &C::row_id), json::field("col_id", &C::col_id),
                      json::field("raw", &C::raw), json::field("ast_blob", &C::ast_blob));
}
constexpr auto json_record(json::tag_t<LinkedCascadeSnapshot>) {
  using S = LinkedCascadeSnapshot;
  return json::record("LinkedCascadeSnapshot", json::field("rows", &S::rows), json::field("cells", &S::cells));
}

}  // namespace qw::app

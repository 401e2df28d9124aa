// The live-sheet rows and cells tied to a markup, captured before the markup
// is deleted so that undo and change-set revert can put them back
// (db::markups::insert_linked_rows).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite.hpp"

namespace qw::app {

struct LinkedRowSnapshot {
  std::string id;
  std::string worksheet_id;
  std::optional<std::string> markup_id;
  std::optional<std::string> session_id;
  std::optional<std::string> link_mode;
  std::string source;
  std::int64_t position = 0;
  std::optional<std::string> cell_format;
  std::optional<std::int64_t> height_px;
  friend bool operator==(const LinkedRowSnapshot&, const LinkedRowSnapshot&) = default;
};

struct LinkedCellSnapshot {
  std::string worksheet_id;
  std::string row_id;
  std::string col_id;
  std::string raw;
  std::optional<base::sql::Blob> ast_blob;
  friend bool operator==(const LinkedCellSnapshot&, const LinkedCellSnapshot&) = default;
};

struct LinkedCascadeSnapshot {
  std::vector<LinkedRowSnapshot> rows;
  std::vector<LinkedCellSnapshot> cells;
  friend bool operator==(const LinkedCascadeSnapshot&, const LinkedCascadeSnapshot&) = default;
};

}  // namespace qw::app

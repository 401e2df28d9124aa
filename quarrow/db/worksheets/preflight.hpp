// Derived reads over a sheet's columns for promotion to a lookup table and
// for the edit and paste preflight: where the key column of a promoted sheet
// sits, which column promotion takes as the key, which positions carry a
// markup's extrusion inputs and which hold engine-driven cells.
//
// All of them read through `list_worksheet_columns` (position order, a source
// text that does not parse counts as user) and write nothing. A column is
// bound to the markup var X when its source is engine with var X, byte for
// byte; engine-tag columns are never bound to a var.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/sqlite.hpp"
#include "quarrow/error.hpp"

namespace qw::app::db {

// The extrusion input of a markup that a live-sheet column carries.
enum class ExtrusionField : std::uint8_t { Height, WallThickness };

// The position of the first key column of a promoted sheet; absent for a
// sheet that is not promoted (its columns are not read) or has no key column.
// WorksheetNotFound for a sheet id that names no sheet.
[[nodiscard]] QwResult<std::optional<std::int32_t>> promoted_key_column_position(base::sql::Connection& conn,
                                                                                 std::string_view sheet_id);

// The id of the column promotion uses as key: the first key column, else the
// first column. No columns (the sheet itself is not read):
// InvalidArgument "cannot promote sheet '<id>' — no columns".
[[nodiscard]] QwResult<std::string> check_sheet_promotable(base::sql::Connection& conn, std::string_view sheet_id);

// Position -> extrusion field for the columns bound to Height and WallThickness.
[[nodiscard]] QwResult<std::unordered_map<std::int32_t, ExtrusionField>> extrusion_column_positions(
    base::sql::Connection& conn, std::string_view sheet_id);

// Positions of the engine and engine-tag columns.
[[nodiscard]] QwResult<std::unordered_set<std::int32_t>> engine_column_positions(base::sql::Connection& conn,
                                                                                std::string_view sheet_id);

}  // namespace qw::app::db

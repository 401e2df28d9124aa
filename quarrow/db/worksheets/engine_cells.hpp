// Engine cells of live sheets: the raw cell texts that a live sheet's `engine`
// and `engine_tag` columns show for a markup row or a count-series row. They
// are derived, never typed: from the markup's type, page, `data.meta`
// properties and extrusion inputs, and from its measures.
//
// - `engine_cells_for_markup`: one markup row, from the markup and the
//   measures the measurement kernel gave it (absent when it gave none);
// - `engine_cells_for_count_session`: one series row (count session or search
//   group), from a markup of the series and its number of dots;
// - `engine_cells_for_live_hydrate`: every markup row and series row of one
//   live sheet, with the measure cells stored for the markup rows, read by one
//   query.
//
// A column "of var X" is the first `engine` column (in position order) whose
// var is X, byte for byte. Properties fill every engine and engine_tag column
// by name, except that they never override Type or Page, nor the Quantity,
// Unit, measure-kind or (on markup rows) extrusion columns. Raw texts are never
// empty. None of this writes to the database.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/error.hpp"
#include "quarrow/types/measure.hpp"
#include "quarrow/types/markup_row.hpp"

namespace qw::app::db {


// Column id -> value, in byte order of the id.
using EngineValueMap = std::map<std::string, base::json::Value>;
using EngineCell = std::pair<std::string, std::string>;  // column id, raw
struct EngineRowCell {
  std::string row_id;
  std::string column_id;
  std::string raw;
  friend bool operator==(const EngineRowCell&, const EngineRowCell&) = default;
};

// Type, Page + 1 and the `meta` properties of the markup, keyed by the
// columns they fill. A property named like one already set (Type, Page)
// never replaces it; null properties are skipped; arrays and objects become
// their compact JSON text.
EngineValueMap markup_base_values(const MarkupRow& markup, std::span<const WorksheetColumn> columns);
// Height and WallThickness columns from the markup's extrusion inputs; an
// absent or non-finite input clears the column (null).
void apply_extrusion_values(const MarkupRow& markup, std::span<const WorksheetColumn> columns, EngineValueMap& values);
// Raw texts in column-id order: null and empty texts give no cell, strings
// stay as they are, numbers and the rest are written as JSON with doubles in
// `engine_double_text` form.
std::vector<EngineCell> engine_values_to_cells(const EngineValueMap& values);
void append_row_cells(std::string_view row_id, const EngineValueMap& values, std::vector<EngineRowCell>& out);
// Shortest round-trip digits: 12.0, 1000.0, 0.5, 0.00001, 1e16, 1.5e-7, 0.0,
// -0.0 (positional while the leading digit's exponent is in -5..15). Finite
// values only.
std::string engine_double_text(double v);

std::vector<EngineCell> engine_cells_for_markup(const MarkupRow& markup, const std::optional<spreadsheet::MeasureSet>& measures,
                                                std::span<const WorksheetColumn> columns);
std::vector<EngineCell> engine_cells_for_count_session(const MarkupRow& markup, std::uint64_t dot_count,
                                                       std::span<const WorksheetColumn> columns);
// Every markup row (load order) and then every series row (order of first
// appearance) of the version's markups, within a row by column id. Markup rows
// show the Quantity, Unit and measure-kind cells stored for them, never
// recomputed; series rows their dot count.
[[nodiscard]] QwResult<std::vector<EngineRowCell>> engine_cells_for_live_hydrate(base::sql::Connection& conn,
                                                                                 std::string_view worksheet_id,
                                                                                 std::string_view content_hash);

}  // namespace qw::app::db

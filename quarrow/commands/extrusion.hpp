// The markup properties panel: a markup's stored extrusion (height and wall
// thickness, metres) with every measure the kernel derives from it, and the
// one writer of the two extrusion columns, which re-derives the markup's live
// row and records one undo step when a value really changed.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/lang/types.hpp"
#include "quarrow/commands/markup_records.hpp"
#include "quarrow/commands/markup_tick.hpp"
#include "quarrow/error.hpp"
#include "quarrow/state/cached_values.hpp"
#include "quarrow/types/measure.hpp"
#include "quarrow/types/units.hpp"

namespace qw::cascade::engine {
class Engine;
}  // namespace qw::cascade::engine

namespace qw::app::db {
class WriteTx;  // quarrow/db/write_tx.hpp
}  // namespace qw::app::db

namespace qw::app::state {
class AppState;
struct Spreadsheet;
}  // namespace qw::app::state

namespace qw::app::commands {

// An unknown id answers null extrusion and no measures.
[[nodiscard]] QwResult<MarkupMeasures> markups_measures(state::AppState& app, std::string_view markup_id);
[[nodiscard]] QwResult<MarkupMeasures> read_markup_measures(base::sql::Connection& conn,
                                                                 std::string_view markup_id);

struct ExtrusionChange {
  std::optional<double> old_height;
  std::optional<double> old_wall_thickness;
  std::string content_hash;
  std::vector<cascade::lang::ExportedChange> cells;
};

// Writes the two columns and re-derives the markup's own live row (a count
// dot has none of its own: its columns change, no row does). None when the id
// is unknown or both values are already stored. Runs inside the caller's
// transaction and engine lock.
[[nodiscard]] QwResult<std::optional<ExtrusionChange>> apply_markup_extrusion(db::WriteTx& write,
                                                                              cascade::engine::Engine& engine,
                                                                              std::string_view markup_id,
                                                                              std::optional<double> height,
                                                                              std::optional<double> wall_thickness);

// `changed` is true exactly when an undo entry was pushed.
[[nodiscard]] QwResult<MarkupTickResponse> markup_extrusion_set(state::AppState& app, std::string_view markup_id,
                                                                std::optional<double> height,
                                                                std::optional<double> wall_thickness,
                                                                const std::optional<std::string>& active_sheet_id);

// ------------------------------------------------- typed extrusion cells

// A length typed into a Height or WallThickness cell, in metres: trimmed of
// Unicode white space, a decimal comma accepted when the text has no period,
// read in the project's base unit (m or ft). None for text that is no number.
std::optional<double> parse_length_input(std::string_view raw, UnitSystem system);

// One typed extrusion cell: the row's markup gets the parsed value in the
// field, keeping the other. True when a value changed (one undo entry then,
// world epoch "cell_edit"); a row without a markup changes nothing.
[[nodiscard]] QwResult<bool> extrusion_cell_edit(state::AppState& app, std::string_view row_id,
                                                 state::ExtrusionField field, std::string_view raw);

struct ExtrusionCellEdit {
  std::string row_id;
  state::ExtrusionField field = state::ExtrusionField::Height;
  std::string raw;
};

// The extrusion cells of a paste, in order, in one savepoint of `write`: all
// or none, one undo entry holding every inverse. The caller holds the engine
// lock (its `ss`) and moves the world epoch itself.
[[nodiscard]] QwResult<bool> apply_extrusion_paste(state::Spreadsheet& ss, db::WriteTx& write,
                                                   std::span<const ExtrusionCellEdit> edits);

}  // namespace qw::app::commands

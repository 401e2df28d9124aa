// The worksheet command bodies: creating, duplicating and deleting sheets'
// rows and columns, column upserts and default formulas, preset application,
// and the packed row form in which the grid loads a sheet's rows.
//
// A body is a plain function over the application state and its decoded
// arguments. It reaches the connection and the engine only through the
// runners, one runner call per step, so no lock is held between steps: another
// command may run in between, which is why a step that needs a fact read by an
// earlier one locates it again under its own lock (the column delete finds its
// column by id). The caches are invalidated and the world epoch bumped
// ("structural") after the last runner call returned, and only on success;
// shape epochs are bumped inside the runner operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/declare.hpp"
#include "cascade/lang/types.hpp"
#include "quarrow/commands/cell_edits.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/error.hpp"
#include "quarrow/spreadsheet/solve_tasks.hpp"
#include "quarrow/state/cached_values.hpp"

namespace qw::app::state {
class AppState;
}

namespace qw::app::commands {

// ------------------------------------------------------------ packed rows

// A sheet's rows in columnar form: the sheet id once, ids and positions as
// two index-parallel arrays, the source as one default plus the rows that
// differ, and the rarely set optional fields as sparse (row index, value)
// pairs. Row i is rebuilt as { ids[i], worksheetId, positions[i], the source
// paired with i else defaultSource, the markup id / link mode / cell format
// paired with i else null }. The session id is not carried.
struct PackedRows {
  std::string worksheet_id;
  std::vector<std::string> ids;
  std::vector<std::int32_t> positions;
  cascade::lang::RowSource default_source = cascade::lang::RowSource::User;
  std::vector<std::pair<std::uint32_t, cascade::lang::RowSource>> source_exceptions;
  std::vector<std::pair<std::uint32_t, std::string>> markup_ids;
  std::vector<std::pair<std::uint32_t, std::string>> link_modes;
  std::vector<std::pair<std::uint32_t, std::string>> cell_formats;

  // One pass over `rows` (in row order); the rows' own sheet ids are not read.
  // The default source is the first row's ("user" for no rows); an empty
  // text is carried, only an absent value is left out.
  static PackedRows from_rows(std::string_view sheet_id, const std::vector<db::WorksheetRow>& rows);
  friend bool operator==(const PackedRows&, const PackedRows&) = default;
};

constexpr auto json_record(base::json::tag_t<PackedRows>) {
  namespace json = base::json;
  using P = PackedRows;
  return json::record(
      {"PackedRows",
       "PERF: The columnar wire form of the per-sheet row read. The row-object form (`worksheet_rows_list`,\n"
       "`worksheet_rows_query`) repeats every `WorksheetRow` key and the constant worksheet id on each row;\n"
       "this form hoists the constant out, drops the repeated keys and carries the three nearly always null\n"
       "optional values as sparse (row index, value) pairs, so an all-null column costs an empty list\n"
       "instead of one null per row. The interface rebuilds `WorksheetRow[]` from it: `ids` and `positions`\n"
       "are dense and index-parallel, and the sparse lists index into them."},
      json::field("worksheetId", &P::worksheet_id, "The sheet every row belongs to."),
      json::field("ids", &P::ids,
                  "NARRATIVE: the row ids in row order, dense and index-parallel with positions; they give the "
                  "number and the order of the rows."),
      json::field("positions", &P::positions, "positions[i] is the position of the row ids[i]."),
      json::field("defaultSource", &P::default_source,
                  "The source of the first row (\"user\" when there are no rows); every row not listed in "
                  "sourceExceptions has it."),
      json::field("sourceExceptions", &P::source_exceptions,
                  "[row index, source] for each row whose source differs from defaultSource, in row order."),
      json::field("markupIds", &P::markup_ids,
                  "[row index, markup id] for each row that has a markup id, in row order; other rows have null."),
      json::field("linkModes", &P::link_modes,
                  "[row index, link mode] for each row that has a link mode, in row order; other rows have null."),
      json::field("cellFormats", &P::cell_formats,
                  "[row index, cell format JSON text] for each row that has a cell format (the empty text "
                  "included), in row order; other rows have null."));
}

// The rows the sheet's grid shows (a live sheet's projection, any other
// sheet's stored rows), packed as they are read (a custom sheet's stored rows
// straight from the statement): the same answer as `from_rows` over the
// records of state::worksheet_rows_packed. WorksheetNotFound; InvalidArgument
// "Live worksheet has no content_hash" for a live sheet without a hash.
[[nodiscard]] QwResult<PackedRows> worksheet_rows_packed(state::AppState& app, std::string_view sheet_id);

// ------------------------------------------------- sheets and their rows

// `kind` is "live" or "custom", byte for byte; anything else is
// InvalidArgument "worksheets_create: unsupported kind {kind}; expected
// "custom" or "live"". A name holding a control character is refused first
// (check_sheet_name). A live sheet needs a content hash (refused before any
// write without one), takes the name otherwise unchecked, gets the "default"
// preset's columns and leaves no undo entry; in the engine it never takes
// over a name another sheet holds, and the created sheet is answered all the
// same. A custom sheet is made by the create verb (one undo entry; its
// refusals as the verb's error mapping gives them). Clears the duplicate-key
// cache.
[[nodiscard]] QwResult<db::Worksheet> worksheets_create(state::AppState& app, std::string_view name,
                                                        std::string_view kind,
                                                        const std::optional<std::string>& content_hash);

// The copy under "{name} (copy)" ("(copy {date})" for a live source), loaded
// into the engine. When the load fails the copy is taken out of engine and
// file again (a failed removal is logged) and the load's error returned; the
// shape epoch the copy moved stays moved. No undo entry; caches untouched.
[[nodiscard]] QwResult<db::Worksheet> worksheets_duplicate(state::AppState& app, std::string_view worksheet_id);

// RowNotFound for a row that is not stored, or not in its sheet's engine
// layout. One undo entry; clears the duplicate-key cache. An empty list.
[[nodiscard]] QwResult<std::vector<cascade::lang::ExportedChange>> worksheet_rows_delete(
    state::AppState& app, std::string_view row_id);

// -------------------------------------------------------------- columns

// ColumnNotFound for an unknown column. The column is deleted where it
// stands when the engine lock is taken, so a move made by another command
// after the look-up does not make another column go. One undo entry;
// invalidates the sheet's preflight entry and clears the duplicate-key cache.
// An empty list.
[[nodiscard]] QwResult<std::vector<cascade::lang::ExportedChange>> worksheet_columns_delete(
    state::AppState& app, std::string_view column_id);

// Creates the column or brings an existing one to the given shape (position
// is stored, 0-based) as one undo entry. A change of isKey is refused
// (InvalidArgument "column verb error: ...") with nothing changed. The changes
// of the update; one duplicate-key invalidation per (sheet, column) among them.
[[nodiscard]] QwResult<std::vector<cascade::lang::ExportedChange>> worksheet_columns_upsert(
    state::AppState& app, const db::WorksheetColumn& column);

// "" clears the default, as an absent formula does. ColumnNotFound when the
// sheet has no such column; InvalidArgument "cannot set default_formula on
// engine-source column {id}: engine cells are projected from markups,
// defaults would never stamp" for an engine or engine-tag column. The
// sheet's labels are installed in the engine with the default. A changed
// default leaves one undo entry (the redo stack cleared), bumps the shape
// epoch "set_column_default_formula", clears the duplicate keys and bumps the
// world epoch "structural"; an unchanged one does none of these. No cell is
// written: the solve call it answers ends with a lone terminal, and the cells
// that inherit the default are recomputed when next solved.
[[nodiscard]] QwResult<spreadsheet::SolveAccepted> worksheets_set_column_default_formula(
    const spreadsheet::SolveApp& app, std::string_view sheet_id, std::string_view column_id,
    const std::optional<std::string>& formula);

// The preset's columns written to the file (PresetNotFound, nothing written),
// the engine's layout brought in line, the preset's default formulas installed
// (one undo entry when there are any) and the sheet refreshed: a live sheet
// from its markups, any other from its stored shape. All of it is one write:
// a failure at any step, a refusal by another program's lock included, leaves
// file, engine and undo stacks as they were. The sheet's columns as written.
[[nodiscard]] QwResult<std::vector<db::WorksheetColumn>> column_presets_apply(state::AppState& app,
                                                                              std::string_view preset_id,
                                                                              std::string_view worksheet_id);

}  // namespace qw::app::commands

// The writers are built once, in worksheet.cpp.
namespace qw::base::json {
extern template void write(std::string&, const app::commands::PackedRows&);
}  // namespace qw::base::json

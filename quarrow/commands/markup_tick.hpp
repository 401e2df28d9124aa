// Markup change commands: one change of the drawing viewer (`markup_tick`)
// or a batch of saves and deletes, applied to the project file and the engine
// in one transaction under the engine lock, with the epochs moved before the
// commit and the caches of the application state brought in step after the
// locks are released (and only after success).
//
// When anything fails before the commit the file is rolled back and, under
// the same lock, the live sheets the change touched are re-read into the
// engine (`spreadsheet::EngineTransaction`), so that the engine never keeps a
// projection the file lost. The first failure is returned.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/lang/types.hpp"
#include "quarrow/commands/markup_records.hpp"
#include "quarrow/commands/markups.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/error.hpp"
#include "quarrow/types/markup_row.hpp"

namespace qw::app::state {
class AppState;
struct LiveSheetNote;
struct Spreadsheet;
}  // namespace qw::app::state

namespace qw::app::commands {

// What the sheet the user interface shows needs to repaint after a change.
// The bridge record of the markup change commands; `markup_tick_response_json`
// writes its wire form.
using MarkupTickResponse = MarkupChangeResponse;

// Fills sheetId, rows and columns for the sheet shown (all empty for none).
[[nodiscard]] QwResult<void> fill_shown_sheet(base::sql::Connection& conn, const std::optional<std::string>& active,
                                              MarkupTickResponse& out);
// The same with the shown sheet's rows already in hand: only its columns are read.
[[nodiscard]] QwResult<void> fill_shown_sheet(base::sql::Connection& conn, const std::string& active,
                                              std::vector<db::WorksheetRow>&& rows, MarkupTickResponse& out);

// ------------------------------------------- what a write notes of a sheet
// A markup command notes what it learned of a live sheet at the end of its
// write (state::LiveSheetNote): the next one trusts it while the sheet's
// generation and drawing stay as noted, and reads the whole drawing again
// otherwise (or with QW_LIVE_NOTES_OFF).

// The note of the sheet when the file still stands as noted; none otherwise.
[[nodiscard]] const state::LiveSheetNote* live_note_in_step(const state::Spreadsheet& ss, base::sql::Connection& conn,
                                                            const std::string& sheet, std::string_view content_hash);
// Notes the sheet at its generation as the write leaves it (inside the
// write, before its commit: a failed commit resets the Spreadsheet and every
// note with it).
void note_live_sheet(state::Spreadsheet& ss, base::sql::Connection& conn, const std::string& sheet,
                     std::string_view content_hash, bool keys_known,
                     std::shared_ptr<const std::vector<db::WorksheetRow>> projected_rows);
// The rows a live sheet shows, from the rows its markups project: the stored
// user rows follow them, numbered on.
[[nodiscard]] QwResult<std::vector<db::WorksheetRow>> rows_from_projection(
    base::sql::Connection& conn, std::string_view sheet, const std::vector<db::WorksheetRow>& projected);
// The projected rows at the head of a live sheet's rows.
std::shared_ptr<const std::vector<db::WorksheetRow>> projected_part(const std::vector<db::WorksheetRow>& rows);

// Compact JSON: sheetId, rows, columns, cells, worldEpoch, changed.
std::string markup_tick_response_json(const MarkupTickResponse& r);

// The meta keys of a change: those of a saved markup's data, none otherwise.
std::set<std::string> markup_change_meta_keys(const MarkupChange& change);

// One change. `changed` is always true, also when a delete found nothing.
[[nodiscard]] QwResult<MarkupTickResponse> markup_tick(state::AppState& app, const MarkupChange& change,
                                                       const std::optional<std::string>& active_sheet_id);

// Saves and deletes in one transaction; each touched document's live sheet is
// re-derived once, in order of first appearance. A bulk push in the batch is
// refused before any statement runs. `changed` is true iff a change wrote.
[[nodiscard]] QwResult<MarkupTickResponse> markups_apply_changes(
    state::AppState& app, std::span<const MarkupChange> changes,
    const std::optional<std::string>& active_sheet_id);

// The markups of one document with their measures.
[[nodiscard]] QwResult<std::vector<MarkupRow>> markups_load(state::AppState& app, std::string_view content_hash);

}  // namespace qw::app::commands

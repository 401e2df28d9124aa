// Live sheets: the one worksheet of each document version (`content_hash`),
// whose rows come from the markups drawn on that version.
//
// - `ensure_live` finds or creates that sheet. Creating it inserts the sheet
//   and gives it the columns of the preset "default" in one transaction, so a
//   failure leaves no sheet behind (and no column-less sheet that later calls
//   would hand back unchanged). A project without that preset is the one
//   exception: the sheet is created without columns and a warning logged.
// - `live_row_id` is the stored identity of a live row: a UUID v5 over the
//   sheet id and the row's owner. The namespace, separators and letters are
//   part of the stored format; changing them orphans every stored live row.
// - `list_projected_rows` derives the rows a live sheet shows: one per markup
//   without a series key (page, created_at, id order), one per count series
//   (first-seen order), then the stored user rows; positions 0..n-1.
// - `update_worksheet` renames a custom sheet or re-points a sheet to another
//   version, keeping one live sheet per version.
//
// At most one live sheet per version also holds in storage (a unique index);
// a write that runs into it becomes LiveAlreadyExistsForHash, never a raw
// database error. Functions that write take the write and nest their units
// as its savepoints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/sqlite.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/error.hpp"

namespace qw::app::db {

class WriteTx;  // quarrow/db/write_tx.hpp

inline constexpr std::string_view kLiveLogTarget = "quarrow_lib::db::worksheet";

// What a live row stands for: one markup, or one count series (all the
// markups that share a series key).
struct LiveRowOwner {
  enum class Kind : std::uint8_t { Markup, Session };
  Kind kind = Kind::Markup;
  std::string id;  // markup id or series key

  static LiveRowOwner markup(std::string markup_id) { return {Kind::Markup, std::move(markup_id)}; }
  static LiveRowOwner session(std::string series_key) { return {Kind::Session, std::move(series_key)}; }
};

// Lower-case hyphenated UUID v5. Pure.
std::string live_row_id(std::string_view worksheet_id, const LiveRowOwner& owner);

// The live sheet of the version, created (named after its document, else
// "Markups") with the default preset's columns when missing. An empty hash is
// refused with InvalidArgument before anything is written. Without a
// "default" preset the sheet is created with no columns (logged as a warning
// under kLiveLogTarget); any other failure of the creation writes nothing.
[[nodiscard]] QwResult<Worksheet> ensure_live(WriteTx& tx, std::string_view content_hash);
// The same in the caller's unit (the agent's change set, whose whole write
// rolls back on failure), which opens none: the caller's rollback undoes a
// failed creation.
[[nodiscard]] QwResult<Worksheet> ensure_live_without_savepoint(WriteTx& tx, std::string_view content_hash);

// Log target of the worksheet commands.
inline constexpr std::string_view kWorksheetCommandsLogTarget = "quarrow_lib::commands::worksheet";

// A live sheet under the caller's name, taken as given (empty, shared with
// another sheet or a function's name alike), created as `ensure_live`
// creates one: sheet row, read-back and the "default" preset's columns in one
// savepoint. An empty hash is InvalidArgument and a hash that already has
// its live sheet LiveAlreadyExistsForHash, both with nothing written. Without
// a "default" preset the sheet has no columns and a warning
// "Default preset not applied to live worksheet {id}: {error}" is logged.
[[nodiscard]] QwResult<Worksheet> create_live_sheet(WriteTx& tx, std::string_view name, std::string_view content_hash);

// The rows the live sheet shows; pass the sheet's own content hash.
[[nodiscard]] QwResult<std::vector<WorksheetRow>> list_projected_rows(base::sql::Connection& conn,
                                                                      std::string_view worksheet_id,
                                                                      std::string_view content_hash);

// The sheet's stored rows in position order, as `list_worksheet_rows` reads
// them, but for the markup rows (source engine.markup), which a live sheet's
// projection replaces: the user rows, and any row whose source is damaged,
// which fails the read as it fails `list_worksheet_rows`.
[[nodiscard]] QwResult<std::vector<WorksheetRow>> list_user_rows(base::sql::Connection& conn,
                                                                 std::string_view worksheet_id);

// Renames (custom sheets only: LiveSheetNotRenamableHere) and/or re-points the
// sheet, in a savepoint of the write. A hash that another live sheet has is
// LiveAlreadyExistsForHash, for a live sheet checked before the write. An
// empty hash for a live sheet is refused (InvalidArgument) before any write.
[[nodiscard]] QwResult<void> update_worksheet(WriteTx& tx, std::string_view sheet_id,
                                              const std::optional<std::string>& name,
                                              const std::optional<std::string>& content_hash);

// The markup-backed row ids (source engine.markup) the sheet shows, which
// edits must not overwrite: from the projection of a live sheet (none without
// a content hash), from the stored rows of any other. A sheet id that names no
// sheet is Database ("Query returned no rows").
[[nodiscard]] QwResult<std::unordered_set<std::string>> collect_markup_row_ids(base::sql::Connection& conn,
                                                                              std::string_view sheet_id);

}  // namespace qw::app::db

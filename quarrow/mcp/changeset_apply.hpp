// `apply_changeset`: the agent server's only write path. A list of parsed
// commands is checked, expanded into steps and applied in one BEGIN IMMEDIATE
// transaction, together with the change set's `mcp_changeset_log` row (the
// inverse of every step, from which the desktop program reverts it). The
// external-change counter moves in that transaction, as its last write, so
// the desktop program, woken by it, finds the change set committed with it.
//
// Guarantees:
// - All or nothing: any failure before COMMIT rolls back every write; the
//   counter is untouched and no log row exists. A failed counter bump is
//   logged and the change set still commits, answered as external change
//   seq 0: a running desktop program sees it once the counter next moves.
// - Files are walked and hashed before the write lock is taken; every check
//   and every read of the project runs under the lock, on the state the
//   change set writes over.
// - A failure names the command it belongs to ("#<index>: <CODE>: <text>"),
//   index 0 when no command is to blame (the lock, loading the sheets, the
//   stages after the steps). Another writer holding the lock beyond the
//   connection's busy timeout gives DatabaseBusy "retry the changeset
//   (another writer holds the lock): <SQLite's text>".
//
// The call keeps nothing between calls: its engine, undo queue, row handles
// and lists live for one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/lang/types.hpp"
#include "quarrow/db/documents/ingest.hpp"
#include "quarrow/error.hpp"
#include "quarrow/log_targets.hpp"
#include "quarrow/mcp/changeset_commands.hpp"
#include "quarrow/mcp/changeset_steps.hpp"

namespace qw::app::mcp {

// What one command addressed, as declared by the command.
struct CommandResult {
  std::string kind;
  std::uint64_t cells = 0;
  std::uint64_t markups = 0;
  std::uint64_t fields = 0;
  // sources.add only: the files left out of its ingest, which fail as files
  // rather than failing the command.
  std::optional<std::vector<db::FailedFile>> failed_files;
  // insertRows only: the ids of the rows it made, in the order of its handles.
  std::optional<std::vector<std::string>> row_ids;
  friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

struct ChangesetOutcome {
  std::int64_t changeset_seq = 0;
  std::int64_t external_change_seq = 0;  // 0 when the bump failed
  std::vector<cascade::lang::CellKey> touched_cells;  // one per set-cell step, row handles resolved
  std::vector<std::string> touched_markups;            // one per markup step
  std::vector<std::string> affected_sheets;            // distinct, in order of first appearance
  std::vector<CommandResult> command_results;
};

struct ChangesetError {
  std::size_t index = 0;  // the command to blame, 0 when none is
  std::string code;
  std::string message;

  static ChangesetError from(std::size_t index, const QwError& e);
  // "#<index>: <code>: <message>".
  std::string display() const;
  friend bool operator==(const ChangesetError&, const ChangesetError&) = default;
};

struct ApplyOptions {
  HashFileFn hash;  // empty: the PDF hasher of the ingest
};

[[nodiscard]] std::expected<ChangesetOutcome, ChangesetError> apply_changeset(
    base::sql::Connection& conn, std::span<const ChangesetCommand> commands, std::string_view description,
    const std::optional<std::string>& narrative, const ApplyOptions& options = {});
// The same, freeing each command once it is expanded: a large change set's
// commands are not held while it is applied.
[[nodiscard]] std::expected<ChangesetOutcome, ChangesetError> apply_changeset(
    base::sql::Connection& conn, std::vector<ChangesetCommand>&& commands, std::string_view description,
    const std::optional<std::string>& narrative, const ApplyOptions& options = {});

// Whether the version's markups hold one with exactly that id.
[[nodiscard]] QwResult<bool> markup_exists_under_hash(base::sql::Connection& conn, std::string_view content_hash,
                                                      std::string_view markup_id);

enum class SheetChange : std::uint8_t { Delete, Rename };
// WorksheetNotFound for no sheet; a live sheet is LiveSheetNotDeletable or
// LiveSheetNotRenamableHere.
[[nodiscard]] QwResult<void> check_sheet_not_live(base::sql::Connection& conn, std::string_view sheet_id,
                                                  SheetChange change);

// The key column of a promoted sheet (the first listed column flagged as
// key); none for a sheet that is not promoted.
[[nodiscard]] QwResult<std::optional<std::string>> promoted_key_column_of(base::sql::Connection& conn,
                                                                          std::string_view sheet_id);

// Raises `generation` of each listed sheet not in `skip`, in list order.
[[nodiscard]] QwResult<void> bump_sheet_generations(db::WriteTx& tx, std::span<const std::string> sheets,
                                                    const std::set<std::string, std::less<>>& skip);

}  // namespace qw::app::mcp

// The steps of an agent's change set and their application.
//
// A command expands into one or more `ChangesetStep`s (a bulk command into one
// per element). `apply_changeset_verb` applies one step inside the change
// set's open transaction: worksheet steps through the engine's verbs, each in
// a bracket driven by the user so that the verb records its inverse; the
// set-cell step writes the raw itself and builds its own inverse; markup,
// field and schema steps call the stores and return the side inverse that
// restores what they replaced. Document, source, version-link and page-scale
// steps return no inverse: a revert leaves them in place.
//
// Files are read before the write lock is taken: `prepare_step_files` walks
// and hashes what an ingest or source step will record, so that the step
// itself only writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/verbs/bracket.hpp"
#include "quarrow/db/documents/ingest.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/error.hpp"
#include "quarrow/mcp/changeset_commands.hpp"
#include "quarrow/mcp/touched_cells.hpp"
#include "quarrow/spreadsheet/persistence.hpp"
#include "quarrow/types/changeset_inverse.hpp"
#include "quarrow/types/markup_row.hpp"

namespace qw::app::mcp {

namespace step {
struct CreateSheet {
  std::string sheet_id, name;
};
struct AddColumn {
  std::string sheet_id, col_id;
  std::optional<std::string> label;
  std::uint32_t position = 1;
};
struct InsertRow {
  std::string sheet_id, handle;
  std::uint32_t position = 1;
};
struct DeleteRow {
  std::string sheet_id;
  std::uint32_t position = 1;
};
struct DeleteColumn {
  std::string sheet_id;
  std::uint32_t position = 1;
};
struct SetCell {
  std::string sheet_id;
  RowRef row;
  std::string col_id, raw;
};
struct UpsertMarkup {
  // Held apart: the record is larger than every other step, and a bulk
  // command's steps would all pay for it.
  std::shared_ptr<const MarkupRow> markup;
};
struct DeleteMarkup {
  std::string content_hash, markup_id;
};
struct SetField {
  std::string scope, target_id, key;
  std::optional<base::json::Value> value;
};
struct IngestDocument {
  std::string path;
};
struct AddSource {
  std::string path, source_kind;
};
struct LinkVersions {
  std::string source_hash, target_hash;
};
struct Promote {
  std::string sheet_id, key_col_id;
};
struct Demote {
  std::string sheet_id;
};
struct SetKeyColumn {
  std::string sheet_id, key_col_id;
};
struct SetDefaultFormula {
  std::string sheet_id, col_id;
  std::optional<std::string> formula;
};
struct RenameColumn {
  std::string sheet_id, col_id, new_name;
};
struct RenameSheet {
  std::string sheet_id, new_name;
};
struct DeleteSheet {
  std::string sheet_id;
};
struct MoveColumn {
  std::string sheet_id, col_id;
  std::uint32_t position = 1;
};
struct SetPageScale {
  std::string content_hash;
  std::int32_t page = 0;
  double ratio = 0;
  std::string scale_unit;
};
struct SchemaFields {
  std::string schema_id, label, schema_type;
  std::vector<std::string> options;
};
struct CreateSchema : SchemaFields {};
struct UpdateSchema : SchemaFields {};
struct DeleteSchema {
  std::string schema_id;
};
}  // namespace step

using StepKind =
    std::variant<step::CreateSheet, step::AddColumn, step::InsertRow, step::DeleteRow, step::DeleteColumn,
                 step::SetCell, step::UpsertMarkup, step::DeleteMarkup, step::SetField, step::IngestDocument,
                 step::AddSource, step::LinkVersions, step::Promote, step::Demote, step::SetKeyColumn,
                 step::SetDefaultFormula, step::RenameColumn, step::RenameSheet, step::DeleteSheet, step::MoveColumn,
                 step::SetPageScale, step::CreateSchema, step::UpdateSchema, step::DeleteSchema>;

struct ChangesetStep {
  std::size_t command_index = 0;  // the command the step came from
  StepKind kind;
};
// A bulk command expands into hundreds of thousands of steps: moving one must not copy.
static_assert(std::is_nothrow_move_constructible_v<ChangesetStep>);

// The sheet a worksheet step works on (delete-sheet included); none for
// steps outside worksheets.
std::optional<std::string_view> step_sheet(const StepKind& kind);

// ------------------------------------------------------ files, before the lock

struct HashedFile {
  std::string path;
  std::string content_hash;
};

// What an ingest or add-source step will record, read before the lock: the
// refusal its checks gave (the step fails with it), or the files to ingest.
struct StepFiles {
  std::optional<QwError> refusal;
  std::vector<HashedFile> files;
  // Files of an added source left out of the ingest: the hash failed, or the
  // path is not UTF-8.
  std::vector<db::FailedFile> failed;
};

using HashFileFn = std::function<QwResult<std::string>(const std::filesystem::path&)>;

// Ingest: the path hashed (a failed hash is the refusal). Add source: the
// kind's path checks, then every PDF below a folder (or the file itself),
// hashed; files whose hashing fails, and those whose path is not UTF-8, are
// left out and listed as failed. Other steps: nothing.
StepFiles prepare_step_files(const StepKind& kind, const HashFileFn& hash);

// ------------------------------------------------------------ application

struct StepContext {
  db::WriteTx& write;           // the change set's write, for the stores that take it
  base::sql::Connection& conn;  // its connection
  cascade::engine::Engine& engine;
  cascade::UndoLifo& undo;
  std::unordered_map<std::string, std::string>& row_handles;  // row handle -> row id
  TouchedCells& touched_cells;
  std::vector<std::string>& touched_markups;
  const StepFiles* files = nullptr;  // the step's files (ingest, add source)
  // What the grouped road parses formulas against, kept by the caller while
  // no step changes a sheet's shape; none: each run reads its own.
  spreadsheet::ParseWorld* formulas = nullptr;
  // The change set's time ("YYYY-MM-DDTHH:MM:SSZ", UTC), read once by the
  // first markup written without stamps of its own; empty until then.
  std::string* stamp = nullptr;
};

using CellInverse = std::vector<std::vector<cascade::record_ops::InverseOp>>;

struct StepOutcome {
  std::optional<SideInverse> side_inverse;
  // Replaces what the step's brackets pushed onto the undo queue (set-cell only).
  std::optional<CellInverse> own_cell_inverse;
  // Insert-row only: the id of the row the step made, which the change set's
  // answer gives back for the step's handle.
  std::optional<std::string> inserted_row_id;
};

[[nodiscard]] QwResult<StepOutcome> apply_changeset_verb(StepContext& ctx, const ChangesetStep& step);

// ------------------------------------------------------------ runs of steps
//
// The grouped road for what bulk commands expand into: a run of insert-row
// steps at consecutive positions of one sheet goes in as one batch of rows,
// a run of delete-row steps on one sheet comes out in one removal,
// and a run of set-cell steps on one sheet writes its cells (plain texts and
// formulas) through one set of statements, reading each row's stored cells
// once, writing the cells in key order (each new cell with the rowid it would
// have had) and parsing every formula against one world of sheet shapes (the
// context's, or one of the run's own). Every step keeps
// the outcome it has on its own (its cell inverse, its touched cell), the
// stored data is the same, and a step the grouped road cannot vouch for (a
// clear, a row or column it does not know) goes through
// `apply_changeset_verb` in its place. Not used while the bulk write road is
// switched off (record_ops/bulk.hpp).

// How many steps from `first` form one run for the grouped road; 1 when the
// step stands alone.
std::size_t step_run_length(std::span<const ChangesetStep> steps, std::size_t first);

struct RunFailure {
  std::size_t offset = 0;  // the failing step's place in the run
  QwError error;
};

// Receives each applied step's outcome, in step order, as soon as the step
// stands (with whatever its brackets pushed onto the undo queue). A failure
// stops the run at once, before any later step runs or any write the run
// still holds is made; the run answers it as that step's.
using StepOutcomeSink = std::function<QwResult<void>(StepOutcome)>;

[[nodiscard]] std::expected<void, RunFailure> apply_changeset_run(StepContext& ctx,
                                                                  std::span<const ChangesetStep> run,
                                                                  const StepOutcomeSink& sink);

// The row id a reference names: the id itself, or the row the handle's insert
// made; InvalidArgument "SetCell references row handle <h> not created earlier
// in this batch" for a handle not made yet.
[[nodiscard]] QwResult<std::string> resolve_row_ref(const RowRef& row,
                                                    const std::unordered_map<std::string, std::string>& handles);

// Records the files in path order (component by component); the first
// failure ends it.
[[nodiscard]] QwResult<void> ingest_hashed_files(db::WriteTx& write, std::vector<HashedFile> files);

}  // namespace qw::app::mcp

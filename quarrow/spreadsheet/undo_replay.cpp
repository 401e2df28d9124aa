#include "quarrow/spreadsheet/undo_replay.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "base/log.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/bulk.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "cascade/record_ops/column_table.hpp"
#include "cascade/record_ops/flush.hpp"
#include "cascade/record_ops/row_table.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "cascade/verbs/column_verbs.hpp"
#include "cascade/verbs/default_formula_shift.hpp"
#include "cascade/verbs/row_verbs.hpp"
#include "cascade/verbs/sheet_verbs.hpp"
#include "cascade/verbs/sizing_verbs.hpp"
#include "quarrow/db/documents/markups.hpp"
#include "quarrow/db/worksheets/cells.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/spreadsheet/formula_text.hpp"
#include "quarrow/spreadsheet/markup_verbs.hpp"
#include "quarrow/spreadsheet/parse_world.hpp"
#include "quarrow/spreadsheet/verb_error_map.hpp"

namespace qw::app::spreadsheet {

namespace {

namespace sql = base::sql;
namespace inv = cascade::record_ops::inverse;
namespace ro = cascade::record_ops;
namespace verbs = cascade::verbs;
using cascade::Bracket;
using cascade::UndoEntry;
using cascade::UndoLifo;
using cascade::engine::Engine;
using cascade::lang::CellKey;
using cascade::lang::ExportedChange;
using cascade::record_ops::InverseOp;

// ------------------------------------------------------------ the stacks

std::optional<UndoEntry> pop_from(UndoLifo& stacks, ReplayDirection d) {
  return d == ReplayDirection::Undo ? stacks.pop_undo() : stacks.pop_redo();
}
// Back onto the stack the entry came from.
void push_back_to(UndoLifo& stacks, ReplayDirection d, UndoEntry entry) {
  if (d == ReplayDirection::Undo) stacks.push_undo(std::move(entry));
  else stacks.push_redo(std::move(entry));
}
void push_opposite(UndoLifo& stacks, ReplayDirection d, UndoEntry entry) {
  if (d == ReplayDirection::Undo) stacks.push_redo(std::move(entry));
  else stacks.push_undo(std::move(entry));
}
void drop_newest_opposite(UndoLifo& stacks, ReplayDirection d) {
  if (d == ReplayDirection::Undo) (void)stacks.pop_redo();
  else (void)stacks.pop_undo();
}

bool is_cell_op(const InverseOp& op) { return std::holds_alternative<inv::SetCellRaw>(op); }
bool is_extrusion_op(const InverseOp& op) { return std::holds_alternative<inv::SetMarkupExtrusion>(op); }

// The sheets an entry's steps touch, for reloading them after a failure.
std::vector<std::string> sheets_named_by(std::span<const InverseOp> ops) {
  std::set<std::string> ids;
  for (const InverseOp& op : ops) {
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, inv::SetCellRaw>) {
            ids.insert(o.cell.sheet_id);
          } else if constexpr (std::is_same_v<T, inv::CreateSheet> || std::is_same_v<T, inv::DeleteSheet>) {
            ids.insert(o.sheet_id);
          } else if constexpr (requires { o.sheet; }) {
            ids.insert(o.sheet);
          }
        },
        op);
  }
  return {ids.begin(), ids.end()};
}

QwError replay_verb_failure(const cascade::VerbError& e) { return map_verb_error(VerbCommand::UndoReplay, e); }

// The program's end, watched by a replay that can still be taken back whole.
using ReplayStop = const std::atomic<bool>*;
bool stop_set(ReplayStop stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }
QwError replay_stopped() { return QwError::WorkStopped("The replay stopped: the program is closing."); }
// About a tenth of a second of a sheet's rows going back (five columns, a
// release build).
constexpr std::size_t kRestoreRowsBetweenStopChecks = 8192;

// ------------------------------------------------- snapshot members

// What a restore puts back after the bracket has stored the cells: the
// members the verbs do not take (link mode, cell format, sizes, AST blobs).
struct RestoreExtras {
  struct Row {
    std::string id;
    bool user = true;
    std::optional<std::string> markup_id;  // a user row's link
    std::optional<std::string> link_mode;
    std::optional<std::string> cell_format;
    std::optional<std::uint32_t> height_px;
  };
  struct Column {
    std::string id;
    std::optional<std::uint32_t> width_px;
    std::optional<cascade::lang::WrapMode> wrap_mode;
  };
  struct Blob {
    CellKey key;
    std::vector<std::uint8_t> bytes;
  };
  struct Sheet {
    std::string id;
    std::string created_at;
  };
  std::vector<Row> rows;
  std::vector<Column> columns;
  std::vector<Blob> blobs;
  std::vector<Sheet> sheets;  // restored sheets, keeping when they were first made

  bool empty() const { return rows.empty() && columns.empty() && blobs.empty() && sheets.empty(); }

  void add_row(std::string_view sheet, const std::string& id, cascade::lang::RowSource source,
               const std::optional<std::string>& markup_id, const std::optional<std::string>& link_mode,
               const std::optional<std::string>& cell_format, std::optional<std::uint32_t> height,
               const ro::AstBlobMap& blobs_by_column) {
    const bool user = source == cascade::lang::RowSource::User;
    // A plain user row comes back as the insert leaves it; only what differs
    // from that costs a write.
    if (cell_format || height || (user && (markup_id || link_mode))) {
      rows.push_back(Row{id, user, user ? markup_id : std::nullopt, link_mode, cell_format, height});
    }
    for (const auto& [col, bytes] : blobs_by_column) blobs.push_back(Blob{CellKey(sheet, id, col), bytes});
  }
};

[[nodiscard]] QwResult<void> apply_restore_extras(db::WriteTx& write, const RestoreExtras& extras) {
  if (extras.empty()) return {};
  sql::Connection& conn = write.connection();
  QW_ASSIGN_OR_RETURN(auto unit, write.savepoint("qw_restore_extras"));
  for (const auto& r : extras.rows) {
    sql::Result<std::int64_t> w;
    if (r.user) {
      w = cascade::record_ops::row_table::set_link_format_and_height(
          conn, r.id, r.markup_id, r.link_mode, r.cell_format,
          r.height_px ? std::optional<std::int64_t>(*r.height_px) : std::nullopt);
    } else {
      w = cascade::record_ops::row_table::set_format_and_height(
          conn, r.id, r.cell_format, r.height_px ? std::optional<std::int64_t>(*r.height_px) : std::nullopt);
    }
    QW_TRY(w);
  }
  for (const auto& c : extras.columns) {
    QW_TRY(cascade::record_ops::column_table::set_width(
               conn, c.id, c.width_px ? std::optional<std::int64_t>(*c.width_px) : std::nullopt));
    if (c.wrap_mode) {
      QW_TRY(cascade::record_ops::column_table::set_wrap(conn, c.id, cascade::lang::wrap_mode_name(*c.wrap_mode)));
    }
  }
  for (const auto& sheet : extras.sheets) {
    QW_TRY(cascade::record_ops::sheet_table::set_created_at(conn, sheet.id, sheet.created_at));
  }
  for (const auto& b : extras.blobs) {
    QW_TRY(cascade::record_ops::cell_table::set_tree(conn, b.key.sheet_id, b.key.row_id, b.key.col,
                                                     sql::BlobView{std::span<const std::uint8_t>(b.bytes)}));
  }
  QW_TRY(unit.commit());
  return {};
}

// ------------------------------------------------------- one step

// A replay step's failure: a verb error, or a ready text of its own.
struct ReplayStepFailure {
  QwError error;
};
using ReplayStepResult = std::expected<void, ReplayStepFailure>;

ReplayStepResult replay_verb_step(verbs::VerbResult r) {
  QW_TRY(r, ReplayStepFailure{replay_verb_failure(_)});
  return {};
}

verbs::ColumnMetadataChange restored_metadata(const ro::ColumnDefinition& c) {
  verbs::ColumnMetadataChange change;
  if (c.is_key) change.is_key = true;
  if (c.format) change.format = std::optional<std::string>(*c.format);
  if (c.decimals) change.decimals = std::optional<std::int32_t>(*c.decimals);
  return change;
}

// The metadata step after a column is re-created: only when the column was
// the key or had a format or decimals.
ReplayStepResult restore_column_metadata(Bracket& b, const ro::ColumnDefinition& c) {
  if (!c.is_key && !c.format && !c.decimals) return {};
  return replay_verb_step(verbs::update_column_metadata(b, c.id, restored_metadata(c)));
}

// A column put back with its default: the default's text names what its
// tree named, on the layout as it stands now. Not an undoable step of its
// own: the column's removal takes the text with it.
ReplayStepResult reprint_restored_default(Bracket& b, std::string_view sheet, const ro::ColumnSnapshot& s) {
  const auto* tree = s.kept_default_tree();
  if (tree == nullptr || !s.default_formula) return {};
  auto text = verbs::default_text_for(b.engine(), b.connection(), sheet, *s.default_formula, *tree);
  if (!text) return std::unexpected(ReplayStepFailure{QwError(text.error())});
  if (*text == *s.default_formula) return {};
  if (auto r = ro::column_table::set_default_formula(b.connection(), s.id, *text); !r) {
    return std::unexpected(ReplayStepFailure{QwError(r.error())});
  }
  return {};
}

// A user row linked to a markup goes in as a plain user row; its link is put
// back with the other snapshot members.
std::optional<std::string> inserted_markup_id(cascade::lang::RowSource source,
                                              const std::optional<std::string>& markup_id) {
  return source == cascade::lang::RowSource::User ? std::nullopt : markup_id;
}

ReplayStepResult replay_restore_row(Bracket& b, std::string_view sheet, std::uint32_t position, const ro::RowSnapshot& s,
                       RestoreExtras& extras) {
  verbs::RowCells cells(s.cells.begin(), s.cells.end());
  auto r = verbs::insert_row_with_id(b, sheet, position, s.id, s.source, inserted_markup_id(s.source, s.markup_id),
                                     s.session_id, std::move(cells));
  if (!r) return replay_verb_step(std::move(r));
  extras.add_row(sheet, s.id, s.source, s.markup_id, s.link_mode, s.cell_format, s.height_px, s.ast_blobs);
  return {};
}

ReplayStepResult replay_restore_sheet(Bracket& b, const inv::DeleteSheet& op, RestoreExtras& extras, ReplayStop stop) {
  const ro::SheetSnapshot& snap = op.snapshot;
  const std::string& sheet = op.sheet_id;
  QW_TRY(replay_verb_step(verbs::create_sheet(b, sheet, snap.name, snap.kind)));
  if (snap.created_at) extras.sheets.push_back(RestoreExtras::Sheet{sheet, *snap.created_at});
  for (const ro::SheetSnapshotColumn& c : snap.columns) {
    if (stop_set(stop)) return std::unexpected(ReplayStepFailure{replay_stopped()});
    if (auto r = replay_verb_step(verbs::create_column_at(b, sheet, c.position + 1, c.id, c.source, c.label,
                                                   c.default_formula, {}));
        !r)
      return r;
    QW_TRY(restore_column_metadata(b, c));
    extras.columns.push_back(RestoreExtras::Column{c.id, c.width_px, c.wrap_mode});
  }
  // Runs of consecutive positions with the same source and links go in with
  // one insert each, keeping their ids. Watching for the end of the program,
  // a run is cut every so many rows: a whole large sheet in one insert would
  // keep the program waiting for about a second.
  const auto& rows = snap.rows;
  const std::size_t most = stop != nullptr ? kRestoreRowsBetweenStopChecks : rows.size();
  std::size_t i = 0;
  while (i < rows.size()) {
    if (stop_set(stop)) return std::unexpected(ReplayStepFailure{replay_stopped()});
    std::size_t j = i + 1;
    while (j < rows.size() && j - i < most && rows[j].position == rows[j - 1].position + 1 &&
           rows[j].source == rows[i].source && rows[j].markup_id == rows[i].markup_id &&
           rows[j].session_id == rows[i].session_id) {
      ++j;
    }
    std::vector<std::pair<std::string, verbs::RowCells>> run;
    run.reserve(j - i);
    for (std::size_t k = i; k < j; ++k) {
      run.emplace_back(rows[k].id, verbs::RowCells(rows[k].cells.begin(), rows[k].cells.end()));
    }
    if (auto r = replay_verb_step(verbs::insert_rows_with_ids(b, sheet, rows[i].position + 1, rows[i].source,
                                                       inserted_markup_id(rows[i].source, rows[i].markup_id),
                                                       rows[i].session_id, std::move(run)));
        !r)
      return r;
    for (std::size_t k = i; k < j; ++k) {
      const auto& row = rows[k];
      extras.add_row(sheet, row.id, row.source, row.markup_id, row.link_mode, row.cell_format, row.height_px,
                     row.ast_blobs);
    }
    i = j;
  }
  if (snap.is_lookup_table) {
    const ro::SheetSnapshotColumn* key = nullptr;
    for (const auto& c : snap.columns) {
      if (c.is_key) {
        key = &c;
        break;
      }
    }
    if (!key) {
      return replay_verb_step(std::unexpected(cascade::VerbError(
          cascade::VerbError::ColumnIdNotFound{"<no is_key column in snapshot for promoted sheet " + sheet + ">"})));
    }
    QW_TRY(replay_verb_step(verbs::set_promoted(b, sheet, key->id)));
  }
  return {};
}

// Replays one step other than a cell restore or an extrusion.
ReplayStepResult replay_op(Bracket& b, const InverseOp& op, RestoreExtras& extras, ReplayStop stop) {
  return std::visit(
      [&](const auto& o) -> ReplayStepResult {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, inv::SetCellRaw> || std::is_same_v<T, inv::SetMarkupExtrusion>) {
          return {};  // never routed here
        } else if constexpr (std::is_same_v<T, inv::InsertRow>) {
          auto position = b.row_position(o.sheet, o.row_id);
          if (!position) {
            return std::unexpected(ReplayStepFailure{QwError::InvalidArgument(
                "undo_replay: InsertRow row_id " + o.row_id + " no longer in engine layout for sheet " + o.sheet)});
          }
          return replay_verb_step(verbs::delete_row_at(b, o.sheet, *position));
        } else if constexpr (std::is_same_v<T, inv::DeleteRow>) {
          return replay_restore_row(b, o.sheet, o.position, o.snapshot, extras);
        } else if constexpr (std::is_same_v<T, inv::InsertRows>) {
          return replay_verb_step(verbs::delete_rows(b, o.sheet, o.row_ids));
        } else if constexpr (std::is_same_v<T, inv::DeleteRows>) {
          for (const auto& [position, snapshot] : o.snapshots) {
            QW_TRY(replay_restore_row(b, o.sheet, position, snapshot, extras));
          }
          return {};
        } else if constexpr (std::is_same_v<T, inv::InsertColumn>) {
          auto position = b.column_position(o.sheet, o.col_id);
          if (!position) {
            return std::unexpected(ReplayStepFailure{QwError::InvalidArgument(
                "undo_replay: InsertColumn col_id " + o.col_id + " no longer in engine layout for sheet " + o.sheet)});
          }
          return replay_verb_step(verbs::delete_column_at(b, o.sheet, *position, stop));
        } else if constexpr (std::is_same_v<T, inv::DeleteColumn>) {
          const ro::ColumnSnapshot& s = o.snapshot;
          verbs::ColumnCells cells(s.cells.begin(), s.cells.end());
          if (auto r = replay_verb_step(verbs::create_column_at(b, o.sheet, o.position, s.id, s.source, s.label,
                                                         s.default_formula, std::move(cells)));
              !r)
            return r;
          QW_TRY(restore_column_metadata(b, s));
          QW_TRY(reprint_restored_default(b, o.sheet, s));
          extras.columns.push_back(RestoreExtras::Column{s.id, s.width_px, s.wrap_mode});
          for (const auto& [row, bytes] : s.ast_blobs) {
            extras.blobs.push_back(RestoreExtras::Blob{CellKey(o.sheet, row, s.id), bytes});
          }
          return {};
        } else if constexpr (std::is_same_v<T, inv::RenameColumn>) {
          return replay_verb_step(verbs::rename_column(b, o.sheet, o.col_id, o.old_name, verbs::RenameCellTexts::Kept));
        } else if constexpr (std::is_same_v<T, inv::RenameSheet>) {
          return replay_verb_step(verbs::rename_sheet(b, o.sheet, o.old_name, verbs::RenameCellTexts::Kept));
        } else if constexpr (std::is_same_v<T, inv::Promote>) {
          return replay_verb_step(verbs::set_promoted(b, o.sheet, o.key_col));
        } else if constexpr (std::is_same_v<T, inv::Demote>) {
          return replay_verb_step(verbs::set_demoted(b, o.sheet));
        } else if constexpr (std::is_same_v<T, inv::ChangeKeyColumn>) {
          return replay_verb_step(verbs::change_key_column(b, o.sheet, o.old_key_col));
        } else if constexpr (std::is_same_v<T, inv::SetColumnWidth>) {
          return replay_verb_step(verbs::set_column_widths(b, {{o.col_id, o.old_width}}));
        } else if constexpr (std::is_same_v<T, inv::SetColumnWrap>) {
          return replay_verb_step(verbs::set_column_wraps(b, {{o.col_id, o.old_wrap}}));
        } else if constexpr (std::is_same_v<T, inv::SetRowHeight>) {
          return replay_verb_step(verbs::set_row_heights(b, {{o.row_id, o.old_height}}));
        } else if constexpr (std::is_same_v<T, inv::CreateSheet>) {
          return replay_verb_step(verbs::delete_sheet(b, o.sheet_id, stop));
        } else if constexpr (std::is_same_v<T, inv::DeleteSheet>) {
          return replay_restore_sheet(b, o, extras, stop);
        } else if constexpr (std::is_same_v<T, inv::UpdateColumnMetadata>) {
          verbs::ColumnMetadataChange change;
          change.default_formula = o.old_default_formula;
          // The kept tree names what the default named; the steps replayed
          // before it have put back the layout it was bound on, but later
          // edits elsewhere may have moved what it names since.
          if (const auto* tree = o.default_tree(); tree != nullptr && o.old_default_formula && *o.old_default_formula) {
            auto where = ro::column_table::location(b.connection(), o.col_id);
            if (!where) return std::unexpected(ReplayStepFailure{QwError(where.error())});
            if (*where) {
              auto text =
                  verbs::default_text_for(b.engine(), b.connection(), (*where)->sheet, **o.old_default_formula, *tree);
              if (!text) return std::unexpected(ReplayStepFailure{QwError(text.error())});
              change.default_formula.emplace(std::move(*text));
            }
          }
          change.is_key = o.old_is_key;
          change.format = o.old_format;
          change.decimals = o.old_decimals;
          return replay_verb_step(verbs::update_column_metadata(b, o.col_id, change));
        } else if constexpr (std::is_same_v<T, inv::MoveColumn>) {
          return replay_verb_step(verbs::move_column(b, o.sheet, o.col_id, o.old_position));
        }
      },
      op);
}

// The row ids of the InsertRow steps from `it` on that name one sheet, when
// each is in its layout once: those the one-removal road takes. Empty with
// the bulk road switched off, or when a step would fail on its own.
template <typename It>
std::vector<std::string> insert_row_run(It it, It end, const Engine& engine) {
  std::vector<std::string> ids;
  if (ro::bulk_write_off()) return ids;
  const auto* head = std::get_if<inv::InsertRow>(&*it);
  if (head == nullptr) return ids;
  const cascade::engine::SheetLayout* layout = engine.find_layout(head->sheet);
  if (layout == nullptr) return ids;
  std::unordered_set<std::string_view> seen;
  for (; it != end; ++it) {
    const auto* op = std::get_if<inv::InsertRow>(&*it);
    if (op == nullptr || op->sheet != head->sheet) break;
    if (!layout->row_index(op->row_id) || !seen.insert(op->row_id).second) return {};
    ids.push_back(op->row_id);
  }
  return ids;
}

// One row a restore puts back: the sheet, its position and its snapshot,
// pointing into the entry.
struct RowRestore {
  const std::string* sheet;
  std::uint32_t position;
  const ro::RowSnapshot* snapshot;
};

// The rows the restore steps from `it` on put back in turn: the pairs of a
// DeleteRows step, or the DeleteRow steps of one sheet that follow. Empty
// with the bulk road switched off.
template <typename It>
std::vector<RowRestore> row_restore_run(It it, It end) {
  std::vector<RowRestore> out;
  if (ro::bulk_write_off()) return out;
  if (const auto* many = std::get_if<inv::DeleteRows>(&*it)) {
    out.reserve(many->snapshots.size());
    for (const auto& [position, snapshot] : many->snapshots) out.push_back(RowRestore{&many->sheet, position, &snapshot});
    return out;
  }
  const auto* head = std::get_if<inv::DeleteRow>(&*it);
  if (head == nullptr) return out;
  for (; it != end; ++it) {
    const auto* op = std::get_if<inv::DeleteRow>(&*it);
    if (op == nullptr || op->sheet != head->sheet) break;
    out.push_back(RowRestore{&op->sheet, op->position, &op->snapshot});
  }
  return out;
}

// The steps that put a sheet's contents back right after the sheet itself
// was made (its columns, their metadata, its rows, its promotion): replayed
// before the sheet's removal in the same entry, they only take out what that
// removal takes out anyway, row by row and column by column. Skipped, the
// redo of a sheet delete costs what the delete cost, and its opposite entry
// holds the one snapshot the delete made. With the bulk road switched off
// every step replays.
std::vector<bool> steps_the_sheet_removal_covers(std::span<const InverseOp> ops) {
  std::vector<bool> moot(ops.size(), false);
  for (std::size_t j = 0; j < ops.size(); ++j) {
    const auto* made = std::get_if<inv::CreateSheet>(&ops[j]);
    if (made == nullptr) continue;
    const std::string& sheet = made->sheet_id;
    std::unordered_set<std::string_view> columns;  // the sheet's columns the entry made
    std::size_t k = j + 1;
    for (; k < ops.size(); ++k) {
      const InverseOp& op = ops[k];
      bool covered = false;
      if (const auto* c = std::get_if<inv::InsertColumn>(&op)) {
        covered = c->sheet == sheet;
        if (covered) columns.insert(c->col_id);
      } else if (const auto* m = std::get_if<inv::UpdateColumnMetadata>(&op)) {
        covered = columns.contains(m->col_id);
      } else if (const auto* rows = std::get_if<inv::InsertRows>(&op)) {
        covered = rows->sheet == sheet;
      } else if (const auto* row = std::get_if<inv::InsertRow>(&op)) {
        covered = row->sheet == sheet;
      } else if (const auto* d = std::get_if<inv::Demote>(&op)) {
        covered = d->sheet == sheet;
      } else if (const auto* cell = std::get_if<inv::SetCellRaw>(&op)) {
        covered = cell->cell.sheet_id == sheet;
      }
      if (!covered) break;
      moot[k] = true;
    }
    j = k - 1;
  }
  return moot;
}

// ----------------------------------------------------- extrusion steps

struct ExtrusionReplay {
  std::optional<inv::SetMarkupExtrusion> opposite;  // none: the markup is gone
  std::vector<ExportedChange> changes;
};

// Who replays an entry. The desktop's undo and redo: an entry kept across
// the agent's edits replays on a layout it was not made on, so the defaults
// the entry does not give back itself follow what its steps move, and its
// extrusion steps replay as units of the write. The revert of a change set,
// which runs under the user's later work: a default typed since stands as
// typed, and a change set never authors extrusion steps.
enum class ReplayRoad : bool { UndoRedo, ChangesetRevert };

// A unit of the desktop's write.
[[nodiscard]] QwResult<ExtrusionReplay> replay_markup_extrusion(db::WriteTx& write, ReplayRoad road, Engine& engine,
                                                                const inv::SetMarkupExtrusion& op) {
  if (road == ReplayRoad::ChangesetRevert) {
    return std::unexpected(QwError::InvalidArgument(
        "SetMarkupExtrusion replay must not run inside an outer transaction (MCP revert is no-LIFO and never "
        "authors extrusion undo ops)"));
  }
  sql::Connection& conn = write.connection();
  QW_ASSIGN_OR_RETURN(auto tx, write.savepoint("qw_replay_extrusion"));
  QW_ASSIGN_OR_RETURN(auto current, db::markups::load_extrusion(conn, op.markup_id));
  if (!current) return ExtrusionReplay{};  // the markup is gone: skipped, rolled back
  QW_ASSIGN_OR_RETURN(auto written,
                      db::markups::set_markup_extrusion(write, op.markup_id, op.old_height, op.old_wall_thickness));
  if (!written) return ExtrusionReplay{};
  QW_ASSIGN_OR_RETURN(auto markup, db::markups::load_by_id(conn, op.markup_id));
  if (markup) {
    QW_ASSIGN_OR_RETURN(auto sheet, live_sheet_with_layout(conn, engine, (written)->content_hash));
    const std::string row = db::live_row_id(sheet, db::LiveRowOwner::markup(op.markup_id));
    const cascade::engine::SheetLayout layout = engine.layout_of(sheet);
    if (layout.row_index(row)) {
      QW_TRY(markup_regular_update(write, engine, (written)->content_hash, *markup));
    }
  }
  QW_TRY(tx.commit());
  auto& [height, wall] = *current;
  return ExtrusionReplay{inv::SetMarkupExtrusion{op.markup_id, height, wall}, {}};
}

// The entry's cells are already in the file (the drain before the replay);
// `drained` are the stored raws that drain replaced, the oldest steps of
// the opposite entry. With `stop` set (the caller's unit rolls the whole
// replay back) the replay stops between its steps and inside the removals,
// pushes nothing, gives `entry` its steps back, sets `*stopped` and answers
// WorkStopped; the caller then rolls back and reloads the engine.
[[nodiscard]] QwResult<std::vector<ExportedChange>> replay_drained_entry(
    Engine& engine, UndoLifo& stacks, db::WriteTx& write, UndoEntry& entry, ReplayDirection direction,
    std::vector<InverseOp> drained, ReplayRoad road, ReplayStop stop = nullptr, bool* stopped = nullptr) {
  sql::Connection& conn = write.connection();
  const std::string label(entry.origin.label());
  std::vector<InverseOp> extrusions;
  std::vector<InverseOp> others;
  // An entry may hold many thousand steps (an import's rows): sized once.
  others.reserve(entry.ops.size());
  for (InverseOp& op : entry.ops) {
    (is_extrusion_op(op) ? extrusions : others).push_back(std::move(op));
  }

  const auto target =
      direction == ReplayDirection::Undo ? cascade::BracketTarget::Redo : cascade::BracketTarget::UndoPreserveRedo;
  Bracket bracket = Bracket::for_replay(cascade::BracketContext{conn, engine, &stacks},
                                        cascade::BracketDriver::undo_replay(label), target);
  for (InverseOp& op : drained) bracket.push_inverse(std::move(op));
  // The defaults the entry gives back itself; the others follow its steps as
  // cells do, on the layout of now.
  std::optional<QwError> failure;
  std::optional<verbs::DefaultFormulaShift> shift;
  if (road == ReplayRoad::UndoRedo) {
    std::set<std::string, std::less<>> restored;
    for (const InverseOp& op : others) {
      if (const auto* m = std::get_if<inv::UpdateColumnMetadata>(&op); m != nullptr && m->old_default_formula) {
        restored.insert(m->col_id);
      }
    }
    if (auto bound = verbs::DefaultFormulaShift::bind_for_replay(bracket, restored)) {
      shift.emplace(std::move(*bound));
    } else {
      failure = replay_verb_failure(bound.error());
    }
  }
  RestoreExtras extras;
  std::uint64_t applied = 0;
  std::size_t row_by_row = 0;  // steps left of a row restore run the one-insert road did not take
  const std::vector<bool> covered = road == ReplayRoad::UndoRedo && !ro::bulk_write_off()
                                        ? steps_the_sheet_removal_covers(others)
                                        : std::vector<bool>(others.size(), false);
  for (auto it = others.rbegin(); !failure && it != others.rend(); ++it) {
    if (stop_set(stop)) break;
    if (covered[static_cast<std::size_t>(std::distance(it, others.rend()) - 1)]) {
      ++applied;
      continue;
    }
    // The drain wrote each cell's value from before the entry; writing the
    // intermediate values again here would leave a cell the entry set twice
    // at the wrong one.
    if (std::holds_alternative<inv::SetCellRaw>(*it)) {
      ++applied;
      continue;
    }
    // A run of row inserts of one sheet goes out in one removal.
    if (const auto run = insert_row_run(it, others.rend(), engine); run.size() > 1) {
      const auto& sheet = std::get<inv::InsertRow>(*it).sheet;
      if (auto r = replay_verb_step(verbs::delete_rows_in_turn(bracket, sheet, run)); !r) {
        failure = std::move(r.error().error);
        break;
      }
      applied += run.size();
      it += static_cast<std::ptrdiff_t>(run.size() - 1);
      continue;
    }
    // A run of row restores of one sheet, or one restore of many rows, goes
    // back in one insert when it can; otherwise row by row below.
    if (const auto run = row_by_row > 0 ? std::vector<RowRestore>() : row_restore_run(it, others.rend());
        run.size() > 1) {
      const std::string& sheet = *run.front().sheet;
      std::vector<verbs::RowInTurnWithCells> rows;
      rows.reserve(run.size());
      for (const RowRestore& r : run) {
        const ro::RowSnapshot& snap = *r.snapshot;
        rows.push_back(verbs::RowInTurnWithCells{
            ro::RowInTurn{r.position, snap.id, snap.source, inserted_markup_id(snap.source, snap.markup_id),
                          snap.session_id},
            verbs::RowCells(snap.cells.begin(), snap.cells.end())});
      }
      auto done = verbs::insert_rows_in_turn(bracket, sheet, std::move(rows));
      if (!done) {
        failure = replay_verb_failure(done.error());
        break;
      }
      if (*done) {
        for (const RowRestore& r : run) {
          const ro::RowSnapshot& snap = *r.snapshot;
          extras.add_row(sheet, snap.id, snap.source, snap.markup_id, snap.link_mode, snap.cell_format,
                         snap.height_px, snap.ast_blobs);
        }
        const std::size_t ops = std::holds_alternative<inv::DeleteRows>(*it) ? 1 : run.size();
        applied += ops;
        it += static_cast<std::ptrdiff_t>(ops - 1);
        continue;
      }
      // Not taken: the run's steps go row by row, without asking again at each.
      row_by_row = std::holds_alternative<inv::DeleteRows>(*it) ? 1 : run.size();
    }
    if (row_by_row > 0) --row_by_row;
    if (auto r = replay_op(bracket, *it, extras, stop); !r) {
      failure = std::move(r.error().error);
      break;
    }
    ++applied;
  }

  // Stopped: nothing reaches the stacks, and the steps go back to the entry
  // for the caller to push back where it came from.
  const auto give_back = [&]() -> QwResult<std::vector<ExportedChange>> {
    if (extrusions.empty()) entry.ops = std::move(others);
    if (stopped != nullptr) *stopped = true;
    return std::unexpected(replay_stopped());
  };
  if (stop_set(stop)) {
    (void)bracket.take_pending_raws();
    bracket.inverses().clear();
    (void)bracket.close();
    return give_back();
  }
  if (!failure && shift) {
    if (auto r = shift->store(bracket); !r) failure = replay_verb_failure(r.error());
  }
  // The cells are the long part of putting a large sheet or column back:
  // written here, where the end of the program interrupts them, rather than
  // in the bracket's close. A failed flush writes nothing and leaves the
  // engine as it was.
  if (stop != nullptr && !failure) {
    if (ro::PendingRaws pending = bracket.take_pending_raws(); !pending.empty()) {
      const auto interrupt = conn.interrupt_when(*stop);
      if (auto flushed = ro::flush_pending_raws(std::move(pending), conn, engine); !flushed) {
        if (stop_set(stop)) {
          bracket.inverses().clear();
          (void)bracket.close();
          return give_back();
        }
        bracket.inverses().clear();
        failure = QwError(flushed.error());
      }
    }
  }
  bool records_opposite = !bracket.inverses().empty();
  if (auto closed = bracket.close(); !closed) {
    // A refused flush pushed no opposite entry.
    records_opposite = false;
    if (!failure) failure = replay_verb_failure(closed.error());
  }
  if (stop_set(stop)) {
    if (records_opposite) drop_newest_opposite(stacks, direction);
    return give_back();
  }
  if (auto r = apply_restore_extras(write, extras); !r && !failure) failure = std::move(r.error());

  if (failure) {
    if (applied > 0 && records_opposite) drop_newest_opposite(stacks, direction);
    base::log::error(kUndoReplayLogTarget,
                     "undo/redo replay failed mid-bracket despite passing preflight + drain: {}. DB is at "
                     "post-replay state; engine may have partial inverse applied; partial opposite-stack entry (if "
                     "any) discarded. Hydrate-on-next-open will restore engine to DB.",
                     failure->message());
    // Reload what the entry touched so the engine shows what the file holds.
    const std::vector<std::string> sheets = sheets_named_by(others);
    if (auto r = rehydrate_sheets(engine, conn, sheets); !r) {
      base::log::warn(kUndoReplayLogTarget, "undo/redo replay: reloading the entry's sheets failed: {}",
                      r.error().message());
    }
    return std::unexpected(std::move(*failure));
  }

  std::vector<ExportedChange> changes;
  std::vector<InverseOp> opposite_extrusions;
  for (auto it = extrusions.rbegin(); it != extrusions.rend(); ++it) {
    QW_ASSIGN_OR_RETURN(auto r, replay_markup_extrusion(write, road, engine, std::get<inv::SetMarkupExtrusion>(*it)));
    if (r.opposite) opposite_extrusions.emplace_back(std::move(*r.opposite));
    for (auto& c : r.changes) changes.push_back(std::move(c));
  }
  if (!opposite_extrusions.empty()) {
    push_opposite(stacks, direction,
                  UndoEntry{cascade::BracketDriver::undo_replay(label), std::move(opposite_extrusions)});
  }
  for (auto& c : changes) c.cause = cascade::lang::ChangeCause::Propagation;
  return changes;
}

// ---------------------------------------------------- cell restores

struct LaneTarget {
  std::string raw;
  bool no_stored_raw = false;
  const std::vector<std::uint8_t>* tree = nullptr;  // stored beside `raw`
};

// What restoring a cell to `t` writes: the text as it was stored. A formula
// whose text no longer reads back to its tree (rows and columns moved under
// it, or one it names is gone) keeps the tree in `kept`, which computes what
// it computed; the text is then shown as the tree prints, as before.
[[nodiscard]] QwResult<std::string> restored_text(FormulaTexts& texts, const CellKey& cell, const LaneTarget& t,
                                                  KeptTrees& kept) {
  if (t.tree == nullptr) return t.raw;
  QW_ASSIGN_OR_RETURN(auto r, texts.rewritten(cell.sheet_id, t.raw, t.tree));
  if (r.text != t.raw || r.keeps_tree) kept.insert_or_assign(cell, *t.tree);
  return t.raw;
}

// What restoring an entry's cells changes: each distinct cell once, in the
// order a backward walk first meets it, skipped when its stored raw already
// equals the value before the entry (its first restore in the entry).
struct CellRestorePlan {
  std::vector<InverseOp> opposite;  // the stored raws the restore replaces
  EntryPendingRaws pending;
  std::vector<std::pair<CellKey, std::string>> changed;
};

[[nodiscard]] QwResult<CellRestorePlan> plan_cell_restores(sql::Connection& conn, std::span<const InverseOp> ops) {
  std::vector<const CellKey*> order;
  std::unordered_map<CellKey, LaneTarget, cascade::lang::CellKeyHash> target;
  order.reserve(ops.size());
  target.reserve(ops.size());
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
    const auto* op = std::get_if<inv::SetCellRaw>(&*it);
    if (!op) continue;
    auto [slot, inserted] = target.try_emplace(op->cell);
    if (inserted) order.push_back(&slot->first);
    slot->second = LaneTarget{op->old_raw, op->no_stored_raw, op->tree()};
  }
  CellRestorePlan plan;
  FormulaTexts texts(conn);
  std::optional<ParseWorld> world;  // for a text already stored beside a tree
  // Column id -> whether it has a default formula, read when first needed.
  std::unordered_map<std::string, bool> has_default;
  for (const CellKey* cell : order) {
    const LaneTarget& want = target.at(*cell);
    QW_ASSIGN_OR_RETURN(auto stored_cell, db::read_sheet_cell(conn, cell->sheet_id, cell->row_id, cell->col));
    std::optional<std::string> stored;
    std::optional<std::vector<std::uint8_t>> stored_tree;
    if (stored_cell) {
      stored = std::move(stored_cell->raw);
      stored_tree = std::move(stored_cell->ast_blob);
    }
    std::string raw;
    if (!want.no_stored_raw) {
      QW_ASSIGN_OR_RETURN(raw, restored_text(texts, *cell, want, plan.pending.trees));
    }
    bool equal = false;
    if (want.no_stored_raw) {
      equal = !stored.has_value();
    } else if (stored.has_value()) {
      // A kept tree must be the stored one too; without one the restore
      // writes the text parsed afresh, which a stored tree that names moved
      // or gone cells (the same text written again over it) does not equal.
      const auto kept = plan.pending.trees.find(*cell);
      if (*stored != raw) {
        equal = false;
      } else if (kept != plan.pending.trees.end()) {
        equal = stored_tree == kept->second;
      } else if (stored_tree) {
        if (!world) world.emplace(conn);
        QW_ASSIGN_OR_RETURN(auto afresh, binds_afresh(raw, *stored_tree, *world, cell->sheet_id));
        equal = !afresh;
      } else {
        equal = true;
      }
    } else if (raw.empty()) {
      // A missing row reads as the empty text, except under a default
      // formula, where a stored empty raw is what hides the default.
      auto known = has_default.find(cell->col);
      if (known == has_default.end()) {
        QW_ASSIGN_OR_RETURN(auto formula, db::read_column_default_formula(conn, cell->col));
        known = has_default.emplace(cell->col, formula.has_value()).first;
      }
      equal = !known->second;
    }
    if (equal) {
      plan.pending.trees.erase(*cell);
      continue;
    }
    const bool had_raw = stored.has_value();
    plan.opposite.push_back(inv::restore_cell(*cell, std::move(stored).value_or(std::string()),
                                              had_raw ? std::move(stored_tree) : std::nullopt, !had_raw));
    if (want.no_stored_raw) {
      plan.pending.no_stored_raw.push_back(*cell);
    } else {
      plan.pending.raws[ro::PendingRowKey{cell->sheet_id, cell->row_id}].insert_or_assign(cell->col, raw);
    }
    plan.changed.emplace_back(*cell, std::move(raw));
  }
  return plan;
}

// The cells that had no stored value taken out again as the drain would one
// by one (each sheet's generation raised once, unless the drain's writes
// raised it), but many to a statement: a change set adding rows makes many
// thousands.
[[nodiscard]] QwResult<void> remove_cells_made(sql::Connection& conn, const EntryPendingRaws& pending) {
  if (pending.no_stored_raw.empty()) return {};
  std::set<std::string_view> raised;
  for (const auto& [key, cells] : pending.raws) raised.insert(key.sheet_id);
  std::vector<ro::cell_table::CellIds> ids;
  ids.reserve(pending.no_stored_raw.size());
  std::set<std::string_view> sheets;
  for (const CellKey& k : pending.no_stored_raw) {
    ids.push_back(ro::cell_table::CellIds{k.sheet_id, k.row_id, k.col});
    if (!raised.contains(k.sheet_id)) sheets.insert(k.sheet_id);
  }
  QW_TRY(ro::cell_table::remove_all(conn, ids), QwError(_));
  for (std::string_view sheet : sheets) {
    QW_TRY(ro::sheet_table::raise_generation(conn, sheet), QwError(_));
  }
  return {};
}

// The pending cells written and those without a stored value taken out.
[[nodiscard]] QwResult<void> drain_restores(db::WriteTx& write, const EntryPendingRaws& pending) {
  if (pending.empty()) return {};
  // Step by step, the drain takes the cells out one by one.
  if (ro::bulk_write_off()) {
    QW_TRY(drain_pending_in_caller_tx(pending.raws, pending.no_stored_raw, write, &pending.trees));
    return {};
  }
  QW_TRY(drain_pending_in_caller_tx(pending.raws, {}, write, &pending.trees));
  return remove_cells_made(write.connection(), pending);
}

// Reads and writes inside the caller's unit, which rolls them back on any
// failure: one lock for the whole entry instead of one per read.
[[nodiscard]] QwResult<CellRestorePlan> restore_cells(db::WriteTx& write, std::span<const InverseOp> ops) {
  auto plan = plan_cell_restores(write.connection(), ops);
  QW_TRY(plan);
  QW_TRY(drain_restores(write, plan->pending));
  return plan;
}

// The same as a unit of the write of its own, rolled back alone when it fails.
[[nodiscard]] QwResult<CellRestorePlan> restore_cells_in_savepoint(db::WriteTx& write, std::span<const InverseOp> ops) {
  return db::in_savepoint(
      write, [&] { return restore_cells(write, ops); }, "qw_restore_cells");
}

QwError stale_entry_error(const std::string& where) {
  return QwError::InvalidArgument("undo/redo entry references cell no longer in engine layout: " + where +
                                  "; entry preserved on stack");
}

// The lane: the cells go back to the file in one transaction; the engine is
// not touched.
[[nodiscard]] QwResult<ReplayOutcome> replay_pure_cell_entry(db::WriteTx& write, UndoLifo& stacks, UndoEntry entry,
                                                             ReplayDirection d, const Engine& engine) {
  if (auto ok = preflight_entry_cells(entry.ops, engine); !ok) {
    push_back_to(stacks, d, std::move(entry));
    return std::unexpected(stale_entry_error(ok.error()));
  }
  auto plan = restore_cells_in_savepoint(write, entry.ops);
  if (!plan) {
    push_back_to(stacks, d, std::move(entry));
    return std::unexpected(std::move(plan.error()));
  }
  if (!plan->opposite.empty()) push_opposite(stacks, d, UndoEntry{entry.origin, std::move(plan->opposite)});
  ReplayOutcome out;
  out.kind = ReplayOutcome::Kind::Cells;
  out.cells = std::move(plan->changed);
  return out;
}

// ---------------------------------------------------- structural path

// Whether replaying `op` changes which names the sheets and columns answer
// to: a rename taken back, or a sheet made taken out again.
bool changes_names(const InverseOp& op) {
  return std::holds_alternative<inv::RenameSheet>(op) || std::holds_alternative<inv::RenameColumn>(op) ||
         std::holds_alternative<inv::CreateSheet>(op);
}

// The cell restores an entry holds before (so replays after) its last
// rename or sheet creation: the cells that rename's walk rewrote, or those
// that the new sheet's name bound. A sheet the entry made also binds the
// cells of other sheets its later steps grow it over (an import's columns
// and rows): those restores replay before the sheet goes, so they are
// written again as well.
std::vector<InverseOp> restores_after_rename(std::span<const InverseOp> ops) {
  const auto last = std::find_if(ops.rbegin(), ops.rend(), changes_names);
  std::vector<InverseOp> out;
  if (last == ops.rend()) return out;
  std::copy_if(ops.begin(), last.base() - 1, std::back_inserter(out), is_cell_op);
  std::set<std::string, std::less<>> made;
  for (const InverseOp& op : ops) {
    if (const auto* c = std::get_if<inv::CreateSheet>(&op)) made.insert(c->sheet_id);
  }
  if (made.empty()) return out;
  for (auto it = last.base(); it != ops.end(); ++it) {
    const auto* cell = std::get_if<inv::SetCellRaw>(&*it);
    if (cell != nullptr && !made.contains(cell->cell.sheet_id)) out.push_back(*it);
  }
  return out;
}

// The drain wrote those cells while the rename still stood, so a text
// naming the old name did not read back and its tree's print went in its
// place (or while the sheet still stood, so the text bound to it and its
// removal took it as gone); with the names back, each cell's text is worked
// out and written again.
[[nodiscard]] QwResult<void> restore_again(db::WriteTx& write, std::span<const InverseOp> restores) {
  QW_ASSIGN_OR_RETURN(auto pending, entry_pending_raws(write.connection(), restores));
  return drain_restores(write, pending);
}

[[nodiscard]] QwResult<ReplayOutcome> replay_structural(Engine& engine, UndoLifo& stacks, db::WriteTx& write,
                                                        UndoEntry entry, ReplayDirection d, ReplayOutcome::Kind kind,
                                                        ReplayStop stop) {
  sql::Connection& conn = write.connection();
  if (auto ok = preflight_entry_cells(entry.ops, engine); !ok) {
    push_back_to(stacks, d, std::move(entry));
    return std::unexpected(stale_entry_error(ok.error()));
  }
  // The replay holds the write lock from its start, so another program's
  // lock can only refuse it before anything was done, and the entry then
  // goes back onto its stack. What the replay did is kept even when it fails
  // part-way, as it was when each verb wrote on its own. Markup extrusions
  // replay in units of their own, so an entry holding one has its cell
  // restore as a unit alone.
  std::optional<sql::TransactionScope> unit;
  if (std::none_of(entry.ops.begin(), entry.ops.end(), is_extrusion_op)) {
    auto begun = write.savepoint("qw_replay_entry");
    if (!begun) {
      push_back_to(stacks, d, std::move(entry));
      return std::unexpected(std::move(begun.error()));
    }
    unit.emplace(std::move(*begun));
  }
  // The cells are made durable before the verbs run; what the drain replaces
  // opens the opposite entry, so that taking the replay back restores them.
  auto plan = unit ? restore_cells(write, entry.ops) : restore_cells_in_savepoint(write, entry.ops);
  if (!plan) {
    push_back_to(stacks, d, std::move(entry));
    return std::unexpected(std::move(plan.error()));
  }
  const std::vector<std::string> sheets = sheets_named_by(entry.ops);
  const std::vector<InverseOp> after_rename = restores_after_rename(entry.ops);
  // Only a replay the unit takes back whole stops at the end of the program.
  bool stopped = false;
  auto changes = replay_drained_entry(engine, stacks, write, entry, d, std::move(plan->opposite), ReplayRoad::UndoRedo,
                                      unit ? stop : nullptr, &stopped);
  if (stopped) {
    // The file as it was, the engine read back from it, the entry where it was.
    (void)unit->rollback();
    if (auto r = rehydrate_sheets(engine, conn, sheets); !r) {
      base::log::warn(kUndoReplayLogTarget, "undo/redo replay: reloading the entry's sheets failed: {}",
                      r.error().message());
    }
    push_back_to(stacks, d, std::move(entry));
    return std::unexpected(std::move(changes.error()));
  }
  if (changes && !after_rename.empty()) {
    if (auto r = restore_again(write, after_rename); !r) changes = std::unexpected(std::move(r.error()));
  }
  if (auto c = unit ? unit->commit() : sql::Result<void>{}; !c) {
    // The file never saw the replay (a failed COMMIT is an I/O fault, which
    // consumes the entry as any other): the engine goes back to the file.
    (void)unit->rollback();
    if (auto r = rehydrate_sheets(engine, conn, sheets); !r) {
      base::log::warn(kUndoReplayLogTarget, "undo/redo replay: reloading the entry's sheets failed: {}",
                      r.error().message());
    }
    return std::unexpected(QwError(c.error()));
  }
  QW_TRY(changes);
  ReplayOutcome out;
  out.kind = kind;
  out.changes = std::move(*changes);
  return out;
}

[[nodiscard]] QwResult<ReplayOutcome> replay_one(Engine& engine, UndoLifo& stacks, db::WriteTx& write,
                                                 ReplayDirection d, ReplayStop stop) {
  std::optional<UndoEntry> entry = pop_from(stacks, d);
  if (!entry) return ReplayOutcome{};
  if (std::all_of(entry->ops.begin(), entry->ops.end(), is_cell_op)) {
    return replay_pure_cell_entry(write, stacks, std::move(*entry), d, engine);
  }
  const auto kind = std::all_of(entry->ops.begin(), entry->ops.end(), is_extrusion_op)
                        ? ReplayOutcome::Kind::MarkupExtrusion
                        : ReplayOutcome::Kind::Structural;
  return replay_structural(engine, stacks, write, std::move(*entry), d, kind, stop);
}

}  // namespace

// ------------------------------------------------------------ public

std::expected<void, std::string> preflight_entry_cells(std::span<const InverseOp> ops, const Engine& engine) {
  // Borrowed, not copied: the engine does not change during the visit. A
  // sheet the engine does not hold has no cell.
  std::unordered_map<std::string_view, const cascade::engine::SheetLayout*> layouts;
  for (const InverseOp& op : ops) {
    const auto* cell = std::get_if<inv::SetCellRaw>(&op);
    if (!cell) continue;
    const CellKey& k = cell->cell;
    auto it = layouts.find(k.sheet_id);
    if (it == layouts.end()) it = layouts.emplace(k.sheet_id, engine.find_layout(k.sheet_id)).first;
    if (it->second == nullptr || !it->second->contains_row(k.row_id) || !it->second->contains_column(k.col)) {
      return std::unexpected(k.sheet_id + "/" + k.row_id + "/" + k.col);
    }
  }
  return {};
}

QwResult<EntryPendingRaws> entry_pending_raws(sql::Connection& conn, std::span<const InverseOp> ops) {
  std::unordered_map<CellKey, LaneTarget, cascade::lang::CellKeyHash> first;
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
    const auto* cell = std::get_if<inv::SetCellRaw>(&*it);
    if (!cell) continue;
    first.insert_or_assign(cell->cell, LaneTarget{cell->old_raw, cell->no_stored_raw, cell->tree()});
  }
  EntryPendingRaws out;
  FormulaTexts texts(conn);
  for (auto& [key, t] : first) {
    if (t.no_stored_raw) {
      out.no_stored_raw.push_back(key);
    } else {
      QW_ASSIGN_OR_RETURN(auto raw, restored_text(texts, key, t, out.trees));
      out.raws[ro::PendingRowKey{key.sheet_id, key.row_id}].insert_or_assign(key.col, std::move(raw));
    }
  }
  return out;
}

QwResult<ReplayOutcome> replay_undo(Engine& engine, UndoLifo& stacks, db::WriteTx& write,
                                    const std::atomic<bool>* stop) {
  return replay_one(engine, stacks, write, ReplayDirection::Undo, stop);
}

QwResult<ReplayOutcome> replay_redo(Engine& engine, UndoLifo& stacks, db::WriteTx& write,
                                    const std::atomic<bool>* stop) {
  return replay_one(engine, stacks, write, ReplayDirection::Redo, stop);
}

QwResult<std::vector<ExportedChange>> replay_revert_entry(Engine& engine, UndoLifo& stacks, db::WriteTx& write) {
  sql::Connection& conn = write.connection();
  std::optional<UndoEntry> entry = stacks.pop_undo();
  if (!entry) return std::vector<ExportedChange>{};
  QW_TRY(preflight_entry_cells(entry->ops, engine),
         QwError::InvalidArgument("revert entry references cell no longer in engine layout: " + _));
  QW_ASSIGN_OR_RETURN(auto pending, entry_pending_raws(conn, entry->ops));
  QW_TRY(drain_restores(write, pending));
  return replay_drained_entry(engine, stacks, write, *entry, ReplayDirection::Undo, {}, ReplayRoad::ChangesetRevert);
}

}  // namespace qw::app::spreadsheet

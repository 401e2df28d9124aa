#include "quarrow/mcp/changeset_apply.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "base/limits.hpp"
#include "base/log.hpp"
#include "base/release.hpp"
#include "base/sql_text.hpp"
#include "base/try.hpp"
#include "cascade/engine/fatal.hpp"
#include "cascade/record_ops/bulk.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "cascade/record_ops/column_table.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "cascade/verbs/bracket.hpp"
#include "cascade/verbs/default_formula_shift.hpp"
#include "quarrow/db/coordination.hpp"
#include "quarrow/db/documents/markups.hpp"
#include "quarrow/db/documents/versions.hpp"
#include "quarrow/db/fields/property_schemas.hpp"
#include "quarrow/db/worksheets/cells.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/db/worksheets/preflight.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/mcp/changeset_records.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/spreadsheet/key_ledger.hpp"
#include "quarrow/spreadsheet/markup_verbs.hpp"
#include "quarrow/spreadsheet/verb_error_map.hpp"

namespace qw::app::mcp {

namespace sql = base::sql;

namespace {

constexpr std::uint64_t kMaxRowPosition = base::limits::kMcpRowPosition;

// A failure of the transaction, with the command to blame when there is one.
struct StageFailure {
  std::optional<std::size_t> command;
  QwError error;
};

std::unexpected<StageFailure> no_step(QwError e) { return std::unexpected(StageFailure{std::nullopt, std::move(e)}); }

// A sheet's id kept with a hash set, in order of first appearance.
class OrderedSheets {
 public:
  void add(std::string_view id) {
    if (seen_.insert(std::string(id)).second) list_.emplace_back(id);
  }
  const std::vector<std::string>& list() const { return list_; }
  std::vector<std::string> take() { return std::move(list_); }

 private:
  std::vector<std::string> list_;
  std::unordered_set<std::string> seen_;
};

// ---------------------------------------------------------- the checks

// Appends the command's steps and returns what it addresses, or the refusal.
QwResult<CommandResult> expand_command(sql::Connection& conn, const ChangesetCommand& command, std::size_t index,
                                       std::vector<ChangesetStep>& steps) {
  CommandResult result{std::string(command_kind(command)), 0, 0, 0};
  auto push = [&](StepKind kind) { steps.push_back(ChangesetStep{index, std::move(kind)}); };
  auto refuse = [](std::string text) { return std::unexpected(QwError::InvalidArgument(std::move(text))); };
  auto must_exist = [&](const MarkupRow& m) -> QwResult<void> {
    QW_ASSIGN_OR_RETURN(auto exists, markup_exists_under_hash(conn, m.content_hash, m.id));
    if (!exists) return std::unexpected(QwError::MarkupNotFound(m.id));
    return {};
  };

  using namespace cmd;
  if (const auto* c = std::get_if<WorksheetsCreate>(&command)) {
    push(step::CreateSheet{c->sheet_id, c->name});
  } else if (const auto* c = std::get_if<WorksheetsSetCell>(&command)) {
    push(step::SetCell{c->sheet_id, c->row, c->col_id, c->raw});
    result.cells = 1;
  } else if (const auto* c = std::get_if<WorksheetsBulkSetCells>(&command)) {
    if (c->cells.empty()) return refuse("bulkSetCells requires at least one cell");
    for (const CellEntry& e : c->cells) push(step::SetCell{c->sheet_id, e.row, e.col_id, e.raw});
    result.cells = c->cells.size();
  } else if (const auto* c = std::get_if<WorksheetsAddColumn>(&command)) {
    push(step::AddColumn{c->sheet_id, c->col_id, c->label, c->position});
  } else if (const auto* c = std::get_if<WorksheetsInsertRows>(&command)) {
    if (c->handles.empty()) return refuse("insertRows requires at least one row handle");
    if (c->handles.size() > kMaxRowPosition) return refuse("insertRows row count exceeds u32");
    for (std::size_t i = 0; i < c->handles.size(); ++i) {
      const std::uint64_t position = std::uint64_t{c->position} + i;
      if (position > kMaxRowPosition) return refuse("insertRows position overflow");
      push(step::InsertRow{c->sheet_id, c->handles[i], static_cast<std::uint32_t>(position)});
    }
    // One place per handle, filled with its row's id once the rows stand.
    result.row_ids.emplace(c->handles.size());
  } else if (const auto* c = std::get_if<WorksheetsDeleteRows>(&command)) {
    if (c->positions.empty()) return refuse("deleteRows requires at least one position");
    for (std::uint32_t p : c->positions) push(step::DeleteRow{c->sheet_id, p});
  } else if (const auto* c = std::get_if<WorksheetsDeleteColumn>(&command)) {
    push(step::DeleteColumn{c->sheet_id, c->position});
  } else if (const auto* c = std::get_if<MarkupsCreate>(&command)) {
    // An id is unique across drawings: the upsert would take over another
    // drawing's markup, and a revert of this change set would delete it.
    QW_ASSIGN_OR_RETURN(auto stored, db::markups::content_hash_of(conn, c->markup.id));
    if (stored) {
      return refuse("markups.create: markup " + c->markup.id + " already exists under hash " + *stored);
    }
    push(step::UpsertMarkup{std::make_shared<const MarkupRow>(c->markup)});
    result.markups = 1;
  } else if (const auto* c = std::get_if<MarkupsUpdate>(&command)) {
    QW_TRY(must_exist(c->markup));
    push(step::UpsertMarkup{std::make_shared<const MarkupRow>(c->markup)});
    result.markups = 1;
  } else if (const auto* c = std::get_if<MarkupsDelete>(&command)) {
    push(step::DeleteMarkup{c->content_hash, c->markup_id});
    result.markups = 1;
  } else if (const auto* c = std::get_if<MarkupsBulkUpdate>(&command)) {
    if (c->rows.empty()) return refuse("markups.bulkUpdate requires at least one markup");
    for (const MarkupRow& m : c->rows) {
      QW_TRY(must_exist(m));
    }
    for (const MarkupRow& m : c->rows) push(step::UpsertMarkup{std::make_shared<const MarkupRow>(m)});
    result.markups = c->rows.size();
  } else if (const auto* c = std::get_if<FieldsSet>(&command)) {
    push(step::SetField{c->scope, c->target_id, c->key, c->value});
    result.fields = 1;
  } else if (const auto* c = std::get_if<DocumentsIngest>(&command)) {
    push(step::IngestDocument{c->path});
  } else if (const auto* c = std::get_if<SourcesAdd>(&command)) {
    if (c->source_kind != "file" && c->source_kind != "folder") {
      return refuse("sources.add: invalid kind " + c->source_kind + " (expected 'folder' or 'file')");
    }
    push(step::AddSource{c->path, c->source_kind});
    result.failed_files.emplace();
  } else if (const auto* c = std::get_if<VersionsLink>(&command)) {
    push(step::LinkVersions{c->source_hash, c->target_hash});
  } else if (const auto* c = std::get_if<WorksheetsPromote>(&command)) {
    std::string key;
    if (c->key_col_id) {
      key = *c->key_col_id;
    } else {
      QW_ASSIGN_OR_RETURN(key, db::check_sheet_promotable(conn, c->sheet_id));
    }
    push(step::Promote{c->sheet_id, std::move(key)});
  } else if (const auto* c = std::get_if<WorksheetsDemote>(&command)) {
    push(step::Demote{c->sheet_id});
  } else if (const auto* c = std::get_if<WorksheetsSetKeyColumn>(&command)) {
    push(step::SetKeyColumn{c->sheet_id, c->key_col_id});
  } else if (const auto* c = std::get_if<WorksheetsSetColumnDefaultFormula>(&command)) {
    push(step::SetDefaultFormula{c->sheet_id, c->col_id, c->formula});
  } else if (const auto* c = std::get_if<WorksheetsRenameColumn>(&command)) {
    push(step::RenameColumn{c->sheet_id, c->col_id, c->new_name});
  } else if (const auto* c = std::get_if<WorksheetsRenameSheet>(&command)) {
    QW_TRY(check_sheet_not_live(conn, c->sheet_id, SheetChange::Rename));
    push(step::RenameSheet{c->sheet_id, c->new_name});
  } else if (const auto* c = std::get_if<WorksheetsDeleteSheet>(&command)) {
    QW_TRY(check_sheet_not_live(conn, c->sheet_id, SheetChange::Delete));
    push(step::DeleteSheet{c->sheet_id});
  } else if (const auto* c = std::get_if<WorksheetsMoveColumn>(&command)) {
    push(step::MoveColumn{c->sheet_id, c->col_id, c->position});
  } else if (const auto* c = std::get_if<PageScalesSet>(&command)) {
    if (c->page < 0) return refuse("pageScales.set page must be >= 0");
    if (!(c->ratio > 0) || !std::isfinite(c->ratio)) {
      return refuse("pageScales.set ratio must be a positive finite number");
    }
    push(step::SetPageScale{c->content_hash, c->page, c->ratio, c->scale_unit});
  } else if (const auto* c = std::get_if<PropertySchemasCreate>(&command)) {
    auto existing = db::get_property_schema(conn, c->schema_id);
    if (existing) return refuse("propertySchemas.create: schema " + c->schema_id + " already exists");
    if (existing.error().kind() != ErrorKind::SchemaNotFound) return std::unexpected(std::move(existing.error()));
    push(step::CreateSchema{{c->schema_id, c->label, c->schema_type, c->options}});
    result.fields = 1;
  } else if (const auto* c = std::get_if<PropertySchemasUpdate>(&command)) {
    QW_TRY(db::get_property_schema(conn, c->schema_id));
    push(step::UpdateSchema{{c->schema_id, c->label, c->schema_type, c->options}});
    result.fields = 1;
  } else if (const auto* c = std::get_if<PropertySchemasDelete>(&command)) {
    push(step::DeleteSchema{c->schema_id});
    result.fields = 1;
  }
  return result;
}

// How many steps the commands expand into, at most.
std::size_t step_count_upper_bound(std::span<const ChangesetCommand> commands) {
  std::size_t n = 0;
  for (const ChangesetCommand& c : commands) {
    if (const auto* b = std::get_if<cmd::WorksheetsBulkSetCells>(&c)) {
      n += b->cells.size();
    } else if (const auto* i = std::get_if<cmd::WorksheetsInsertRows>(&c)) {
      n += i->handles.size();
    } else if (const auto* d = std::get_if<cmd::WorksheetsDeleteRows>(&c)) {
      n += d->positions.size();
    } else if (const auto* m = std::get_if<cmd::MarkupsBulkUpdate>(&c)) {
      n += m->rows.size();
    } else {
      n += 1;
    }
  }
  return n;
}

// ------------------------------------------------------ the transaction

struct Applied {
  TouchedCells touched_cells;
  std::vector<std::string> touched_markups;
  std::vector<std::string> inserted_rows;  // one per insert-row step, in step order
  std::vector<std::string> affected_sheets;
  std::int64_t seq = 0;
};

// The live sheet of a drawing, or none (a failing query counts as none).
std::optional<std::string> live_sheet_of(sql::Connection& conn, std::string_view content_hash) {
  auto id = cascade::record_ops::sheet_table::live_sheet_of(conn, content_hash);
  if (!id || !*id) return std::nullopt;
  return std::move(**id);
}

// Re-derives the live sheet of every drawing whose markups changed, once
// each; a drawing without a version row has no live sheet to keep.
std::expected<std::vector<std::string>, StageFailure> refresh_live_sheets(db::WriteTx& write,
                                                                          cascade::engine::Engine& engine,
                                                                          const std::vector<ChangesetStep>& steps) {
  sql::Connection& conn = write.connection();
  OrderedSheets hashes;
  for (const ChangesetStep& s : steps) {
    if (const auto* u = std::get_if<step::UpsertMarkup>(&s.kind)) hashes.add(u->markup->content_hash);
    if (const auto* d = std::get_if<step::DeleteMarkup>(&s.kind)) hashes.add(d->content_hash);
  }
  std::vector<std::string> refreshed;
  for (const std::string& hash : hashes.list()) {
    auto live = live_sheet_of(conn, hash);
    if (!live) {
      auto version = db::version_exists(conn, hash);
      if (!version || !*version) continue;
      auto made = db::ensure_live_without_savepoint(write, hash);
      if (!made) return no_step(std::move(made.error()));
      live = made->id;
    }
    auto markups = db::markups::load(conn, hash);
    if (!markups) return no_step(std::move(markups.error()));
    if (auto r = spreadsheet::rematerialize_live_sheet(write, engine, hash, *markups); !r) {
      return no_step(std::move(r.error()));
    }
    refreshed.push_back(std::move(*live));
  }
  return refreshed;
}

// Rebuilds the key-column options of the promoted sheets whose keys changed.
std::expected<void, StageFailure> sync_key_options(db::WriteTx& write, const std::vector<ChangesetStep>& steps,
                                                   const std::vector<std::string>& affected,
                                                   const std::set<std::string, std::less<>>& removed,
                                                   const std::unordered_map<std::string, std::string>& handles) {
  sql::Connection& conn = write.connection();
  // Key columns cannot change within this stage: each sheet's is read once.
  std::unordered_map<std::string, std::optional<std::string>> key_of;
  auto key_column = [&](const std::string& sheet) -> QwResult<const std::optional<std::string>*> {
    auto it = key_of.find(sheet);
    if (it == key_of.end()) {
      QW_ASSIGN_OR_RETURN(auto k, promoted_key_column_of(conn, sheet));
      it = key_of.emplace(sheet, std::move(k)).first;
    }
    return &it->second;
  };
  std::unordered_map<std::string, std::vector<std::string>> edited;
  std::unordered_set<std::string> resynced;
  for (const ChangesetStep& s : steps) {
    if (const auto* p = std::get_if<step::Promote>(&s.kind)) resynced.insert(p->sheet_id);
    if (const auto* k = std::get_if<step::SetKeyColumn>(&s.kind)) resynced.insert(k->sheet_id);
    const auto* cell = std::get_if<step::SetCell>(&s.kind);
    if (cell == nullptr || removed.contains(cell->sheet_id)) continue;
    auto key = key_column(cell->sheet_id);
    if (!key) return no_step(std::move(key.error()));
    if (!**key || ***key != cell->col_id) continue;
    auto row = resolve_row_ref(cell->row, handles);
    if (!row) return no_step(std::move(row.error()));
    edited[cell->sheet_id].push_back(std::move(*row));
  }
  for (const std::string& sheet : affected) {
    if (removed.contains(sheet)) continue;
    auto key = key_column(sheet);
    if (!key) return no_step(std::move(key.error()));
    if (!**key) continue;
    if (resynced.contains(sheet)) {
      if (auto r = spreadsheet::sync_key_column_options(write, sheet, ***key); !r) return no_step(std::move(r.error()));
    } else if (auto e = edited.find(sheet); e != edited.end()) {
      if (auto r = spreadsheet::sync_key_column_options_in_order(write, sheet, ***key, e->second); !r) {
        return no_step(std::move(r.error()));
      }
    }
  }
  return {};
}

// The inverse list as the log row stores it, written step by step so that
// no step's records outlive the step; with the three markup columns, taken
// from the first step whose side inverse concerns a markup.
//
// A large change set's text runs to hundreds of megabytes, and every fresh
// page of memory costs a fault: the text is kept in pieces that are never
// copied into a larger buffer, the cells whose raws left are not known yet
// are held in one list, and the finished text is sized once.
class InverseLog {
 public:
  // Room for `records` records that each restore one cell.
  void reserve(std::size_t records) { cells_.reserve(records); }
  // The record of the next step. The one before it is written now; the last
  // one waits, since it gains what the change set left in the sheets,
  // columns and markups it took back.
  void add(OpInverse op) {
    note_artifacts(op);
    if (!preimage_.markup_id && op.side_inverse) preimage_ = markup_preimage_columns(std::span(&op, 1));
    // What the change set leaves in the record's cells is known only once it
    // has run: the writer leaves a place for each, which take_text fills in.
    const std::vector<const cascade::lang::CellKey*> cells = restored_cells(op);
    op.cells_left.reserve(cells.size());
    for (const cascade::lang::CellKey* cell : cells) op.cells_left.push_back(CellLeft{*cell, std::nullopt});
    if (held_) write(std::move(*held_));
    held_ = std::move(op);
  }
  // The bytes of text written so far: less than the finished text, which
  // also holds the last record and every raw left.
  std::size_t size() const { return written_; }
  // The text with each cell's raw left read from the connection; called
  // after the change set's last write.
  QwResult<std::string> take_text(sql::Connection& conn) {
    if (held_) {
      QW_ASSIGN_OR_RETURN(held_->left, artifacts_left(conn));
      write(std::move(*held_));
      held_.reset();
    }
    if (pieces_.empty()) pieces_.emplace_back();
    writer_.finish(pieces_.back());
    if (holes_.empty()) {
      if (pieces_.size() == 1) return std::move(pieces_.front());
      std::size_t size = 0;
      for (const std::string& piece : pieces_) size += piece.size();
      std::string out;
      out.reserve(size);
      for (std::string& piece : pieces_) {
        out += piece;
        base::release(piece);
      }
      return out;
    }
    // Each cell is read once, in key order: row ids are random, and reading
    // in record order would visit the cells' index at random. The sort is on
    // the first eight bytes of the row id, then on the whole key: equal cells
    // end up side by side and each sheet's cells come in key order, while
    // the sort mostly reads one packed list instead of scattered strings.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> order(cells_.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) {
      const std::string& row = cells_[i].row_id;
      std::uint64_t prefix = 0;
      for (std::size_t k = 0; k < 8; ++k) prefix = (prefix << 8) | (k < row.size() ? std::uint8_t(row[k]) : 0u);
      order[i] = {prefix, i};
    }
    auto key_less = [](const cascade::lang::CellKey& a, const cascade::lang::CellKey& b) {
      return std::tie(a.sheet_id, a.row_id, a.col) < std::tie(b.sheet_id, b.row_id, b.col);
    };
    std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return key_less(cells_[a.second], cells_[b.second]);
    });
    // Each distinct cell's rowid from the key index alone, then its raw by
    // rowid in table order: the table is in the order the cells were made,
    // not in key order.
    std::vector<std::uint32_t> distinct;  // the first of each distinct cell's places, in key order
    std::vector<std::uint32_t> slot(cells_.size());
    std::vector<std::pair<std::int64_t, std::uint32_t>> stored;  // rowid, distinct cell
    for (std::size_t i = 0; i < order.size(); ++i) {
      const cascade::lang::CellKey& cell = cells_[order[i].second];
      if (i == 0 || !(cells_[order[i - 1].second] == cell)) {
        QW_ASSIGN_OR_RETURN(auto rowid,
                            cascade::record_ops::cell_table::rowid_at(conn, cell.sheet_id, cell.row_id, cell.col));
        if (rowid) stored.emplace_back(*rowid, static_cast<std::uint32_t>(distinct.size()));
        distinct.push_back(order[i].second);
      }
      slot[order[i].second] = static_cast<std::uint32_t>(distinct.size() - 1);
    }
    base::release(order);
    base::release(cells_);
    std::sort(stored.begin(), stored.end());
    std::vector<std::optional<std::string>> raws(distinct.size());
    for (const auto& [rowid, at] : stored) {
      QW_ASSIGN_OR_RETURN(auto raw, cascade::record_ops::cell_table::raw_at_rowid(conn, rowid));
      if (!raw) return std::unexpected(QwError::Database("a cell's row went missing while it was read"));
      raws[at] = std::move(*raw);
    }
    base::release(stored);
    // The text is sized once: each distinct cell's raw costs its JSON
    // length wherever it stands.
    std::size_t size = 0;
    for (const std::string& piece : pieces_) size += piece.size();
    {
      std::vector<std::uint32_t> length(distinct.size());
      std::string scratch;
      for (std::uint32_t at = 0; at < distinct.size(); ++at) {
        scratch.clear();
        base::json::write(scratch, raws[at]);
        length[at] = static_cast<std::uint32_t>(scratch.size());
      }
      for (std::uint32_t at : slot) size += length[at] + 1;
    }
    std::string out;
    out.reserve(size);
    std::size_t next = 0;
    std::size_t piece = 0, from = 0;
    for (const Hole& hole : holes_) {
      for (; piece < hole.piece; ++piece, from = 0) {
        out.append(pieces_[piece], from);
        base::release(pieces_[piece]);
      }
      out.append(pieces_[piece], from, hole.at - from);
      from = hole.at;
      for (bool first = true; next < hole.end; ++next, first = false) {
        if (!first) out.push_back(',');
        base::json::write(out, raws[slot[next]]);
      }
    }
    for (; piece < pieces_.size(); ++piece, from = 0) {
      out.append(pieces_[piece], from);
      base::release(pieces_[piece]);
    }
    pieces_.clear();
    holes_.clear();
    return out;
  }
  MarkupPreimageColumns take_preimage() { return std::move(preimage_); }

 private:
  // Pieces this large are each the allocator's own block from the system,
  // which it gives back when the piece is released: smaller ones would stay
  // with it, and the text's whole size would be held twice while it is put
  // together and copied into the log.
  static constexpr std::size_t kPieceSize = std::size_t{1} << 25;
  struct Hole {
    std::size_t piece;
    std::size_t at;   // where in the piece the raws left go
    std::size_t end;  // one past the last of their cells in `cells_`
  };

  void write(OpInverse op) {
    // The first piece grows as a small change set needs; later ones are
    // sized once, with room for the record that takes them past the size.
    if (pieces_.empty() || pieces_.back().size() >= kPieceSize) {
      std::string& piece = pieces_.emplace_back();
      if (pieces_.size() > 1) piece.reserve(kPieceSize + kPieceSize / 4);
    }
    const std::size_t before = pieces_.back().size();
    writer_.add(pieces_.back(), std::move(op));
    written_ += pieces_.back().size() - before;
  }

  // The sheets, columns and markups whose state the record's revert takes
  // back, each once.
  void note_artifacts(const OpInverse& op) {
    namespace inv = cascade::record_ops::inverse;
    for (const auto& bracket : op.cell_inverse) {
      for (const cascade::record_ops::InverseOp& step : bracket) {
        if (std::holds_alternative<inv::SetCellRaw>(step)) continue;
        if (const auto* o = std::get_if<inv::CreateSheet>(&step)) sheets_.insert(o->sheet_id);
        if (const auto* o = std::get_if<inv::RenameSheet>(&step)) sheets_.insert(o->sheet);
        if (const auto* o = std::get_if<inv::InsertColumn>(&step)) columns_.insert(o->col_id);
        if (const auto* o = std::get_if<inv::RenameColumn>(&step)) columns_.insert(o->col_id);
        if (const auto* o = std::get_if<inv::UpdateColumnMetadata>(&step)) columns_.insert(o->col_id);
      }
    }
    if (!op.side_inverse) return;
    if (const auto* m = std::get_if<side::RestoreMarkup>(&*op.side_inverse)) markups_.insert(m->row.id);
    if (const auto* m = std::get_if<side::DeleteMarkup>(&*op.side_inverse)) markups_.insert(m->markup_id);
  }
  // What the change set left in the noted sheets, columns and markups that
  // are still there; absent when none is.
  QwResult<json::TwoLevel<ArtifactsLeft>> artifacts_left(sql::Connection& conn) {
    ArtifactsLeft left;
    for (const std::string& id : sheets_) {
      auto sheet = db::get_worksheet(conn, id);
      if (!sheet && sheet.error().kind() == QwError::Kind::WorksheetNotFound) continue;
      QW_TRY(sheet);
      left.sheets.push_back({id, std::move(sheet->name)});
    }
    // Read from the file: the names and layouts the change set left.
    const cascade::engine::Engine no_layouts;
    for (const std::string& id : columns_) {
      QW_ASSIGN_OR_RETURN(auto at, cascade::record_ops::column_table::location(conn, id));
      QW_ASSIGN_OR_RETURN(auto column, db::read_column_for_upsert(conn, id));
      if (!at || !column) continue;
      json::TwoLevel<std::vector<std::uint8_t>> tree;
      if (column->default_formula) {
        QW_ASSIGN_OR_RETURN(auto blob,
                            cascade::verbs::default_tree_blob(no_layouts, conn, at->sheet, *column->default_formula),
                            QwError(_));
        if (blob) tree.emplace(std::move(*blob));
      }
      left.columns.push_back({id, std::move(at->sheet), std::move(column->label), std::move(column->default_formula),
                              std::move(column->format), column->decimals, std::move(tree)});
    }
    for (const std::string& id : markups_) {
      QW_ASSIGN_OR_RETURN(auto markup, db::markups::load_by_id(conn, id));
      if (markup) left.markups.push_back(std::move(*markup));
    }
    json::TwoLevel<ArtifactsLeft> out;
    if (!left.sheets.empty() || !left.columns.empty() || !left.markups.empty()) out.emplace(std::move(left));
    return out;
  }

  std::vector<std::string> pieces_;
  std::size_t written_ = 0;
  std::optional<OpInverse> held_;
  std::vector<Hole> holes_;
  std::vector<cascade::lang::CellKey> cells_;  // every hole's cells, in hole order
  std::size_t filled_ = 0;                     // the cells whose places are kept
  InverseTextWriter writer_{[this](CellLeft& left) { cells_.push_back(std::move(left.cell)); },
                            [this](std::string& out, std::size_t count) {
                              holes_.push_back(Hole{pieces_.size() - 1, out.size(), filled_ += count});
                            }};
  std::set<std::string> sheets_, columns_, markups_;
  MarkupPreimageColumns preimage_;
};

// Every stage between BEGIN and COMMIT after the checks: loading, the steps,
// the derived state and the log row.
// The steps are released before the change set's record is built: a large
// change set's steps take hundreds of megabytes, which its record then needs.
std::expected<Applied, StageFailure> apply_in_transaction(db::WriteTx& write, std::vector<ChangesetStep> steps,
                                                          const std::map<std::size_t, StepFiles>& files,
                                                          std::string_view description,
                                                          const std::optional<std::string>& narrative) {
  sql::Connection& conn = write.connection();
  Applied applied;
  OrderedSheets affected;
  std::set<std::string, std::less<>> created;
  // Sheets a delete-sheet step left deleted: nothing of them is left to bump or sync.
  std::set<std::string, std::less<>> removed;
  std::size_t cell_steps = 0;
  for (const ChangesetStep& s : steps) {
    if (std::holds_alternative<step::SetCell>(s.kind)) ++cell_steps;
    if (const auto* c = std::get_if<step::CreateSheet>(&s.kind)) {
      created.insert(c->sheet_id);
      removed.erase(c->sheet_id);
    }
    if (const auto* d = std::get_if<step::DeleteSheet>(&s.kind)) {
      removed.insert(d->sheet_id);
      continue;
    }
    if (auto sheet = step_sheet(s.kind)) affected.add(*sheet);
  }

  // One entry per set-cell step, sized once.
  applied.touched_cells.reserve(cell_steps);
  cascade::engine::Engine engine;
  for (const std::string& sheet : affected.list()) {
    if (created.contains(sheet)) continue;
    if (auto r = spreadsheet::hydrate_sheet(engine, conn, sheet); !r) return no_step(std::move(r.error()));
  }

  cascade::UndoLifo undo;
  std::unordered_map<std::string, std::string> handles;
  InverseLog inverse_log;
  inverse_log.reserve(cell_steps);
  // One OpInverse per step: what its brackets pushed, popped newest first,
  // unless the step brought a list of its own.
  // Once the inverse alone passes the connection's limit on one row, no log
  // row can hold the change set: it stops there, before any later write,
  // and its refusal gives the sizes reached so far.
  const std::size_t row_limit = db::row_length_limit(conn);
  bool too_large = false;
  auto take_outcome = [&](StepOutcome out) -> QwResult<void> {
    CellInverse brackets;
    while (auto entry = undo.pop_undo()) brackets.push_back(std::move(entry->ops));
    if (out.own_cell_inverse) brackets = std::move(*out.own_cell_inverse);
    if (out.inserted_row_id) applied.inserted_rows.push_back(std::move(*out.inserted_row_id));
    inverse_log.add(OpInverse{std::move(brackets), std::move(out.side_inverse)});
    if (inverse_log.size() <= row_limit) return {};
    too_large = true;
    const std::size_t sizes[9] = {narrative ? narrative->size() : 0, description.size(), inverse_log.size()};
    return std::unexpected(db::changeset_too_large(conn, sizes));
  };
  static const StepFiles kNoFiles;
  const bool grouped = !cascade::record_ops::bulk_write_off();
  // The shapes the grouped road's formulas parse against, read once for all
  // the cell writes between two steps that may change a shape.
  std::optional<spreadsheet::ParseWorld> formulas;
  std::string stamp;  // the change set's time, once a markup needs it
  const auto context = [&](const StepFiles* step_files, spreadsheet::ParseWorld* world) {
    return StepContext{write,      conn,  engine, undo, handles, applied.touched_cells, applied.touched_markups,
                       step_files, world, &stamp};
  };
  for (std::size_t i = 0; i < steps.size();) {
    const std::size_t run = grouped ? step_run_length(steps, i) : 1;
    const bool cells_only = std::holds_alternative<step::SetCell>(steps[i].kind);
    if (!cells_only) formulas.reset();
    if (run > 1) {
      if (cells_only && !formulas) formulas.emplace(conn);
      StepContext ctx = context(&kNoFiles, cells_only ? &*formulas : nullptr);
      QW_TRY(apply_changeset_run(ctx, std::span(steps).subspan(i, run), take_outcome),
             (StageFailure{too_large ? std::nullopt : std::optional(steps[i + _.offset].command_index),
                           std::move(_.error)}));
      i += run;
      continue;
    }
    auto f = files.find(steps[i].command_index);
    StepContext ctx = context(f == files.end() ? &kNoFiles : &f->second, nullptr);
    QW_ASSIGN_OR_RETURN(auto out, apply_changeset_verb(ctx, steps[i]),
                        (StageFailure{steps[i].command_index, std::move(_)}));
    if (auto taken = take_outcome(std::move(out)); !taken) return no_step(std::move(taken.error()));
    ++i;
  }

  QW_ASSIGN_OR_RETURN(auto refreshed, refresh_live_sheets(write, engine, steps));

  std::set<std::string, std::less<>> skip(removed.begin(), removed.end());
  skip.insert(refreshed.begin(), refreshed.end());
  if (auto r = bump_sheet_generations(write, affected.list(), skip); !r) return no_step(std::move(r.error()));
  for (const std::string& live : refreshed) affected.add(live);
  for (const ChangesetStep& s : steps) {
    if (const auto* p = std::get_if<step::SetPageScale>(&s.kind)) {
      if (auto live = live_sheet_of(conn, p->content_hash)) affected.add(*live);
    }
  }
  QW_TRY(sync_key_options(write, steps, affected.list(), removed, handles));

  db::ChangesetLogRow log;
  {
    std::vector<CreatedArtifact> made;
    for (const ChangesetStep& s : steps) {
      if (const auto* c = std::get_if<step::CreateSheet>(&s.kind)) {
        made.push_back({CreatedArtifact::Kind::Sheet, c->sheet_id});
      } else if (const auto* a = std::get_if<step::AddColumn>(&s.kind)) {
        made.push_back({CreatedArtifact::Kind::Column, a->col_id});
      } else if (const auto* r = std::get_if<step::InsertRow>(&s.kind)) {
        made.push_back({CreatedArtifact::Kind::Row, r->handle});
      }
    }
    log.artifact_created = artifact_created_text(made);
  }
  base::release(steps);
  base::release(handles);

  // After the last write, so that it holds what the change set left.
  auto inverse_json = inverse_log.take_text(conn);
  if (!inverse_json) return no_step(std::move(inverse_json.error()));
  log.narrative_id = narrative;
  log.description = std::string(description);
  log.inverse_json = std::move(*inverse_json);
  log.artifact_touched = artifact_touched_text(applied.touched_cells, applied.touched_markups);
  MarkupPreimageColumns preimage = inverse_log.take_preimage();
  log.markup_preimage = std::move(preimage.markup_preimage);
  log.markup_id = std::move(preimage.markup_id);
  log.markup_hash = std::move(preimage.markup_hash);
  auto seq = db::insert_changeset_log(write, log);
  if (!seq) return no_step(std::move(seq.error()));
  applied.seq = *seq;
  applied.affected_sheets = affected.take();
  return applied;
}

// `busy` when the BEGIN failed on another connection's lock.
QwError begin_error(QwError e, bool busy) {
  if (busy) return QwError::DatabaseBusy("retry the changeset (another writer holds the lock): " + e.detail());
  return e;
}

}  // namespace

ChangesetError ChangesetError::from(std::size_t index, const QwError& e) {
  return ChangesetError{index, std::string(e.code()), e.message()};
}

std::string ChangesetError::display() const { return fmt::format("#{}: {}: {}", index, code, message); }

namespace {

// `owned`, when given, holds `commands`: each command is freed once its steps
// are made, since the steps hold all of it again.
std::expected<ChangesetOutcome, ChangesetError> apply_commands(sql::Connection& conn,
                                                               std::span<const ChangesetCommand> commands,
                                                               std::vector<ChangesetCommand>* owned,
                                                               std::string_view description,
                                                               const std::optional<std::string>& narrative,
                                                               const ApplyOptions& options) {
  // Walking and hashing files happens before the lock, so no other writer
  // waits on file I/O; the steps only record what was read here.
  const HashFileFn hash = options.hash ? options.hash : HashFileFn([](const std::filesystem::path& p) {
    return db::hash_file(p);
  });
  std::map<std::size_t, StepFiles> files_by_command;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (const auto* ingest = std::get_if<cmd::DocumentsIngest>(&commands[i])) {
      files_by_command[i] = prepare_step_files(step::IngestDocument{ingest->path}, hash);
    } else if (const auto* add = std::get_if<cmd::SourcesAdd>(&commands[i])) {
      if (add->source_kind == "file" || add->source_kind == "folder") {
        files_by_command[i] = prepare_step_files(step::AddSource{add->path, add->source_kind}, hash);
      }
    }
  }

  // The write's failure says only its text; the connection's busy count
  // tells whether another writer's lock refused the BEGIN.
  const std::uint64_t busy_before = conn.busy_failures();
  QW_ASSIGN_OR_RETURN(auto tx, db::WriteTx::begin(conn),
                      ChangesetError::from(0, begin_error(std::move(_), conn.busy_failures() != busy_before)));

  // The checks read the state the change set writes over, under the lock.
  std::vector<ChangesetStep> steps;
  steps.reserve(step_count_upper_bound(commands));
  std::vector<CommandResult> results;
  results.reserve(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    QW_ASSIGN_OR_RETURN(auto r, expand_command(conn, commands[i], i, steps), ChangesetError::from(i, _));
    results.push_back(std::move(r));
    if (owned != nullptr) (*owned)[i] = ChangesetCommand();
  }
  // The emptied commands' array goes too, before the writes: a change set of
  // many small commands holds an entry per command. `commands` is not read
  // after this.
  if (owned != nullptr) base::release(*owned);
  std::expected<Applied, StageFailure> applied = std::unexpected(StageFailure{std::nullopt, QwError::Database("")});
  try {
    applied = apply_in_transaction(*tx, std::move(steps), files_by_command, description, narrative);
  } catch (const cascade::engine::FatalError& e) {
    // A bracket that could not persist its raws: the engine is this call's
    // own and goes with it; the transaction rolls back.
    applied = std::unexpected(StageFailure{std::nullopt, spreadsheet::map_fatal_verb_error(e)});
  }
  if (!applied) {
    const std::size_t index = applied.error().command.value_or(0);
    return std::unexpected(ChangesetError::from(index, applied.error().error));
  }
  // The counter moves in the change set's own transaction: a desktop write
  // that takes the file's lock after this commit reads it moved.
  ChangesetOutcome out;
  out.changeset_seq = applied->seq;
  auto bumped = db::bump_external_change_seq(*tx);
  if (bumped) {
    out.external_change_seq = *bumped;
  } else {
    base::log::error(kChangesetLogTarget,
                     "external_change_seq bump failed before the commit of changeset {}; it commits without "
                     "moving the counter, so a running desktop program sees it only once the counter next moves: {}",
                     applied->seq, bumped.error().message());
  }
  QW_TRY(tx->commit(), ChangesetError::from(0, _));
  out.touched_cells = applied->touched_cells.take_keys();
  out.touched_markups = std::move(applied->touched_markups);
  out.affected_sheets = std::move(applied->affected_sheets);
  for (auto& [i, files] : files_by_command) {
    if (results[i].failed_files) *results[i].failed_files = std::move(files.failed);
  }
  // The insert-row steps ran in command order, each command's in handle order.
  std::size_t inserted = 0;
  for (CommandResult& r : results) {
    if (!r.row_ids) continue;
    for (std::string& id : *r.row_ids) {
      if (inserted < applied->inserted_rows.size()) id = std::move(applied->inserted_rows[inserted++]);
    }
  }
  out.command_results = std::move(results);
  return out;
}

}  // namespace

std::expected<ChangesetOutcome, ChangesetError> apply_changeset(sql::Connection& conn,
                                                                std::span<const ChangesetCommand> commands,
                                                                std::string_view description,
                                                                const std::optional<std::string>& narrative,
                                                                const ApplyOptions& options) {
  return apply_commands(conn, commands, nullptr, description, narrative, options);
}

std::expected<ChangesetOutcome, ChangesetError> apply_changeset(sql::Connection& conn,
                                                                std::vector<ChangesetCommand>&& commands,
                                                                std::string_view description,
                                                                const std::optional<std::string>& narrative,
                                                                const ApplyOptions& options) {
  std::vector<ChangesetCommand> owned = std::move(commands);
  return apply_commands(conn, owned, &owned, description, narrative, options);
}

QwResult<bool> markup_exists_under_hash(sql::Connection& conn, std::string_view content_hash,
                                        std::string_view markup_id) {
  QW_ASSIGN_OR_RETURN(auto stored, db::markups::content_hash_of(conn, markup_id));
  return stored && *stored == content_hash;
}

QwResult<void> check_sheet_not_live(sql::Connection& conn, std::string_view sheet_id, SheetChange change) {
  QW_ASSIGN_OR_RETURN(auto sheet, db::get_worksheet(conn, sheet_id));
  if (!sheet.is_live()) return {};
  if (change == SheetChange::Delete) return std::unexpected(QwError::LiveSheetNotDeletable(sheet.name));
  return std::unexpected(QwError::LiveSheetNotRenamableHere(sheet.name));
}

QwResult<std::optional<std::string>> promoted_key_column_of(sql::Connection& conn, std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto sheet, db::get_worksheet(conn, sheet_id));
  if (!sheet.is_lookup_table) return std::optional<std::string>();
  QW_ASSIGN_OR_RETURN(auto columns, db::list_worksheet_columns(conn, sheet_id));
  for (const db::WorksheetColumn& c : columns) {
    if (c.is_key) return std::optional<std::string>(c.id);
  }
  return std::optional<std::string>();
}

QwResult<void> bump_sheet_generations(db::WriteTx& tx, std::span<const std::string> sheets,
                                      const std::set<std::string, std::less<>>& skip) {
  for (const std::string& sheet : sheets) {
    if (skip.contains(sheet)) continue;
    QW_TRY(cascade::record_ops::sheet_table::raise_generation(tx.connection(), sheet));
  }
  return {};
}

}  // namespace qw::app::mcp

#include "quarrow/mcp/changeset_steps.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/crypto.hpp"
#include "base/fatal.hpp"
#include "base/release.hpp"
#include "base/sql_text.hpp"
#include "base/try.hpp"
#include "cascade/engine/fatal.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "cascade/record_ops/flush.hpp"
#include "cascade/record_ops/row_table.hpp"
#include "cascade/record_ops/rows.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "cascade/verbs/cell_verbs.hpp"
#include "cascade/verbs/column_verbs.hpp"
#include "cascade/verbs/row_verbs.hpp"
#include "cascade/verbs/sheet_verbs.hpp"
#include "quarrow/commands/sources.hpp"
#include "quarrow/db/documents/markups.hpp"
#include "quarrow/db/documents/versions.hpp"
#include "quarrow/db/fields/field_definitions.hpp"
#include "quarrow/db/fields/property_schemas.hpp"
#include "quarrow/db/worksheets/cells.hpp"
#include "quarrow/mcp/changeset_records.hpp"
#include "quarrow/spreadsheet/markup_verbs.hpp"
#include "quarrow/spreadsheet/persistence.hpp"
#include "quarrow/spreadsheet/verb_error_map.hpp"
#include "quarrow/types/measure.hpp"

namespace qw::app::mcp {

namespace sql = base::sql;
namespace json = base::json;
namespace verbs = cascade::verbs;
namespace lang = cascade::lang;
namespace inv = cascade::record_ops::inverse;

namespace {

template <class... F>
struct StepVisitor : F... {
  using F::operator()...;
};
template <class... F>
StepVisitor(F...) -> StepVisitor<F...>;

// One structural verb in its own bracket: the bracket is closed after a
// failure as well, and the verb's error is named after its label.
template <typename Verb>
QwResult<StepOutcome> run_step_verb(StepContext& ctx, std::string_view label, Verb&& verb) {
  cascade::Bracket b({ctx.conn, ctx.engine, &ctx.undo}, cascade::BracketDriver::user());
  verbs::VerbResult r = verb(b);
  if (auto closed = b.close(); !closed && r) r = std::unexpected(std::move(closed.error()));
  if (!r) {
    const spreadsheet::StoredNames names(ctx.conn);
    return std::unexpected(
        spreadsheet::map_verb_error(spreadsheet::VerbCommand::ChangeSet, r.error(), {.label = label, .names = &names}));
  }
  return StepOutcome{};
}

// A record layer read's failure as the step reports it: a failed statement
// with the database's own text.
QwError read_error(const cascade::record_ops::RecordOpError& e) {
  if (const auto* db = e.get_if<cascade::record_ops::RecordOpError::Database>()) return QwError(db->error);
  return QwError::Database(e.message());
}

// The row an insert at `position` (1-based) left there, found in SQL.
QwResult<std::string> row_at_position(StepContext& ctx, std::string_view sheet_id, std::uint32_t position) {
  QW_ASSIGN_OR_RETURN(auto found, cascade::record_ops::stored_row_at(ctx.conn, sheet_id, position), read_error(_));
  if (!found) {
    return std::unexpected(QwError::InvalidArgument("insert_row_at: no row at position " + std::to_string(position) +
                                                    " on sheet " + std::string(sheet_id) + " to map handle"));
  }
  return std::move(*found);
}

QwResult<StepOutcome> insert_row_step(StepContext& ctx, const step::InsertRow& s) {
  std::optional<std::string> inserted;
  auto out = run_step_verb(ctx, "insert_row_at", [&](cascade::Bracket& b) -> verbs::VerbResult {
    auto r = verbs::insert_row_at(b, s.sheet_id, s.position, lang::RowSource::User, std::nullopt, std::nullopt, {});
    // The insert recorded the new row's id; reading it back here spares a
    // query per handle.
    if (r) {
      for (auto it = b.inverses().rbegin(); it != b.inverses().rend(); ++it) {
        if (const auto* ins = std::get_if<inv::InsertRow>(&*it); ins != nullptr && ins->sheet == s.sheet_id) {
          inserted = ins->row_id;
          break;
        }
      }
    }
    return r;
  });
  QW_TRY(out);
  if (!inserted) {
    QW_ASSIGN_OR_RETURN(inserted, row_at_position(ctx, s.sheet_id, s.position));
  }
  out->inserted_row_id = *inserted;
  ctx.row_handles.insert_or_assign(s.handle, std::move(*inserted));
  return out;
}

QwResult<StepOutcome> set_cell_step(StepContext& ctx, const step::SetCell& s) {
  QW_ASSIGN_OR_RETURN(auto row, resolve_row_ref(s.row, ctx.row_handles));
  lang::CellKey key(s.sheet_id, row, s.col_id);
  // A cell outside the layout is the verb's refusal; checked before the
  // write, which would otherwise fail first on a key the file lacks.
  if (!ctx.engine.cell_in_layout(s.sheet_id, row, s.col_id)) {
    return std::unexpected(spreadsheet::map_verb_error(
        spreadsheet::VerbCommand::ChangeSet,
        cascade::VerbError(cascade::VerbError::CellNotInLayout{s.sheet_id, row, s.col_id}), {"set_cell_raw"}));
  }
  QW_ASSIGN_OR_RETURN(auto stored, db::read_cell_raw(ctx.conn, s.sheet_id, row, s.col_id));
  // The stored tree goes with the stored raw into the inverse: it names the
  // cells the formula computes, whatever moved since it was typed.
  std::optional<std::vector<std::uint8_t>> stored_tree;
  if (stored) {
    QW_ASSIGN_OR_RETURN(
        auto held, cascade::record_ops::cell_table::raw_and_tree_at(ctx.conn, s.sheet_id, row, s.col_id), QwError(_));
    if (held) stored_tree = std::move(held->tree);
  }

  // The text the inverse restores; none when the write changes nothing.
  std::optional<std::string> previous;
  if (!s.raw.empty()) {
    if (!(stored && *stored == s.raw)) previous = stored.value_or(std::string());
  } else {
    QW_ASSIGN_OR_RETURN(auto default_formula, db::read_column_default_formula(ctx.conn, s.col_id));
    if (!stored) {
      previous = std::move(default_formula);
    } else if (!(stored)->empty()) {
      previous = *stored;
    }
  }

  spreadsheet::PendingCells pending;
  pending[{s.sheet_id, row}].emplace(s.col_id, s.raw);
  QW_TRY(spreadsheet::drain_pending_in_caller_tx(pending, ctx.conn));
  QW_TRY(run_step_verb(ctx, "set_cell_raw",
                       [&](cascade::Bracket& b) { return verbs::set_cell_raw(b, key, s.raw, false); }));
  ctx.touched_cells.add(key);

  StepOutcome out;
  out.own_cell_inverse.emplace();
  if (previous) {
    const bool from_stored = stored && *stored == *previous;
    inv::SetCellRaw restore = inv::restore_cell(std::move(key), std::move(*previous),
                                                from_stored ? std::move(stored_tree) : std::nullopt, !stored);
    out.own_cell_inverse->push_back({cascade::record_ops::InverseOp(std::move(restore))});
  }
  return out;
}

QwResult<std::optional<MarkupRow>> stored_markup(sql::Connection& conn, std::string_view content_hash,
                                                 std::string_view markup_id) {
  QW_ASSIGN_OR_RETURN(auto all, db::markups::load(conn, content_hash));
  for (MarkupRow& m : all) {
    if (m.id == markup_id) return std::optional<MarkupRow>(std::move(m));
  }
  return std::optional<MarkupRow>();
}

// The change set's time, read from the database's clock once per change set.
QwResult<std::string> changeset_stamp(StepContext& ctx) {
  std::string local;
  std::string& stamp = ctx.stamp != nullptr ? *ctx.stamp : local;
  if (stamp.empty()) {
    QW_ASSIGN_OR_RETURN(auto now, ctx.conn.query_scalar<std::string>("SELECT strftime('%Y-%m-%dT%H:%M:%SZ', 'now')"),
                        QwError(_));
    stamp = std::move(now);
  }
  return stamp;
}

QwResult<StepOutcome> upsert_markup_step(StepContext& ctx, const step::UpsertMarkup& s) {
  const MarkupRow& m = *s.markup;
  QW_ASSIGN_OR_RETURN(auto before, stored_markup(ctx.conn, m.content_hash, m.id));
  if (!before) {
    QW_TRY(db::require_version(ctx.conn, m.content_hash));
  }
  // A markup sent without its times carries the change set's: created now
  // (an update keeps its stored creation time) and updated now.
  std::string created_at = m.created_at, updated_at = m.updated_at;
  if (created_at.empty() || updated_at.empty()) {
    QW_ASSIGN_OR_RETURN(auto now, changeset_stamp(ctx));
    if (created_at.empty()) created_at = now;
    if (updated_at.empty()) updated_at = now;
  }
  QW_TRY(ctx.conn.execute(
             "INSERT INTO markups (id, content_hash, page, type, data, quantity, unit,\n"
             "                     markup_height, markup_wall_thickness, created_at, updated_at)\n"
             "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)\n"
             "         ON CONFLICT(id) DO UPDATE SET\n"
             "             page = excluded.page, type = excluded.type, data = excluded.data,\n"
             "             quantity = excluded.quantity, unit = excluded.unit, updated_at = excluded.updated_at",
             m.id, m.content_hash, m.page, m.type, m.data, m.quantity, m.unit, m.markup_height, m.markup_wall_thickness,
             created_at, updated_at),
         QwError(_));
  auto extrusion = db::markups::set_markup_extrusion(ctx.conn, m.id, m.markup_height, m.markup_wall_thickness);
  QW_TRY(extrusion);
  ctx.touched_markups.push_back(m.id);
  StepOutcome out;
  if (before) {
    out.side_inverse = SideInverse(side::RestoreMarkup{std::move(*before), {}});
  } else {
    out.side_inverse = SideInverse(side::DeleteMarkup{m.content_hash, m.id});
  }
  return out;
}

QwResult<StepOutcome> delete_markup_step(StepContext& ctx, const step::DeleteMarkup& s) {
  QW_ASSIGN_OR_RETURN(auto before, stored_markup(ctx.conn, s.content_hash, s.markup_id));
  if (!before) return std::unexpected(QwError::MarkupNotFound(s.markup_id));
  QW_ASSIGN_OR_RETURN(auto cascade_rows, capture_linked_cascade(ctx.conn, s.markup_id));
  // The rows around the markup's rows as they stand before these go: the
  // column defaults follow them from this order.
  std::set<std::string> sheets;
  for (const auto& row : cascade_rows.rows) sheets.insert(row.worksheet_id);
  QW_ASSIGN_OR_RETURN(auto rows_before, spreadsheet::read_row_orders_for_defaults(ctx.conn, sheets));
  QW_TRY(db::markups::delete_markup(ctx.conn, s.markup_id));
  // The texts' inverses go into the step's record: a default that named the
  // markup's own row reads "#REF!" now, and a revert must find its old text.
  for (spreadsheet::StoredRowOrder& order : rows_before) {
    QW_TRY(spreadsheet::follow_stored_row_order(ctx.conn, ctx.engine, std::move(order), &ctx.undo));
  }
  ctx.touched_markups.push_back(s.markup_id);
  StepOutcome out;
  out.side_inverse = SideInverse(side::RestoreMarkup{std::move(*before), std::move(cascade_rows)});
  return out;
}

QwResult<StepOutcome> set_field_step(StepContext& ctx, const step::SetField& s) {
  QW_ASSIGN_OR_RETURN(auto values, db::get_field_values(ctx.conn, s.scope, s.target_id));
  std::optional<json::Value> previous;
  if (const json::Value* v = values.find(s.key)) previous = *v;
  QW_TRY(db::set_field_value(ctx.conn, s.scope, s.target_id, s.key, s.value.value_or(json::Value())));
  auto hook = run_step_verb(ctx, "fire_scope_membership_shift", [&](cascade::Bracket& b) {
    return verbs::fire_scope_membership_shift(b, s.key, std::nullopt);
  });
  QW_TRY(hook);
  StepOutcome out;
  out.side_inverse = SideInverse(side::RestoreField{s.scope, s.target_id, s.key, std::move(previous)});
  return out;
}

side::RestorePropertySchema restore_of(db::PropertySchema p) {
  return {std::move(p.id), std::move(p.label), std::move(p.type), std::move(p.options), p.position};
}

QwResult<StepOutcome> add_source_step(StepContext& ctx, const step::AddSource& s) {
  if (ctx.files == nullptr) return std::unexpected(QwError::InvalidArgument("sources.add: files not prepared"));
  if (ctx.files->refusal) return std::unexpected(*ctx.files->refusal);
  QW_ASSIGN_OR_RETURN(auto tracked,
                      ctx.conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM sources WHERE path = ?1", s.path),
                      QwError(_));
  if (tracked >= 1) return std::unexpected(QwError::SourceAlreadyTracked(s.path));
  const std::filesystem::path path(s.path);
  std::string label = path.filename().string();
  if (label.empty()) label = path.parent_path().filename().string();
  if (label.empty()) label = s.path;
  const bool recursive = s.source_kind == "folder";
  QW_TRY(ctx.conn.execute("INSERT INTO sources (id, kind, path, label, recursive, added_at, watch_state)\n"
                          "         VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'), 'watching')",
                          base::uuid_v4(), s.source_kind, s.path, label, recursive),
         QwError(_));
  QW_TRY(ingest_hashed_files(ctx.conn, ctx.files->files));
  return StepOutcome{};
}

QwResult<StepOutcome> page_scale_step(StepContext& ctx, const step::SetPageScale& s) {
  if (s.page < 0) return std::unexpected(QwError::InvalidArgument("pageScales.set page must be >= 0"));
  if (!(s.ratio > 0) || !std::isfinite(s.ratio)) {
    return std::unexpected(QwError::InvalidArgument("pageScales.set ratio must be a positive finite number"));
  }
  // Any other unit would be read as millimetres.
  if (!spreadsheet::is_length_unit(s.scale_unit)) {
    return std::unexpected(QwError::InvalidArgument("pageScales.set scaleUnit must be one of " +
                                                    spreadsheet::length_units_text() + " (got \"" + s.scale_unit +
                                                    "\")"));
  }
  QW_TRY(db::require_version(ctx.conn, s.content_hash));
  QW_TRY(upsert_page_scale(ctx.conn, s.content_hash, s.page, s.ratio, s.scale_unit));
  QW_TRY(spreadsheet::refresh_live_for_hash(ctx.conn, ctx.engine, s.content_hash));
  return StepOutcome{};
}

QwResult<StepOutcome> apply_step(StepContext& ctx, const StepKind& kind) {
  return std::visit(
      StepVisitor{
          [&](const step::CreateSheet& s) {
            return run_step_verb(ctx, "create_sheet",
                                 [&](cascade::Bracket& b) { return verbs::create_sheet(b, s.sheet_id, s.name, "custom"); });
          },
          [&](const step::AddColumn& s) {
            return run_step_verb(ctx, "create_column_at", [&](cascade::Bracket& b) {
              return verbs::create_column_at(b, s.sheet_id, s.position, s.col_id, lang::ColumnSource{}, s.label,
                                             std::nullopt, {});
            });
          },
          [&](const step::InsertRow& s) { return insert_row_step(ctx, s); },
          [&](const step::DeleteRow& s) {
            return run_step_verb(ctx, "delete_row_at",
                                 [&](cascade::Bracket& b) { return verbs::delete_row_at(b, s.sheet_id, s.position); });
          },
          [&](const step::DeleteColumn& s) {
            return run_step_verb(ctx, "delete_column_at", [&](cascade::Bracket& b) {
              return verbs::delete_column_at(b, s.sheet_id, s.position);
            });
          },
          [&](const step::SetCell& s) { return set_cell_step(ctx, s); },
          [&](const step::UpsertMarkup& s) { return upsert_markup_step(ctx, s); },
          [&](const step::DeleteMarkup& s) { return delete_markup_step(ctx, s); },
          [&](const step::SetField& s) { return set_field_step(ctx, s); },
          [&](const step::IngestDocument&) -> QwResult<StepOutcome> {
            if (ctx.files == nullptr) {
              return std::unexpected(QwError::InvalidArgument("documents.ingest: file not prepared"));
            }
            if (ctx.files->refusal) return std::unexpected(*ctx.files->refusal);
            QW_TRY(ingest_hashed_files(ctx.conn, ctx.files->files));
            return StepOutcome{};
          },
          [&](const step::AddSource& s) { return add_source_step(ctx, s); },
          [&](const step::LinkVersions& s) -> QwResult<StepOutcome> {
            QW_TRY(db::link_version_in_tx(ctx.conn, s.source_hash, s.target_hash));
            return StepOutcome{};
          },
          [&](const step::Promote& s) {
            return run_step_verb(ctx, "set_promoted",
                                 [&](cascade::Bracket& b) { return verbs::set_promoted(b, s.sheet_id, s.key_col_id); });
          },
          [&](const step::Demote& s) {
            return run_step_verb(ctx, "set_demoted", [&](cascade::Bracket& b) { return verbs::set_demoted(b, s.sheet_id); });
          },
          [&](const step::SetKeyColumn& s) {
            return run_step_verb(ctx, "change_key_column", [&](cascade::Bracket& b) {
              return verbs::change_key_column(b, s.sheet_id, s.key_col_id);
            });
          },
          [&](const step::SetDefaultFormula& s) {
            return run_step_verb(ctx, "update_column_metadata", [&](cascade::Bracket& b) {
              verbs::ColumnMetadataChange change;
              change.default_formula = s.formula;
              return verbs::update_column_metadata(b, s.col_id, change);
            });
          },
          [&](const step::RenameColumn& s) {
            return run_step_verb(ctx, "rename_column", [&](cascade::Bracket& b) {
              return verbs::rename_column(b, s.sheet_id, s.col_id, s.new_name);
            });
          },
          [&](const step::RenameSheet& s) {
            return run_step_verb(ctx, "rename_sheet",
                                 [&](cascade::Bracket& b) { return verbs::rename_sheet(b, s.sheet_id, s.new_name); });
          },
          [&](const step::DeleteSheet& s) {
            return run_step_verb(ctx, "delete_sheet",
                                 [&](cascade::Bracket& b) { return verbs::delete_sheet(b, s.sheet_id); });
          },
          [&](const step::MoveColumn& s) {
            return run_step_verb(ctx, "move_column", [&](cascade::Bracket& b) {
              return verbs::move_column(b, s.sheet_id, s.col_id, s.position);
            });
          },
          [&](const step::SetPageScale& s) { return page_scale_step(ctx, s); },
          [&](const step::CreateSchema& s) -> QwResult<StepOutcome> {
            auto r = db::insert_property_schema(ctx.conn, s.schema_id, s.label, s.schema_type, s.options);
            QW_TRY(r);
            StepOutcome out;
            out.side_inverse = SideInverse(side::DeletePropertySchema{s.schema_id});
            return out;
          },
          [&](const step::UpdateSchema& s) -> QwResult<StepOutcome> {
            QW_ASSIGN_OR_RETURN(auto before, db::get_property_schema(ctx.conn, s.schema_id));
            auto r = db::update_property_schema(ctx.conn, s.schema_id, s.label, s.schema_type, s.options);
            QW_TRY(r);
            StepOutcome out;
            out.side_inverse = SideInverse(restore_of(std::move(before)));
            return out;
          },
          [&](const step::DeleteSchema& s) -> QwResult<StepOutcome> {
            QW_ASSIGN_OR_RETURN(auto before, db::get_property_schema(ctx.conn, s.schema_id));
            QW_TRY(db::delete_property_schema(ctx.conn, s.schema_id));
            StepOutcome out;
            out.side_inverse = SideInverse(restore_of(std::move(before)));
            return out;
          },
      },
      kind);
}

// ------------------------------------------------------------ runs of steps

// Insert-row steps at P, P + 1, ... of one sheet as one batch of rows. A
// refusal can only come from the first row's checks (the later positions
// follow it), so it is that step's; each step gets the InsertRow its own
// insert would have recorded.
std::expected<void, RunFailure> insert_row_run(StepContext& ctx, std::span<const ChangesetStep> run,
                                               const StepOutcomeSink& sink) {
  const auto& head = std::get<step::InsertRow>(run.front().kind);
  std::vector<std::string> ids;
  auto out = run_step_verb(ctx, "insert_row_at", [&](cascade::Bracket& b) -> verbs::VerbResult {
    auto r = verbs::insert_rows_at(b, head.sheet_id, head.position, lang::RowSource::User, std::nullopt,
                                   std::nullopt, std::vector<verbs::RowCells>(run.size()));
    if (r) {
      for (auto it = b.inverses().rbegin(); it != b.inverses().rend(); ++it) {
        if (const auto* ins = std::get_if<inv::InsertRows>(&*it); ins != nullptr && ins->sheet == head.sheet_id) {
          ids = ins->row_ids;
          break;
        }
      }
    }
    return r;
  });
  QW_TRY(out, (RunFailure{0, std::move(_)}));
  for (std::size_t i = 0; i < run.size(); ++i) {
    const auto& s = std::get<step::InsertRow>(run[i].kind);
    std::string id;
    if (ids.size() == run.size()) {
      id = std::move(ids[i]);
    } else {
      QW_ASSIGN_OR_RETURN(auto found, row_at_position(ctx, s.sheet_id, s.position), (RunFailure{i, std::move(_)}));
      id = std::move(found);
    }
    ctx.row_handles.insert_or_assign(s.handle, id);
    StepOutcome step_out;
    step_out.inserted_row_id = id;
    step_out.own_cell_inverse.emplace();
    step_out.own_cell_inverse->push_back(
        {cascade::record_ops::InverseOp(inv::InsertRow{s.sheet_id, s.position, std::move(id)})});
    sink(std::move(step_out));
  }
  return {};
}

// Delete-row steps on one sheet, each position counted after the steps
// before it, as one removal: the rows they name are found first (a Fenwick
// tree over the rows still there), then taken out together, each step with
// the DeleteRow its own delete would have recorded. From the first position
// out of range on, and for the whole run when the removal is refused (a row
// of the engine's region, a failed read), the steps go one by one, so each
// keeps its own error.
std::expected<void, RunFailure> delete_row_run(StepContext& ctx, std::span<const ChangesetStep> run,
                                               const StepOutcomeSink& sink) {
  const std::string& sheet = std::get<step::DeleteRow>(run.front().kind).sheet_id;
  const cascade::engine::SheetLayout* layout = ctx.engine.find_layout(sheet);
  const std::uint32_t n = layout != nullptr ? layout->row_count() : 0;
  std::vector<std::uint32_t> tree(static_cast<std::size_t>(n) + 1, 0);
  for (std::uint32_t i = 1; i <= n; ++i) {
    ++tree[i];
    if (const std::uint32_t up = i + (i & (~i + 1)); up <= n) tree[up] += tree[i];
  }
  std::uint32_t top = 1;
  while (top <= n / 2) top *= 2;
  std::vector<std::string> ids;
  std::size_t together = 0;
  for (; together < run.size(); ++together) {
    const std::uint32_t p = std::get<step::DeleteRow>(run[together].kind).position;
    if (p < 1 || p > n - together) break;
    // The p-th row still there.
    std::uint32_t at = 0, left = p;
    for (std::uint32_t step = top; step > 0; step /= 2) {
      if (at + step <= n && tree[at + step] < left) {
        at += step;
        left -= tree[at];
      }
    }
    ++at;
    ids.push_back(layout->rows()[at - 1]);
    for (std::uint32_t i = at; i <= n; i += i & (~i + 1)) --tree[i];
  }

  std::size_t next = 0;
  if (together > 1) {
    auto out = run_step_verb(ctx, "delete_row_at", [&](cascade::Bracket& b) {
      return verbs::delete_rows_in_turn(b, sheet, ids);
    });
    if (out) {
      auto entry = ctx.undo.pop_undo();
      if (!entry || entry->ops.size() != together) base::fatal("delete_rows_in_turn did not record one delete per row");
      for (cascade::record_ops::InverseOp& op : entry->ops) {
        StepOutcome step_out;
        step_out.own_cell_inverse.emplace();
        step_out.own_cell_inverse->push_back({std::move(op)});
        sink(std::move(step_out));
      }
      next = together;
    }
  }
  for (std::size_t i = next; i < run.size(); ++i) {
    QW_ASSIGN_OR_RETURN(auto out, apply_changeset_verb(ctx, run[i]), (RunFailure{i, std::move(_)}));
    sink(std::move(out));
  }
  return {};
}

// The stored state of the rows a set-cell run writes: whether the sheet
// stores each row, and its cells. Row ids are random, so the rows are read in
// key order, all before the run's first write, rather than in run order
// (which would visit the indexes at random); the state is then kept in step
// with the run's own writes. A row a step outside the run's writes may have
// changed is forgotten and read again when next needed.
class RunRows {
 public:
  struct Row {
    bool stored = false;
    // Column id -> raw; the texts live in the steps or in `read_`.
    std::vector<std::pair<std::string_view, std::string_view>> cells;
    // Columns whose text above a step of the run wrote, not the file.
    std::vector<std::string_view> written;
    bool written_here(std::string_view col) const {
      return std::find(written.begin(), written.end(), col) != written.end();
    }
    std::string_view* find(std::string_view col) {
      for (auto& [c, raw] : cells) {
        if (c == col) return &raw;
      }
      return nullptr;
    }
  };

  RunRows(sql::Connection& conn, std::string_view sheet) : conn_(conn), sheet_(sheet) {}

  // `sheet_rows`: about how many rows the sheet has.
  QwResult<void> read_all(std::vector<std::string> rows, std::size_t sheet_rows) {
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    // For a large share of the sheet's rows, which of them the sheet stores
    // is learnt in one pass over its rows in table order: looking each up by
    // id would visit the rows table at random.
    std::optional<std::unordered_set<std::string>> sheet_ids;
    if (rows.size() >= 256 && rows.size() * 4 >= sheet_rows) {
      QW_ASSIGN_OR_RETURN(auto ids, cascade::record_ops::stored_row_ids(conn_, sheet_), read_error(_));
      sheet_ids.emplace();
      sheet_ids->reserve(ids.size());
      for (std::string& id : ids) sheet_ids->insert(std::move(id));
    }
    for (std::string& row : rows) {
      const std::optional<bool> stored =
          sheet_ids ? std::optional<bool>(sheet_ids->contains(row)) : std::nullopt;
      QW_TRY(read(std::move(row), stored));
    }
    return {};
  }
  // The row's state; the map's nodes stay where they are, so the key and
  // the state may be held on to until `forget`.
  QwResult<std::pair<const std::string*, Row*>> get(const std::string& row) {
    auto it = rows_.find(row);
    if (it == rows_.end()) {
      QW_ASSIGN_OR_RETURN(it, read(row));
    }
    return std::pair{&it->first, &it->second};
  }
  void forget(const std::string& row) { rows_.erase(row); }

 private:
  using Map = std::unordered_map<std::string, Row>;
  // `known`: whether the sheet stores the row, when already known.
  QwResult<Map::iterator> read(std::string row, std::optional<bool> known = std::nullopt) {
    Row state;
    if (known) {
      state.stored = *known;
    } else {
      QW_ASSIGN_OR_RETURN(auto stored, cascade::record_ops::row_table::stored(conn_, sheet_, row), QwError(_));
      state.stored = stored;
    }
    if (state.stored) {
      auto cells = cascade::record_ops::cell_table::each_in_row(
          conn_, sheet_, row, [&](std::string stored_col, std::string stored_raw) {
            const std::string_view col = read_.emplace_back(std::move(stored_col));
            const std::string_view raw = read_.emplace_back(std::move(stored_raw));
            if (std::string_view* at = state.find(col)) {
              *at = raw;
            } else {
              state.cells.emplace_back(col, raw);
            }
          });
      QW_TRY(cells, QwError(_));
    }
    return rows_.insert_or_assign(std::move(row), std::move(state)).first;
  }

  sql::Connection& conn_;
  std::string sheet_;
  Map rows_;
  std::deque<std::string> read_;  // the texts read from the file
};

// The cell writes of a set-cell run, held back and written together in key
// order, so that the three indexes of the cells table grow in order rather
// than at random. A cell the run creates gets the row id (rowid) it would
// have got written in step order, so the table's physical order is the same;
// a cell written twice keeps its last text.
class HeldCellWrites {
 public:
  HeldCellWrites(sql::Connection& conn, cascade::record_ops::CellWrites& writes, std::string_view sheet)
      : conn_(conn), writes_(writes), sheet_(sheet) {}

  void reserve(std::size_t writes) { held_.reserve(writes); }
  // `row`, `col`, `raw` and `blob` (null for none) outlive the next `write_out`.
  void hold(std::size_t step, const std::string* row, std::string_view col, std::string_view raw,
            const std::string* blob, bool created) {
    held_.push_back(Held{row, col, raw, blob, step, created ? created_++ : kNotCreated});
  }

  std::expected<void, RunFailure> write_out() {
    if (held_.empty()) return {};
    std::expected<void, RunFailure> out = write_in_key_order();
    held_.clear();
    created_ = 0;
    return out;
  }

 private:
  static constexpr std::int64_t kNotCreated = -1;
  struct Held {
    const std::string* row;
    std::string_view col, raw;
    const std::string* blob;
    std::size_t step;
    std::int64_t created;  // the order among the cells the run creates; kNotCreated for a stored cell
  };

  static std::optional<sql::BlobView> view(const std::string* blob) {
    if (blob == nullptr) return std::nullopt;
    return sql::BlobView{std::span(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size())};
  }
  static std::optional<std::string_view> text(const std::string* blob) {
    if (blob == nullptr) return std::nullopt;
    return std::string_view(*blob);
  }

  // Every write in step order, as each step would make it.
  std::expected<void, RunFailure> write_in_step_order() {
    for (const Held& h : held_) {
      QW_TRY(writes_.write_raw_with_blob(sheet_, *h.row, h.col, h.raw, text(h.blob)), (RunFailure{h.step, QwError(_)}));
    }
    return {};
  }

  std::expected<void, RunFailure> write_in_key_order() {
    // A new cell's rowid is one more than the largest in the table.
    std::int64_t base = 0;
    if (created_ > 0) {
      QW_ASSIGN_OR_RETURN(auto last, cascade::record_ops::cell_table::rowid_bound(conn_),
                          (RunFailure{held_.front().step, QwError(_)}));
      base = last;
      // Near the end of the range SQLite picks rowids of its own.
      if (base > std::numeric_limits<std::int64_t>::max() - created_) return write_in_step_order();
    }
    // Sorted first on the row id's first eight bytes, held in the list, so
    // that the sort seldom reads the rows' scattered strings.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keys(held_.size());
    for (std::uint32_t i = 0; i < keys.size(); ++i) {
      const std::string& row = *held_[i].row;
      std::uint64_t prefix = 0;
      for (std::size_t k = 0; k < 8; ++k) prefix = (prefix << 8) | (k < row.size() ? std::uint8_t(row[k]) : 0u);
      keys[i] = {prefix, i};
    }
    std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      const Held& x = held_[a.second];
      const Held& y = held_[b.second];
      if (const int c = x.row->compare(*y.row); c != 0) return c < 0;
      if (const int c = x.col.compare(y.col); c != 0) return c < 0;
      return a.second < b.second;
    });
    std::vector<std::uint32_t> order(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].second;
    base::release(keys);
    QW_ASSIGN_OR_RETURN(auto insert, conn_.prepare_cached(cascade::record_ops::cell_table::kInsertWithRowidSql),
                        (RunFailure{held_.front().step, QwError(_)}));
    for (std::size_t i = 0; i < order.size();) {
      // The cell's writes, oldest first: the first says whether the run
      // creates it, the last what it holds.
      std::size_t end = i + 1;
      const Held& first = held_[order[i]];
      while (end < order.size() && *held_[order[end]].row == *first.row && held_[order[end]].col == first.col) ++end;
      const Held& last_write = held_[order[end - 1]];
      if (first.created == kNotCreated) {
        QW_TRY(writes_.write_raw_with_blob(sheet_, *first.row, first.col, last_write.raw, text(last_write.blob)),
               (RunFailure{first.step, QwError(_)}));
      } else {
        insert.reset();
        auto b = insert.bind_all(base + 1 + first.created, std::string_view(sheet_), std::string_view(*first.row),
                                 first.col, last_write.raw, view(last_write.blob));
        auto r = b ? insert.execute() : sql::Result<std::int64_t>(std::unexpected(b.error()));
        insert.reset();
        QW_TRY(r, (RunFailure{first.step, QwError(_)}));
      }
      i = end;
    }
    return {};
  }

  sql::Connection& conn_;
  cascade::record_ops::CellWrites& writes_;
  std::string sheet_;
  std::vector<Held> held_;
  std::int64_t created_ = 0;
};

// Set-cell steps on one sheet. A raw that is not empty, on a stored row and
// a cell of the engine's layout, is written here: the text to restore from
// the row's stored cells, the write with the statement the drain uses (a
// formula with the tree the drain would store, parsed against one world of
// shapes: no step of the run changes a shape), the sheet's generation raised
// once per step (added up and written before anything else could read it).
// Every other step runs on its own, which also gives it its own error; the
// writes held back are written before it.
std::expected<void, RunFailure> set_cell_run(StepContext& ctx, std::span<const ChangesetStep> run,
                                             const StepOutcomeSink& sink) {
  const std::string& sheet = std::get<step::SetCell>(run.front().kind).sheet_id;
  QW_ASSIGN_OR_RETURN(auto writes, cascade::record_ops::CellWrites::prepare(ctx.conn), (RunFailure{0, QwError(_)}));
  std::optional<spreadsheet::ParseWorld> own_world;
  auto world = [&]() -> spreadsheet::ParseWorld& {
    if (ctx.formulas != nullptr) return *ctx.formulas;
    if (!own_world) own_world.emplace(ctx.conn);
    return *own_world;
  };
  std::int64_t raises = 0;
  auto raise_generation = [&](std::size_t blamed) -> std::expected<void, RunFailure> {
    if (raises == 0) return {};
    QW_TRY(cascade::record_ops::sheet_table::raise_generation_by(ctx.conn, sheet, raises),
           (RunFailure{blamed, QwError(_)}));
    raises = 0;
    return {};
  };

  // The checks that need no file, and the rows of the steps that pass them.
  // Each row id where it is kept (the step, or the handles, which no
  // set-cell step changes) rather than a copy per cell.
  std::vector<const std::string*> rows(run.size(), nullptr);
  std::vector<bool> candidate(run.size(), false);
  std::vector<std::string> to_read;
  for (std::size_t i = 0; i < run.size(); ++i) {
    const auto& s = std::get<step::SetCell>(run[i].kind);
    const std::string* row = &s.row.text;
    if (s.row.kind != RowRef::Kind::Id) {
      auto handle = ctx.row_handles.find(s.row.text);
      if (handle == ctx.row_handles.end()) continue;
      row = &handle->second;
    }
    if (!s.raw.empty() && ctx.engine.cell_in_layout(sheet, *row, s.col_id)) {
      candidate[i] = true;
      // A row's cells mostly come one after another: each row is listed
      // once per stretch rather than once per cell.
      if (to_read.empty() || to_read.back() != *row) to_read.push_back(*row);
    }
    rows[i] = row;
  }
  RunRows stored(ctx.conn, sheet);
  const cascade::engine::SheetLayout* layout = ctx.engine.find_layout(sheet);
  QW_TRY(stored.read_all(std::move(to_read), layout != nullptr ? layout->row_count() : 0),
         (RunFailure{0, std::move(_)}));
  HeldCellWrites held(ctx.conn, writes, sheet);
  held.reserve(run.size());
  // A formula's tree depends on its text and the shapes alone, and no step
  // of the run changes a shape: rows of one formula share one parse and one
  // tree. Keyed by the steps' own texts, which outlive the run.
  std::unordered_map<std::string_view, std::string> blobs;

  for (std::size_t i = 0; i < run.size(); ++i) {
    const auto& s = std::get<step::SetCell>(run[i].kind);
    std::pair<const std::string*, RunRows::Row*> row{nullptr, nullptr};
    if (candidate[i]) {
      QW_ASSIGN_OR_RETURN(auto got, stored.get(*rows[i]), (RunFailure{i, std::move(_)}));
      if (got.second->stored) row = got;
    }
    if (row.second == nullptr) {
      QW_TRY(held.write_out());
      QW_TRY(raise_generation(i));
      QW_ASSIGN_OR_RETURN(auto out, apply_changeset_verb(ctx, run[i]), (RunFailure{i, std::move(_)}));
      // A clear or a write of its own changes the row's stored cells.
      if (rows[i]) stored.forget(*rows[i]);
      sink(std::move(out));
      continue;
    }

    std::optional<std::string> previous;
    std::optional<std::vector<std::uint8_t>> previous_tree;
    std::string_view* at = row.second->find(s.col_id);
    const bool absent = at == nullptr;
    if (absent) {
      previous.emplace();
    } else if (*at != s.raw) {
      previous = std::string(*at);
      // The tree beside a replaced formula goes with its text into the
      // inverse: an earlier step's own, or the file's.
      if (previous->front() == '=') {
        if (row.second->written_here(s.col_id)) {
          if (auto held_tree = blobs.find(*at); held_tree != blobs.end()) {
            previous_tree.emplace(held_tree->second.begin(), held_tree->second.end());
          }
        } else {
          QW_ASSIGN_OR_RETURN(auto cell,
                              cascade::record_ops::cell_table::raw_and_tree_at(ctx.conn, sheet, *row.first, s.col_id),
                              (RunFailure{i, QwError(_)}));
          if (cell) previous_tree = std::move(cell->tree);
        }
      }
    }
    const std::string* blob = nullptr;
    if (s.raw.front() == '=') {
      if (auto known = blobs.find(s.raw); known != blobs.end()) {
        blob = &known->second;
      } else {
        QW_ASSIGN_OR_RETURN(auto made, spreadsheet::formula_ast_blob(s.raw, world(), sheet, *row.first, s.col_id),
                            (RunFailure{i, std::move(_)}));
        // A formula that does not parse is parsed again each time, so that
        // each cell logs its own warning.
        if (made) blob = &blobs.emplace(s.raw, std::move(*made)).first->second;
      }
    }
    held.hold(i, row.first, s.col_id, s.raw, blob, absent);
    ++raises;
    if (absent) {
      row.second->cells.emplace_back(s.col_id, s.raw);
    } else {
      *at = s.raw;
    }
    if (!row.second->written_here(s.col_id)) row.second->written.push_back(s.col_id);

    lang::CellKey key(sheet, *row.first, s.col_id);
    ctx.touched_cells.add(key);
    StepOutcome out;
    out.own_cell_inverse.emplace();
    if (previous) {
      out.own_cell_inverse->push_back(
          {cascade::record_ops::InverseOp(
              inv::restore_cell(std::move(key), std::move(*previous), std::move(previous_tree), absent))});
    }
    sink(std::move(out));
  }
  QW_TRY(held.write_out());
  return raise_generation(run.size() - 1);
}

StepFiles hashed(std::vector<std::string> paths, const HashFileFn& hash) {
  StepFiles out;
  for (std::string& p : paths) {
    auto h = hash(std::filesystem::path(p));
    if (h) out.files.push_back({std::move(p), std::move(*h)});
    else out.failed.push_back({std::move(p), std::string(h.error().code())});
  }
  return out;
}

}  // namespace

std::optional<std::string_view> step_sheet(const StepKind& kind) {
  return std::visit(
      [](const auto& s) -> std::optional<std::string_view> {
        if constexpr (requires { s.sheet_id; }) {
          return std::string_view(s.sheet_id);
        } else {
          return std::nullopt;
        }
      },
      kind);
}

StepFiles prepare_step_files(const StepKind& kind, const HashFileFn& hash) {
  if (const auto* ingest = std::get_if<step::IngestDocument>(&kind)) {
    StepFiles out;
    auto h = hash(std::filesystem::path(ingest->path));
    if (!h) {
      out.refusal = std::move(h.error());
    } else {
      out.files.push_back({ingest->path, std::move(*h)});
    }
    return out;
  }
  const auto* add = std::get_if<step::AddSource>(&kind);
  if (add == nullptr) return {};
  StepFiles out;
  std::error_code ec;
  const std::filesystem::path path(add->path);
  if (add->source_kind == "folder") {
    if (!std::filesystem::is_directory(path, ec)) {
      out.refusal = QwError::SourceNotFound(add->path);
      return out;
    }
    commands::SourceListing listing = commands::list_source_pdfs(add->path, true, nullptr);
    StepFiles walked = hashed(std::move(listing.files), hash);
    for (const std::string& raw : listing.undecodable) walked.failed.push_back(db::undecodable_path_failure(raw));
    return walked;
  }
  if (add->source_kind == "file") {
    if (!std::filesystem::is_regular_file(path, ec)) {
      out.refusal = QwError::SourceNotFound(add->path);
      return out;
    }
    if (!base::ascii_iequals(path.extension().string(), ".pdf")) {
      out.refusal = QwError::SourceNotPdf(add->path);
      return out;
    }
    return hashed({add->path}, hash);
  }
  out.refusal =
      QwError::InvalidArgument("sources.add: invalid kind " + add->source_kind + " (expected 'folder' or 'file')");
  return out;
}

std::size_t step_run_length(std::span<const ChangesetStep> steps, std::size_t first) {
  if (first >= steps.size()) return 0;
  std::size_t end = first + 1;
  if (const auto* head = std::get_if<step::InsertRow>(&steps[first].kind)) {
    for (std::uint32_t position = head->position; end < steps.size(); ++end) {
      const auto* next = std::get_if<step::InsertRow>(&steps[end].kind);
      if (next == nullptr || next->sheet_id != head->sheet_id || next->position != position + 1) break;
      position = next->position;
    }
  } else if (const auto* del = std::get_if<step::DeleteRow>(&steps[first].kind)) {
    for (; end < steps.size(); ++end) {
      const auto* next = std::get_if<step::DeleteRow>(&steps[end].kind);
      if (next == nullptr || next->sheet_id != del->sheet_id) break;
    }
  } else if (const auto* cell = std::get_if<step::SetCell>(&steps[first].kind)) {
    for (; end < steps.size(); ++end) {
      const auto* next = std::get_if<step::SetCell>(&steps[end].kind);
      if (next == nullptr || next->sheet_id != cell->sheet_id) break;
    }
  }
  return end - first;
}

std::expected<void, RunFailure> apply_changeset_run(StepContext& ctx, std::span<const ChangesetStep> run,
                                                    const StepOutcomeSink& sink) {
  if (run.empty()) return {};
  try {
    if (std::holds_alternative<step::InsertRow>(run.front().kind)) return insert_row_run(ctx, run, sink);
    if (std::holds_alternative<step::SetCell>(run.front().kind)) return set_cell_run(ctx, run, sink);
    if (std::holds_alternative<step::DeleteRow>(run.front().kind)) return delete_row_run(ctx, run, sink);
    for (std::size_t i = 0; i < run.size(); ++i) {
      QW_ASSIGN_OR_RETURN(auto out, apply_step(ctx, run[i].kind), (RunFailure{i, std::move(_)}));
      sink(std::move(out));
    }
    return {};
  } catch (const cascade::engine::FatalError& e) {
    // As for one step: the change set's engine goes with the call.
    return std::unexpected(RunFailure{0, spreadsheet::map_fatal_verb_error(e)});
  }
}

QwResult<std::string> resolve_row_ref(const RowRef& row, const std::unordered_map<std::string, std::string>& handles) {
  if (row.kind == RowRef::Kind::Id) return row.text;
  auto it = handles.find(row.text);
  if (it == handles.end()) {
    return std::unexpected(QwError::InvalidArgument("SetCell references row handle " + row.text +
                                                    " not created earlier in this batch"));
  }
  return it->second;
}

QwResult<void> ingest_hashed_files(sql::Connection& conn, std::vector<HashedFile> files) {
  std::stable_sort(files.begin(), files.end(), [](const HashedFile& a, const HashedFile& b) {
    return commands::path_components_less(a.path, b.path);
  });
  db::IngestLookup lookup;
  for (const HashedFile& f : files) {
    QW_TRY(db::ingest_version(conn, f.path, f.content_hash, &lookup));
  }
  return {};
}

QwResult<void> upsert_page_scale(sql::Connection& conn, std::string_view content_hash, std::int32_t page,
                                 double ratio, std::string_view unit) {
  QW_TRY(conn.execute("INSERT INTO page_scales (content_hash, page, ratio, unit)\n"
                      "         VALUES (?1, ?2, ?3, ?4)\n"
                      "         ON CONFLICT(content_hash, page) DO UPDATE SET\n"
                      "             ratio = excluded.ratio,\n"
                      "             unit = excluded.unit",
                      content_hash, page, ratio, unit),
         QwError(_));
  return {};
}

QwResult<StepOutcome> apply_changeset_verb(StepContext& ctx, const ChangesetStep& step) {
  try {
    return apply_step(ctx, step.kind);
  } catch (const cascade::engine::FatalError& e) {
    // The change set's engine is dropped with the call, so a broken bracket
    // only ends this change set (rolled back by the caller).
    return std::unexpected(spreadsheet::map_fatal_verb_error(e));
  }
}

}  // namespace qw::app::mcp

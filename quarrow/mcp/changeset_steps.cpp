/*
 * Applies the steps of a change set to the database and the spreadsheet engine, and returns or
 * records how to undo them. apply_changeset_verb calls apply_step, which picks the code for the
 * step's kind; structural changes go through run_step_verb, while markups, fields, schemas and
 * sources are written directly. The steps share one StepContext, in which insert steps register
 * row handles for later cell steps, so order matters. Where an inverse needs the old state, that
 * state is read before the write.
 */
#include "quarrow/mcp/changeset_steps.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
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
#include "quarrow/db/documents/markups.hpp"
#include "quarrow/db/documents/page_scales.hpp"
#include "quarrow/db/documents/versions.hpp"
#include "quarrow/db/fields/field_definitions.hpp"
#include "quarrow/db/fields/property_schemas.hpp"
#include "quarrow/db/sources/sources.hpp"
#include "quarrow/db/worksheets/cells.hpp"
#include "quarrow/mcp/changeset_records.hpp"
#include "quarrow/mcp/changeset_step_parts.hpp"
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

QwError read_error(const cascade::record_ops::RecordOpError& e) {
  if (const auto* db = e.get_if<cascade::record_ops::RecordOpError::Database>()) return QwError(db->error);
  return QwError::Database(e.message());
}

// Fallback for finding a row just inserted when its id wasn't among the recorded inverses. Finding
// none is an error, because the handle would have no row to map to.
QwResult<std::string> row_at_position(StepContext& ctx, std::string_view sheet_id, std::uint32_t position) {
  QW_ASSIGN_OR_RETURN(auto found, cascade::record_ops::stored_row_at(ctx.conn, sheet_id, position), read_error(_));
  if (!found) {
    return std::unexpected(QwError::InvalidArgument("insert_row_at: no row at position " + std::to_string(position) +
                                                    " on sheet " + std::string(sheet_id) + " to map handle"));
  }
  return std::move(*found);
}

namespace {

// Merges the call operators of its lambdas into one overload set, so std::visit picks by the
// step's type. A step kind that no lambda accepts fails to compile.
template <class... F>
struct StepVisitor : F... {
  using F::operator()...;
};
template <class... F>
StepVisitor(F...) -> StepVisitor<F...>;

// Inserts one row and ties the step's handle to the new row's id, so that later SetCell steps can
// name the row by handle.
QwResult<StepOutcome> insert_row_step(StepContext& ctx, const step::InsertRow& s) {
  std::optional<std::string> inserted;
  auto out = run_step_verb(ctx, "insert_row_at", [&](cascade::Bracket& b) -> verbs::VerbResult {
    auto r = verbs::insert_row_at(b, s.sheet_id, s.position, lang::RowSource::User, std::nullopt, std::nullopt, {});
    // The insert recorded the new row's id; reading it back here spares a
    // query per handle.
    if (r) {
      // Searched from the newest record back, and by sheet, since the bracket may hold other
      // inverses. This has to happen inside the lambda, while the bracket exists.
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
  // A handle used again moves to the newer row: if two inserts both carry r1, a later SetCell on
  // r1 writes to the second one's row.
  ctx.row_handles.insert_or_assign(s.handle, std::move(*inserted));
  return out;
}

// Reads what the cell holds and chooses the text a revert must bring back, writes the new text to
// the database, then runs the engine verb. The reads come first because the write replaces what
// they look for.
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
  // An absent value means the cell has no stored text, which is kept apart from a stored empty
  // text: the two lead to different inverses below.
  QW_ASSIGN_OR_RETURN(auto stored, db::read_cell_raw(ctx.conn, s.sheet_id, row, s.col_id));
  // The stored tree goes with the stored raw into the inverse: it names the
  // cells the formula computes, whatever moved since it was typed.
  std::optional<std::vector<std::uint8_t>> stored_tree;
  if (stored) {
    QW_ASSIGN_OR_RETURN(
        auto held, cascade::record_ops::cell_table::raw_and_tree_at(ctx.conn, s.sheet_id, row, s.col_id));
    if (held) stored_tree = std::move(held->tree);
  }

  // The text the inverse restores; none when the write changes nothing.
  std::optional<std::string> previous;
  if (!s.raw.empty()) {
    // Over a stored 5, writing 7 makes 5 the previous text; over a cell with nothing stored it
    // makes it empty. Writing 5 again, with no tree held, leaves previous unset.
    if (!(stored && *stored == s.raw)) {
      previous = stored.value_or(std::string());
    } else if (stored_tree) {
      // The same text over a formula whose tree names moved or gone cells
      // binds afresh: a change, which the inverse undoes with the old tree.
      std::optional<spreadsheet::ParseWorld> own;
      spreadsheet::ParseWorld& world = ctx.formulas != nullptr ? *ctx.formulas : own.emplace(ctx.conn);
      QW_ASSIGN_OR_RETURN(auto afresh, spreadsheet::binds_afresh(s.raw, *stored_tree, world, s.sheet_id));
      if (afresh) previous = *stored;
    }
  } else {
    // Clearing a cell with nothing stored takes the column's default formula as the text to bring
    // back, if there is one. A stored empty text is already clear and needs no inverse.
    QW_ASSIGN_OR_RETURN(auto default_formula, db::read_column_default_formula(ctx.conn, s.col_id));
    if (!stored) {
      previous = std::move(default_formula);
    } else if (!(stored)->empty()) {
      previous = *stored;
    }
  }

  // The text is written in the caller's transaction before the verb runs, so a refusal by the verb
  // leaves it there until that transaction is rolled back.
  spreadsheet::PendingCells pending;
  pending[{s.sheet_id, row}].emplace(s.col_id, s.raw);
  QW_TRY(spreadsheet::drain_pending_in_caller_tx(pending, ctx.write));
  QW_TRY(run_step_verb(ctx, "set_cell_raw",
                       [&](cascade::Bracket& b) { return verbs::set_cell_raw(b, key, s.raw, false); }));
  // Reached once both the write and the verb have succeeded, so a failed cell isn't marked as
  // touched. It must also stay ahead of the code below, which moves the key away.
  ctx.touched_cells.add(key);

  StepOutcome out;
  out.own_cell_inverse.emplace();
  if (previous) {
    // The old tree belongs to the stored text, so it isn't sent along with a default formula or
    // with the empty text of an unstored cell. The comparison must come before previous is moved
    // on the next line.
    const bool from_stored = stored && *stored == *previous;
    inv::SetCellRaw restore = inv::restore_cell(std::move(key), std::move(*previous),
                                                from_stored ? std::move(stored_tree) : std::nullopt, !stored);
    out.own_cell_inverse->push_back({cascade::record_ops::InverseOp(std::move(restore))});
  }
  return out;
}

QwResult<std::optional<MarkupRow>> stored_markup(sql::Connection& conn, std::string_view content_hash,
                                                 std::string_view markup_id) {
  // By its key: a step costs one markup, not the drawing it adds to.
  QW_ASSIGN_OR_RETURN(auto m, db::markups::load_by_id(conn, markup_id));
  // A markup stored under another drawing's hash counts as not found, so a delete step that names
  // the wrong drawing is refused.
  if (!m || m->content_hash != content_hash) return std::optional<MarkupRow>();
  return m;
}

// The change set's time, read from the database's clock once per change set.
QwResult<std::string> changeset_stamp(StepContext& ctx) {
  std::string local;
  // With a shared ctx.stamp the clock is read once, while the string is still empty; without one,
  // each call reads the clock again into a local.
  std::string& stamp = ctx.stamp != nullptr ? *ctx.stamp : local;
  if (stamp.empty()) {
    QW_ASSIGN_OR_RETURN(auto now, ctx.conn.query_scalar<std::string>("SELECT strftime('%Y-%m-%dT%H:%M:%SZ', 'now')"));
    stamp = std::move(now);
  }
  return stamp;
}

QwResult<StepOutcome> upsert_markup_step(StepContext& ctx, const step::UpsertMarkup& s) {
  const MarkupRow& m = *s.markup;
  QW_ASSIGN_OR_RETURN(auto before, stored_markup(ctx.conn, m.content_hash, m.id));
  // A new markup needs a known document version to belong to; for an existing one the lookup has
  // already matched the hash, so the check is skipped.
  if (!before) {
    QW_TRY(db::require_version(ctx.conn, m.content_hash));
  }
  // A markup sent without its times carries the change set's: created now
  // (an update keeps its stored creation time) and updated now.
  MarkupRow stamped = m;
  // Each time is filled on its own: a markup sent with an update time and no creation time keeps
  // the first and gets the stamp for the second.
  if (stamped.created_at.empty() || stamped.updated_at.empty()) {
    QW_ASSIGN_OR_RETURN(auto now, changeset_stamp(ctx));
    if (stamped.created_at.empty()) stamped.created_at = now;
    if (stamped.updated_at.empty()) stamped.updated_at = now;
  }
  QW_TRY(db::markups::upsert_markup(ctx.write, stamped));
  auto extrusion = db::markups::set_markup_extrusion(ctx.write, m.id, m.markup_height, m.markup_wall_thickness);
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

// Deletes a markup along with what is linked to it, so the old state is gathered before the
// delete: the markup, its linked rows and the row orders of their sheets.
QwResult<StepOutcome> delete_markup_step(StepContext& ctx, const step::DeleteMarkup& s) {
  QW_ASSIGN_OR_RETURN(auto before, stored_markup(ctx.conn, s.content_hash, s.markup_id));
  if (!before) return std::unexpected(QwError::MarkupNotFound(s.markup_id));
  QW_ASSIGN_OR_RETURN(auto cascade_rows, capture_linked_cascade(ctx.conn, s.markup_id));
  // The rows around the markup's rows as they stand before these go: the
  // column defaults follow them from this order.
  std::set<std::string> sheets;
  for (const auto& row : cascade_rows.rows) sheets.insert(row.worksheet_id);
  QW_ASSIGN_OR_RETURN(auto rows_before, spreadsheet::read_row_orders_for_defaults(ctx.conn, sheets));
  QW_TRY(db::markups::delete_markup(ctx.write, s.markup_id));
  // The texts' inverses go into the step's record: a default that named the
  // markup's own row reads "#REF!" now, and a revert must find its old text.
  for (spreadsheet::StoredRowOrder& order : rows_before) {
    QW_TRY(spreadsheet::follow_stored_row_order(ctx.write, ctx.engine, std::move(order), &ctx.undo));
  }
  ctx.touched_markups.push_back(s.markup_id);
  StepOutcome out;
  out.side_inverse = SideInverse(side::RestoreMarkup{std::move(*before), std::move(cascade_rows)});
  return out;
}

QwResult<StepOutcome> set_field_step(StepContext& ctx, const step::SetField& s) {
  QW_ASSIGN_OR_RETURN(auto values, db::get_field_values(ctx.conn, s.scope, s.target_id));
  // Stays unset when the target had no such key, which the inverse keeps apart from a key that was
  // present with some value.
  std::optional<json::Value> previous;
  if (const json::Value* v = values.find(s.key)) previous = *v;
  QW_TRY(db::set_field_value(ctx.write, s.scope, s.target_id, s.key, s.value.value_or(json::Value())));
  // The field was written outside a bracket, so the engine is told of the change here, after the
  // write; a failure fails the step.
  auto hook = run_step_verb(ctx, "fire_scope_membership_shift", [&](cascade::Bracket& b) {
    return verbs::fire_scope_membership_shift(b, s.key, std::nullopt);
  });
  QW_TRY(hook);
  StepOutcome out;
  out.side_inverse = SideInverse(side::RestoreField{s.scope, s.target_id, s.key, std::move(previous)});
  return out;
}

// Shared by the update and delete steps, which both restore the full old schema, its position
// included. Taken by value so the strings can be moved out.
side::RestorePropertySchema restore_of(db::PropertySchema p) {
  return {std::move(p.id), std::move(p.label), std::move(p.type), std::move(p.options), p.position};
}

QwResult<StepOutcome> add_source_step(StepContext& ctx, const step::AddSource& s) {
  // prepare_step_files must have run for this step, since the hashing happens there. A missing
  // result or a refusal ends the step before anything is written.
  if (ctx.files == nullptr) return std::unexpected(QwError::InvalidArgument("sources.add: files not prepared"));
  if (ctx.files->refusal) return std::unexpected(*ctx.files->refusal);
  QW_ASSIGN_OR_RETURN(auto tracked, db::count_sources_at_path(ctx.conn, s.path));
  if (tracked >= 1) return std::unexpected(QwError::SourceAlreadyTracked(s.path));
  const std::filesystem::path path(s.path);
  // The label is the path's last name. For /plans/east it is east; for /plans/east/ the filename
  // is empty and the parent's name gives east; for / both are empty and the path itself is used.
  std::string label = path.filename().string();
  if (label.empty()) label = path.parent_path().filename().string();
  if (label.empty()) label = s.path;
  const bool recursive = s.source_kind == "folder";
  QW_TRY(db::insert_source(ctx.write, base::uuid_v4(), s.source_kind, s.path, label, recursive));
  // Files that failed to hash are not in this list, so they don't stop the source from being
  // added.
  QW_TRY(ingest_hashed_files(ctx.write, ctx.files->files));
  // The watched folder and the drawings it brought stay whatever a revert
  // does: say so rather than mark the change set reverted.
  StepOutcome out;
  out.side_inverse = SideInverse(side::Irreversible{"sources.add"});
  return out;
}

QwResult<StepOutcome> page_scale_step(StepContext& ctx, const step::SetPageScale& s) {
  if (s.page < 0) return std::unexpected(QwError::InvalidArgument("pageScales.set page must be >= 0"));
  // Written as a negated comparison so that NaN is refused along with zero and negative ratios;
  // isfinite then refuses infinity.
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
  QW_ASSIGN_OR_RETURN(auto before, db::get_page_scale(ctx.conn, s.content_hash, s.page));
  QW_TRY(db::upsert_page_scale(ctx.write, s.content_hash, s.page, s.ratio, s.scale_unit));
  QW_TRY(spreadsheet::refresh_live_for_hash(ctx.write, ctx.engine, s.content_hash));
  // Both old values unset means the page had no scale before, and they stay so unless the read
  // above found one. That read has to precede the upsert.
  side::RestorePageScale restore{s.content_hash, s.page, std::nullopt, std::nullopt};
  if (before) {
    restore.old_ratio = before->ratio;
    restore.old_unit = std::move(before->unit);
  }
  StepOutcome out;
  out.side_inverse = SideInverse(std::move(restore));
  return out;
}

}  // namespace

// Runs one step and leaves its undo where the kind calls for it. Verbs run by run_step_verb record
// theirs through the bracket in ctx.undo, direct table writes return a side_inverse, and
// set_cell_step returns own_cell_inverse. A FatalError passes through to the caller.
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
            QW_TRY(ingest_hashed_files(ctx.write, ctx.files->files));
            StepOutcome out;
            out.side_inverse = SideInverse(side::Irreversible{"documents.ingest"});
            return out;
          },
          [&](const step::AddSource& s) { return add_source_step(ctx, s); },
          [&](const step::LinkVersions& s) -> QwResult<StepOutcome> {
            // No old state is kept for a link, so the outcome marks the step as irreversible
            // instead of leaving its inverse unset.
            QW_TRY(db::link_version(ctx.write, s.source_hash, s.target_hash));
            StepOutcome out;
            out.side_inverse = SideInverse(side::Irreversible{"versions.link"});
            return out;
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
              // The texts it rewrites are kept for the revert, which gives them back as typed.
              return verbs::rename_column(b, s.sheet_id, s.col_id, s.new_name, verbs::RenameCellTexts::Kept);
            });
          },
          [&](const step::RenameSheet& s) {
            return run_step_verb(ctx, "rename_sheet",
                                 [&](cascade::Bracket& b) {
                                   return verbs::rename_sheet(b, s.sheet_id, s.new_name, verbs::RenameCellTexts::Kept);
                                 });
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
            auto r = db::insert_property_schema(ctx.write, s.schema_id, s.label, s.schema_type, s.options);
            QW_TRY(r);
            StepOutcome out;
            out.side_inverse = SideInverse(side::DeletePropertySchema{s.schema_id});
            return out;
          },
          [&](const step::UpdateSchema& s) -> QwResult<StepOutcome> {
            // The old schema is read before the update overwrites it; if that read fails, the step
            // ends with nothing changed.
            QW_ASSIGN_OR_RETURN(auto before, db::get_property_schema(ctx.conn, s.schema_id));
            auto r = db::update_property_schema(ctx.write, s.schema_id, s.label, s.schema_type, s.options);
            QW_TRY(r);
            StepOutcome out;
            out.side_inverse = SideInverse(restore_of(std::move(before)));
            return out;
          },
          [&](const step::DeleteSchema& s) -> QwResult<StepOutcome> {
            QW_ASSIGN_OR_RETURN(auto before, db::get_property_schema(ctx.conn, s.schema_id));
            QW_TRY(db::delete_property_schema(ctx.write, s.schema_id));
            StepOutcome out;
            out.side_inverse = SideInverse(restore_of(std::move(before)));
            return out;
          },
      },
      kind);
}

// Names the sheet a step works on, or nothing for a kind without a sheet_id member. The view
// points into the given kind, so it must not outlive it.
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

// Turns a row reference into a row id. An id is returned as it stands, without checking that the
// row exists; a handle is looked up among those that earlier insert steps registered.
QwResult<std::string> resolve_row_ref(const RowRef& row, const std::unordered_map<std::string, std::string>& handles) {
  if (row.kind == RowRef::Kind::Id) return row.text;
  auto it = handles.find(row.text);
  // The insert must come before the cell that uses its handle: a SetCell on r1 placed ahead of the
  // insert that creates r1 is refused.
  if (it == handles.end()) {
    return std::unexpected(QwError::InvalidArgument("SetCell references row handle " + row.text +
                                                    " not created earlier in this batch"));
  }
  return it->second;
}

// Turns a FatalError thrown by the engine into a returned error; ordinary failures already come
// back from apply_step as values.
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

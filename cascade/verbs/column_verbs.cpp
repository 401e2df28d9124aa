#include "cascade/verbs/column_verbs.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/try.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/lang/printer.hpp"
#include "cascade/record_ops/sheet_shape.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/record_ops/cold_walk.hpp"
#include "cascade/record_ops/captures.hpp"
#include "cascade/record_ops/column_table.hpp"
#include "cascade/record_ops/columns.hpp"
#include "cascade/record_ops/reads.hpp"
#include "cascade/record_ops/sheets.hpp"
#include "cascade/verbs/default_formula_shift.hpp"
#include "cascade/verbs/verb_common.hpp"

namespace qw::cascade::verbs {

namespace {

namespace ro = record_ops;
namespace inv = record_ops::inverse;
namespace sql = base::sql;


VerbError column_out_of_range(std::uint32_t position, std::uint32_t max) {
  return VerbError::PositionOutOfRange{"column", position, max};
}

VerbError own_statement_failed(std::string_view what, const sql::Error& e) {
  return CascadeError::parse_internal(std::string(what) + e.message);
}

// The name formulas give a column: its label as the label rule reads it
// (trimmed of white space), or, for a blank label, its id, which is then
// what a reference to the column prints and resolves to.
lang::LabelForms label_forms(std::string_view label, std::string_view col_id) {
  std::string name = lang::display_label(label).value_or(std::string());
  if (name.empty()) name = lang::label_key(col_id).value_or(std::string(col_id));
  return lang::label_forms(name);
}

// A label formulas cannot write back: "[" + label + "]" would not read as one
// reference to it, or would read as the print of a deleted column ("#REF!"),
// and a header showing an error's text would pass for one. (A blank label
// names the column by its id, and white space around a label is not part of
// the name.)
bool label_unwritable(std::string_view label) {
  return label.find_first_of("[]") != std::string_view::npos || VerbError::ColumnLabelUnwritable::reads_as_error(label);
}

// The engine's view of one sheet's columns that creating a column changes:
// its labels and, when the sheet is a lookup table, the labels its key
// entry resolves. `put_back` takes the created column out of the layout and
// restores the rest.
class EngineColumnsBefore {
 public:
  EngineColumnsBefore(const engine::Engine& engine, std::string_view sheet) : sheet_(sheet) {
    if (const engine::ColumnDisplays* d = engine.column_displays(sheet)) displays_ = *d;
    for (const auto& [key, entry] : engine.promoted_sheets()) {
      if (entry.sheet_id == sheet) promoted_.emplace_back(key, entry);
    }
  }

  void put_back(engine::Engine& engine, std::string_view col_id) const {
    if (const engine::SheetLayout* l = engine.find_layout(sheet_)) {
      if (auto at = l->column_index(col_id)) engine.layout_mut(sheet_).remove_column_at(*at);
    }
    if (displays_) {
      engine.set_column_displays(sheet_, *displays_);
    } else {
      engine.remove_column_displays(sheet_);
    }
    for (const auto& [key, entry] : promoted_) engine.set_promoted_sheet(key, entry);
  }

 private:
  std::string sheet_;
  std::optional<engine::ColumnDisplays> displays_;
  std::vector<std::pair<std::string, engine::PromotedSheet>> promoted_;
};

// Whether the column is the key a lookup table answers by: the flagged key
// of a promoted sheet, or the column the engine took as key for a promoted
// sheet whose file never flagged one.
ro::RecordOpResult<bool> keys_lookup_table(Bracket& b, std::string_view sheet, const ro::ColumnSnapshot& column) {
  for (const auto& [name, entry] : b.engine().promoted_sheets()) {
    if (entry.sheet_id == sheet && entry.key_col == column.id) return true;
  }
  if (!column.is_key) return false;
  return ro::is_sheet_promoted(b.connection(), sheet);
}

}  // namespace

VerbResult create_column_at(Bracket& b, std::string_view sheet, std::uint32_t position, std::string col_id,
                            lang::ColumnSource source, std::optional<std::string> label,
                            std::optional<std::string> default_formula, ColumnCells cells) {
  auto& conn = b.connection();
  QW_ASSIGN_OR_RETURN(auto count, ro::count_columns(conn, sheet), read_failed(_));
  if (position < 1 || position > count + 1) return std::unexpected(column_out_of_range(position, count + 1));
  QW_ASSIGN_OR_RETURN(auto taken, ro::column_table::id_taken(conn, col_id),
                      own_statement_failed("create_column_at col_id pre-check: ", _));
  if (taken) return std::unexpected(VerbError(VerbError::ColumnAlreadyExists{col_id}));
  if (user_driven(b)) {
    QW_ASSIGN_OR_RETURN(auto engine_cols, ro::engine_column_count(conn, sheet), read_failed(_));
    if (position <= engine_cols) return std::unexpected(VerbError(VerbError::InsertIntoEngineRegion{}));
  }
  if (user_driven(b) && label && label_unwritable(*label)) {
    return std::unexpected(VerbError(VerbError::ColumnLabelUnwritable{*label}));
  }
  if (label && !label->empty()) {
    QW_ASSIGN_OR_RETURN(auto collides, ro::column_name_collides(conn, sheet, *label, col_id), read_failed(_));
    if (collides) return std::unexpected(VerbError(VerbError::NameCollision{*label}));
  }
  // Up to three statements: the write lock is taken before the first, so
  // another program's lock can only refuse the column before anything of it
  // is written (inside a caller's transaction, at the caller's first write).
  // Inside one, a savepoint: a caller that commits what it left standing
  // (the desktop's write) gets all of the column or none of it.
  QW_ASSIGN_OR_RETURN(auto shift, DefaultFormulaShift::bind(b));
  QW_ASSIGN_OR_RETURN(
      auto unit, sql::TransactionScope::begin(conn, sql::Behavior::Immediate, sql::Join::Savepoint, "qw_create_column"),
      own_statement_failed("create_column_at BEGIN: ", _));
  // What the engine shows of the sheet's columns before the writes register
  // the new one, to put back should the commit be refused.
  const EngineColumnsBefore engine_before(b.engine(), sheet);
  if (auto r = ro::record_column_with_id(conn, b.engine(), sheet, position, col_id, source); !r) {
    // A sheet the tables do not hold is the caller's error, not a broken engine.
    if (const auto* missing = r.error().get_if<ro::RecordOpError::SheetNotFound>()) {
      return std::unexpected(VerbError(VerbError::SheetNotFound{missing->id}));
    }
    return std::unexpected(busy_or_gap(r.error(), "_record_column_with_id"));
  }
  if (label && !ro::update_column_name(conn, b.engine(), sheet, col_id, *label)) {
    precondition_gap("_update_column_name");
  }
  if (default_formula &&
      !ro::column_table::set_default_formula(conn, col_id, *default_formula)) {
    engine::fatal("SQL UPDATE default_formula failed mid-bracket");
  }
  // What the new column's label binds goes in with the column or not at all;
  // the binding writes only the file.
  const std::size_t inverses_before = b.inverses().size();
  b.push_inverse(inv::InsertColumn{std::string(sheet), position, col_id});
  VerbResult stored = shift.store(b);
  if (stored) {
    if (auto c = unit.commit(); !c) stored = std::unexpected(busy_or_gap(c.error(), "_create_column_at commit"));
  }
  if (!stored) {
    (void)unit.rollback();
    engine_before.put_back(b.engine(), col_id);
    b.inverses().resize(inverses_before);
    return std::unexpected(std::move(stored.error()));
  }
  for (auto& [row, raw] : cells) b.stage_pending_raw(lang::CellKey(sheet, row, col_id), std::move(raw));
  return {};
}

VerbResult create_columns_of_new_sheet(Bracket& b, std::string_view sheet, std::span<const ro::NewColumn> columns,
                                       const std::atomic<bool>* stop) {
  auto& conn = b.connection();
  QW_ASSIGN_OR_RETURN(auto count, ro::count_columns(conn, sheet), read_failed(_));
  if (count != 0) return std::unexpected(column_out_of_range(1, count + 1));
  if (user_driven(b) && !columns.empty()) {
    QW_ASSIGN_OR_RETURN(auto engine_cols, ro::engine_column_count(conn, sheet), read_failed(_));
    if (engine_cols > 0) return std::unexpected(VerbError(VerbError::InsertIntoEngineRegion{}));
  }
  // Each column's tests as creating it after the ones before it would make
  // them: against the labels and the unlabelled ids laid out so far.
  std::unordered_set<std::string> written, dots, unlabelled_keys, ids;
  for (const ro::NewColumn& col : columns) {
    QW_ASSIGN_OR_RETURN(auto taken, ro::column_table::id_taken(conn, col.id),
                        own_statement_failed("create_columns_of_new_sheet col_id pre-check: ", _));
    if (taken || ids.contains(col.id)) return std::unexpected(VerbError(VerbError::ColumnAlreadyExists{col.id}));
    if (user_driven(b) && col.label && label_unwritable(*col.label)) {
      return std::unexpected(VerbError(VerbError::ColumnLabelUnwritable{*col.label}));
    }
    if (col.label && !col.label->empty()) {
      lang::CollisionKeys keys = lang::collision_keys(*col.label);
      const auto key = lang::label_key(*col.label);
      if (written.contains(keys.written) || dots.contains(keys.dot) || (key && unlabelled_keys.contains(*key))) {
        return std::unexpected(VerbError(VerbError::NameCollision{*col.label}));
      }
    }
    ids.insert(col.id);
    std::optional<std::string> stored = col.label;
    if (!stored) {
      if (const auto* e = std::get_if<lang::ColumnSource::Engine>(&col.source.v)) stored = e->var;
      if (const auto* t = std::get_if<lang::ColumnSource::EngineTag>(&col.source.v)) stored = t->name;
    }
    if (stored) {
      lang::CollisionKeys keys = lang::collision_keys(*stored);
      written.insert(std::move(keys.written));
      dots.insert(std::move(keys.dot));
    }
    if (!stored || !lang::label_key(*stored)) {
      if (auto key = lang::label_key(col.id)) unlabelled_keys.insert(std::move(*key));
    }
  }
  QW_ASSIGN_OR_RETURN(auto shift, DefaultFormulaShift::bind(b));
  // All the columns or none, also inside a caller's transaction.
  QW_ASSIGN_OR_RETURN(
      auto unit,
      sql::TransactionScope::begin(conn, sql::Behavior::Immediate, sql::Join::Savepoint, "qw_new_sheet_columns"),
      own_statement_failed("create_columns_of_new_sheet BEGIN: ", _));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Thousands of columns take a while: the end of the program stops them
    // before anything reaches the engine, and the unit rolls back.
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
      return std::unexpected(VerbError(CascadeError::parse_internal("create_columns_of_new_sheet: stopped")));
    }
    if (auto r = ro::insert_new_sheet_column(conn, sheet, static_cast<std::int32_t>(i), columns[i]); !r) {
      return std::unexpected(busy_or_gap(r.error(), "_insert_new_sheet_column"));
    }
  }
  if (auto c = unit.commit(); !c) {
    VerbError refused = busy_or_gap(c.error(), "_create_columns_of_new_sheet commit");
    (void)unit.rollback();
    return std::unexpected(std::move(refused));
  }
  const engine::SheetLayout* layout = b.engine().find_layout(sheet);
  ro::show_new_sheet_columns(b.engine(), sheet, layout ? layout->cols() : std::vector<std::string>{}, columns);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ro::NewColumn& col = columns[i];
    b.push_inverse(inv::InsertColumn{std::string(sheet), static_cast<std::uint32_t>(i + 1), col.id});
    if (col.format || col.decimals) {
      inv::UpdateColumnMetadata undo{col.id, {}, {}, {}, {}};
      if (col.format) undo.old_format.emplace(std::optional<std::string>{});
      if (col.decimals) undo.old_decimals.emplace(std::optional<std::int32_t>{});
      b.push_inverse(std::move(undo));
    }
  }
  return shift.store(b);
}

VerbResult delete_column_at(Bracket& b, std::string_view sheet, std::uint32_t position,
                            const std::atomic<bool>* stop) {
  auto& conn = b.connection();
  // The reads and the removal are the long part on a large sheet: the guard
  // stops them at the end of the program. Either stop changes nothing, as a
  // removal rolls back whole before the engine is touched.
  std::optional<sql::Connection::InterruptGuard> interrupt;
  if (stop != nullptr) interrupt.emplace(conn.interrupt_when(*stop));
  QW_ASSIGN_OR_RETURN(auto count, ro::count_columns(conn, sheet), read_failed(_));
  if (position < 1 || position > count) return std::unexpected(column_out_of_range(position, count));
  // Identity, cells, and the sizing and blobs an undo must restore.
  QW_ASSIGN_OR_RETURN(auto snapshot, ro::capture_column_snapshot(conn, sheet, position), read_failed(_));
  if (user_driven(b) && !std::holds_alternative<lang::ColumnSource::User>(snapshot.source.v)) {
    return std::unexpected(VerbError(VerbError::DeleteFromEngineRegion{}));
  }
  // The column's default goes back as what it named, which later edits may move.
  if (snapshot.default_formula && snapshot.default_formula->starts_with('=')) {
    QW_ASSIGN_OR_RETURN(auto tree, default_tree_blob(b.engine(), conn, sheet, *snapshot.default_formula),
                        own_statement_failed("delete_column_at pre-read: ", _));
    if (tree) snapshot.default_tree.emplace(std::move(*tree));
  }
  // A lookup table without its key column would answer by whichever column
  // is first now: the sheet stops being one in the same step, and the undo
  // of the delete promotes it again on the restored column.
  QW_ASSIGN_OR_RETURN(const bool key, keys_lookup_table(b, sheet, snapshot), read_failed(_));
  if (key) {
    interrupt.reset();
    return all_or_nothing(b, "qw_delete_key_column", [&]() -> VerbResult {
      b.push_inverse(inv::Promote{std::string(sheet), snapshot.id});
      QW_TRY(ro::mark_demoted(conn, b.engine(), sheet), busy_or_gap(_, "_mark_demoted"));
      return delete_column_at(b, sheet, position, stop);
    });
  }
  QW_ASSIGN_OR_RETURN(auto shift, DefaultFormulaShift::bind(b));
  b.push_inverse(inv::DeleteColumn{std::string(sheet), position, std::move(snapshot)});
  if (auto r = ro::remove_column(conn, b.engine(), sheet, position); !r) {
    b.inverses().pop_back();
    // With the flag set the guard interrupted it: a removal rolls back whole.
    if (stop != nullptr && stop->load()) {
      return std::unexpected(VerbError(CascadeError::parse_internal("layer A _remove_column: stopped")));
    }
    return std::unexpected(busy_or_gap(r.error(), "_remove_column"));
  }
  interrupt.reset();
  return shift.store(b);
}

VerbResult move_column(Bracket& b, std::string_view sheet, std::string_view col_id, std::uint32_t new_position) {
  auto& conn = b.connection();
  QW_ASSIGN_OR_RETURN(auto stored, ro::column_table::position_on_sheet(conn, sheet, col_id),
                      own_statement_failed("move_column position lookup: ", _));
  if (!stored) {
    return std::unexpected(VerbError(VerbError::ColumnNotOnSheet{std::string(sheet), std::string(col_id)}));
  }
  const auto old_position = static_cast<std::uint32_t>(*stored + 1);
  if (new_position == old_position) return {};
  QW_ASSIGN_OR_RETURN(auto count, ro::count_columns(conn, sheet), read_failed(_));
  if (new_position < 1 || new_position > count) return std::unexpected(column_out_of_range(new_position, count));
  if (user_driven(b)) {
    QW_ASSIGN_OR_RETURN(auto engine_cols, ro::engine_column_count(conn, sheet), read_failed(_));
    if (new_position <= engine_cols) return std::unexpected(VerbError(VerbError::InsertIntoEngineRegion{}));
  }
  QW_ASSIGN_OR_RETURN(auto shift, DefaultFormulaShift::bind(b));
  b.push_inverse(inv::MoveColumn{std::string(sheet), std::string(col_id), old_position});
  if (auto r = ro::move_column(conn, b.engine(), sheet, col_id, new_position); !r) {
    b.inverses().pop_back();
    return std::unexpected(busy_or_gap(r.error(), "_move_column"));
  }
  return shift.store(b);
}

VerbResult rename_column(Bracket& b, std::string_view sheet, std::string_view col_id, std::string_view new_label,
                         RenameCellTexts cells) {
  auto& conn = b.connection();
  QW_ASSIGN_OR_RETURN(auto on_sheet, ro::column_exists_on_sheet(conn, sheet, col_id), read_failed(_));
  if (!on_sheet) return std::unexpected(VerbError(VerbError::ColumnNotOnSheet{std::string(sheet), std::string(col_id)}));
  QW_ASSIGN_OR_RETURN(auto old, ro::read_column_label(conn, col_id), read_failed(_));
  const std::string old_label = old.value_or("");
  if (old_label == new_label) return {};
  if (user_driven(b) && label_unwritable(new_label)) {
    return std::unexpected(VerbError(VerbError::ColumnLabelUnwritable{std::string(new_label)}));
  }
  if (!new_label.empty()) {
    QW_ASSIGN_OR_RETURN(auto collides, ro::column_name_collides(conn, sheet, new_label, col_id), read_failed(_));
    if (collides) return std::unexpected(VerbError(VerbError::NameCollision{std::string(new_label)}));
  }
  // The rename and its rewrite stand or fall together.
  return all_or_nothing(b, "qw_rename_column", [&]() -> VerbResult {
    QW_ASSIGN_OR_RETURN(auto defaults, DefaultFormulaTexts::read(b));
    const std::size_t rename_inverse = b.inverses().size();
    b.push_inverse(inv::RenameColumn{std::string(sheet), std::string(col_id), old_label});
    auto displays_before = b.engine().all_col_displays();
    std::optional<std::string> stored_label;
    if (!new_label.empty()) stored_label = std::string(new_label);
    QW_TRY(ro::update_column_name(conn, b.engine(), sheet, col_id, stored_label),
           busy_or_gap(_, "_update_column_name"));
    std::optional<std::string> sheet_name;
    if (auto it = b.engine().sheet_names_by_id().find(sheet); it != b.engine().sheet_names_by_id().end()) {
      sheet_name = lang::sheet_key(it->second);
    }
    auto ctx = record_ops::ColdWalkContext::from_engine(b.engine(), *displays_before);
    const std::atomic<bool> never{false};
    std::vector<record_ops::ColdWalkCell> rewritten;
    QW_TRY(record_ops::cold_walk_rename_column(conn, ctx, sheet, sheet_name, label_forms(old_label, col_id),
                                               label_forms(new_label, col_id), never,
                                               cells == RenameCellTexts::Kept ? &rewritten : nullptr),
           VerbError(CascadeError::cold_walk(_.display())));
    const lang::LabelForms old_forms = label_forms(old_label, col_id);
    const lang::LabelForms new_forms = label_forms(new_label, col_id);
    QW_TRY(defaults.record_changed(
        b, rename_inverse, std::move(rewritten), [&](lang::Expr& e, const std::string& formula_sheet) {
          if (!record_ops::expr_references_column(e, formula_sheet, sheet, sheet_name, old_forms.written,
                                                  old_forms.dot)) {
            return false;
          }
          lang::rename_column_refs(e, sheet_name, formula_sheet == sheet, old_forms, new_forms);
          return true;
        }));
    // A whole column written by the new label before any column bore it.
    return bind_cells_to_labels(b);
  });
}

VerbResult update_column_metadata(Bracket& b, std::string_view col_id, const ColumnMetadataChange& change) {
  auto& conn = b.connection();
  QW_ASSIGN_OR_RETURN(auto old, ro::column_table::metadata(conn, col_id),
                      own_statement_failed("update_column_metadata pre-read: ", _));
  if (!old) return std::unexpected(VerbError(VerbError::ColumnIdNotFound{std::string(col_id)}));
  if (!change.default_formula && !change.is_key && !change.format && !change.decimals) return {};
  inv::UpdateColumnMetadata undo{std::string(col_id), {}, {}, {}, {}};
  // emplace: a NULL old value is recorded as present but empty, never as "not changed".
  if (change.default_formula) {
    undo.old_default_formula.emplace(old->default_formula);
    // What the old default names, for a revert that runs after other edits moved it.
    if (old->default_formula) {
      QW_ASSIGN_OR_RETURN(auto where, ro::column_table::location(conn, col_id),
                          own_statement_failed("update_column_metadata pre-read: ", _));
      if (where) {
        QW_ASSIGN_OR_RETURN(auto tree, default_tree_blob(b.engine(), conn, where->sheet, *old->default_formula),
                            own_statement_failed("update_column_metadata pre-read: ", _));
        if (tree) undo.old_default_tree.emplace(std::move(*tree));
      }
    }
  }
  if (change.is_key) undo.old_is_key = old->is_key;
  if (change.format) undo.old_format.emplace(old->format);
  if (change.decimals) undo.old_decimals.emplace(old->decimals);
  b.push_inverse(std::move(undo));
  if (auto r = ro::update_column_metadata(conn, col_id, change.default_formula, change.is_key, change.format,
                                          change.decimals);
      !r) {
    b.inverses().pop_back();
    return std::unexpected(busy_or_gap(r.error(), "_update_column_metadata"));
  }
  return {};
}

VerbResult register_column(Bracket& b, std::string_view sheet, std::uint32_t position, std::string col_id,
                           ColumnCells cells) {
  const engine::SheetLayout* layout = b.engine().find_layout(sheet);
  if (layout != nullptr && layout->column_index(col_id)) {
    return std::unexpected(VerbError(VerbError::ColumnAlreadyRegistered{std::string(sheet), col_id}));
  }
  const std::uint32_t count = layout != nullptr ? layout->column_count() : 0;
  if (position < 1 || position > count + 1) return std::unexpected(column_out_of_range(position, count + 1));
  QW_TRY(ro::register_column_in_layout(b.connection(), b.engine(), sheet, position, col_id), record_op_failed(_));
  for (auto& [row, raw] : cells) {
    if (!raw.empty()) b.stage_pending_raw(lang::CellKey(sheet, row, col_id), std::move(raw));
  }
  return {};
}

VerbResult unregister_column(Bracket& b, std::string_view sheet, std::uint32_t position) {
  const engine::SheetLayout* layout = b.engine().find_layout(sheet);
  const std::uint32_t count = layout != nullptr ? layout->column_count() : 0;
  if (position < 1 || position > count) return std::unexpected(column_out_of_range(position, count));
  QW_TRY(ro::unregister_column_in_layout(b.connection(), b.engine(), sheet, position), record_op_failed(_));
  return {};
}

}  // namespace qw::cascade::verbs

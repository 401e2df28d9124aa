/*
 * Carries out changes to whole sheets by testing the request against the tables and the engine,
 * appending an undo entry to the bracket, then writing. The bracket ties the steps together: it
 * hands out the connection, the engine and the list of inverses. Because the inverse goes in ahead
 * of the write, a failing write has to take it out again. Promotion, demotion and key changes do
 * that with a plain pop, while create and rename, which also touch cells of other sheets, run
 * under a savepoint and cut the list back to a remembered length.
 */
#include "cascade/verbs/sheet_verbs.hpp"

#include <atomic>
#include <optional>

#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "cascade/record_ops/cold_walk.hpp"
#include "cascade/lang/builtins.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/lang/printer.hpp"
#include "cascade/record_ops/captures.hpp"
#include "cascade/record_ops/reads.hpp"
#include "cascade/record_ops/sheets.hpp"
#include "cascade/verbs/default_formula_shift.hpp"

namespace qw::cascade::verbs {

namespace {

namespace ro = record_ops;
namespace inv = record_ops::inverse;

// A name made of whitespace alone counts as blank, so "  " is refused just as "" is.
bool is_blank(std::string_view name) { return base::unicode::trim(name).empty(); }

// Whether another sheet is registered under the same fully folded name; SQL's
// UPPER folds ASCII only, so the tables alone would let "Größe" and "GRÖSSE" coexist.
bool folded_name_taken(const engine::Engine& eng, std::string_view name, std::string_view exclude_sheet) {
  // The engine's map is searched by folded key, so the name has to pass through sheet_key first. A
  // hit on exclude_sheet itself does not count, which lets a sheet called "Data" become "DATA".
  auto it = eng.sheets_by_name().find(lang::sheet_key(name));
  return it != eng.sheets_by_name().end() && it->second != exclude_sheet;
}

}  // namespace

// The tests run in a fixed order and the first to fail picks the error: a taken id is reported
// before a taken name, and a wrong kind last. Only "custom" gets through.
VerbResult create_sheet(Bracket& b, std::string_view sheet_id, std::string_view name, std::string_view kind) {
  auto& conn = b.connection();
  if (is_blank(name)) return std::unexpected(VerbError(VerbError::SheetNameEmpty{}));
  QW_ASSIGN_OR_RETURN(auto exists, ro::sheet_id_exists(conn, sheet_id), read_failed(_));
  if (exists) return std::unexpected(VerbError(VerbError::SheetAlreadyExists{std::string(sheet_id)}));
  QW_ASSIGN_OR_RETURN(auto taken, ro::sheet_name_exists(conn, name, sheet_id), read_failed(_));
  if (taken || folded_name_taken(b.engine(), name, sheet_id)) {
    return std::unexpected(VerbError(VerbError::SheetNameTaken{std::string(name)}));
  }
  if (lang::is_builtin_function(name)) {
    return std::unexpected(VerbError(VerbError::NameCollidesFunction{std::string(name)}));
  }
  if (kind != "custom") return std::unexpected(VerbError(VerbError::InvalidSheetKind{std::string(kind)}));
  // The sheet and the cells it binds stand or fall together. The binding
  // writes only the file, so the engine is put back by taking the new name
  // out again: a copy of the whole engine per sheet would make a change set
  // of many creates cost the square of their number.
  QW_ASSIGN_OR_RETURN(auto unit,
                      base::sql::TransactionScope::begin(conn, base::sql::Behavior::Immediate,
                                                         base::sql::Join::Savepoint, "qw_create_sheet"),
                      VerbError(CascadeError::parse_internal("savepoint: " + _.message)));
  // Marks where this verb's inverses begin. With 4 entries already in the bracket the CreateSheet
  // entry gets index 4, and cutting the list back to 4 drops it together with whatever the binding
  // step added after it.
  const std::size_t create_inverse = b.inverses().size();
  b.push_inverse(inv::CreateSheet{std::string(sheet_id)});
  // Tells the roll-back whether the engine has taken the name, so that a failed registration does
  // not lead to removing a name that was never added.
  bool registered = false;
  // Wrapped in a lambda so that an early return lands in the shared roll-back below instead of
  // leaving the verb with the savepoint open.
  VerbResult r = [&]() -> VerbResult {
    if (auto reg = ro::register_sheet(conn, b.engine(), sheet_id, name, "custom", std::nullopt, false); !reg) {
      return std::unexpected(busy_or_gap(reg.error(), "_register_sheet"));
    }
    registered = true;
    // What was typed naming the sheet before it existed reads from now on.
    return bind_cells_naming_sheet(b, name, create_inverse);
  }();
  if (r) {
    // A failed commit becomes an ordinary error here, so the block below undoes the engine and the
    // inverses for it too.
    if (auto released = unit.commit(); !released) {
      r = std::unexpected(VerbError(CascadeError::parse_internal("savepoint: " + released.error().message)));
    }
  }
  if (!r) {
    (void)unit.rollback();
    // The savepoint covers the tables only; the engine lives in memory and needs its own undo.
    if (registered) b.engine().unregister_sheet_name(name);
    b.inverses().resize(create_inverse);
  }
  return r;
}

VerbResult rename_sheet(Bracket& b, std::string_view sheet_id, std::string_view new_name, RenameCellTexts cells) {
  auto& conn = b.connection();
  if (is_blank(new_name)) return std::unexpected(VerbError(VerbError::SheetNameEmpty{}));
  QW_ASSIGN_OR_RETURN(auto old_name, ro::read_sheet_name(conn, sheet_id), read_failed(_));
  // An identical name succeeds without an undo entry. The comparison is exact, so a change of case
  // alone still goes through as a real rename.
  if (old_name == new_name) return {};
  if (lang::is_builtin_function(new_name)) {
    return std::unexpected(VerbError(VerbError::NameCollidesFunction{std::string(new_name)}));
  }
  QW_ASSIGN_OR_RETURN(auto taken, ro::sheet_name_exists(conn, new_name, sheet_id), read_failed(_));
  if (taken || folded_name_taken(b.engine(), new_name, sheet_id)) {
    return std::unexpected(VerbError(VerbError::NameCollision{std::string(new_name)}));
  }

  // The rename and its rewrite stand or fall together.
  return all_or_nothing(b, "qw_rename_sheet", [&]() -> VerbResult {
    QW_ASSIGN_OR_RETURN(auto defaults, DefaultFormulaTexts::read(b));
    // Index of the RenameSheet entry, handed to the later steps so they can find the undo entry
    // their changes belong to.
    const std::size_t rename_inverse = b.inverses().size();
    b.push_inverse(inv::RenameSheet{std::string(sheet_id), old_name});
    QW_TRY(ro::update_sheet_name(conn, b.engine(), sheet_id, new_name), busy_or_gap(_, "_update_sheet_name"));
    // Both names are folded to the form used for lookups. For "Data" to "DATA" the two keys come
    // out equal, and new_name alone carries the new spelling.
    const std::string old_upper = lang::sheet_key(old_name);
    const std::string new_upper = lang::sheet_key(new_name);
    auto displays = b.engine().all_col_displays();
    auto ctx = record_ops::ColdWalkContext::from_engine(b.engine(), *displays);
    // The engine already has the new name at this point, while stored formulas still spell the old
    // one; this pair lets the walk resolve the old key to the same sheet.
    ctx.extra_sheet = {old_upper, std::string(sheet_id)};
    // A text kept without a tree (it named a sheet not there yet) is read by
    // the walk; its own sheet's cells are found where the file has them,
    // whether or not the engine holds that sheet.
    const FileLayouts file_layouts(b.engine(), conn);
    // The context holds just a pointer, so file_layouts has to outlive the walk.
    ctx.layouts = &file_layouts.lookup();
    // The walk wants a stop flag; this one stays false, so a rename runs to its end once started.
    const std::atomic<bool> never{false};
    std::vector<record_ops::ColdWalkCell> rewritten;
    QW_TRY(record_ops::cold_walk_rename_sheet(conn, ctx, old_upper, new_upper, new_name, never,
                                              cells == RenameCellTexts::Kept ? &rewritten : nullptr),
           VerbError(CascadeError::cold_walk(_.display())));
    // A failed layout read is kept inside file_layouts and not returned by the walk. Without this
    // test a rename could be committed after a walk that lacked some layouts.
    if (file_layouts.failed()) return std::unexpected(busy_or_gap(*file_layouts.failed(), "_rename_layouts_read"));
    QW_TRY(defaults.record_changed(b, rename_inverse, std::move(rewritten), [&](lang::Expr& e, const std::string&) {
      lang::rename_sheet_refs(e, old_upper, new_upper, new_name, sheet_id);
      return true;
    }));
    // Formulas that spelled the new name while no sheet had it are bound to this sheet now.
    return bind_cells_naming_sheet(b, new_name, rename_inverse);
  });
}

VerbResult delete_sheet(Bracket& b, std::string_view sheet_id, const std::atomic<bool>* stop) {
  auto& conn = b.connection();
  // Either stop changes nothing: the snapshot is a read, and the removal
  // rolls back whole before the engine is touched.
  std::optional<base::sql::Connection::InterruptGuard> interrupt;
  // The optional keeps the guard alive beyond this line, so it spans the reads below and the
  // removal. With a null stop no guard is set.
  if (stop != nullptr) interrupt.emplace(conn.interrupt_when(*stop));
  QW_ASSIGN_OR_RETURN(auto header, ro::read_sheet_header(conn, sheet_id), read_failed(_));
  if (header.kind == "live") return std::unexpected(VerbError(VerbError::LiveSheetNotDeletable{std::string(sheet_id)}));
  QW_ASSIGN_OR_RETURN(auto snapshot,
                      ro::capture_sheet_snapshot(conn, sheet_id, header.name, header.kind, header.content_hash,
                                                 header.is_lookup_table),
                      read_failed(_));
  // Defaults over the sheet turn to their "#REF!" forms, as cells' trees do:
  // by name they would bind again to the next sheet given the name.
  QW_ASSIGN_OR_RETURN(auto shift, DefaultFormulaShift::bind(b));
  // The snapshot has to be taken before the removal, since undo rebuilds the sheet from it.
  b.push_inverse(inv::DeleteSheet{std::string(sheet_id), std::move(snapshot)});
  if (auto r = ro::unregister_sheet(conn, b.engine(), sheet_id); !r) {
    b.inverses().pop_back();
    // An interrupted statement comes back as a database error, so the flag is looked at to report
    // a stop under its own fixed text.
    if (stop != nullptr && stop->load()) {
      return std::unexpected(VerbError(CascadeError::parse_internal("layer A _unregister_sheet: stopped")));
    }
    return std::unexpected(busy_or_gap(r.error(), "_unregister_sheet"));
  }
  // The shift was bound while the sheet was still registered; it is stored only once the removal
  // has succeeded.
  return shift.store(b);
}

VerbResult set_promoted(Bracket& b, std::string_view sheet_id, std::string_view key_col) {
  auto& conn = b.connection();
  QW_ASSIGN_OR_RETURN(auto kind, ro::read_sheet_kind(conn, sheet_id), read_failed(_));
  if (kind != "custom") return std::unexpected(VerbError(VerbError::PromoteRequiresCustom{kind}));
  QW_ASSIGN_OR_RETURN(auto promoted, ro::is_sheet_promoted(conn, sheet_id), read_failed(_));
  if (promoted) return std::unexpected(VerbError(VerbError::AlreadyPromoted{}));
  QW_ASSIGN_OR_RETURN(auto on_sheet, ro::column_exists_on_sheet(conn, sheet_id, key_col), read_failed(_));
  if (!on_sheet) {
    return std::unexpected(VerbError(VerbError::KeyColumnNotOnSheet{std::string(sheet_id), std::string(key_col)}));
  }
  QW_ASSIGN_OR_RETURN(auto name, ro::read_sheet_name(conn, sheet_id), read_failed(_));
  // Create and rename refuse these names too; testing again here makes the rule hold however the
  // sheet came by its name.
  if (lang::is_builtin_function(name)) return std::unexpected(VerbError(VerbError::NameCollidesFunction{name}));
  b.push_inverse(inv::Demote{std::string(sheet_id)});
  if (auto r = ro::mark_promoted(conn, b.engine(), sheet_id, key_col); !r) {
    // mark_promoted is not given the bracket and cannot add inverses, so the last entry is still
    // the Demote pushed above.
    b.inverses().pop_back();
    return std::unexpected(busy_or_gap(r.error(), "_mark_promoted"));
  }
  return {};
}

VerbResult set_demoted(Bracket& b, std::string_view sheet_id) {
  auto& conn = b.connection();
  QW_ASSIGN_OR_RETURN(auto promoted, ro::is_sheet_promoted(conn, sheet_id), read_failed(_));
  if (!promoted) return std::unexpected(VerbError(VerbError::NotPromoted{}));
  // The key column is read before demotion because the Promote inverse needs it to restore the
  // same lookup table.
  QW_ASSIGN_OR_RETURN(auto key, ro::read_promoted_key_column(conn, sheet_id), read_failed(_));
  b.push_inverse(inv::Promote{std::string(sheet_id), key});
  if (auto r = ro::mark_demoted(conn, b.engine(), sheet_id); !r) {
    b.inverses().pop_back();
    return std::unexpected(busy_or_gap(r.error(), "_mark_demoted"));
  }
  return {};
}

VerbResult change_key_column(Bracket& b, std::string_view sheet_id, std::string_view new_key_col) {
  auto& conn = b.connection();
  QW_ASSIGN_OR_RETURN(auto promoted, ro::is_sheet_promoted(conn, sheet_id), read_failed(_));
  if (!promoted) return std::unexpected(VerbError(VerbError::NotPromoted{}));
  QW_ASSIGN_OR_RETURN(auto on_sheet, ro::column_exists_on_sheet(conn, sheet_id, new_key_col), read_failed(_));
  if (!on_sheet) {
    return std::unexpected(
        VerbError(VerbError::KeyColumnNotOnSheet{std::string(sheet_id), std::string(new_key_col)}));
  }
  QW_ASSIGN_OR_RETURN(auto old_key, ro::read_promoted_key_column(conn, sheet_id), read_failed(_));
  // Placed after the tests, so naming the current key succeeds without an undo entry, yet a sheet
  // that is not promoted still gets NotPromoted.
  if (old_key == new_key_col) return {};
  b.push_inverse(inv::ChangeKeyColumn{std::string(sheet_id), old_key});
  if (auto r = ro::update_key_column(conn, b.engine(), sheet_id, new_key_col); !r) {
    b.inverses().pop_back();
    return std::unexpected(busy_or_gap(r.error(), "_update_key_column"));
  }
  return {};
}

VerbResult silent_unregister_sheet(BracketContext ctx, std::string_view sheet_id) {
  // Failures are passed on as internal errors under this verb's name, without the busy_or_gap
  // mapping used elsewhere here.
  if (auto r = ro::unregister_sheet(ctx.conn, ctx.engine, sheet_id); !r) {
    return std::unexpected(
        VerbError(CascadeError::parse_internal("silent_unregister_sheet: " + r.error().message())));
  }
  return {};
}

VerbResult fire_scope_membership_shift(Bracket&, std::string_view, std::optional<std::string_view>) { return {}; }

}  // namespace qw::cascade::verbs

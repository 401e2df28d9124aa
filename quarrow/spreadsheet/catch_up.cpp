#include "quarrow/spreadsheet/catch_up.hpp"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <variant>

#include "base/try.hpp"
#include "cascade/lang/ast_blob.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/lang/parser.hpp"
#include "cascade/record_ops/flush.hpp"
#include "cascade/record_ops/sheet_shape.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "cascade/solver/walk.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/spreadsheet/parse_world.hpp"

namespace qw::app::spreadsheet {

namespace {

namespace inverse = cascade::record_ops::inverse;
namespace lang = cascade::lang;
using Sheets = std::set<std::string, std::less<>>;

// The sheet holding the column or row among the engine's layouts; none when
// no layout places it.
template <typename Contains>
std::optional<std::string_view> placing_sheet(const cascade::engine::Engine& engine, Contains&& contains) {
  for (const auto& [sheet, layout] : engine.layouts()) {
    if (layout && contains(*layout)) return std::string_view(sheet);
  }
  return std::nullopt;
}

// Whether the entry can stay: every target is on a kept sheet.
class EntryCheck {
 public:
  EntryCheck(const cascade::engine::Engine& engine, const SheetMoves& moves) : engine_(engine), moves_(moves) {
    touched_.insert(moves.moved.begin(), moves.moved.end());
    touched_.insert(moves.gone.begin(), moves.gone.end());
  }

  bool keeps(const cascade::UndoEntry& entry) {
    note_brought_back(entry);
    for (const auto& op : entry.ops) {
      if (!std::visit([this](const auto& o) { return keeps_op(o); }, op)) return false;
    }
    return true;
  }

 private:
  bool kept(std::string_view sheet) const { return !touched_.contains(sheet); }
  bool placed_on_kept(const std::optional<std::string_view>& sheet) const { return sheet && kept(*sheet); }
  // A column or row no layout places may be one the entry itself brings
  // back (an undone import's redo restores its sheet, then the columns'
  // formats): it stands on the sheet the entry restores it to.
  bool column_kept(std::string_view col) const {
    if (auto it = brought_columns_.find(col); it != brought_columns_.end()) return kept(it->second);
    return placed_on_kept(placing_sheet(engine_, [&](const auto& l) { return l.contains_column(col); }));
  }
  bool row_kept(std::string_view row) const {
    if (auto it = brought_rows_.find(row); it != brought_rows_.end()) return kept(it->second);
    return placed_on_kept(placing_sheet(engine_, [&](const auto& l) { return l.contains_row(row); }));
  }
  void note_brought_back(const cascade::UndoEntry& entry) {
    brought_columns_.clear();
    brought_rows_.clear();
    for (const auto& op : entry.ops) {
      if (const auto* c = std::get_if<inverse::DeleteColumn>(&op)) {
        brought_columns_.emplace(c->snapshot.id, c->sheet);
      } else if (const auto* r = std::get_if<inverse::DeleteRow>(&op)) {
        brought_rows_.emplace(r->snapshot.id, r->sheet);
      } else if (const auto* rs = std::get_if<inverse::DeleteRows>(&op)) {
        for (const auto& [position, row] : rs->snapshots) brought_rows_.emplace(row.id, rs->sheet);
      } else if (const auto* sh = std::get_if<inverse::DeleteSheet>(&op)) {
        for (const auto& column : sh->snapshot.columns) brought_columns_.emplace(column.id, sh->sheet_id);
        for (const auto& row : sh->snapshot.rows) brought_rows_.emplace(row.id, sh->sheet_id);
      }
    }
  }

  bool keeps_op(const inverse::SetCellRaw& o) const { return kept(o.cell.sheet_id); }
  bool keeps_op(const inverse::SetColumnWidth& o) const { return column_kept(o.col_id); }
  bool keeps_op(const inverse::SetColumnWrap& o) const { return column_kept(o.col_id); }
  bool keeps_op(const inverse::UpdateColumnMetadata& o) const { return column_kept(o.col_id); }
  bool keeps_op(const inverse::SetRowHeight& o) const { return row_kept(o.row_id); }
  // The other program may have changed the markup; nothing here tells.
  bool keeps_op(const inverse::SetMarkupExtrusion&) const { return false; }
  bool keeps_op(const inverse::CreateSheet& o) const { return kept(o.sheet_id); }
  // Restoring a sheet or its name takes a name that may now be another's.
  bool name_free(const std::string& name, std::string_view sheet) const {
    auto it = moves_.names_taken.find(lang::sheet_key(name));
    return it == moves_.names_taken.end() || it->second == sheet;
  }
  bool keeps_op(const inverse::DeleteSheet& o) const {
    return kept(o.sheet_id) && name_free(o.snapshot.name, o.sheet_id);
  }
  bool keeps_op(const inverse::RenameSheet& o) const { return kept(o.sheet) && name_free(o.old_name, o.sheet); }
  template <typename Op>
  bool keeps_op(const Op& o) const {
    return kept(o.sheet);
  }

  const cascade::engine::Engine& engine_;
  const SheetMoves& moves_;
  Sheets touched_;
  std::map<std::string, std::string, std::less<>> brought_columns_;  // column id -> sheet it is restored to
  std::map<std::string, std::string, std::less<>> brought_rows_;     // row id -> sheet
};

// Keeps the run of entries from the top of a stack down to the first one
// `check` drops, oldest first as they were. One stack holds the steps of
// every sheet: an entry kept below a dropped one would be the next undone,
// and the user's next undo would reach past the last step into an older one.
template <typename Pop, typename Push>
void filter_stack(EntryCheck& check, Pop&& pop, Push&& push) {
  std::deque<cascade::UndoEntry> kept;
  bool dropping = false;
  while (auto entry = pop()) {
    dropping = dropping || !check.keeps(*entry);
    if (!dropping) kept.push_front(std::move(*entry));
  }
  for (auto& entry : kept) push(std::move(entry));
}

// Whether the formula texts the entries restore still name what their trees
// name, on the file as it stands: a sheet or a column another program
// renamed leaves a text that, typed again, no longer reads as its tree (an
// unknown name, or another target). Only formulas whose trees reach a sheet
// that moved are read again; the others name what they named.
class TextsStillRead {
 public:
  TextsStillRead(base::sql::Connection& conn, const cascade::engine::Engine& engine, const SheetMoves& moves,
                 const LookupTargets& lookups_before)
      : world_(conn), engine_(engine), lookups_before_(lookups_before) {
    touched_.insert(moves.moved.begin(), moves.moved.end());
    touched_.insert(moves.gone.begin(), moves.gone.end());
  }

  // A failed read counts as stale: the entry then goes, which loses a step
  // but never restores a text that reads as something else.
  bool holds(const cascade::UndoEntry& entry) {
    for (const auto& op : entry.ops) {
      if (!std::visit([this](const auto& o) { return holds_op(o); }, op)) return false;
    }
    return true;
  }

 private:
  bool holds_op(const inverse::SetCellRaw& cell) {
    if (cell.tree() == nullptr || !cell.old_raw.starts_with('=')) return true;
    auto tree = lang::decode_ast_blob(std::span<const std::uint8_t>(*cell.tree()));
    if (!tree) return true;  // recomputed from its text, which it then matches
    if (!lookups_still_reach(*tree)) return false;
    if (!reaches_touched(*tree)) return true;
    return reads_back(cell.cell.sheet_id, cell.old_raw, *tree);
  }
  // A default comes back printed from its tree at the names of the moment,
  // except for a lookup, which the tree holds by name.
  bool holds_op(const inverse::DeleteColumn& o) { return default_holds(o.snapshot.kept_default_tree()); }
  bool holds_op(const inverse::UpdateColumnMetadata& o) { return default_holds(o.default_tree()); }
  template <typename Op>
  bool holds_op(const Op&) {
    return true;
  }
  bool default_holds(const std::vector<std::uint8_t>* blob) const {
    if (blob == nullptr) return true;
    auto tree = lang::decode_ast_blob(std::span<const std::uint8_t>(*blob));
    return !tree || lookups_still_reach(*tree);
  }

  // Whether every lookup that reached a column of a moved sheet before the
  // catch-up reaches that column still: a lookup holds its sheet and column
  // by name, so once either was renamed (or the name given to another) its
  // text reads something else, or nothing.
  bool lookups_still_reach(const lang::Expr& tree) const {
    if (lookups_before_.empty()) return true;
    bool reach = true;
    lang::visit_preorder(tree, [&](const lang::Expr& e) {
      const auto* d = std::get_if<lang::Expr::DotCall>(&e.node);
      if (d == nullptr) return lang::Walk::Descend;
      const std::string key = lang::written_key(d->sheet);
      auto was = lookups_before_.find(key);
      if (was == lookups_before_.end()) return lang::Walk::Descend;
      const auto before = cascade::solver::resolve_dot_call_target(d->col, was->second);
      if (!before) return lang::Walk::Descend;  // read nothing then; reads what it names now
      const cascade::engine::PromotedSheet* now_sheet = engine_.promoted_sheet(key);
      const auto now =
          now_sheet == nullptr ? std::nullopt : cascade::solver::resolve_dot_call_target(d->col, *now_sheet);
      if (!now || now->sheet_id != before->sheet_id || now->col_id != before->col_id) {
        reach = false;
        return lang::Walk::Stop;
      }
      return lang::Walk::Descend;
    });
    return reach;
  }

  bool reaches_touched(const lang::Expr& tree) const {
    bool reaches = false;
    lang::visit_preorder(tree, [&](const lang::Expr& e) {
      const auto* x = std::get_if<lang::Expr::CrossSheetRef>(&e.node);
      // A lookup names its sheet by name alone.
      if ((x != nullptr && touched_.contains(x->data->sheet_id)) ||
          std::holds_alternative<lang::Expr::DotCall>(e.node)) {
        reaches = true;
        return lang::Walk::Stop;
      }
      return lang::Walk::Descend;
    });
    return reaches;
  }

  // The text parsed as a cell write on `home` parses it now.
  bool reads_back(const std::string& home, std::string_view raw, const lang::Expr& tree) {
    auto tokens = cascade::record_ops::formula_tokens(raw);
    if (!tokens) return false;
    auto ctx = world_.context_for(home, *tokens);
    if (!ctx) return false;
    auto again = lang::parse_formula(raw.substr(1), *ctx);
    return again && *again == tree;
  }

  ParseWorld world_;
  const cascade::engine::Engine& engine_;
  const LookupTargets& lookups_before_;
  Sheets touched_;
};

// Keeps the run of entries from the top of a stack down to the first one
// whose texts no longer read as their trees.
template <typename Pop, typename Push>
void keep_while_texts_hold(TextsStillRead& texts, Pop&& pop, Push&& push) {
  std::deque<cascade::UndoEntry> kept;
  while (auto entry = pop()) {
    if (!texts.holds(*entry)) break;
    kept.push_front(std::move(*entry));
  }
  while (pop()) {
  }
  for (auto& entry : kept) push(std::move(entry));
}

}  // namespace

LookupTargets lookups_into(const cascade::engine::Engine& engine, const SheetMoves& moves) {
  Sheets touched(moves.moved.begin(), moves.moved.end());
  touched.insert(moves.gone.begin(), moves.gone.end());
  LookupTargets out;
  for (const auto& [key, entry] : engine.promoted_sheets()) {
    if (touched.contains(entry.sheet_id)) out.emplace(key, entry);
  }
  return out;
}

void drop_undo_with_stale_texts(state::Spreadsheet& sheet, base::sql::Connection& conn, const SheetMoves& moves,
                                const LookupTargets& lookups_before) {
  if (moves.empty()) return;
  TextsStillRead texts(conn, sheet.engine, moves, lookups_before);
  cascade::UndoLifo& lifo = sheet.undo;
  keep_while_texts_hold(
      texts, [&] { return lifo.pop_undo(); }, [&](cascade::UndoEntry e) { lifo.push_undo(std::move(e)); });
  keep_while_texts_hold(
      texts, [&] { return lifo.pop_redo(); }, [&](cascade::UndoEntry e) { lifo.push_redo(std::move(e)); });
}

SheetMoves sheet_moves(const state::SheetStamps& before, const state::SheetStamps& now) {
  SheetMoves out;
  for (const auto& [id, stamp] : now) {
    auto was = before.find(id);
    if (was == before.end()) {
      out.moved.push_back(id);
      out.names_changed = true;
    } else if (was->second != stamp) {
      out.moved.push_back(id);
      if (was->second.name != stamp.name) out.names_changed = true;
    } else {
      continue;
    }
    out.names_taken.insert_or_assign(lang::sheet_key(stamp.name), id);
  }
  for (const auto& [id, stamp] : before) {
    if (!now.contains(id)) {
      out.gone.push_back(id);
      out.names_changed = true;
    }
  }
  return out;
}

void drop_undo_of_moved(state::Spreadsheet& sheet, const SheetMoves& moves) {
  EntryCheck check(sheet.engine, moves);
  cascade::UndoLifo& lifo = sheet.undo;
  filter_stack(
      check, [&] { return lifo.pop_undo(); }, [&](cascade::UndoEntry e) { lifo.push_undo(std::move(e)); });
  filter_stack(
      check, [&] { return lifo.pop_redo(); }, [&](cascade::UndoEntry e) { lifo.push_redo(std::move(e)); });
}

QwResult<void> reload_spreadsheet(state::Spreadsheet& sheet, base::sql::Connection& conn,
                                  state::ProjectServices& services) {
  sheet.reset();
  // Read first: a sheet that changes between the two reads is reloaded again
  // by the next catch-up rather than missed.
  QW_ASSIGN_OR_RETURN(auto stamps, state::read_sheet_stamps(conn));
  QW_TRY(services.preload_metadata(sheet.engine, conn));
  sheet.in_step_with = std::move(stamps);
  return {};
}

QwResult<void> catch_up_spreadsheet(state::Spreadsheet& sheet, base::sql::Connection& conn,
                                    state::ProjectServices& services) {
  if (!sheet.in_step_with) return reload_spreadsheet(sheet, conn, services);
  auto now = state::read_sheet_stamps(conn);
  if (!now) {
    sheet.reset();
    return std::unexpected(std::move(now.error()));
  }
  const SheetMoves moves = sheet_moves(*sheet.in_step_with, *now);
  // Forget the stamps until the engine matches them again.
  sheet.in_step_with.reset();
  // The stacks first: columns and rows are placed by the layouts as they
  // were. A whole reload below empties them anyway.
  drop_undo_of_moved(sheet, moves);
  const LookupTargets lookups_before = lookups_into(sheet.engine, moves);
  auto reloaded = services.reload_sheets(sheet.engine, conn, moves.moved, moves.gone);
  if (!reloaded) {
    sheet.reset();
    return std::unexpected(std::move(reloaded.error()));
  }
  if (!*reloaded) return reload_spreadsheet(sheet, conn, services);
  drop_undo_with_stale_texts(sheet, conn, moves, lookups_before);
  sheet.in_step_with = std::move(*now);
  return {};
}

QwResult<void> LoadingServices::preload_metadata(cascade::engine::Engine& engine, base::sql::Connection& conn) {
  return spreadsheet::preload_metadata(engine, conn);
}

QwResult<bool> LoadingServices::reload_sheets(cascade::engine::Engine& engine, base::sql::Connection& conn,
                                              std::span<const std::string> moved, std::span<const std::string> gone) {
  QW_TRY(spreadsheet::reload_sheets(engine, conn, moved, gone));
  return true;
}

QwResult<void> LoadingServices::reload_spreadsheet(state::Spreadsheet& sheet, base::sql::Connection& conn) {
  return spreadsheet::reload_spreadsheet(sheet, conn, *this);
}

QwResult<void> LoadingServices::catch_up_spreadsheet(state::Spreadsheet& sheet, base::sql::Connection& conn) {
  return spreadsheet::catch_up_spreadsheet(sheet, conn, *this);
}

}  // namespace qw::app::spreadsheet

#include "quarrow/spreadsheet/changeset_revert.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/try.hpp"
#include "cascade/record_ops/sheet_shape.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/record_ops/bulk.hpp"
#include "cascade/record_ops/row_table.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "cascade/verbs/default_formula_shift.hpp"
#include "cascade/verbs/sheet_verbs.hpp"
#include "quarrow/db/coordination.hpp"
#include "quarrow/db/documents/markups.hpp"
#include "quarrow/db/documents/page_scales.hpp"
#include "quarrow/db/fields/field_definitions.hpp"
#include "quarrow/db/fields/property_schemas.hpp"
#include "quarrow/db/worksheets/cells.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/spreadsheet/verb_error_map.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/spreadsheet/markup_verbs.hpp"
#include "quarrow/spreadsheet/undo_replay.hpp"

namespace qw::app::spreadsheet {

namespace {

namespace sql = base::sql;
namespace inv = cascade::record_ops::inverse;
using cascade::VerbError;
using cascade::engine::Engine;
using cascade::lang::CellKey;
using cascade::record_ops::InverseOp;

QwError revert_check_failure(const RevertCheck& c, std::int64_t seq, bool inside) {
  switch (c.kind) {
    case RevertCheck::Kind::Blocked:
      return QwError::RevertBlocked(fmt::format(
          "Can't revert: {} later change{}{} since this one. Reverting out-of-order isn't supported yet \xE2\x80\x94 "
          "revert the most recent change first.",
          c.later, c.later == 1 ? "" : "s", inside ? " committed" : ""));
    case RevertCheck::Kind::AlreadyReverted:
      return QwError::RevertBlocked(fmt::format("Can't revert: changeset {} has already been reverted.", seq));
    case RevertCheck::Kind::NoSuchSeq:
      return QwError::InvalidArgument(fmt::format("no changeset with seq {} to revert", seq));
    case RevertCheck::Kind::Revertable:
      break;
  }
  return QwError::InvalidArgument("revertable");
}

// The sheets the cell inverses name, each once.
std::set<std::string> sheets_to_load(const std::vector<OpInverse>& records) {
  std::set<std::string> out;
  for (const OpInverse& r : records) {
    for (const auto& group : r.cell_inverse) {
      for (const InverseOp& op : group) {
        std::visit(
            [&](const auto& o) {
              using T = std::decay_t<decltype(o)>;
              if constexpr (std::is_same_v<T, inv::SetCellRaw>) {
                out.insert(o.cell.sheet_id);
              } else if constexpr (requires { o.sheet; }) {
                out.insert(o.sheet);
              }
            },
            op);
      }
    }
  }
  return out;
}

// How a group of cell inverses may join its neighbours in one replay: cell
// restores with any, row restores and row removals with those of one sheet.
enum class GroupKind : std::uint8_t { Other, Cells, RowRestores, RowRemovals };
struct GroupShape {
  GroupKind kind = GroupKind::Other;
  const std::string* sheet = nullptr;  // of the row steps
};

// Whether every step of the group is an `Op` naming one sheet.
template <typename Op>
const std::string* one_sheet_of(const std::vector<InverseOp>& group) {
  const auto* first = std::get_if<Op>(&group.front());
  if (first == nullptr) return nullptr;
  const bool all = std::all_of(group.begin(), group.end(), [&](const InverseOp& op) {
    const auto* o = std::get_if<Op>(&op);
    return o != nullptr && o->sheet == first->sheet;
  });
  return all ? &first->sheet : nullptr;
}

GroupShape group_shape(const std::vector<InverseOp>& group) {
  if (group.empty()) return {};
  if (std::all_of(group.begin(), group.end(),
                  [](const InverseOp& op) { return std::holds_alternative<inv::SetCellRaw>(op); })) {
    return {GroupKind::Cells, nullptr};
  }
  if (const std::string* sheet = one_sheet_of<inv::DeleteRow>(group)) return {GroupKind::RowRestores, sheet};
  // Taken out together only on the bulk road; step by step each alone.
  if (!cascade::record_ops::bulk_write_off()) {
    if (const std::string* sheet = one_sheet_of<inv::InsertRow>(group)) return {GroupKind::RowRemovals, sheet};
  }
  return {};
}

// The documents whose live sheet is rebuilt at the end, in order of first mention.
std::vector<std::string> documents_to_rebuild(const std::vector<OpInverse>& records) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const OpInverse& r : records) {
    if (!r.side_inverse) continue;
    const std::string* hash = nullptr;
    if (const auto* m = std::get_if<side::RestoreMarkup>(&*r.side_inverse)) hash = &m->row.content_hash;
    if (const auto* m = std::get_if<side::DeleteMarkup>(&*r.side_inverse)) hash = &m->content_hash;
    if (hash && seen.insert(*hash).second) out.push_back(*hash);
  }
  return out;
}

// The sheets a DeleteSheet inverse brings back: a change set may edit a sheet
// and then delete it, and the revert restores it before undoing the edits.
std::set<std::string> sheets_restored(const std::vector<OpInverse>& records) {
  std::set<std::string> out;
  for (const OpInverse& r : records) {
    for (const auto& group : r.cell_inverse) {
      for (const InverseOp& op : group) {
        if (const auto* d = std::get_if<inv::DeleteSheet>(&op)) out.insert(d->sheet_id);
      }
    }
  }
  return out;
}

// The refusal for a cell whose stored raw is no longer what the change set
// left there, naming it as the user sees it: sheet name, column label (its
// position when it has none) and row position, from the file and the
// scratch engine's layout as they stand before the revert.
[[nodiscard]] QwResult<QwError> edited_since(const Engine& scratch, sql::Connection& conn, const CellKey& cell) {
  auto sheet = db::get_worksheet(conn, cell.sheet_id);
  QW_TRY(sheet);
  auto column = db::read_column_for_upsert(conn, cell.col);
  QW_TRY(column);
  const std::optional<std::uint32_t> row = scratch.layout_of(cell.sheet_id).row_index(cell.row_id);
  if (!*column || !row) {
    return QwError::RevertBlocked(fmt::format(
        "Can't revert: a cell of sheet \"{}\" that this change wrote has lost its row or column since.", sheet->name));
  }
  const std::optional<std::string> label =
      (*column)->label ? cascade::lang::display_label(*(*column)->label) : std::nullopt;
  const std::string column_name = label ? fmt::format("\"{}\"", *label) : std::to_string((*column)->position);
  return QwError::RevertBlocked(
      fmt::format("Can't revert: sheet \"{}\", column {}, row {} was edited after this change. Reverting would "
                  "overwrite that edit.",
                  sheet->name, column_name, *row + 1));
}

// A rename's record keeps, before the rename itself, the text and tree of
// every formula its walk rewrote: replayed after the rename's own walk back,
// they give the user's formulas back as typed rather than in the walk's
// print. Such a formula edited since is the user's later work, which the
// walk back names by the old name again: its kept text is dropped, not put
// back over the edit, and it refuses nothing. Records stored without what
// the change set left in their cells restore them unchecked. A sheet's
// creation keeps so the cells its name bound: put back while the sheet
// still stood, their texts would bind to it again and its removal would
// take them as gone, where they wait for the name. Reads only.
[[nodiscard]] QwResult<void> keep_typed_texts_still_standing(sql::Connection& conn, std::vector<OpInverse>& records) {
  for (OpInverse& r : records) {
    std::vector<std::vector<InverseOp>> groups;
    groups.reserve(r.cell_inverse.size());
    for (auto& group : r.cell_inverse) {
      const bool renames = std::any_of(group.begin(), group.end(), [](const InverseOp& op) {
        return std::holds_alternative<inv::RenameSheet>(op) || std::holds_alternative<inv::RenameColumn>(op) ||
               std::holds_alternative<inv::CreateSheet>(op);
      });
      if (!renames) {
        groups.push_back(std::move(group));
        continue;
      }
      // The rename and its defaults first, as their own group; the texts
      // after it, as a group of cell restores of its own: what a text
      // names is read once the rename's walk back has put the names back.
      std::vector<InverseOp> rename, texts;
      for (InverseOp& op : group) {
        const auto* restore = std::get_if<inv::SetCellRaw>(&op);
        if (restore == nullptr) {
          rename.push_back(std::move(op));
          continue;
        }
        // Records stored without what the change set left go unchecked, as ever.
        const auto left = std::find_if(r.cells_left.begin(), r.cells_left.end(),
                                        [&](const CellLeft& l) { return l.cell == restore->cell && l.raw; });
        if (left != r.cells_left.end()) {
          QW_ASSIGN_OR_RETURN(auto now, db::read_cell_raw(conn, restore->cell.sheet_id, restore->cell.row_id,
                                                          restore->cell.col));
          if (now != *left->raw) {
            r.cells_left.erase(left);
            continue;
          }
        }
        texts.push_back(std::move(op));
      }
      groups.push_back(std::move(rename));
      if (!texts.empty()) groups.push_back(std::move(texts));
    }
    r.cell_inverse = std::move(groups);
  }
  return {};
}

// Refuses the revert when a cell it would restore no longer holds what the
// change set left there: someone edited it since, and the revert would
// overwrite that work. Reads only.
[[nodiscard]] QwResult<void> check_cells_left(const Engine& scratch, sql::Connection& conn,
                                              const std::vector<OpInverse>& records) {
  std::set<CellKey> checked;
  for (const OpInverse& r : records) {
    for (const CellLeft& left : r.cells_left) {
      if (!checked.insert(left.cell).second) continue;
      QW_ASSIGN_OR_RETURN(auto now, db::read_cell_raw(conn, left.cell.sheet_id, left.cell.row_id, left.cell.col));
      if (now == left.raw) continue;
      QW_ASSIGN_OR_RETURN(auto refusal, edited_since(scratch, conn, left.cell));
      return std::unexpected(std::move(refusal));
    }
  }
  return {};
}

// What the revert does to a sheet, column or markup whose state the change
// set left: removes it (the change set made it) or puts its old state back.
std::string_view what_reverting_does(bool removes) {
  return removes ? "Reverting would delete it." : "Reverting would overwrite that edit.";
}

// The sheets, columns and markups the revert removes: made by the change set.
struct MadeByChangeset {
  std::unordered_set<std::string> sheets, columns, markups;
};
MadeByChangeset made_by_changeset(const std::vector<OpInverse>& records) {
  MadeByChangeset out;
  for (const OpInverse& r : records) {
    for (const auto& group : r.cell_inverse) {
      for (const InverseOp& op : group) {
        if (const auto* o = std::get_if<inv::CreateSheet>(&op)) out.sheets.insert(o->sheet_id);
        if (const auto* o = std::get_if<inv::InsertColumn>(&op)) out.columns.insert(o->col_id);
      }
    }
    if (!r.side_inverse) continue;
    if (const auto* m = std::get_if<side::DeleteMarkup>(&*r.side_inverse)) out.markups.insert(m->markup_id);
  }
  return out;
}

// Whether the column's default names now what it named when the change set
// left it: renaming a column or sheet the default names rewrites its text,
// not what it names. Records made before the tree was kept compare the text.
[[nodiscard]] QwResult<bool> same_default(const Engine& scratch, sql::Connection& conn, const ColumnLeft& left,
                                          const db::ColumnForUpsert& now) {
  if (now.default_formula == left.default_formula) return true;
  const bool kept_tree = left.default_tree && *left.default_tree;
  if (!kept_tree || !now.default_formula) return false;
  // The text read on the file as it stands, against the tree with the names
  // of now: the text itself when it names what the tree names.
  QW_ASSIGN_OR_RETURN(
      auto text,
      cascade::verbs::default_text_for(scratch, conn, left.sheet_id, *now.default_formula, **left.default_tree),
      QwError(_));
  return text == *now.default_formula;
}

// What changed in a column since the change set left it, as the user would
// say it; empty when nothing the revert puts back did.
[[nodiscard]] QwResult<std::string_view> column_change(const Engine& scratch, sql::Connection& conn,
                                                       const ColumnLeft& left, const db::ColumnForUpsert& now) {
  if (now.label != left.label) return "was renamed";
  QW_ASSIGN_OR_RETURN(const bool same, same_default(scratch, conn, left, now));
  if (!same) return "had its default formula changed";
  if (now.format != left.format || now.decimals != left.decimals) return "had its number format changed";
  return std::string_view();
}

// Whether the markup's drawing and measure are still what the change set left.
bool same_drawing(const MarkupRow& a, const MarkupRow& b) {
  return a.content_hash == b.content_hash && a.page == b.page && a.type == b.type && a.data == b.data &&
         a.quantity == b.quantity && a.unit == b.unit && a.markup_height == b.markup_height &&
         a.markup_wall_thickness == b.markup_wall_thickness;
}

// Refuses the revert when a sheet's name, a column's label or settings, or a
// markup that it would take back is no longer what the change set left:
// someone renamed, set or redrew it since, and the revert would delete or
// overwrite that work. Records stored without those values go unchecked.
// Reads only.
[[nodiscard]] QwResult<void> check_artifacts_left(const Engine& scratch, sql::Connection& conn,
                                                  const std::vector<OpInverse>& records) {
  const MadeByChangeset made = made_by_changeset(records);
  for (const OpInverse& r : records) {
    if (!r.left || !*r.left) continue;
    const ArtifactsLeft& left = **r.left;
    for (const SheetLeft& sheet : left.sheets) {
      auto now = db::get_worksheet(conn, sheet.id);
      if (!now && now.error().kind() == QwError::Kind::WorksheetNotFound) continue;
      QW_TRY(now);
      if (now->name == sheet.name) continue;
      return std::unexpected(QwError::RevertBlocked(
          fmt::format("Can't revert: sheet \"{}\" was renamed after this change (from \"{}\"). {}", now->name,
                      sheet.name, what_reverting_does(made.sheets.contains(sheet.id)))));
    }
    for (const ColumnLeft& column : left.columns) {
      QW_ASSIGN_OR_RETURN(auto now, db::read_column_for_upsert(conn, column.id));
      if (!now) continue;
      QW_ASSIGN_OR_RETURN(const std::string_view change, column_change(scratch, conn, column, *now));
      if (change.empty()) continue;
      QW_ASSIGN_OR_RETURN(auto sheet, db::get_worksheet(conn, column.sheet_id));
      const std::optional<std::string> label = now->label ? cascade::lang::display_label(*now->label) : std::nullopt;
      const std::string name = label ? fmt::format("\"{}\"", *label) : std::to_string(now->position);
      return std::unexpected(QwError::RevertBlocked(
          fmt::format("Can't revert: sheet \"{}\", column {} {} after this change. {}", sheet.name, name, change,
                      what_reverting_does(made.columns.contains(column.id) || made.sheets.contains(column.sheet_id)))));
    }
    for (const MarkupRow& markup : left.markups) {
      QW_ASSIGN_OR_RETURN(auto now, db::markups::load_by_id(conn, markup.id));
      const bool removes = made.markups.contains(markup.id);
      // Deleted since: a revert that deletes it loses nothing.
      if (!now && removes) continue;
      if (now && same_drawing(*now, markup)) continue;
      return std::unexpected(QwError::RevertBlocked(fmt::format(
          "Can't revert: markup {} on page {} was {} after this change. {}", markup.id, markup.page + 1,
          now ? "redrawn or changed" : "deleted",
          now ? what_reverting_does(removes) : std::string_view("Reverting would bring it back."))));
    }
  }
  return {};
}

// What the revert removes (the sheets, rows and columns the change set
// created) and what the change set itself put there.
struct RevertRemovals {
  std::set<std::string> sheets;
  std::unordered_map<std::string, std::unordered_set<std::string>> rows;     // by sheet
  std::unordered_map<std::string, std::unordered_set<std::string>> columns;  // by sheet
  // Cells the change set wrote, as (row, column) per sheet; views into the records.
  struct PairHash {
    std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const noexcept {
      const std::size_t h = std::hash<std::string_view>{}(p.first);
      return h ^ (std::hash<std::string_view>{}(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
  };
  std::unordered_map<std::string_view, std::unordered_set<std::pair<std::string_view, std::string_view>, PairHash>>
      written;

  // The sheets whose stored cells must be looked at.
  std::set<std::string> sheets_to_scan() const {
    std::set<std::string> out = sheets;
    for (const auto& [sheet, ids] : rows) out.insert(sheet);
    for (const auto& [sheet, ids] : columns) out.insert(sheet);
    return out;
  }
};

RevertRemovals revert_removals(const std::vector<OpInverse>& records) {
  RevertRemovals out;
  for (const OpInverse& r : records) {
    for (const auto& group : r.cell_inverse) {
      for (const InverseOp& op : group) {
        if (const auto* o = std::get_if<inv::CreateSheet>(&op)) {
          out.sheets.insert(o->sheet_id);
        } else if (const auto* o = std::get_if<inv::InsertRow>(&op)) {
          out.rows[o->sheet].insert(o->row_id);
        } else if (const auto* o = std::get_if<inv::InsertRows>(&op)) {
          out.rows[o->sheet].insert(o->row_ids.begin(), o->row_ids.end());
        } else if (const auto* o = std::get_if<inv::InsertColumn>(&op)) {
          out.columns[o->sheet].insert(o->col_id);
        }
      }
    }
  }
  if (out.sheets.empty() && out.rows.empty() && out.columns.empty()) return out;
  const std::set<std::string> scanned = out.sheets_to_scan();
  const auto note = [&](const CellKey& k) {
    if (scanned.contains(k.sheet_id)) out.written[k.sheet_id].emplace(k.row_id, k.col);
  };
  for (const OpInverse& r : records) {
    for (const auto& group : r.cell_inverse) {
      for (const InverseOp& op : group) {
        if (const auto* o = std::get_if<inv::SetCellRaw>(&op)) note(o->cell);
      }
    }
    for (const CellLeft& left : r.cells_left) note(left.cell);
  }
  return out;
}

// The refusal for later work inside something the revert would remove,
// named as the user sees it: sheet name, column label (its position when it
// has none) and row position, as they stand before the revert.
[[nodiscard]] QwResult<QwError> later_work_inside(const Engine& scratch, sql::Connection& conn, const std::string& sheet_id,
                                                  const std::string* row_id, const std::string* col_id) {
  QW_ASSIGN_OR_RETURN(auto sheet, db::get_worksheet(conn, sheet_id));
  std::string where = fmt::format("sheet \"{}\"", sheet.name);
  if (col_id != nullptr) {
    QW_ASSIGN_OR_RETURN(auto column, db::read_column_for_upsert(conn, *col_id));
    const std::optional<std::string> label =
        column && column->label ? cascade::lang::display_label(*column->label) : std::nullopt;
    where += label ? fmt::format(", column \"{}\"", *label)
                   : fmt::format(", column {}", column ? std::to_string(column->position) : *col_id);
  }
  if (row_id != nullptr) {
    const cascade::engine::SheetLayout* layout = scratch.find_layout(sheet_id);
    const std::optional<std::uint32_t> row = layout ? layout->row_index(*row_id) : std::nullopt;
    where += row ? fmt::format(", row {}", *row + 1) : std::string(", a row");
  }
  const bool cell = row_id != nullptr && col_id != nullptr;
  return QwError::RevertBlocked(fmt::format(
      "Can't revert: {} {} after this change. Reverting would delete it.", where,
      cell ? "holds an entry made" : "was added"));
}

// Refuses the revert when a sheet, row or column it would remove holds rows,
// columns or cells the change set did not write: later work of someone else
// that the removal would take with it. Reads only.
[[nodiscard]] QwResult<void> check_removals_hold_nothing_else(const Engine& scratch, sql::Connection& conn,
                                                              const std::vector<OpInverse>& records) {
  const RevertRemovals removals = revert_removals(records);
  for (const std::string& sheet : removals.sheets_to_scan()) {
    const bool whole = removals.sheets.contains(sheet);
    const auto rows_it = removals.rows.find(sheet);
    const auto cols_it = removals.columns.find(sheet);
    const auto removed_row = [&](const std::string& id) {
      return rows_it != removals.rows.end() && rows_it->second.contains(id);
    };
    const auto removed_column = [&](const std::string& id) {
      return cols_it != removals.columns.end() && cols_it->second.contains(id);
    };
    const auto written_it = removals.written.find(sheet);
    QW_ASSIGN_OR_RETURN(auto cells, db::list_sheet_cells(conn, sheet));
    for (const db::SheetCellRow& c : cells) {
      if (!whole && !removed_row(c.row_id) && !removed_column(c.col_id)) continue;
      if (written_it != removals.written.end() &&
          written_it->second.contains(std::pair<std::string_view, std::string_view>(c.row_id, c.col_id))) {
        continue;
      }
      QW_ASSIGN_OR_RETURN(auto refusal, later_work_inside(scratch, conn, sheet, &c.row_id, &c.col_id));
      return std::unexpected(std::move(refusal));
    }
    if (whole) {
      QW_ASSIGN_OR_RETURN(auto row_ids, db::list_sheet_row_ids(conn, sheet));
      for (const std::string& id : row_ids) {
        if (removed_row(id)) continue;
        QW_ASSIGN_OR_RETURN(auto refusal, later_work_inside(scratch, conn, sheet, &id, nullptr));
        return std::unexpected(std::move(refusal));
      }
      QW_ASSIGN_OR_RETURN(auto columns, db::list_worksheet_columns(conn, sheet));
      for (const auto& c : columns) {
        if (removed_column(c.id)) continue;
        QW_ASSIGN_OR_RETURN(auto refusal, later_work_inside(scratch, conn, sheet, nullptr, &c.id));
        return std::unexpected(std::move(refusal));
      }
    }
  }
  return {};
}

[[nodiscard]] QwResult<void> revert_restore_markup(Engine& engine, db::WriteTx& write, const side::RestoreMarkup& s) {
  sql::Connection& conn = write.connection();
  const MarkupRow& m = s.row;
  std::set<std::string> sheets;
  for (const auto& row : s.linked_cascade.rows) sheets.insert(row.worksheet_id);
  // The rows the markup's rows come back among, as they stand before: the
  // column defaults follow them from this order.
  QW_ASSIGN_OR_RETURN(auto before, read_row_orders_for_defaults(conn, sheets));
  QW_TRY(db::markups::upsert_markup(write, m));
  QW_TRY(db::markups::set_markup_extrusion(write, m.id, m.markup_height, m.markup_wall_thickness));
  // The extrusion write stamps the time of now: the markup gets back its own.
  QW_TRY(db::markups::set_updated_at(write, m.id, m.updated_at));
  QW_TRY(db::markups::insert_linked_rows(write, s.linked_cascade));
  QW_ASSIGN_OR_RETURN(auto live, cascade::record_ops::sheet_table::live_sheet_of(conn, m.content_hash));
  // One order per sheet, or none at all.
  auto order = before.begin();
  for (const std::string& sheet : sheets) {
    const bool follow = order != before.end();
    // Either way the engine ends with the rows in the file's order, with their markups.
    if (follow && live && *live == sheet) {
      // The live rows took positions the other rows hold now: they are
      // numbered again in the drawing's order before the defaults follow,
      // so that the texts the change set's record puts back after this name
      // the rows where they stay.
      QW_TRY(ensure_sheet_layout(conn, engine, sheet));
      engine.set_markup_rows(sheet, std::move(order->ids), std::move(order->provenance));
      QW_TRY(reorder_live_rows(write, engine, m.content_hash));
    } else if (follow) {
      QW_TRY(follow_stored_row_order(write, engine, std::move(*order)));
    } else {
      QW_ASSIGN_OR_RETURN(auto now, read_stored_row_order(conn, sheet));
      engine.set_markup_rows(sheet, std::move(now.ids), std::move(now.provenance));
    }
    if (follow) ++order;
    QW_ASSIGN_OR_RETURN(auto total, cascade::record_ops::row_table::count_in_sheet(conn, sheet));
    QW_ASSIGN_OR_RETURN(auto projected, cascade::record_ops::row_table::count_markup_rows(conn, sheet));
    engine.set_row_counts(sheet, static_cast<std::uint32_t>(total), static_cast<std::uint32_t>(projected));
  }
  return {};
}

// A large revert dirties more pages than the connection's cache holds, and
// every page spilled mid-transaction is written to the log and read back:
// for the revert's length the cache may grow as far as the revert writes,
// and shrinks back after. Only on the bulk road.
class RevertCacheScope {
 public:
  explicit RevertCacheScope(sql::Connection& conn) : conn_(conn) {
    if (cascade::record_ops::bulk_write_off()) return;
    constexpr std::int64_t kRevertCacheKiB = 524288;
    auto cache = conn_.query_scalar<std::int64_t>("PRAGMA cache_size");
    if (!cache || *cache == -kRevertCacheKiB) return;
    if (conn_.execute_batch(fmt::format("PRAGMA cache_size = {}", -kRevertCacheKiB))) kept_ = *cache;
  }
  ~RevertCacheScope() {
    // An integer SQLite itself reported; a pragma's value cannot be bound.
    if (kept_) (void)conn_.execute_batch(fmt::format("PRAGMA cache_size = {}", *kept_));
  }
  RevertCacheScope(const RevertCacheScope&) = delete;
  RevertCacheScope& operator=(const RevertCacheScope&) = delete;

 private:
  sql::Connection& conn_;
  std::optional<std::int64_t> kept_;
};

}  // namespace

QwError irreversible_refusal(const side::Irreversible& step, std::int64_t seq) {
  return QwError::RevertBlocked(
      fmt::format("Can't revert: changeset {} holds a {} step, which a revert cannot take back.", seq, step.step));
}

QwResult<RevertCheck> check_revertable(sql::Connection& conn, std::int64_t seq) {
  QW_ASSIGN_OR_RETURN(auto reverted, db::changeset_reverted_flag(conn, seq));
  if (!reverted) return RevertCheck{RevertCheck::Kind::NoSuchSeq, 0};
  if (*reverted != 0) return RevertCheck{RevertCheck::Kind::AlreadyReverted, 0};
  QW_ASSIGN_OR_RETURN(auto later, db::count_unreverted_after(conn, seq));
  if (later > 0) return RevertCheck{RevertCheck::Kind::Blocked, later};
  return RevertCheck{RevertCheck::Kind::Revertable, 0};
}

QwResult<void> apply_side_inverse(Engine& engine, cascade::UndoLifo& stacks, db::WriteTx& write,
                                  const SideInverse& side_inverse) {
  sql::Connection& conn = write.connection();
  return std::visit(
      [&](const auto& s) -> QwResult<void> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, side::RestoreMarkup>) {
          return revert_restore_markup(engine, write, s);
        } else if constexpr (std::is_same_v<T, side::DeleteMarkup>) {
          // The live rows as they stand before the markup's row goes: the
          // column defaults follow them from this order.
          QW_ASSIGN_OR_RETURN(auto live, cascade::record_ops::sheet_table::live_sheet_of(conn, s.content_hash));
          std::vector<StoredRowOrder> before;
          if (live) {
            QW_ASSIGN_OR_RETURN(before, read_row_orders_for_defaults(conn, {*live}));
          }
          auto r = db::markups::delete_markup(write, s.markup_id);
          // Already gone is what the inverse asks for.
          if (!r && r.error().kind() != QwError::Kind::MarkupNotFound) return std::unexpected(std::move(r.error()));
          for (StoredRowOrder& order : before) {
            QW_TRY(follow_stored_row_order(write, engine, std::move(order)));
          }
          return {};
        } else if constexpr (std::is_same_v<T, side::RestoreField>) {
          const base::json::Value null_value;
          if (auto r = db::set_field_value(write, s.scope, s.target_id, s.key, s.old_value ? *s.old_value : null_value);
              !r)
            return r;
          cascade::Bracket bracket(cascade::BracketContext{conn, engine, &stacks}, cascade::BracketDriver::user());
          QW_TRY(cascade::verbs::fire_scope_membership_shift(bracket, s.key, std::nullopt),
                 map_verb_error(VerbCommand::ChangeSet, _, {"fire_scope_membership_shift"}));
          return {};
        } else if constexpr (std::is_same_v<T, side::DeletePropertySchema>) {
          return db::delete_property_schema(write, s.schema_id);
        } else if constexpr (std::is_same_v<T, side::RestorePropertySchema>) {
          return db::upsert_property_schema(write, s.id, s.label, s.schema_type, s.options, s.position);
        } else if constexpr (std::is_same_v<T, side::RestorePageScale>) {
          std::optional<db::PageScaleValue> scale;
          if (s.old_ratio) scale = db::PageScaleValue{*s.old_ratio, s.old_unit.value_or(std::string())};
          QW_TRY(db::apply_page_scale_patches(write, s.content_hash, {db::PageScalePatchEntry{s.page, scale}}));
          // The quantities measured through the scale follow it back.
          QW_TRY(refresh_live_for_hash(write, engine, s.content_hash));
          return {};
        } else if constexpr (std::is_same_v<T, side::Irreversible>) {
          // Refused before the transaction; met here only through a caller
          // of its own.
          return std::unexpected(irreversible_refusal(s, 0));
        }
      },
      side_inverse);
}

namespace {

// A cell the change set wrote into a row it added itself: the revert's
// removal of that row takes the cell with it (the cells' foreign key cascades
// and the removal deletes them first, in order), so putting back the cell's
// absence before the removal is the same delete done twice, one cell at a
// time. Such restores are taken out of their groups, which stay (empty ones
// too) so that the groups replay together as before; each group's entry
// names the sheets it lost restores on. A row some step brings back keeps its
// own. With the bulk road off, or the cascade off, every restore stays.
using DroppedRestores = std::unordered_map<const std::vector<InverseOp>*, std::set<std::string>>;
[[nodiscard]] QwResult<DroppedRestores> drop_restores_the_removals_cover(sql::Connection& conn,
                                                                         std::vector<OpInverse>& records) {
  DroppedRestores dropped;
  if (cascade::record_ops::bulk_write_off()) return dropped;
  QW_ASSIGN_OR_RETURN(auto cascades, conn.query_scalar<std::int64_t>("PRAGMA foreign_keys"));
  if (cascades == 0) return dropped;
  using RowKey = std::pair<std::string_view, std::string_view>;  // sheet, row
  struct RowKeyHash {
    std::size_t operator()(const RowKey& k) const noexcept {
      return std::hash<std::string_view>{}(k.first) * 31 + std::hash<std::string_view>{}(k.second);
    }
  };
  std::unordered_set<RowKey, RowKeyHash> removed, restored;
  for (const OpInverse& r : records) {
    for (const auto& group : r.cell_inverse) {
      for (const InverseOp& op : group) {
        if (const auto* o = std::get_if<inv::InsertRow>(&op)) {
          removed.emplace(o->sheet, o->row_id);
        } else if (const auto* o = std::get_if<inv::InsertRows>(&op)) {
          for (const std::string& id : o->row_ids) removed.emplace(o->sheet, id);
        } else if (const auto* o = std::get_if<inv::DeleteRow>(&op)) {
          restored.emplace(o->sheet, o->snapshot.id);
        } else if (const auto* o = std::get_if<inv::DeleteRows>(&op)) {
          for (const auto& [position, snapshot] : o->snapshots) restored.emplace(o->sheet, snapshot.id);
        }
      }
    }
  }
  for (const RowKey& k : restored) removed.erase(k);
  if (removed.empty()) return dropped;
  for (OpInverse& r : records) {
    for (auto& group : r.cell_inverse) {
      if (group_shape(group).kind != GroupKind::Cells) continue;
      std::set<std::string> sheets;
      std::erase_if(group, [&](const InverseOp& op) {
        const auto& c = std::get<inv::SetCellRaw>(op);
        const bool covered = c.no_stored_raw && removed.contains(RowKey(c.cell.sheet_id, c.cell.row_id));
        if (covered) sheets.insert(c.cell.sheet_id);
        return covered;
      });
      if (!sheets.empty()) dropped.emplace(&group, std::move(sheets));
    }
  }
  return dropped;
}

// The revert itself, in `tx`: every return rolls all of it back with the
// write.
QwResult<std::int64_t> revert_in_write(db::WriteTx& tx, std::int64_t seq, std::vector<OpInverse>& records) {
  sql::Connection& conn = tx.connection();
  QW_ASSIGN_OR_RETURN(auto inside, check_revertable(conn, seq));
  if (inside.kind != RevertCheck::Kind::Revertable) return std::unexpected(revert_check_failure(inside, seq, true));

  // Loaded under the write lock, so the scratch engine matches what the
  // inverses are replayed against.
  Engine scratch;
  cascade::UndoLifo stacks;
  const std::set<std::string> restored = sheets_restored(records);
  for (const std::string& sheet : sheets_to_load(records)) {
    auto r = hydrate_sheet(scratch, conn, sheet);
    if (r) continue;
    // Gone because the change set deleted it: its own inverse brings it back
    // (into the scratch engine too) before the older records reach it.
    if (r.error().kind() == QwError::Kind::WorksheetNotFound && restored.contains(sheet)) continue;
    return std::unexpected(std::move(r.error()));
  }
  QW_TRY(keep_typed_texts_still_standing(conn, records));
  QW_TRY(check_cells_left(scratch, conn, records));
  QW_TRY(check_artifacts_left(scratch, conn, records));
  QW_TRY(check_removals_hold_nothing_else(scratch, conn, records));
  QW_ASSIGN_OR_RETURN(const DroppedRestores dropped, drop_restores_the_removals_cover(conn, records));
  // Neighbouring groups of cell restores, or of row restores on one sheet,
  // replay as one entry: the same result as one by one, with one layout
  // check, one drain and one bracket instead of one per group.
  // The groups are moved out of the records as they replay: only the side
  // inverses are read again below.
  std::vector<std::vector<InverseOp>*> merged;  // in replay order
  GroupShape merged_shape;
  const auto replay_merged = [&]() -> QwResult<void> {
    if (merged.empty()) return {};
    std::vector<InverseOp> ops;
    std::size_t size = 0;
    // A run of restores raises each sheet it writes once; a sheet whose
    // restores were all dropped still has its cells change, with the rows.
    std::set<std::string> lost, kept;
    for (const auto* g : merged) {
      size += g->size();
      if (auto d = dropped.find(g); d != dropped.end()) lost.insert(d->second.begin(), d->second.end());
      for (const InverseOp& op : *g) {
        if (const auto* c = std::get_if<inv::SetCellRaw>(&op)) kept.insert(c->cell.sheet_id);
      }
    }
    for (const std::string& sheet : lost) {
      if (!kept.contains(sheet)) {
        QW_TRY(cascade::record_ops::sheet_table::raise_generation(conn, sheet));
      }
    }
    if (size == 0) {
      merged.clear();
      return {};
    }
    ops.reserve(size);
    // An entry replays from its last step to its first.
    for (auto g = merged.rbegin(); g != merged.rend(); ++g) {
      ops.insert(ops.end(), std::make_move_iterator((*g)->begin()), std::make_move_iterator((*g)->end()));
    }
    merged.clear();
    stacks.push_undo(cascade::UndoEntry{cascade::BracketDriver::user(), std::move(ops)});
    QW_TRY(replay_revert_entry(scratch, stacks, tx));
    return {};
  };
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->side_inverse) {
      QW_TRY(replay_merged());
      QW_TRY(apply_side_inverse(scratch, stacks, tx, *it->side_inverse));
    }
    for (auto& group : it->cell_inverse) {
      // A group emptied of its restores still replays with the restores around it.
      const GroupShape shape =
          group.empty() && dropped.contains(&group) ? GroupShape{GroupKind::Cells, nullptr} : group_shape(group);
      if (!merged.empty() && (shape.kind != merged_shape.kind || shape.kind == GroupKind::Other ||
                              (shape.sheet != nullptr && *shape.sheet != *merged_shape.sheet))) {
        QW_TRY(replay_merged());
      }
      merged.push_back(&group);
      merged_shape = shape;
    }
  }
  QW_TRY(replay_merged());
  for (const std::string& hash : documents_to_rebuild(records)) {
    auto live = cascade::record_ops::sheet_table::has_live_sheet(conn, hash);
    if (!live || !*live) continue;
    QW_ASSIGN_OR_RETURN(auto markups, db::markups::load(conn, hash));
    QW_TRY(rematerialize_live_sheet(tx, scratch, hash, markups));
  }
  QW_TRY(db::mark_changeset_reverted(tx, seq));
  // The counter moves in the revert's own transaction: the agent server, and
  // a desktop write after this commit, find it moved with the change set
  // reverted, never one without the other.
  return db::bump_external_change_seq(tx);
}

}  // namespace

QwResult<std::int64_t> revert_changeset(sql::Connection& conn, std::int64_t seq) {
  QW_ASSIGN_OR_RETURN(auto pre, check_revertable(conn, seq));
  if (pre.kind != RevertCheck::Kind::Revertable) return std::unexpected(revert_check_failure(pre, seq, false));

  QW_ASSIGN_OR_RETURN(auto row, db::read_changeset_row(conn, seq));
  if (!row) return std::unexpected(QwError::InvalidArgument(fmt::format("no changeset with seq {}", seq)));
  if (!(row)->inverse_json) {
    return std::unexpected(QwError::InvalidArgument(fmt::format("changeset {} has no inverse_json to revert", seq)));
  }
  QW_ASSIGN_OR_RETURN(auto records, parse_changeset_inverses(*(row)->inverse_json),
                      QwError::InvalidArgument("deserialize inverses: " + _.message));
  for (const OpInverse& record : records) {
    const auto* kept = record.side_inverse ? std::get_if<side::Irreversible>(&*record.side_inverse) : nullptr;
    if (kept != nullptr) return std::unexpected(irreversible_refusal(*kept, seq));
  }

  // Put back after the write ends, which the scope outlives.
  const RevertCacheScope cache(conn);
  // A write of its own, begun once the checks above have passed; its steps
  // run in one unit of it, and a failed step leaves nothing of the revert.
  return db::in_own_write(
      conn, [&](db::WriteTx& tx) { return db::in_savepoint(tx, [&] { return revert_in_write(tx, seq, records); }); });
}

}  // namespace qw::app::spreadsheet

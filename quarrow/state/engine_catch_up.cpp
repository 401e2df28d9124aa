#include "quarrow/state/engine_catch_up.hpp"

#include <deque>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <variant>

#include "base/try.hpp"
#include "cascade/record_ops/sheet_table.hpp"

namespace qw::app::state {

namespace {

namespace inverse = cascade::record_ops::inverse;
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

  bool keeps(const cascade::UndoEntry& entry) const {
    for (const auto& op : entry.ops) {
      if (!std::visit([this](const auto& o) { return keeps_op(o); }, op)) return false;
    }
    return true;
  }

 private:
  bool kept(std::string_view sheet) const { return !touched_.contains(sheet); }
  bool placed_on_kept(const std::optional<std::string_view>& sheet) const { return sheet && kept(*sheet); }
  bool column_kept(std::string_view col) const {
    return placed_on_kept(placing_sheet(engine_, [&](const auto& l) { return l.contains_column(col); }));
  }
  bool row_kept(std::string_view row) const {
    return placed_on_kept(placing_sheet(engine_, [&](const auto& l) { return l.contains_row(row); }));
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
  bool keeps_op(const inverse::DeleteSheet& o) const { return !moves_.names_changed && kept(o.sheet_id); }
  bool keeps_op(const inverse::RenameSheet& o) const { return !moves_.names_changed && kept(o.sheet); }
  template <typename Op>
  bool keeps_op(const Op& o) const {
    return kept(o.sheet);
  }

  const cascade::engine::Engine& engine_;
  const SheetMoves& moves_;
  Sheets touched_;
};

// Keeps the run of entries from the top of a stack down to the first one
// `check` drops, oldest first as they were. One stack holds the steps of
// every sheet: an entry kept below a dropped one would be the next undone,
// and the user's next undo would reach past the last step into an older one.
template <typename Pop, typename Push>
void filter_stack(const EntryCheck& check, Pop&& pop, Push&& push) {
  std::deque<cascade::UndoEntry> kept;
  bool dropping = false;
  while (auto entry = pop()) {
    dropping = dropping || !check.keeps(*entry);
    if (!dropping) kept.push_front(std::move(*entry));
  }
  for (auto& entry : kept) push(std::move(entry));
}

}  // namespace

QwResult<SheetStamps> read_sheet_stamps(base::sql::Connection& conn) {
  QW_ASSIGN_OR_RETURN(auto rows, cascade::record_ops::sheet_table::stamps(conn), QwError(_));
  SheetStamps out;
  for (auto& r : rows) out.insert_or_assign(std::move(r.id), SheetStamp{r.generation, std::move(r.name)});
  return out;
}

SheetMoves sheet_moves(const SheetStamps& before, const SheetStamps& now) {
  SheetMoves out;
  for (const auto& [id, stamp] : now) {
    auto was = before.find(id);
    if (was == before.end()) {
      out.moved.push_back(id);
      out.names_changed = true;
    } else if (was->second != stamp) {
      out.moved.push_back(id);
      if (was->second.name != stamp.name) out.names_changed = true;
    }
  }
  for (const auto& [id, stamp] : before) {
    if (!now.contains(id)) {
      out.gone.push_back(id);
      out.names_changed = true;
    }
  }
  return out;
}

void drop_undo_of_moved(Spreadsheet& sheet, const SheetMoves& moves) {
  const EntryCheck check(sheet.engine, moves);
  cascade::UndoLifo& lifo = sheet.undo;
  filter_stack(
      check, [&] { return lifo.pop_undo(); }, [&](cascade::UndoEntry e) { lifo.push_undo(std::move(e)); });
  filter_stack(
      check, [&] { return lifo.pop_redo(); }, [&](cascade::UndoEntry e) { lifo.push_redo(std::move(e)); });
}

void note_in_step(Spreadsheet& sheet, base::sql::Connection& conn) {
  auto stamps = read_sheet_stamps(conn);
  sheet.in_step_with = stamps ? std::optional<SheetStamps>(std::move(*stamps)) : std::nullopt;
}

QwResult<void> reload_spreadsheet(Spreadsheet& sheet, base::sql::Connection& conn, ProjectServices& services) {
  sheet.reset();
  // Read first: a sheet that changes between the two reads is reloaded again
  // by the next catch-up rather than missed.
  QW_ASSIGN_OR_RETURN(auto stamps, read_sheet_stamps(conn));
  QW_TRY(services.preload_metadata(sheet.engine, conn));
  sheet.in_step_with = std::move(stamps);
  return {};
}

QwResult<void> catch_up_spreadsheet(Spreadsheet& sheet, base::sql::Connection& conn, ProjectServices& services) {
  if (!sheet.in_step_with) return reload_spreadsheet(sheet, conn, services);
  auto now = read_sheet_stamps(conn);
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
  auto reloaded = services.reload_sheets(sheet.engine, conn, moves.moved, moves.gone);
  if (!reloaded) {
    sheet.reset();
    return std::unexpected(std::move(reloaded.error()));
  }
  if (!*reloaded) return reload_spreadsheet(sheet, conn, services);
  sheet.in_step_with = std::move(*now);
  return {};
}

}  // namespace qw::app::state

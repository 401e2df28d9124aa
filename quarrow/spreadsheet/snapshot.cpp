#include "quarrow/spreadsheet/snapshot.hpp"

#include <deque>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "base/threads.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/sheet_shape.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "cascade/record_ops/column_table.hpp"
#include "cascade/solver/context.hpp"
#include "cascade/solver/covered_read.hpp"
#include "cascade/solver/entry.hpp"
#include "cascade/solver/loads.hpp"
#include "cascade/solver/parallel_scan.hpp"
#include "cascade/solver/request.hpp"
#include "quarrow/db/worksheets/cells.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/spreadsheet/formula_text.hpp"
#include "quarrow/spreadsheet/shape_cache.hpp"
#include "quarrow/spreadsheet/solve_context.hpp"
#include "quarrow/spreadsheet/solve_tasks.hpp"
#include "quarrow/state/solve_registry.hpp"

namespace qw::app::spreadsheet {
namespace {

namespace sql = base::sql;
namespace cell_table = cascade::record_ops::cell_table;

std::atomic<std::uint64_t> g_sheet_snapshot_solves{0};

struct SnapshotPairHash {
  template <typename Text>
  std::size_t operator()(const std::pair<Text, Text>& p) const noexcept {
    const std::size_t a = std::hash<std::string_view>{}(p.first);
    return a ^ (std::hash<std::string_view>{}(p.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// The rows x columns grid of a sheet that holds most of the cells table (the
// grid at least half the table's highest rowid): it is read in table order,
// one pass over the table's pages instead of a seek per cell. None for a
// smaller sheet, or when the share cannot be read: it is listed through
// list_sheet_cells. Both work lists decide by this one rule.
std::optional<std::int64_t> grid_if_most_of_table(sql::Connection& conn, std::string_view sheet_id) {
  auto share = cell_table::grid_and_rowid_bound(conn, sheet_id);
  if (!share || share->first * 2 < share->second) return std::nullopt;
  return share->first;
}

// list_sheet_cells for a sheet that holds most of the cells table: read in
// table order, one pass over the table's pages instead of a seek per cell,
// then sorted by row id and column id as bytes, which is how SQLite orders
// texts. A smaller sheet, or an id that is not text (which
// the query would order by its type), is read by list_sheet_cells.
QwResult<std::vector<db::SheetCellRow>> list_sheet_cells_in_table_order(sql::Connection& conn,
                                                                        std::string_view sheet_id) {
  if (!grid_if_most_of_table(conn, sheet_id)) return db::list_sheet_cells(conn, sheet_id);
  std::vector<db::SheetCellRow> read;
  auto all_text = cell_table::each_sheet_cell_in_table_order(
      conn, sheet_id, [&](const cell_table::TableOrderCell& cell) -> sql::Result<void> {
        QW_ASSIGN_OR_RETURN(auto raw, cell.raw());
        QW_ASSIGN_OR_RETURN(auto blob, cell.tree());
        db::SheetCellRow row;
        row.row_id = std::string(cell.row_id());
        row.col_id = std::string(cell.col_id());
        row.raw = std::move(raw);
        row.ast_blob = std::move(blob);
        read.push_back(std::move(row));
        return {};
      });
  QW_TRY(all_text);
  if (!*all_text) return db::list_sheet_cells(conn, sheet_id);
  // Sorted on the row id's first eight bytes read as a big-endian number
  // (shorter ids padded with zeros) and the whole ids only where those tie:
  // both orders are the bytes', a prefix first.
  struct Keyed {
    std::uint64_t prefix;
    std::uint32_t index;
  };
  std::vector<Keyed> order(read.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) {
    const std::string& id = read[i].row_id;
    std::uint64_t prefix = 0;
    for (std::size_t b = 0; b < 8; ++b) prefix = (prefix << 8) | (b < id.size() ? static_cast<unsigned char>(id[b]) : 0u);
    order[i] = {prefix, i};
  }
  std::sort(order.begin(), order.end(), [&](const Keyed& a, const Keyed& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int by_row = read[a.index].row_id.compare(read[b.index].row_id);
    return by_row != 0 ? by_row < 0 : read[a.index].col_id < read[b.index].col_id;
  });
  // Put in that order in place, cycle by cycle: place i takes the entry at
  // order[i].index; a second list would hold the whole sheet twice.
  constexpr std::uint32_t kPlaced = UINT32_MAX;
  for (std::uint32_t i = 0; i < order.size(); ++i) {
    if (order[i].index == kPlaced) continue;
    db::SheetCellRow first = std::move(read[i]);
    std::uint32_t at = i;
    for (;;) {
      const std::uint32_t from = std::exchange(order[at].index, kPlaced);
      if (from == i) {
        read[at] = std::move(first);
        break;
      }
      read[at] = std::move(read[from]);
      at = from;
    }
  }
  return read;
}

// The sheet's row ids in position order as stored, as the layout takes them;
// on the faster road without a sort when the index holds them in that order.
QwResult<std::vector<std::string>> row_ids_by_position(sql::Connection& conn, std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto rows,
                      cascade::solver::fast_roads_off()
                          ? cascade::engine::row_ids_in_order(conn, sheet_id, cascade::engine::IdText::AsStored)
                          : cascade::engine::row_ids_in_order_unsorted_first(conn, sheet_id));
  return rows;
}

// The columns whose default formula fills the sheet's empty cells.
QwResult<std::vector<std::pair<std::string, std::string>>> column_default_formulas(sql::Connection& conn,
                                                                                   std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto found, cascade::record_ops::column_table::default_formulas(conn, sheet_id));
  return found;
}

}  // namespace

QwResult<cascade::engine::SheetLayout> read_sheet_layout_ids(sql::Connection& conn, std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto rows, row_ids_by_position(conn, sheet_id));
  QW_ASSIGN_OR_RETURN(
      auto cols, cascade::engine::column_ids_in_order(conn, sheet_id, cascade::engine::IdText::AsStored));
  return cascade::engine::SheetLayout(std::move(rows), std::move(cols));
}

namespace {

// The snapshot with the work list as (row id, column id) texts, which the
// solver looks up in its layout again: the key-batch road, and the faster
// one when the sheet's layout could not be frozen ahead of the solve.
QwResult<void> stream_listed_by_text(sql::Connection& conn, std::string_view sheet_id,
                                     const cascade::engine::ShapeProvider* shapes, bool fill_default_formulas,
                                     const SnapshotCellSink& sink, bool key_batches_only,
                                     const std::shared_ptr<std::atomic<bool>>& cancel) {
  auto stored =
      key_batches_only ? db::list_sheet_cells(conn, sheet_id) : list_sheet_cells_in_table_order(conn, sheet_id);
  QW_TRY(stored);
  // The work list: the target's (row id, column id) and, at the same index,
  // the raw text.
  cascade::solver::CellTarget::Cells cells;
  cells.sheet_id = std::string(sheet_id);
  std::vector<std::string> raws;

  std::vector<std::pair<std::string, std::string>> defaults;
  std::vector<std::string> rows;
  if (fill_default_formulas) {
    QW_ASSIGN_OR_RETURN(defaults, column_default_formulas(conn, sheet_id));
    if (!defaults.empty()) {
      QW_ASSIGN_OR_RETURN(rows, row_ids_by_position(conn, sheet_id));
    }
  }
  // Sized once: the set below holds views into the list's texts.
  cells.cells.reserve(stored->size() + defaults.size() * rows.size());
  raws.reserve(cells.cells.capacity());
  // The stored cells' trees, one copy of equal ones (a column of one formula
  // holds one): at each stored cell's index, 0 for none, else 1 + index.
  std::vector<std::uint32_t> tree_at;
  std::vector<std::vector<std::uint8_t>> trees;
  std::unordered_map<std::string_view, std::uint32_t> tree_index;  // bytes (in trees) -> 1 + index
  tree_at.reserve(stored->size());
  for (auto& c : *stored) {
    cells.cells.emplace_back(std::move(c.row_id), std::move(c.col_id));
    raws.push_back(std::move(c.raw));
    if (!c.ast_blob) {
      tree_at.push_back(0);
      continue;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(c.ast_blob->data()), c.ast_blob->size());
    auto found = tree_index.find(bytes);
    if (found == tree_index.end()) {
      // The copy's bytes stay where they are when `trees` grows.
      const std::vector<std::uint8_t>& kept = trees.emplace_back(std::move(*c.ast_blob));
      found = tree_index.emplace(std::string_view(reinterpret_cast<const char*>(kept.data()), kept.size()),
                                 static_cast<std::uint32_t>(trees.size())).first;
    }
    tree_at.push_back(found->second);
  }
  const auto tree_of = [&](std::size_t i) -> const std::vector<std::uint8_t>* {
    return i < tree_at.size() && tree_at[i] != 0 ? &trees[tree_at[i] - 1] : nullptr;
  };
  std::vector<db::SheetCellRow>().swap(*stored);
  if (!defaults.empty()) {
    std::unordered_set<std::pair<std::string_view, std::string_view>, SnapshotPairHash> present;
    present.reserve(cells.cells.size());
    for (const auto& [row, col] : cells.cells) present.emplace(row, col);
    for (const auto& [col_id, formula] : defaults) {
      for (const std::string& row_id : rows) {
        if (present.contains({row_id, col_id})) continue;
        cells.cells.emplace_back(row_id, col_id);
        raws.push_back(formula);
      }
    }
  }
  if (cells.cells.empty()) return {};

  cascade::solver::SolveRequest request;
  request.cells.push_back(cascade::solver::CellTarget{std::move(cells)});
  const auto& listed = std::get<cascade::solver::CellTarget::Cells>(request.cells.front().v).cells;
  const std::size_t n = listed.size();

  ProjectSolveContext ctx(state::mint_call_id(), conn, cancel);
  if (shapes) ctx.shape_provider = shapes;
  if (key_batches_only) ctx.switches.fast_roads_off = true;
  // A sheet of totals over most of another sheet's columns computes most of
  // that sheet: it is read in one pass, as the summed sheet's own snapshot is.
  ctx.read_sheets_under_columns = true;

  // The solver delivers the list's cells in its order, each once: on the
  // faster road each is handed on as it comes. A change met out of that
  // order, and every one after it, is kept by (row id, column id), a later
  // one replacing an earlier, and looked up once the solve is done, as the
  // key-batch road does for all of them.
  std::size_t next = 0;
  bool in_order = !key_batches_only;
  std::unordered_map<std::pair<std::string, std::string>, cascade::lang::CellValue, SnapshotPairHash> values;
  const cascade::solver::SolverOutcome outcome =
      cascade::solver::solve_cells_sync_stream(ctx, request, [&](cascade::lang::ExportedChange change) {
        if (in_order && next < n && change.key.row_id == listed[next].first &&
            change.key.col == listed[next].second) {
          sink(SnapshotCell{listed[next].first, listed[next].second, std::move(raws[next]), std::move(change.value),
                            tree_of(next)});
          ++next;
          return;
        }
        in_order = false;
        values.insert_or_assign({std::move(change.key.row_id), std::move(change.key.col)}, std::move(change.value));
      });
  // A fault inside the solver leaves cells without a value: a snapshot of
  // them would pass for a sheet of empty cells.
  if (outcome.status == cascade::solver::SolverOutcome::Status::Failed) {
    return std::unexpected(
        QwError::Io("solve of sheet " + std::string(sheet_id) + " failed: " + outcome.reason));
  }
  for (; next < n; ++next) {
    const auto it = values.find(listed[next]);
    sink(SnapshotCell{listed[next].first, listed[next].second, std::move(raws[next]),
                      it == values.end() ? cascade::lang::CellValue::empty() : it->second, tree_of(next)});
  }
  return {};
}

// The layout's column positions in the byte order of their ids.
std::vector<std::uint32_t> columns_in_id_order(const cascade::engine::SheetLayout& layout) {
  std::vector<std::uint32_t> cols(layout.column_count());
  for (std::uint32_t i = 0; i < cols.size(); ++i) cols[i] = i;
  std::sort(cols.begin(), cols.end(),
            [&](std::uint32_t a, std::uint32_t b) { return layout.column_id(a) < layout.column_id(b); });
  return cols;
}

// One entry of the work list held by position: the row and column in the
// sheet's frozen layout (kOutside when not in it, the ids then kept aside),
// the raw text and the stored tree.
struct ListedCell {
  static constexpr std::uint32_t kOutside = UINT32_MAX;
  std::uint32_t row = kOutside;
  std::uint32_t col = kOutside;
  std::uint32_t aside = 0;  // 1 + index of the ids in WorkList::aside; 0 when both positions are known
  std::uint32_t tree = 0;   // 0 none, else 1 + index in WorkList::trees
  std::string raw;
};

// The work list of the faster road: ids as positions, the texts of ids the
// layout does not know kept once aside, one copy of equal trees.
class WorkList {
 public:
  explicit WorkList(const cascade::engine::SheetLayout& layout) : layout_(layout) {}

  std::vector<ListedCell> cells;
  std::vector<std::pair<std::string, std::string>> aside;  // (row id, column id)
  // Each tree stays where it is while more are added: a reader handed one
  // before the list is whole may hold it.
  std::deque<std::vector<std::uint8_t>> trees;

  std::string_view row_id(const ListedCell& c) const {
    return c.aside ? std::string_view(aside[c.aside - 1].first) : std::string_view(layout_.row_id(c.row));
  }
  std::string_view col_id(const ListedCell& c) const {
    return c.aside ? std::string_view(aside[c.aside - 1].second) : std::string_view(layout_.column_id(c.col));
  }
  const std::vector<std::uint8_t>* tree(const ListedCell& c) const {
    return c.tree == 0 ? nullptr : &trees[c.tree - 1];
  }

  // A cell by its id texts; `row_hint` is tried before the row lookup.
  ListedCell& add(std::string_view row_id, std::string_view col_id, std::string raw,
                  std::uint32_t row_hint = ListedCell::kOutside) {
    ListedCell& c = cells.emplace_back();
    if (row_hint < layout_.row_count() && layout_.row_id(row_hint) == row_id) {
      c.row = row_hint;
    } else if (last_row_ < layout_.row_count() && layout_.row_id(last_row_) == row_id) {
      c.row = last_row_;  // a row's cells come together
    } else if (last_row_ + 1 < layout_.row_count() && layout_.row_id(last_row_ + 1) == row_id) {
      c.row = last_row_ + 1;  // rows stored in position order, or in its reverse
    } else if (last_row_ != ListedCell::kOutside && last_row_ > 0 && layout_.row_id(last_row_ - 1) == row_id) {
      c.row = last_row_ - 1;
    } else if (const auto r = layout_.row_index(row_id)) {
      c.row = *r;
    }
    if (c.row != ListedCell::kOutside) last_row_ = c.row;
    // A stored row's cells mostly come in column order.
    if (const std::uint32_t q = last_col_ + 1; q < layout_.column_count() && layout_.column_id(q) == col_id) {
      c.col = q;
    } else if (const auto found = layout_.column_index(col_id)) {
      c.col = *found;
    }
    last_col_ = c.col;
    if (c.row == ListedCell::kOutside || c.col == ListedCell::kOutside) {
      aside.emplace_back(std::string(row_id), std::string(col_id));
      c.aside = static_cast<std::uint32_t>(aside.size());
    }
    c.raw = std::move(raw);
    return c;
  }
  // Back to an empty list.
  void clear() {
    cells.clear();
    aside.clear();
    tree_index_.clear();
    last_tree_of_col_.clear();
    trees.clear();
    last_row_ = last_col_ = ListedCell::kOutside;
  }
  void set_tree(ListedCell& c, std::span<const std::uint8_t> bytes) {
    // A column mostly repeats one tree row after row: the column's last one
    // is compared before the bytes are hashed.
    if (c.col < layout_.column_count()) {
      if (last_tree_of_col_.size() != layout_.column_count()) last_tree_of_col_.assign(layout_.column_count(), 0);
      std::uint32_t& last = last_tree_of_col_[c.col];
      if (last != 0 && std::ranges::equal(trees[last - 1], bytes)) {
        c.tree = last;
        return;
      }
      last = set_tree_by_bytes(c, bytes);
      return;
    }
    set_tree_by_bytes(c, bytes);
  }
  std::uint32_t set_tree_by_bytes(ListedCell& c, std::span<const std::uint8_t> bytes) {
    const std::string_view key(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto found = tree_index_.find(key);
    if (found == tree_index_.end()) {
      // The copy's bytes stay where they are when `trees` grows.
      const std::vector<std::uint8_t>& kept = trees.emplace_back(bytes.begin(), bytes.end());
      found = tree_index_.emplace(std::string_view(reinterpret_cast<const char*>(kept.data()), kept.size()),
                                  static_cast<std::uint32_t>(trees.size())).first;
    }
    c.tree = found->second;
    return c.tree;
  }

  // Sorted by row id, then column id, as bytes (SQLite's order of texts):
  // by each id's rank in the layout when every cell is in it, else by the
  // texts themselves.
  void sort_by_ids() {
    if (aside.empty()) {
      std::vector<std::uint32_t> row_rank(layout_.row_count()), col_rank(layout_.column_count());
      const auto rows = cascade::solver::positions_in_row_id_order(layout_);
      for (std::uint32_t i = 0; i < rows.size(); ++i) row_rank[rows[i]] = i;
      const auto cols = columns_in_id_order(layout_);
      for (std::uint32_t i = 0; i < cols.size(); ++i) col_rank[cols[i]] = i;
      const auto key = [&](const ListedCell& c) {
        return (std::uint64_t{row_rank[c.row]} << 32) | col_rank[c.col];
      };
      std::sort(cells.begin(), cells.end(), [&](const ListedCell& a, const ListedCell& b) { return key(a) < key(b); });
      return;
    }
    std::sort(cells.begin(), cells.end(), [&](const ListedCell& a, const ListedCell& b) {
      const int by_row = row_id(a).compare(row_id(b));
      return by_row != 0 ? by_row < 0 : col_id(a) < col_id(b);
    });
  }

 private:
  const cascade::engine::SheetLayout& layout_;
  std::unordered_map<std::string_view, std::uint32_t> tree_index_;  // bytes (in trees) -> 1 + index
  std::vector<std::uint32_t> last_tree_of_col_;  // by column position: 1 + index in trees, 0 none
  std::uint32_t last_row_ = ListedCell::kOutside;
  std::uint32_t last_col_ = ListedCell::kOutside;  // kOutside + 1 wraps to the first column
};

// The stored cells in work-list order: a sheet that holds most of the cells
// table read in table order and sorted (as list_sheet_cells_in_table_order),
// a smaller one, or one with an id that is not text, through list_sheet_cells.
// Without `in_id_order` the table-order read is left in that order, for a
// reader that places each cell by its position.
QwResult<void> list_stored_cells(sql::Connection& conn, std::string_view sheet_id, WorkList& list,
                                  bool in_id_order = true) {
  const auto by_query = [&]() -> QwResult<void> {
    list.cells.clear();
    list.aside.clear();
    QW_ASSIGN_OR_RETURN(auto stored, db::list_sheet_cells(conn, sheet_id));
    list.cells.reserve(stored.size());
    for (db::SheetCellRow& c : stored) {
      ListedCell& listed = list.add(c.row_id, c.col_id, std::move(c.raw));
      if (c.ast_blob) list.set_tree(listed, *c.ast_blob);
    }
    return {};
  };
  const std::optional<std::int64_t> grid = grid_if_most_of_table(conn, sheet_id);
  if (!grid) return by_query();
  list.cells.reserve(static_cast<std::size_t>(std::max<std::int64_t>(*grid, 0)));
  auto all_text = cell_table::each_sheet_cell_in_table_order(
      conn, sheet_id, [&](const cell_table::TableOrderCell& cell) -> sql::Result<void> {
        QW_ASSIGN_OR_RETURN(auto raw, cell.raw());
        ListedCell& listed = list.add(cell.row_id(), cell.col_id(), std::move(raw));
        if (cell.tree_is_blob()) {
          list.set_tree(listed, cell.tree_bytes());
        } else {
          QW_ASSIGN_OR_RETURN(auto blob, cell.tree());
          if (blob) list.set_tree(listed, *blob);
        }
        return {};
      });
  QW_TRY(all_text);
  if (!*all_text) return by_query();
  if (in_id_order) list.sort_by_ids();
  return {};
}

// The default-formula fill-ins after the stored cells of `list`: for each
// column with a non-empty default formula, each row in position order that
// has no stored cell.
QwResult<void> add_default_fill_ins(sql::Connection& conn, std::string_view sheet_id,
                                    const cascade::engine::SheetLayout& layout, WorkList& list) {
  QW_ASSIGN_OR_RETURN(auto found, column_default_formulas(conn, sheet_id));
  if (found.empty()) return {};
  QW_ASSIGN_OR_RETURN(auto rows, row_ids_by_position(conn, sheet_id));
  // Which places hold a stored cell: by position for cells of the
  // layout, by texts for the rest.
  const std::size_t ncols = layout.column_count();
  std::vector<bool> present(std::size_t{layout.row_count()} * ncols);
  std::unordered_set<std::pair<std::string_view, std::string_view>, SnapshotPairHash> present_aside;
  for (const ListedCell& c : list.cells) {
    if (c.aside) {
      present_aside.emplace(list.aside[c.aside - 1].first, list.aside[c.aside - 1].second);
    } else {
      present[std::size_t{c.row} * ncols + c.col] = true;
    }
  }
  // Texts looked up below live in `rows` and `found`, not in the list.
  for (const auto& [col_id, formula] : found) {
    for (std::uint32_t i = 0; i < rows.size(); ++i) {
      const auto row = i < layout.row_count() && layout.row_id(i) == rows[i] ? std::optional<std::uint32_t>(i)
                                                                            : layout.row_index(rows[i]);
      const auto col = layout.column_index(col_id);
      const bool stored =
          row && col ? present[std::size_t{*row} * ncols + *col] : present_aside.contains({rows[i], col_id});
      if (!stored) list.add(rows[i], col_id, formula, row.value_or(ListedCell::kOutside));
    }
  }
  return {};
}

// The work list of a sheet the solve reads whole, taken from that read: on a
// fresh context the sheet is read into the prefetch map ahead of the solve
// (which then does not read it again), and the list is what that read
// entered, in id order. False, with nothing listed, where the list might
// differ from the stored cells: a context that served earlier solves (its
// entries may have come from column scans, whose texts are not the stored
// ones), a sheet the solve would not read whole, a read that failed or did not
// cover every column, a stored raw the read could not take (not text, not
// UTF-8), or a stored cell outside the layout (fewer entered than stored). A
// failure is met again by the list's own read.
bool list_from_covered_read(sql::Connection& conn, ProjectSolveContext& ctx, const cascade::engine::BoundSheet& bound,
                            std::string_view sheet_id, bool continued, WorkList& list) {
  namespace solver = cascade::solver;
  if (continued || !ctx.prefetch.empty()) return false;
  const cascade::engine::SheetLayout& layout = *bound.layout;
  const auto stored = cascade::record_ops::cell_table::count_in_sheet(conn, sheet_id);
  if (!stored || *stored < 0) return false;
  const auto count = static_cast<std::uint64_t>(*stored);
  const auto rect = solver::covered_rectangle(ctx, solver::CellTarget{solver::CellTarget::Sheet{std::string(sheet_id)}});
  if (!rect || count < solver::kCoveredReadMinCells || count * 2 < rect->cells()) return false;
  const auto entered = solver::read_covered_cells(ctx, *rect);
  if (!entered || *entered != count || !solver::rectangle_read_whole(ctx, *rect)) return false;
  const auto cols = columns_in_id_order(layout);
  // Cells of one column share one copy of an equal tree: its index is found
  // by the copy before its bytes are hashed.
  std::unordered_map<const void*, std::uint32_t> tree_of_copy;
  list.cells.reserve(count);
  for (const std::uint32_t r : solver::positions_in_row_id_order(layout)) {
    for (const std::uint32_t c : cols) {
      const auto it = ctx.prefetch.find(cascade::engine::CellId::framed(bound.base_slot + c, r));
      if (it == ctx.prefetch.end()) continue;
      const solver::StoredCell& cell = it->second;
      if (cell.unreadable) {
        list.clear();
        return false;
      }
      if (!cell.raw) continue;
      ListedCell& listed = list.cells.emplace_back();
      listed.row = r;
      listed.col = c;
      listed.raw = std::string(*cell.raw);
      if (!cell.ast_blob) continue;
      const auto known = tree_of_copy.find(cell.ast_blob->copy().get());
      if (known != tree_of_copy.end()) {
        listed.tree = known->second;
        continue;
      }
      list.set_tree(listed, std::span<const std::uint8_t>(cell.ast_blob->data(), cell.ast_blob->size()));
      tree_of_copy.emplace(cell.ast_blob->copy().get(), listed.tree);
    }
  }
  if (list.cells.size() != count) {
    list.clear();
    return false;
  }
  return true;
}

// The faster road: the sheet's layout is frozen in the solve's context first,
// the work list is held and handed to the solver as positions, and each
// solved cell comes back by id, its ids handed on as views into the layout.
// The faster road's solve context: a sheet of totals over most of another
// sheet's columns computes most of that sheet, so it is read in one pass, as
// the summed sheet's own snapshot is.
std::unique_ptr<ProjectSolveContext> snapshot_context(sql::Connection& conn,
                                                      const cascade::engine::ShapeProvider* shapes,
                                                      const std::shared_ptr<std::atomic<bool>>& cancel) {
  auto ctx = std::make_unique<ProjectSolveContext>(state::mint_call_id(), conn, cancel);
  if (shapes) ctx->shape_provider = shapes;
  ctx->read_sheets_under_columns = true;
  return ctx;
}

// `continued`: `ctx` served earlier solves of the same read, whose computed
// cells and sheets read whole are taken as they are. False in `on_context`
// when the solve went to the list of texts on a context of its own.
QwResult<void> stream_listed_by_id(sql::Connection& conn, ProjectSolveContext& ctx, std::string_view sheet_id,
                                   const cascade::engine::ShapeProvider* shapes, bool fill_default_formulas,
                                   const SnapshotCellSink& sink, bool continued, bool& on_context) {
  // The solver would freeze the same layout as its first step. One it cannot
  // load, or a fault while loading it, is left to the solve on the list of
  // texts, which meets it again in its own way.
  bool frozen = false;
  const auto ran = base::run_on_big_stack(
      [&] { frozen = cascade::solver::ensure_layout(ctx, sheet_id).has_value(); }, "qw-solve");
  on_context = ran && frozen;
  if (!on_context) {
    return stream_listed_by_text(conn, sheet_id, shapes, fill_default_formulas, sink, false, ctx.cancel);
  }
  const cascade::engine::BoundSheet& bound = ctx.binder.sheets()[*ctx.binder.sheet_index(sheet_id)];
  const cascade::engine::SheetLayout& layout = *bound.layout;

  // The list and the solve read one point in time: the solve joins this. A
  // failed BEGIN leaves the reads unpinned, as it does for the solve's own.
  const auto snapshot = sql::TransactionScope::begin(conn, sql::Behavior::Deferred, sql::Join::Plain);
  WorkList list(layout);
  const bool from_read = list_from_covered_read(conn, ctx, bound, sheet_id, continued, list);
  if (!from_read) {
    QW_TRY(list_stored_cells(conn, sheet_id, list));
  }
  if (fill_default_formulas) {
    QW_TRY(add_default_fill_ins(conn, sheet_id, layout, list));
  }
  if (list.cells.empty()) return {};

  const std::size_t n = list.cells.size();
  cascade::solver::CellTarget::Cells target;
  target.sheet_id = std::string(sheet_id);
  target.ids.reserve(n);
  for (const ListedCell& c : list.cells) {
    target.ids.push_back(c.aside ? ctx.binder.cell_id(sheet_id, list.row_id(c), list.col_id(c))
                                 : cascade::engine::CellId::framed(bound.base_slot + c.col, c.row));
  }
  cascade::solver::SolveRequest request;
  request.cells.push_back(cascade::solver::CellTarget{std::move(target)});
  const auto& ids = std::get<cascade::solver::CellTarget::Cells>(request.cells.front().v).ids;

  const auto hand_on = [&](std::size_t i, cascade::lang::CellValue value) {
    ListedCell& c = list.cells[i];
    sink(SnapshotCell{list.row_id(c), list.col_id(c), std::move(c.raw), std::move(value), list.tree(c),
                      c.aside ? SnapshotCell::kNoPosition : c.row, c.aside ? SnapshotCell::kNoPosition : c.col});
  };
  // The solver delivers the list's cells in its order, each once, and each
  // is handed on as it comes. A cell met out of that order, and every one
  // after it, is kept by id, a later one replacing an earlier, and handed
  // on once the solve is done.
  std::size_t next = 0;
  bool in_order = true;
  std::unordered_map<cascade::engine::CellId, cascade::lang::CellValue, cascade::engine::CellIdHash> values;
  // A solve going on from the read above keeps the sheet as read.
  const auto solve = continued || from_read ? cascade::solver::solve_more_cells_sync_stream_by_id
                                            : cascade::solver::solve_cells_sync_stream_by_id;
  const cascade::solver::SolverOutcome outcome = solve(
      ctx, request, [&](cascade::engine::CellId id, cascade::lang::CellValue value) {
        if (in_order && next < n && id == ids[next]) {
          hand_on(next++, std::move(value));
          return;
        }
        in_order = false;
        values.insert_or_assign(id, std::move(value));
      });
  // A fault inside the solver leaves cells without a value: a snapshot of
  // them would pass for a sheet of empty cells.
  if (outcome.status == cascade::solver::SolverOutcome::Status::Failed) {
    return std::unexpected(
        QwError::Io("solve of sheet " + std::string(sheet_id) + " failed: " + outcome.reason));
  }
  for (; next < n; ++next) {
    const auto it = values.find(ids[next]);
    hand_on(next, it == values.end() ? cascade::lang::CellValue::empty() : it->second);
  }
  return {};
}

}  // namespace

QwResult<void> stream_sheet_snapshot(sql::Connection& conn, std::string_view sheet_id,
                                     const cascade::engine::ShapeProvider* shapes, bool fill_default_formulas,
                                     const SnapshotCellSink& sink, bool key_batches_only,
                                     const std::atomic<bool>* stop) {
  SheetSnapshots one(conn, shapes, key_batches_only, stop);
  return one.stream(sheet_id, fill_default_formulas, sink);
}

std::uint64_t sheet_snapshot_solves() noexcept { return g_sheet_snapshot_solves.load(std::memory_order_relaxed); }

SheetSnapshots::SheetSnapshots(sql::Connection& conn, const cascade::engine::ShapeProvider* shapes,
                               bool key_batches_only, const std::atomic<bool>* stop)
    : conn_(conn),
      shapes_(shapes),
      key_batches_only_(key_batches_only),
      // The solver only reads its cancel flag; the caller's flag outlives
      // this object and is shared without being owned.
      cancel_(stop == nullptr ? nullptr
                              : std::shared_ptr<std::atomic<bool>>(std::shared_ptr<void>(),
                                                                    const_cast<std::atomic<bool>*>(stop))) {}

SheetSnapshots::~SheetSnapshots() = default;

QwResult<void> SheetSnapshots::stream(std::string_view sheet_id, bool fill_default_formulas,
                                      const SnapshotCellSink& sink) {
  g_sheet_snapshot_solves.fetch_add(1, std::memory_order_relaxed);
  if (key_batches_only_) {
    return stream_listed_by_text(conn_, sheet_id, shapes_, fill_default_formulas, sink, true, cancel_);
  }
  // The list and the solve each pass over the whole sheet: through the
  // memory map every page they meet would stay in the process.
  const cascade::solver::StreamingReadScope unmapped(conn_, cascade::solver::ReadCache::Kept);
  // A context kept from an earlier sheet holds the sheets that solve read
  // whole, and its computed cells: the solve goes on from there.
  const bool continued = ctx_ != nullptr;
  if (!ctx_) ctx_ = snapshot_context(conn_, shapes_, cancel_);
  const std::uint64_t logged_before = base::log::records_written();
  bool on_context = false;
  auto streamed =
      stream_listed_by_id(conn_, *ctx_, sheet_id, shapes_, fill_default_formulas, sink, continued, on_context);
  // A cell computed again logs again: after a solve that wrote a line (or one
  // that failed, or left the context aside), the next sheet is solved afresh,
  // so that it writes every line its own solve would.
  if (!streamed || !on_context || base::log::records_written() != logged_before) ctx_.reset();
  return streamed;
}

QwResult<std::vector<cascade::lang::CellSnapshot>> solve_sheet_snapshot(sql::Connection& conn,
                                                                        std::string_view sheet_id,
                                                                        const cascade::engine::ShapeProvider* shapes,
                                                                        bool fill_default_formulas,
                                                                        bool key_batches_only) {
  std::vector<cascade::lang::CellSnapshot> out;
  auto streamed = stream_sheet_snapshot(
      conn, sheet_id, shapes, fill_default_formulas,
      [&](SnapshotCell&& c) {
        out.push_back({cascade::lang::CellKey(sheet_id, c.row_id, c.col_id), std::move(c.value), std::move(c.raw)});
      },
      key_batches_only);
  QW_TRY(streamed);
  return out;
}

QwResult<std::vector<cascade::lang::CellSnapshot>> solve_sheet_snapshot_shown(
    sql::Connection& conn, std::string_view sheet_id, const cascade::engine::ShapeProvider* shapes,
    bool key_batches_only) {
  if (key_batches_only) {
    auto cells = solve_sheet_snapshot(conn, sheet_id, shapes, false, true);
    QW_TRY(cells);
    QW_TRY(show_formula_texts(conn, sheet_id, *cells));
    return cells;
  }
  // The stored trees come with the cells, one copy of equal ones: the texts
  // are shown without reading every tree again. They are worked out once the
  // solve is done, so the connection reads nothing else while it delivers.
  using Tree = std::vector<std::uint8_t>;
  std::vector<cascade::lang::CellSnapshot> cells;
  std::vector<std::pair<std::size_t, const Tree*>> formulas;  // index in cells, our copy of its tree
  std::unordered_map<const Tree*, std::unique_ptr<const Tree>> trees;  // the stream's copy -> ours
  auto streamed = stream_sheet_snapshot(
      conn, sheet_id, shapes, false,
      [&](SnapshotCell&& c) {
        if (c.tree != nullptr) {
          std::unique_ptr<const Tree>& kept = trees[c.tree];
          if (!kept) kept = std::make_unique<const Tree>(*c.tree);
          formulas.emplace_back(cells.size(), kept.get());
        }
        cells.push_back({cascade::lang::CellKey(sheet_id, c.row_id, c.col_id), std::move(c.value), std::move(c.raw)});
      },
      false);
  QW_TRY(streamed);
  FormulaTexts texts(conn);
  const std::string sheet(sheet_id);
  for (const auto& [at, tree] : formulas) {
    QW_ASSIGN_OR_RETURN(cells[at].raw, texts.shown(sheet, cells[at].raw, tree));
  }
  return cells;
}

QwResult<std::vector<cascade::lang::CellSnapshot>> formula_snapshot_sheet_cells(state::AppState& app,
                                                                                std::string_view sheet_id) {
  return app.with_db([&](sql::Connection& conn) -> QwResult<std::vector<cascade::lang::CellSnapshot>> {
    // The stamp of the data the solve reads: its values are kept under it
    // for the exports of the sheet, which take them while it holds.
    const std::optional<state::ReadStamp> stamp = read_stamp(app, conn);
    const std::uint64_t logged_before = base::log::records_written();
    const CachedShapes shapes(app, conn);
    QW_ASSIGN_OR_RETURN(auto cells, solve_sheet_snapshot_shown(conn, sheet_id, &shapes));
    if (stamp && base::log::records_written() == logged_before) {
      QW_ASSIGN_OR_RETURN(const auto layout, read_sheet_layout_ids(conn, sheet_id));
      SolvedSheetBuilder built(layout);
      for (const cascade::lang::CellSnapshot& c : cells) built.put(c.key.row_id, c.key.col, c.value);
      SolvedSheetsAt{&app.kept_viewport(), *stamp}.keep(std::string(sheet_id), std::move(built).finish());
    }
    return cells;
  });
}

QwResult<SheetExportFrame> read_csv_export_frame(sql::Connection& conn, std::string_view sheet_id) {
  auto columns = db::list_worksheet_columns(conn, sheet_id);
  QW_TRY(columns);
  if (columns->empty()) {
    // The user reads the sheet's name; an id that names no sheet reads the same.
    auto sheet = db::get_worksheet(conn, sheet_id);
    const std::string name = sheet ? std::move(sheet->name) : std::string(sheet_id);
    return std::unexpected(QwError::InvalidArgument("Worksheet " + name + " has no columns to export"));
  }
  QW_ASSIGN_OR_RETURN(auto layout, read_sheet_layout_ids(conn, sheet_id));
  return SheetExportFrame{std::move(*columns), std::move(layout)};
}

SolvedSheetBuilder::SolvedSheetBuilder(const cascade::engine::SheetLayout& layout) : layout_(layout) {
  sheet_.rows = layout.row_count();
  sheet_.columns = layout.column_count();
  const std::size_t places = std::size_t{sheet_.rows} * sheet_.columns;
  sheet_.values.resize(places);
  sheet_.present.resize(places);
}

void SolvedSheetBuilder::put(std::string_view row_id, std::string_view col_id, const cascade::lang::CellValue& value,
                             std::uint32_t row_position, std::uint32_t col_position) {
  if (value.is_error()) {
    const auto kind = value.as_error().kind();
    if (kind == cascade::lang::FormulaError::Kind::Cycle || kind == cascade::lang::FormulaError::Kind::Solver) {
      keepable_ = false;
    }
  }
  const auto row = row_position < sheet_.rows && layout_.row_id(row_position) == row_id
                       ? std::optional<std::uint32_t>(row_position)
                       : layout_.row_index(row_id);
  const auto col = col_position < sheet_.columns && layout_.column_id(col_position) == col_id
                       ? std::optional<std::uint32_t>(col_position)
                       : layout_.column_index(col_id);
  if (!row || !col) return;
  const std::size_t i = std::size_t{*row} * sheet_.columns + *col;
  sheet_.values[i] = value;
  sheet_.present[i] = true;
}

std::shared_ptr<const SolvedSheet> SolvedSheetBuilder::finish() && {
  if (!keepable_) return nullptr;
  return std::make_shared<const SolvedSheet>(std::move(sheet_));
}

QwResult<bool> stream_sheet_unsolved(sql::Connection& conn, std::string_view sheet_id,
                                     const cascade::engine::SheetLayout& layout, bool fill_default_formulas,
                                     const SolvedSheet* values, const SnapshotCellSink& sink, UnsolvedOrder order) {
  // The list's reads see one point in time: inside the caller's pinned read
  // this joins it.
  const auto snapshot = sql::TransactionScope::begin(conn, sql::Behavior::Deferred, sql::Join::Plain);
  // The list passes over the whole sheet: through the memory map every page
  // it meets would stay in the process.
  const cascade::solver::StreamingReadScope unmapped(conn, cascade::solver::ReadCache::Kept);
  WorkList list(layout);
  QW_TRY(list_stored_cells(conn, sheet_id, list, false));
  if (fill_default_formulas) {
    QW_TRY(add_default_fill_ins(conn, sheet_id, layout, list));
  }
  const auto value_of = [&](const ListedCell& c) -> const cascade::lang::CellValue* {
    return values == nullptr || c.aside ? nullptr : values->at(c.row, c.col);
  };
  if (values != nullptr) {
    for (const ListedCell& c : list.cells) {
      if (!c.aside && value_of(c) == nullptr) return false;
    }
  }
  const auto hand_on = [&](ListedCell& c) {
    const cascade::lang::CellValue* value = value_of(c);
    sink(SnapshotCell{list.row_id(c), list.col_id(c), std::move(c.raw),
                      value != nullptr ? *value : cascade::lang::CellValue::empty(), list.tree(c),
                      c.aside ? SnapshotCell::kNoPosition : c.row, c.aside ? SnapshotCell::kNoPosition : c.col});
  };
  if (order == UnsolvedOrder::AsListed) {
    for (ListedCell& c : list.cells) hand_on(c);
    return true;
  }
  // Rows written in order: the table mostly holds a sheet's cells that way
  // already, and only a list that is not is put in order, by index.
  std::uint32_t last = 0;
  bool in_order = true;
  for (const ListedCell& c : list.cells) {
    if (c.aside) continue;
    if (c.row < last) {
      in_order = false;
      break;
    }
    last = c.row;
  }
  if (in_order) {
    for (ListedCell& c : list.cells) {
      if (!c.aside) hand_on(c);
    }
    return true;
  }
  std::vector<std::uint32_t> by_place;
  by_place.reserve(list.cells.size());
  for (std::uint32_t i = 0; i < list.cells.size(); ++i) {
    if (!list.cells[i].aside) by_place.push_back(i);
  }
  std::stable_sort(by_place.begin(), by_place.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return list.cells[a].row < list.cells[b].row; });
  for (const std::uint32_t i : by_place) hand_on(list.cells[i]);
  return true;
}

QwResult<RowsRead> stream_rows_in_table_order(sql::Connection& conn, std::string_view sheet_id,
                                          const cascade::engine::SheetLayout& layout, bool fill_default_formulas,
                                          const RowCellSink& sink) {
  const auto snapshot = sql::TransactionScope::begin(conn, sql::Behavior::Deferred, sql::Join::Plain);
  const cascade::solver::StreamingReadScope unmapped(conn, cascade::solver::ReadCache::Kept);
  if (!grid_if_most_of_table(conn, sheet_id)) return RowsRead::Unread;
  // The defaults of the layout's columns, by position.
  std::vector<std::pair<std::uint32_t, std::string>> defaults;
  if (fill_default_formulas) {
    QW_ASSIGN_OR_RETURN(auto found, column_default_formulas(conn, sheet_id));
    for (auto& [col_id, formula] : found) {
      if (const auto col = layout.column_index(col_id)) defaults.emplace_back(*col, std::move(formula));
    }
  }
  const std::uint32_t nrows = layout.row_count();
  std::vector<bool> stored(layout.column_count());  // the row under way's places holding a stored cell
  std::uint32_t at = 0;                              // the row under way
  const auto end_row = [&]() -> QwResult<void> {
    for (const auto& [col, formula] : defaults) {
      if (!stored[col]) {
        QW_TRY(sink(RowCell{at, col, formula, nullptr}));
      }
    }
    std::fill(stored.begin(), stored.end(), false);
    return {};
  };
  // The hints and the one copy of equal trees of the listing's own.
  WorkList seen(layout);
  std::optional<QwError> failed;
  bool in_order = true;
  auto all_text = cell_table::each_sheet_cell_in_table_order(
      conn, sheet_id, [&](const cell_table::TableOrderCell& cell) -> sql::Result<void> {
        const auto stop = [&](QwError e) -> sql::Result<void> {
          failed = std::move(e);
          return std::unexpected(sql::Error{});
        };
        QW_ASSIGN_OR_RETURN(auto raw, cell.raw());
        ListedCell& listed = seen.add(cell.row_id(), cell.col_id(), std::move(raw));
        if (!listed.aside) {
          if (listed.row < at) {
            in_order = false;
            return std::unexpected(sql::Error{});
          }
          for (; at < listed.row; ++at) {
            if (auto r = end_row(); !r) return stop(std::move(r.error()));
          }
          if (cell.tree_is_blob()) {
            seen.set_tree(listed, cell.tree_bytes());
          } else {
            QW_ASSIGN_OR_RETURN(auto blob, cell.tree());
            if (blob) seen.set_tree(listed, *blob);
          }
          stored[listed.col] = true;
          if (auto r = sink(RowCell{listed.row, listed.col, listed.raw, seen.tree(listed)}); !r) {
            return stop(std::move(r.error()));
          }
        }
        // Only the hints and the trees are kept, never the cells.
        seen.cells.clear();
        seen.aside.clear();
        return {};
      });
  if (failed) return std::unexpected(std::move(*failed));
  if (!in_order) return RowsRead::Partly;
  QW_TRY(all_text);
  if (!*all_text) return RowsRead::Partly;
  for (; at < nrows; ++at) QW_TRY(end_row());
  return RowsRead::Whole;
}

QwResult<void> keep_solved_sheets(state::AppState& app, const state::ReadStamp& stamp, sql::Connection& conn,
                                  std::span<const std::string> sheet_ids,
                                  std::span<const cascade::lang::ExportedChange> values) {
  for (const std::string& sheet_id : sheet_ids) {
    QW_ASSIGN_OR_RETURN(auto layout, read_sheet_layout_ids(conn, sheet_id));
    SolvedSheetBuilder built(layout);
    for (const cascade::lang::ExportedChange& c : values) {
      if (c.key.sheet_id == sheet_id) built.put(c.key.row_id, c.key.col, c.value);
    }
    SolvedSheetsAt{&app.kept_viewport(), stamp}.keep(sheet_id, std::move(built).finish());
  }
  return {};
}

std::optional<state::ReadStamp> pin_export_read_stamped(state::AppState& app, sql::Connection& sibling) {
  if (!sibling.in_transaction()) return std::nullopt;
  auto stamped = app.with_db([&](sql::Connection& project) -> QwResult<std::optional<state::ReadStamp>> {
    const auto before = read_stamp(app, project);
    // The read transaction takes its point in time at its first read.
    if (!sibling.query_scalar<std::int64_t>("PRAGMA schema_version")) return std::nullopt;
    const auto after = read_stamp(app, project);
    if (!before || !after || !(*before == *after)) return std::nullopt;
    return before;
  });
  return stamped ? *stamped : std::nullopt;
}

QwResult<sql::Connection> open_export_connection(const std::string& path) {
  QW_ASSIGN_OR_RETURN(
      auto conn, cascade::solver::open_sibling_read_connection_unpinned(path),
      QwError::Database("export: failed to open sibling read connection against " + path + ": " + _.message));
  return conn;
}

}  // namespace qw::app::spreadsheet

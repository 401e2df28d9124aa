#include "quarrow/spreadsheet/snapshot.hpp"

#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <algorithm>
#include <utility>

#include "base/try.hpp"
#include "cascade/solver/context.hpp"
#include "cascade/solver/covered_read.hpp"
#include "cascade/solver/entry.hpp"
#include "cascade/solver/parallel_scan.hpp"
#include "cascade/solver/request.hpp"
#include "quarrow/db/worksheets/cells.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/spreadsheet/formula_text.hpp"
#include "quarrow/spreadsheet/shape_cache.hpp"
#include "quarrow/spreadsheet/solve_context.hpp"
#include "quarrow/state/solve_registry.hpp"

namespace qw::app::spreadsheet {
namespace {

namespace sql = base::sql;

struct SnapshotPairHash {
  template <typename Text>
  std::size_t operator()(const std::pair<Text, Text>& p) const noexcept {
    const std::size_t a = std::hash<std::string_view>{}(p.first);
    return a ^ (std::hash<std::string_view>{}(p.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

QwResult<std::vector<std::string>> snapshot_string_column(sql::Connection& conn, std::string_view query,
                                                          std::string_view sheet_id) {
  auto ids = conn.query_all<std::string>(
      query, [](const sql::Statement& s) { return s.get<std::string>(0); }, sheet_id);
  if (!ids) return std::unexpected(QwError(ids.error()));
  return std::move(*ids);
}

// list_sheet_cells for a sheet that holds most of the cells table: read in
// table order, one pass over the table's pages instead of a seek per cell,
// then sorted by row id and column id as bytes, which is how SQLite orders
// texts. A smaller sheet, or an id that is not text (which
// the query would order by its type), is read by list_sheet_cells.
QwResult<std::vector<db::SheetCellRow>> list_sheet_cells_in_table_order(sql::Connection& conn,
                                                                        std::string_view sheet_id) {
  auto share = conn.query_row<std::pair<std::int64_t, std::int64_t>>(
      "SELECT (SELECT count(*) FROM worksheet_rows WHERE worksheet_id = ?1) * "
      "(SELECT count(*) FROM worksheet_columns WHERE worksheet_id = ?1), "
      "(SELECT coalesce(max(rowid), 0) FROM worksheet_cells)",
      [](const sql::Statement& s) -> sql::Result<std::pair<std::int64_t, std::int64_t>> {
        QW_ASSIGN_OR_RETURN(auto grid, s.get<std::int64_t>(0));
        QW_ASSIGN_OR_RETURN(auto bound, s.get<std::int64_t>(1));
        return std::pair{grid, bound};
      },
      sheet_id);
  if (!share || share->first * 2 < share->second) return db::list_sheet_cells(conn, sheet_id);
  auto st = conn.prepare_cached("SELECT row_id, col_id, raw, ast_blob FROM worksheet_cells WHERE +worksheet_id = ?1");
  if (!st) return std::unexpected(QwError(st.error()));
  if (auto b = st->bind(1, sheet_id); !b) return std::unexpected(QwError(b.error()));
  std::vector<db::SheetCellRow> read;
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(QwError(has.error()));
    if (!*has) break;
    if (st->column_type(0) != sql::Type::Text || st->column_type(1) != sql::Type::Text) {
      return db::list_sheet_cells(conn, sheet_id);
    }
    auto raw = st->get<std::string>(2);
    if (!raw) return std::unexpected(QwError(raw.error()));
    auto blob = st->get<std::optional<sql::Blob>>(3);
    if (!blob) return std::unexpected(QwError(blob.error()));
    db::SheetCellRow row;
    row.row_id = std::string(st->text_at(0));
    row.col_id = std::string(st->text_at(1));
    row.raw = std::move(*raw);
    row.ast_blob = std::move(*blob);
    read.push_back(std::move(row));
  }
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

constexpr std::string_view kRowIdsByPosition = "SELECT id FROM worksheet_rows WHERE worksheet_id = ?1 ORDER BY position";
constexpr std::string_view kColumnIdsByPosition =
    "SELECT id FROM worksheet_columns WHERE worksheet_id = ?1 ORDER BY position";

}  // namespace

QwResult<cascade::engine::SheetLayout> read_sheet_layout_ids(sql::Connection& conn, std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto rows, snapshot_string_column(conn, kRowIdsByPosition, sheet_id));
  QW_ASSIGN_OR_RETURN(auto cols, snapshot_string_column(conn, kColumnIdsByPosition, sheet_id));
  return cascade::engine::SheetLayout(std::move(rows), std::move(cols));
}

QwResult<void> stream_sheet_snapshot(sql::Connection& conn, std::string_view sheet_id,
                                     const cascade::engine::ShapeProvider* shapes, bool fill_default_formulas,
                                     const SnapshotCellSink& sink, bool described_road) {
  // The list and the solve each pass over the whole sheet: through the
  // memory map every page they meet would stay in the process.
  std::optional<cascade::solver::StreamingReadScope> unmapped;
  if (!described_road) unmapped.emplace(conn, cascade::solver::ReadCache::Kept);
  auto stored = described_road ? db::list_sheet_cells(conn, sheet_id) : list_sheet_cells_in_table_order(conn, sheet_id);
  QW_TRY(stored);
  // The work list: the target's (row id, column id) and, at the same index,
  // the raw text.
  cascade::solver::CellTarget::Cells cells;
  cells.sheet_id = std::string(sheet_id);
  std::vector<std::string> raws;

  std::vector<std::pair<std::string, std::string>> defaults;
  std::vector<std::string> rows;
  if (fill_default_formulas) {
    auto found = conn.query_all<std::pair<std::string, std::string>>(
        "SELECT id, default_formula FROM worksheet_columns "
        "WHERE worksheet_id = ?1 AND default_formula IS NOT NULL AND default_formula <> ''",
        [](const sql::Statement& s) -> sql::Result<std::pair<std::string, std::string>> {
          QW_ASSIGN_OR_RETURN(auto id, s.get<std::string>(0));
          QW_ASSIGN_OR_RETURN(auto f, s.get<std::string>(1));
          return std::pair{std::move(id), std::move(f)};
        },
        sheet_id);
    if (!found) return std::unexpected(QwError(found.error()));
    defaults = std::move(*found);
    if (!defaults.empty()) {
      QW_ASSIGN_OR_RETURN(auto ids, snapshot_string_column(conn, kRowIdsByPosition, sheet_id));
      rows = std::move(ids);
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

  ProjectSolveContext ctx(state::mint_call_id(), conn);
  if (shapes) ctx.shape_provider = shapes;
  if (described_road) ctx.switches.fast_roads_off = true;
  // A sheet of totals over most of another sheet's columns computes most of
  // that sheet: it is read in one pass, as the summed sheet's own snapshot is.
  ctx.read_sheets_under_columns = true;

  // The solver delivers the list's cells in its order, each once: on the
  // faster road each is handed on as it comes. A change met out of that
  // order, and every one after it, is kept by (row id, column id), a later
  // one replacing an earlier, and looked up once the solve is done, as the
  // described road does for all of them.
  std::size_t next = 0;
  bool in_order = !described_road;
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

QwResult<std::vector<cascade::lang::CellSnapshot>> solve_sheet_snapshot(sql::Connection& conn,
                                                                        std::string_view sheet_id,
                                                                        const cascade::engine::ShapeProvider* shapes,
                                                                        bool fill_default_formulas,
                                                                        bool described_road) {
  std::vector<cascade::lang::CellSnapshot> out;
  auto streamed = stream_sheet_snapshot(
      conn, sheet_id, shapes, fill_default_formulas,
      [&](SnapshotCell&& c) {
        out.push_back({cascade::lang::CellKey(sheet_id, c.row_id, c.col_id), std::move(c.value), std::move(c.raw)});
      },
      described_road);
  QW_TRY(streamed);
  return out;
}

QwResult<std::vector<cascade::lang::CellSnapshot>> solve_sheet_snapshot_shown(
    sql::Connection& conn, std::string_view sheet_id, const cascade::engine::ShapeProvider* shapes,
    bool described_road) {
  if (described_road) {
    auto cells = solve_sheet_snapshot(conn, sheet_id, shapes, false, true);
    if (!cells) return cells;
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
    QW_ASSIGN_OR_RETURN(auto text, texts.shown(sheet, cells[at].raw, tree));
    cells[at].raw = std::move(text);
  }
  return cells;
}

QwResult<std::vector<cascade::lang::CellSnapshot>> formula_snapshot_sheet_cells(state::AppState& app,
                                                                                std::string_view sheet_id) {
  return app.with_db([&](sql::Connection& conn) {
    const CachedShapes shapes(app, conn);
    return solve_sheet_snapshot_shown(conn, sheet_id, &shapes);
  });
}

QwResult<SheetExportFrame> read_csv_export_frame(sql::Connection& conn, std::string_view sheet_id) {
  auto columns = db::list_worksheet_columns(conn, sheet_id);
  QW_TRY(columns);
  if (columns->empty()) {
    return std::unexpected(QwError::InvalidArgument("Worksheet " + std::string(sheet_id) + " has no columns to export"));
  }
  QW_ASSIGN_OR_RETURN(auto layout, read_sheet_layout_ids(conn, sheet_id));
  return SheetExportFrame{std::move(*columns), std::move(layout)};
}

QwResult<SheetExportRead> read_csv_export_sheet(sql::Connection& conn, std::string_view sheet_id) {
  auto columns = db::list_worksheet_columns(conn, sheet_id);
  QW_TRY(columns);
  if (columns->empty()) {
    return std::unexpected(QwError::InvalidArgument("Worksheet " + std::string(sheet_id) + " has no columns to export"));
  }
  QW_ASSIGN_OR_RETURN(auto cells, solve_sheet_snapshot(conn, sheet_id, nullptr, true));
  QW_TRY(show_formula_texts(conn, sheet_id, cells));
  QW_ASSIGN_OR_RETURN(auto layout, read_sheet_layout_ids(conn, sheet_id));
  return SheetExportRead{std::move(*columns), std::move(cells), std::move(layout)};
}

QwResult<sql::Connection> open_export_connection(const std::string& path) {
  auto conn = cascade::solver::open_sibling_read_connection_unpinned(path);
  if (!conn) {
    return std::unexpected(QwError::Database("export: failed to open sibling read connection against " + path + ": " +
                                             conn.error().message));
  }
  return std::move(*conn);
}

QwResult<SheetExportRead> read_sheet_for_csv_export(state::AppState& app,
                                                    const std::optional<std::string>& project_path,
                                                    std::string_view sheet_id) {
  return with_export_read(app, project_path,
                          [&](sql::Connection& conn) { return read_csv_export_sheet(conn, sheet_id); });
}

}  // namespace qw::app::spreadsheet

// The bulk write road against the one-statement-set-per-row road: the same
// operations over two projects, one per road, must leave the same worksheet
// tables, engine layouts and undo entries (new row ids drawn at random are
// compared by their sheet and position). Refusals must match too.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/bulk.hpp"
#include "cascade/verbs/bracket.hpp"
#include "cascade/verbs/row_verbs.hpp"
#include "quarrow/commands/ws_sheets.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/spreadsheet/import_sheet.hpp"
#include "quarrow/spreadsheet/undo_runner.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "tests/quarrow/support/schema_written.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::bulk_write_road_test {
namespace {

namespace sql = base::sql;
namespace verbs = cascade::verbs;
using cascade::Bracket;
using cascade::BracketDriver;
using spreadsheet::ImportLayouts;

constexpr int kImportRows = 530;  // more than one group of stored-row look-ups

// Four columns: a plain one, a number column with decimals, one with a default
// formula (an empty raw there is stored to hide the default) and a sparse one.
ImportLayouts road_layouts(std::uint32_t first) {
  const std::string a = std::to_string(first), b = std::to_string(first + 1), c = std::to_string(first + 2),
                    d = std::to_string(first + 3);
  ImportLayouts out;
  out.columns = {
      {cascade::lang::ColumnSource::user(), a, "Item", std::nullopt, std::nullopt, std::nullopt},
      {cascade::lang::ColumnSource::user(), b, "Qty", std::nullopt, "number", 2},
      {cascade::lang::ColumnSource::user(), c, "Rate", "=2*3", std::nullopt, std::nullopt},
      {cascade::lang::ColumnSource::user(), d, "Note", std::nullopt, std::nullopt, std::nullopt},
  };
  for (int r = 0; r < kImportRows; ++r) {
    verbs::RowCells cells;
    cells.emplace(a, "item " + std::to_string(r));
    if (r % 3 != 0) cells.emplace(b, std::to_string(r % 17));
    if (r % 4 == 0) cells.emplace(c, "");
    if (r % 5 == 0) cells.emplace(c, "=1+" + std::to_string(r));
    if (r % 7 == 0) cells.emplace(d, r % 2 == 0 ? "" : "note");
    out.rows.push_back(std::move(cells));
  }
  return out;
}

// Everything a row's snapshot holds, its maps in their own order.
std::string snapshot_text(const cascade::record_ops::RowSnapshot& row) {
  auto opt = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  std::string out = row.id + "(" + std::string(cascade::lang::row_source_name(row.source)) + " " +
                    opt(row.markup_id) + " " + opt(row.session_id) + " " + opt(row.link_mode) + " " +
                    opt(row.cell_format) + " " + (row.height_px ? std::to_string(*row.height_px) : "-") + ";";
  for (const auto& [col, raw] : row.cells) out += " " + col + "=" + raw;
  out += ";";
  for (const auto& [col, blob] : row.ast_blobs) {
    out += " " + col + "#";
    for (std::uint8_t byte : blob) out += std::to_string(byte) + ".";
  }
  return out + ")";
}

// One project file behind an application state, all work run on one road.
class RoadProject {
 public:
  template <typename F>
  auto with(F&& f) {
    cascade::record_ops::BulkWriteOffScope road(bulk_off_);
    return app.with_spreadsheet_mut([&](state::Spreadsheet& ss, db::WriteTx& tx) { return f(ss, tx.connection()); });
  }

  explicit RoadProject(bool bulk_off) : bulk_off_(bulk_off) {
    auto setup = test_support::open_connection(dir_.path() / "p.qw");
    EXPECT_TRUE(test_support::write_schema_and_preset(setup));
    EXPECT_TRUE(setup.execute_batch(
        "INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES ('1', 'Other', 'custom', 'x', 'x');"
        "INSERT INTO worksheet_columns (id, worksheet_id, label, position) VALUES ('41', '1', 'A', 0);"
        "INSERT INTO worksheet_rows (id, worksheet_id, source, position) VALUES ('taken', '1', 'user', 0);"));
    app.set_db(test_support::open_connection(dir_.path() / "p.qw"));
    EXPECT_TRUE(with([&](state::Spreadsheet& ss, sql::Connection& c) -> QwResult<void> {
      return spreadsheet::hydrate_sheet(ss.engine, c, "1");
    }));
  }

  // Runs `body` in one User bracket and unit of the desktop's write; keeps
  // the unit when it succeeds.
  template <typename Body>
  verbs::VerbResult in_bracket(Body&& body) {
    verbs::VerbResult out;
    auto r = with([&](state::Spreadsheet& ss, sql::Connection& c) -> QwResult<void> {
      QW_ASSIGN_OR_RETURN(auto tx, sql::TransactionScope::begin(c, sql::Behavior::Immediate, sql::Join::Savepoint),
                          QwError::Database(_.message));
      Bracket b({c, ss.engine, &ss.undo}, BracketDriver::user());
      out = body(b);
      EXPECT_TRUE(b.close());
      if (!out) {
        (void)tx.rollback();
        return {};
      }
      QW_TRY(tx.commit(), QwError::Database(_.message));
      return {};
    });
    EXPECT_TRUE(r) << r.error().message();
    return out;
  }

  std::string import_sheet(std::string_view name) {
    std::optional<std::string> id;
    cascade::record_ops::BulkWriteOffScope road(bulk_off_);
    auto r = spreadsheet::run_csv_import(app, id, road_layouts, name);
    EXPECT_TRUE(r) << r.error().message();
    return id.value_or("");
  }

  std::vector<std::string> rows_of(std::string_view sheet) {
    auto r = app.with_spreadsheet([&](const state::Spreadsheet& ss) -> QwResult<std::vector<std::string>> {
      auto ids = ss.engine.row_ids(sheet);
      return std::vector<std::string>(ids.begin(), ids.end());
    });
    return r ? *r : std::vector<std::string>{};
  }

  // Row id -> "sheet#position" for every stored row, and for engine-only rows
  // "sheet@index" from the layout.
  std::map<std::string, std::string> row_names() {
    std::map<std::string, std::string> names;
    auto r = with([&](state::Spreadsheet& ss, sql::Connection& c) -> QwResult<void> {
      auto rows = c.query_all<std::pair<std::string, std::string>>(
          "SELECT id, worksheet_id || '#' || position FROM worksheet_rows",
          [](const sql::Statement& s) -> sql::Result<std::pair<std::string, std::string>> {
            return std::pair{std::string(s.text_at(0)), std::string(s.text_at(1))};
          });
      QW_TRY(rows, QwError::Database(_.message));
      for (auto& [id, name] : *rows) names[id] = name;
      for (const auto& [sheet, layout] : ss.engine.layouts()) {
        auto ids = ss.engine.row_ids(sheet);
        for (std::size_t i = 0; i < ids.size(); ++i) names.try_emplace(ids[i], sheet + "@" + std::to_string(i));
      }
      return {};
    });
    EXPECT_TRUE(r);
    return names;
  }

  // The worksheet tables in full (time stamps left out), the engine's layouts
  // and row counts, and the undo stack's operations, with row ids renamed.
  // `gone` names the rows no longer anywhere (ids an undo entry still holds).
  std::vector<std::string> picture(const std::map<std::string, std::string>& gone = {}) {
    auto names = row_names();
    for (const auto& [id, name] : gone) names.try_emplace(id, name);
    auto rename = [&](std::string text) {
      for (const auto& [id, name] : names) {
        for (auto at = text.find(id); at != std::string::npos; at = text.find(id, at + name.size())) {
          text.replace(at, id.size(), name);
        }
      }
      return text;
    };
    std::vector<std::string> out;
    auto r = with([&](state::Spreadsheet& ss, sql::Connection& c) -> QwResult<void> {
      for (std::string_view q : {
               "SELECT id, name, kind, content_hash, is_lookup_table, tree_order, generation FROM worksheets",
               "SELECT * FROM worksheet_columns",
               "SELECT * FROM worksheet_rows",
               "SELECT worksheet_id, row_id, col_id, raw, hex(ast_blob) FROM worksheet_cells",
           }) {
        auto rows = c.query_all<std::string>(q, [](const sql::Statement& s) -> sql::Result<std::string> {
          std::string line;
          for (int i = 0; i < s.column_count(); ++i) line += (s.is_null(i) ? "NULL" : std::string(s.text_at(i))) + "|";
          return line;
        });
        QW_TRY(rows, QwError::Database(_.message));
        std::vector<std::string> part;
        for (auto& line : *rows) part.push_back(rename(std::move(line)));
        std::sort(part.begin(), part.end());
        out.insert(out.end(), part.begin(), part.end());
        out.emplace_back("--");
      }
      for (const auto& [sheet, layout] : ss.engine.layouts()) {
        std::string line = "layout " + sheet + ":";
        for (const auto& col : ss.engine.column_ids(sheet)) line += " " + col;
        line += " |";
        for (const auto& row : ss.engine.row_ids(sheet)) line += " " + rename(row);
        const auto counts = ss.engine.row_counts(sheet);
        line += " | " + std::to_string(counts.sql_rows) + "/" + std::to_string(counts.sql_markup_rows);
        out.push_back(line);
      }
      std::sort(out.end() - static_cast<std::ptrdiff_t>(ss.engine.layouts().size()), out.end());
      // Both stacks: an undo's snapshots go to the redo stack.
      auto entry_line = [&](std::string_view stack, const auto& entry) {
        std::string line = std::string(stack) + " " + std::string(entry.origin.label()) + ":";
        for (const auto& op : entry.ops) {
          line += " " + std::to_string(op.index());
          if (const auto* rows = std::get_if<cascade::record_ops::inverse::InsertRows>(&op)) {
            line += "[" + rows->sheet;
            for (const auto& id : rows->row_ids) line += " " + rename(id);
            line += "]";
          } else if (const auto* gone = std::get_if<cascade::record_ops::inverse::DeleteRows>(&op)) {
            line += "[" + gone->sheet;
            for (const auto& [position, row] : gone->snapshots) {
              line += " " + std::to_string(position) + ":" + rename(snapshot_text(row));
            }
            line += "]";
          } else if (const auto* one = std::get_if<cascade::record_ops::inverse::InsertRow>(&op)) {
            line += "[" + one->sheet + " " + std::to_string(one->position) + ":" + rename(one->row_id) + "]";
          } else if (const auto* one_gone = std::get_if<cascade::record_ops::inverse::DeleteRow>(&op)) {
            line += "[" + one_gone->sheet + " " + std::to_string(one_gone->position) + ":" +
                    rename(snapshot_text(one_gone->snapshot)) + "]";
          }
        }
        return line;
      };
      for (const auto& entry : ss.undo.undo_stack()) out.push_back(entry_line("undo", entry));
      out.push_back("redo " + std::to_string(ss.undo.redo_stack().size()));
      for (const auto& entry : ss.undo.redo_stack()) out.push_back(entry_line("redo", entry));
      return {};
    });
    EXPECT_TRUE(r) << r.error().message();
    return out;
  }

  test_support::TempDir dir_;  // outlives the connections in `app`
  state::AppState app;

 private:
  bool bulk_off_;
};

// Import, rows put in the middle, raws written over stored cells (same raw,
// changed raw, cleared), duplicate, delete and undo of the delete.
void run_script(RoadProject& p) {
  const std::string sheet = p.import_sheet("Takeoff");
  ASSERT_EQ(sheet, "2");
  // Blobs on two stored cells: an unchanged raw keeps its blob, a changed one loses it.
  const auto rows = p.rows_of(sheet);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kImportRows));
  ASSERT_TRUE(p.with([&](state::Spreadsheet&, sql::Connection& c) -> QwResult<void> {
    for (int i : {1, 2}) {
      auto w = c.execute("UPDATE worksheet_cells SET ast_blob = x'0102' WHERE row_id = ?1 AND col_id = '42'",
                         rows[static_cast<std::size_t>(i)]);
      if (!w || *w != 1) return std::unexpected(QwError::Database("blob"));
    }
    return {};
  }));

  auto middle = p.in_bracket([&](Bracket& b) {
    std::vector<verbs::RowCells> added(130);
    for (std::size_t i = 0; i < added.size(); ++i) added[i] = {{"42", "new " + std::to_string(i)}, {"44", ""}};
    return verbs::insert_rows_at(b, sheet, 5, cascade::lang::RowSource::User, std::nullopt, std::nullopt,
                                 std::move(added));
  });
  ASSERT_TRUE(middle) << middle.error().debug();

  auto over = p.in_bracket([&](Bracket& b) {
    b.stage_pending_raw(cascade::lang::CellKey(sheet, rows[1], "42"), "item 1");   // same raw
    b.stage_pending_raw(cascade::lang::CellKey(sheet, rows[2], "42"), "changed");  // blob goes
    b.stage_pending_raw(cascade::lang::CellKey(sheet, rows[3], "43"), "");         // deleted
    b.stage_pending_raw(cascade::lang::CellKey(sheet, rows[3], "44"), "");         // default hidden
    b.stage_pending_raw(cascade::lang::CellKey(sheet, rows[6], "45"), "late");
    // A row no longer stored and unknown to the engine is dropped.
    b.stage_pending_raw(cascade::lang::CellKey(sheet, "gone", "42"), "lost");
    b.push_inverse(cascade::record_ops::inverse::RenameSheet{sheet, "Takeoff"});
    return verbs::VerbResult{};
  });
  ASSERT_TRUE(over);
}

class BulkWriteRoad : public ::testing::Test {};

TEST_F(BulkWriteRoad, BothRoadsLeaveTheSameTablesEngineAndUndoEntries) {
  std::vector<std::string> pictures[2];
  for (bool off : {true, false}) {
    RoadProject p(off);
    run_script(p);
    if (HasFatalFailure()) return;
    {
      cascade::record_ops::BulkWriteOffScope road(off);
      auto copy = commands::duplicate_and_hydrate(p.app, "2");
      ASSERT_TRUE(copy) << copy.error().message();
      ASSERT_TRUE(commands::delete_worksheet(p.app, "2"));
      auto undone = spreadsheet::run_undo_redo(p.app, spreadsheet::ReplayDirection::Undo);
      ASSERT_TRUE(undone) << undone.error().message();
    }
    pictures[off ? 0 : 1] = p.picture();
  }
  ASSERT_GT(pictures[0].size(), static_cast<std::size_t>(2 * kImportRows));
  EXPECT_EQ(pictures[0], pictures[1]);
}

// A copy's cells are written in key order on both roads, the column ids
// included: the source's "9" and "10" sort the other way round once they are
// copied as "42" and "43". Rows without cells, a cell of a column the copy
// lacks and the other sheet's cells are left out.
TEST_F(BulkWriteRoad, DuplicateWritesTheSameCellsInKeyOrderOnBothRoads) {
  std::vector<std::string> pictures[2];
  for (bool off : {true, false}) {
    SCOPED_TRACE(off ? "one row at a time" : "bulk");
    RoadProject p(off);
    ASSERT_TRUE(p.with([&](state::Spreadsheet& ss, sql::Connection& c) -> QwResult<void> {
      QW_TRY(c.execute_batch(
              "INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES ('3', 'Src', 'custom', 'x', 'x');"
              "INSERT INTO worksheet_columns (id, worksheet_id, label, position) VALUES ('9', '3', 'A', 0);"
              "INSERT INTO worksheet_columns (id, worksheet_id, label, position) VALUES ('10', '3', 'B', 1);"
              "INSERT INTO worksheet_rows (id, worksheet_id, source, position, cell_format) VALUES"
              "  ('r-c', '3', 'user', 0, NULL), ('r-a', '3', 'user', 1, '{\"9\":{\"bold\":true}}'),"
              "  ('r-empty', '3', 'user', 2, NULL), ('r-b', '3', 'user', 3, NULL);"
              "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES"
              "  ('3', 'r-a', '10', 'a10'), ('3', 'r-a', '9', 'a9'), ('3', 'r-b', '9', 'b9'),"
              "  ('3', 'r-c', '10', 'c10'), ('3', 'r-c', '9', 'c9'), ('1', 'taken', '41', 'other');"),
             QwError::Database(_.message));
      return spreadsheet::hydrate_sheet(ss.engine, c, "3");
    }));
    std::string copy_id;
    {
      cascade::record_ops::BulkWriteOffScope road(off);
      auto copy = commands::duplicate_and_hydrate(p.app, "3");
      ASSERT_TRUE(copy) << copy.error().message();
      copy_id = copy->id;
    }
    std::vector<std::pair<std::string, std::string>> written;
    ASSERT_TRUE(p.with([&](state::Spreadsheet&, sql::Connection& c) -> QwResult<void> {
      auto r = c.query_all<std::pair<std::string, std::string>>(
          "SELECT row_id, col_id FROM worksheet_cells WHERE worksheet_id = ?1 ORDER BY rowid",
          [](const sql::Statement& s) -> sql::Result<std::pair<std::string, std::string>> {
            return std::pair{std::string(s.text_at(0)), std::string(s.text_at(1))};
          },
          copy_id);
      QW_TRY(r, QwError::Database(_.message));
      written = std::move(*r);
      return {};
    }));
    ASSERT_EQ(written.size(), 5u);
    EXPECT_TRUE(std::is_sorted(written.begin(), written.end()));
    pictures[off ? 0 : 1] = p.picture();
  }
  EXPECT_EQ(pictures[0], pictures[1]);
}

// The whole-sheet writes (import, duplicate, the undo of deleting the sheet)
// lay the tables down in the order that writes fastest on both roads: rows
// in position order, each row's cells together in ascending row id, and a
// copy's cells in full key order. The rows and each row's cells are compared
// across the roads with row ids renamed by sheet and position (a row's cells
// as a set: the order within a row follows its map on each road).
TEST_F(BulkWriteRoad, WholeSheetWritesLayRowsAndCellsDownInTheSameOrderOnBothRoads) {
  std::vector<std::string> physical[2];
  for (bool off : {true, false}) {
    SCOPED_TRACE(off ? "one row at a time" : "bulk");
    RoadProject p(off);
    const std::string sheet = p.import_sheet("Takeoff");
    std::string copy;
    {
      cascade::record_ops::BulkWriteOffScope road(off);
      auto c = commands::duplicate_and_hydrate(p.app, sheet);
      ASSERT_TRUE(c) << c.error().message();
      copy = c->id;
      ASSERT_TRUE(commands::delete_worksheet(p.app, sheet));
      auto undone = spreadsheet::run_undo_redo(p.app, spreadsheet::ReplayDirection::Undo);
      ASSERT_TRUE(undone) << undone.error().message();
    }
    const auto names = p.row_names();
    auto& out = physical[off ? 0 : 1];
    for (const std::string& s : {sheet, copy}) {
      SCOPED_TRACE("sheet " + s);
      ASSERT_TRUE(p.with([&](state::Spreadsheet&, sql::Connection& c) -> QwResult<void> {
        auto rows = c.query_all<std::pair<std::string, std::int64_t>>(
            "SELECT id, position FROM worksheet_rows WHERE worksheet_id = ?1 ORDER BY rowid",
            [](const sql::Statement& st) -> sql::Result<std::pair<std::string, std::int64_t>> {
              return std::pair{std::string(st.text_at(0)), st.int64_at(1)};
            },
            s);
        QW_TRY(rows, QwError::Database(_.message));
        EXPECT_EQ(rows->size(), static_cast<std::size_t>(kImportRows));
        for (std::size_t i = 0; i < rows->size(); ++i) {
          EXPECT_EQ((*rows)[i].second, static_cast<std::int64_t>(i)) << "row written out of position order";
        }
        struct Cell {
          std::string row, col, raw;
        };
        auto cells = c.query_all<Cell>(
            "SELECT row_id, col_id, raw FROM worksheet_cells WHERE worksheet_id = ?1 ORDER BY rowid",
            [](const sql::Statement& st) -> sql::Result<Cell> {
              return Cell{std::string(st.text_at(0)), std::string(st.text_at(1)), std::string(st.text_at(2))};
            },
            s);
        QW_TRY(cells, QwError::Database(_.message));
        EXPECT_GT(cells->size(), static_cast<std::size_t>(kImportRows));
        std::map<std::string, std::set<std::string>> by_row;
        for (std::size_t i = 0; i < cells->size(); ++i) {
          const Cell& cell = (*cells)[i];
          if (i > 0) {
            const Cell& before = (*cells)[i - 1];
            EXPECT_LE(before.row, cell.row) << "cells not in row id order";
            if (s == copy) {
              EXPECT_LT(std::tie(before.row, before.col), std::tie(cell.row, cell.col));
            }
          }
          by_row[names.at(cell.row)].insert(cell.col + "=" + cell.raw);
        }
        for (const auto& [row, row_cells] : by_row) {
          std::string line = row + ":";
          for (const auto& c : row_cells) line += " " + c;
          out.push_back(std::move(line));
        }
        return {};
      }));
    }
  }
  ASSERT_EQ(physical[0].size(), physical[1].size());
  EXPECT_EQ(physical[0], physical[1]);
}

// On the bulk road the ids of the rows one insert adds are drawn at random and
// handed out in ascending order, so that the rows' and cells' indexes keyed
// by row id grow in sheet order: a whole imported sheet, and a block put in
// the middle of it.
TEST_F(BulkWriteRoad, RowsOfOneInsertTakeTheirIdsInAscendingOrder) {
  RoadProject p(false);
  const std::string sheet = p.import_sheet("Takeoff");
  const auto imported = p.rows_of(sheet);
  ASSERT_EQ(imported.size(), static_cast<std::size_t>(kImportRows));
  EXPECT_TRUE(std::is_sorted(imported.begin(), imported.end()));
  ASSERT_TRUE(p.in_bracket([&](Bracket& b) {
    std::vector<verbs::RowCells> added(130);
    return verbs::insert_rows_at(b, sheet, 5, cascade::lang::RowSource::User, std::nullopt, std::nullopt,
                                 std::move(added));
  }));
  const auto rows = p.rows_of(sheet);
  ASSERT_EQ(rows.size(), imported.size() + 130);
  EXPECT_TRUE(std::is_sorted(rows.begin() + 4, rows.begin() + 4 + 130));
  const std::set<std::string> distinct(rows.begin(), rows.end());
  EXPECT_EQ(distinct.size(), rows.size());
}

// Refusals of rows given with their ids: the same error on both roads, and
// nothing written or registered.
TEST_F(BulkWriteRoad, RefusedIdsGiveTheSameErrorOnBothRoadsAndWriteNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"stored in another sheet", {"n1", "taken", "n2"}},
      {"repeated in the list", {"n1", "n2", "n1"}},
      {"only in the engine layout", {"n1", "engine-only"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string errors[2];
    for (bool off : {true, false}) {
      RoadProject p(off);
      const std::string sheet = p.import_sheet("Ids");
      ASSERT_TRUE(p.in_bracket([&](Bracket& b) {
        return verbs::register_row(b, sheet, 1, "engine-only", {});
      }));
      const auto before = p.picture();
      auto r = p.in_bracket([&](Bracket& b) {
        std::vector<std::pair<std::string, verbs::RowCells>> rows;
        for (const auto& id : c.ids) rows.emplace_back(id, verbs::RowCells{{"42", "x"}});
        return verbs::insert_rows_with_ids(b, sheet, 2, cascade::lang::RowSource::User, std::nullopt, std::nullopt,
                                           std::move(rows));
      });
      ASSERT_FALSE(r);
      errors[off ? 0 : 1] = r.error().debug();
      EXPECT_EQ(p.picture(), before);
    }
    EXPECT_EQ(errors[0], errors[1]);
  }
}

// An import's columns laid out by one verb or one verb each: labels that
// clash under case or canonical form, a label formulas cannot write, a label
// taking the name of a column known by its id, an id the file holds already,
// and columns that go through: the same error (or the same tables, engine and
// undo entry) on both roads, and nothing left of a refused sheet.
TEST_F(BulkWriteRoad, AnImportsColumnsAreLaidOutAlikeOnBothRoads) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> columns;  // (id offset or "taken", label)
  };
  const std::vector<Case> cases = {
      {"fine, blank and repeated blank labels", {{"0", "Item"}, {"1", ""}, {"2", ""}, {"3", "Qty"}}},
      {"the same label in another case", {{"0", "Item"}, {"1", "Qty"}, {"2", "ITEM"}}},
      {"the same canonical name", {{"0", "Unit Rate"}, {"1", "unit_rate"}}},
      {"a bracket in a label", {{"0", "Item"}, {"1", "Qty [m]"}}},
      {"a label naming a blank column by its id", {{"0", ""}, {"1", "@0"}}},
      {"an id the file holds", {{"0", "Item"}, {"taken", "Qty"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string outcomes[2];
    std::vector<std::string> pictures[2];
    for (bool off : {true, false}) {
      RoadProject p(off);
      std::optional<std::string> id;
      cascade::record_ops::BulkWriteOffScope road(off);
      auto r = spreadsheet::run_csv_import(
          p.app, id,
          [&](std::uint32_t first) {
            ImportLayouts out;
            for (const auto& [at, label] : c.columns) {
              const std::string col = at == "taken" ? "41" : std::to_string(first + std::stoul(at));
              std::string named = label;
              if (named.starts_with('@')) named = std::to_string(first + std::stoul(named.substr(1)));
              out.columns.push_back({cascade::lang::ColumnSource::user(), col, named, std::nullopt,
                                     at == "1" ? std::optional<std::string>("number") : std::nullopt,
                                     at == "1" ? std::optional<std::int32_t>(2) : std::nullopt});
            }
            out.rows = {verbs::RowCells{{out.columns.front().id, "x"}}};
            return out;
          },
          "Laid");
      outcomes[off ? 0 : 1] = r ? "ok" : r.error().message();
      pictures[off ? 0 : 1] = p.picture();
    }
    EXPECT_EQ(outcomes[0], outcomes[1]);
    EXPECT_EQ(pictures[0], pictures[1]);
  }
}

// Many rows taken out at once (a batch delete, and the undo of rows put in
// the middle) and put back by undo and redo: the same tables, layouts, row
// counts and undo stacks on both roads at every step, stored positions dense
// in layout order, and on the bulk road no stored row's position written
// twice by one removal. An engine-only row at the end is left alone.
TEST_F(BulkWriteRoad, ManyRowRemovalsGiveTheSameRowsPositionsAndUndoStackOnBothRoads) {
  std::vector<std::vector<std::string>> pictures[2];
  for (bool off : {true, false}) {
    SCOPED_TRACE(off ? "one row at a time" : "bulk");
    RoadProject p(off);
    // The undos and redos below run outside the project's own scopes.
    cascade::record_ops::BulkWriteOffScope road(off);
    auto& seen = pictures[off ? 0 : 1];
    std::map<std::string, std::string> once;  // row id -> its index before the removals
    const std::string sheet = p.import_sheet("Many");
    ASSERT_TRUE(p.in_bracket(
        [&](Bracket& b) { return verbs::register_row(b, sheet, kImportRows + 1, "engine-only", {}); }));
    ASSERT_TRUE(p.in_bracket([&](Bracket& b) {
      std::vector<verbs::RowCells> added(130);
      for (std::size_t i = 0; i < added.size(); ++i) added[i] = {{"42", "mid " + std::to_string(i)}};
      return verbs::insert_rows_at(b, sheet, 6, cascade::lang::RowSource::User, std::nullopt, std::nullopt,
                                   std::move(added));
    }));
    // Every kind of stored detail a snapshot keeps, spread so that removed
    // rows and their neighbours (by position and by id) differ: heights,
    // cell formats, links to a markup and blobs on some cells.
    const auto ids = p.rows_of(sheet);
    ASSERT_TRUE(p.with([&](state::Spreadsheet&, sql::Connection& c) -> QwResult<void> {
      for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
        const auto n = static_cast<std::int64_t>(i);
        std::optional<std::int64_t> height;
        std::optional<std::string> format, markup;
        if (i % 3 == 0) height = 20 + n;
        if (i % 4 == 1) format = "{\"42\":{\"bold\":true}}";
        if (i % 5 == 2) markup = "m" + std::to_string(i);
        std::optional<std::string> link;
        if (markup) link = "linked";
        auto w = c.execute(
            "UPDATE worksheet_rows SET height_px = ?2, cell_format = ?3, markup_id = ?4, link_mode = ?5 WHERE id = ?1",
            ids[i], height, format, markup, link);
        if (!w || *w != 1) return std::unexpected(QwError::Database("row details"));
        const std::vector<std::uint8_t> blob = {static_cast<std::uint8_t>(i % 251), 7};
        for (std::string_view col : {"42", "43", "45"}) {
          if ((i + col.back()) % 2 != 0) continue;
          if (!c.execute("UPDATE worksheet_cells SET ast_blob = ?3 WHERE row_id = ?1 AND col_id = ?2", ids[i], col,
                         blob)) {
            return std::unexpected(QwError::Database("blob"));
          }
        }
      }
      return {};
    }));
    // Counts the writes of each stored row's position from here on.
    ASSERT_TRUE(p.with([&](state::Spreadsheet&, sql::Connection& c) -> QwResult<void> {
      QW_TRY(c.execute_batch(
                 "CREATE TEMP TABLE position_writes (id TEXT NOT NULL);"
                 "CREATE TEMP TRIGGER count_position_writes AFTER UPDATE OF position ON main.worksheet_rows "
                 "BEGIN INSERT INTO position_writes (id) VALUES (NEW.id); END;"),
             QwError::Database(_.message));
      return {};
    }));
    auto writes_since = [&](bool reset) {
      std::int64_t most = -1;
      EXPECT_TRUE(p.with([&](state::Spreadsheet&, sql::Connection& c) -> QwResult<void> {
        QW_ASSIGN_OR_RETURN(
            most,
            c.query_scalar<std::int64_t>(
                "SELECT COALESCE(MAX(n), 0) FROM (SELECT COUNT(*) AS n FROM position_writes GROUP BY id)"),
            QwError::Database(_.message));
        if (reset && !c.execute("DELETE FROM position_writes")) return std::unexpected(QwError::Database("reset"));
        return {};
      }));
      return most;
    };
    auto check_positions = [&] {
      const auto layout = p.rows_of(sheet);
      std::vector<std::string> stored;
      ASSERT_TRUE(p.with([&](state::Spreadsheet&, sql::Connection& c) -> QwResult<void> {
        auto r = c.query_all<std::pair<std::string, std::int64_t>>(
            "SELECT id, position FROM worksheet_rows WHERE worksheet_id = ?1 ORDER BY position",
            [](const sql::Statement& s) -> sql::Result<std::pair<std::string, std::int64_t>> {
              return std::pair{std::string(s.text_at(0)), s.int64_at(1)};
            },
            sheet);
        QW_TRY(r, QwError::Database(_.message));
        for (std::size_t i = 0; i < r->size(); ++i) {
          EXPECT_EQ((*r)[i].second, static_cast<std::int64_t>(i)) << (*r)[i].first;
          stored.push_back((*r)[i].first);
        }
        return {};
      }));
      ASSERT_FALSE(layout.empty());
      EXPECT_EQ(layout.back(), "engine-only");
      EXPECT_EQ(std::vector<std::string>(layout.begin(), layout.end() - 1), stored);
    };
    auto step = [&](const char* what) {
      SCOPED_TRACE(what);
      check_positions();
      seen.push_back(p.picture(once));
    };

    // Scattered rows: a run at the top, rows among the inserted ones and the
    // last stored one.
    const auto rows = p.rows_of(sheet);
    for (std::size_t i = 0; i < rows.size(); ++i) once[rows[i]] = "was@" + std::to_string(i);
    std::vector<std::string> doomed;
    for (std::size_t i : {0ul, 1ul, 2ul, 40ul, 41ul, 42ul, 99ul, 300ul, 301ul, rows.size() - 2}) doomed.push_back(rows[i]);
    auto deleted = p.in_bracket([&](Bracket& b) { return verbs::delete_rows(b, sheet, doomed); });
    ASSERT_TRUE(deleted) << deleted.error().debug();
    EXPECT_EQ(p.rows_of(sheet).size(), rows.size() - doomed.size());
    if (!off) {
      EXPECT_EQ(writes_since(true), 1);
    }
    step("batch delete");
    ASSERT_TRUE(spreadsheet::run_undo_redo(p.app, spreadsheet::ReplayDirection::Undo));
    step("undo of the batch delete");
    ASSERT_TRUE(spreadsheet::run_undo_redo(p.app, spreadsheet::ReplayDirection::Redo));
    step("redo of the batch delete");
    ASSERT_TRUE(spreadsheet::run_undo_redo(p.app, spreadsheet::ReplayDirection::Undo));
    (void)writes_since(true);
    // The 130 rows of the middle go in one removal.
    ASSERT_TRUE(spreadsheet::run_undo_redo(p.app, spreadsheet::ReplayDirection::Undo));
    EXPECT_EQ(p.rows_of(sheet).size(), rows.size() - 130);
    if (!off) {
      EXPECT_EQ(writes_since(true), 1);
    }
    step("undo of the rows put in the middle");
    ASSERT_TRUE(spreadsheet::run_undo_redo(p.app, spreadsheet::ReplayDirection::Redo));
    (void)writes_since(true);
    step("redo of the rows put in the middle");
    // The redo put them back one by one: their undo is a run of one-row steps.
    ASSERT_TRUE(spreadsheet::run_undo_redo(p.app, spreadsheet::ReplayDirection::Undo));
    EXPECT_EQ(p.rows_of(sheet).size(), rows.size() - 130);
    if (!off) {
      EXPECT_EQ(writes_since(true), 1);
    }
    step("undo of the rows put back one by one");
    ASSERT_TRUE(spreadsheet::run_undo_redo(p.app, spreadsheet::ReplayDirection::Redo));
    step("their redo");
  }
  ASSERT_EQ(pictures[0].size(), 7u);
  ASSERT_EQ(pictures[1].size(), 7u);
  for (std::size_t i = 0; i < pictures[0].size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    ASSERT_EQ(pictures[0][i].size(), pictures[1][i].size());
    for (std::size_t k = 0; k < pictures[0][i].size(); ++k) EXPECT_EQ(pictures[0][i][k], pictures[1][i][k]);
  }
}

}  // namespace
}  // namespace qw::app::bulk_write_road_test

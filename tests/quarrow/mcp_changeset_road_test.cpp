// Change sets on the grouped road (runs of inserted rows and of cell writes
// applied together) against the step-by-step road: the same change sets over
// two copies of one project must leave the same file (every table, cells in
// the same physical order, the log row with its inverse text) and give the
// same outcome, and a failing change set the same error. New row ids are
// drawn at random, so they are compared by sheet and position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "cascade/record_ops/bulk.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/spreadsheet/changeset_revert.hpp"
#include "tests/quarrow/support/changeset_commands.hpp"
#include "tests/quarrow/support/schema_written.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::mcp {
namespace {

namespace json = base::json;
namespace sql = base::sql;

using test_support::changeset_commands_of;

// Whether a random row id (8-4-4-4-12 lower-case hex digits) starts at `at`.
bool is_random_id(std::string_view text, std::size_t at) {
  if (text.size() - at < 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = text[at + i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A sheet "1" with user columns a, b (default formula "=1") and c, rows r1..r4
// with a few cells, and a second sheet "2" with one column and row; one
// project file per road.
class RoadProject {
 public:
  explicit RoadProject(bool step_by_step) : step_by_step_(step_by_step), conn(test_support::open_connection(dir_.path() / "p.qw")) {
    EXPECT_TRUE(test_support::write_schema_and_preset(conn));
    auto r = conn.execute_batch(
        "INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES ('1', 'Items', 'custom', 'x', 'x');"
        "INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES ('2', 'Other', 'custom', 'x', 'x');"
        "INSERT INTO worksheet_columns (id, worksheet_id, label, source, position) VALUES"
        " ('a', '1', 'A', '{\"kind\":\"user\"}', 0), ('b', '1', 'B', '{\"kind\":\"user\"}', 1),"
        " ('c', '1', 'C', '{\"kind\":\"user\"}', 2), ('z', '2', 'Z', '{\"kind\":\"user\"}', 0);"
        "UPDATE worksheet_columns SET default_formula = '=1' WHERE id = 'b';"
        "INSERT INTO worksheet_rows (id, worksheet_id, source, position) VALUES"
        " ('r1', '1', 'user', 0), ('r2', '1', 'user', 1), ('r3', '1', 'user', 2), ('r4', '1', 'user', 3),"
        " ('s1', '2', 'user', 0);"
        "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES"
        " ('1', 'r1', 'a', 'x'), ('1', 'r2', 'a', ''), ('1', 'r3', 'b', 'old'), ('1', 'r3', 'c', '=2');");
    EXPECT_TRUE(r) << r.error().message;
  }

  std::expected<ChangesetOutcome, ChangesetError> apply(std::string_view array_text) {
    cascade::record_ops::BulkWriteOffScope road(step_by_step_);
    const auto commands = changeset_commands_of(array_text);
    return apply_changeset(conn, commands, "road", std::nullopt);
  }

  // Row id -> "sheet#position" for the stored rows.
  std::map<std::string, std::string> row_names() {
    std::map<std::string, std::string> names;
    auto rows = conn.query_all<std::pair<std::string, std::string>>(
        "SELECT id, worksheet_id || '#' || position FROM worksheet_rows",
        [](const sql::Statement& s) -> sql::Result<std::pair<std::string, std::string>> {
          return std::pair{std::string(s.text_at(0)), std::string(s.text_at(1))};
        });
    EXPECT_TRUE(rows);
    if (rows) names.insert(rows->begin(), rows->end());
    return names;
  }

  // Random ids renamed: a stored row by its sheet and position, any other
  // (a row deleted again, or rolled back) by its order of first appearance.
  std::string renamed(const std::string& text) {
    const auto names = row_names();
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
      if (!is_random_id(text, at)) {
        out.push_back(text[at++]);
        continue;
      }
      const std::string id = text.substr(at, 36);
      if (auto n = names.find(id); n != names.end()) {
        out += n->second;
      } else {
        auto [slot, added] = others_.try_emplace(id, "gone" + std::to_string(others_.size()));
        out += slot->second;
      }
      at += 36;
    }
    return out;
  }

  // Every table of the file in physical order (time stamps left out).
  std::vector<std::string> picture() {
    std::vector<std::string> out;
    auto tables = conn.query_all<std::string>(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
        [](const sql::Statement& s) { return s.get<std::string>(0); });
    EXPECT_TRUE(tables);
    if (!tables) return out;
    for (const std::string& table : *tables) {
      auto columns = conn.query_all<std::string>("SELECT name FROM pragma_table_info(?1) ORDER BY cid",
                                                 [](const sql::Statement& s) { return s.get<std::string>(0); }, table);
      EXPECT_TRUE(columns);
      std::string select = "SELECT rowid";
      for (const std::string& c : *columns) {
        if (c == "ast_blob") {
          // The tree's text, so that the row ids bound in it are renamed too.
          select += ", 'tree:' || quote(CAST(ast_blob AS TEXT))";
        } else if (!c.ends_with("_at")) {
          select += ", quote(\"" + c + "\")";
        }
      }
      select += " FROM \"" + table + "\" ORDER BY rowid";
      auto rows = conn.query_all<std::string>(select, [](const sql::Statement& s) -> sql::Result<std::string> {
        std::string line;
        for (int i = 0; i < s.column_count(); ++i) line += std::string(s.text_at(i)) + "|";
        return line;
      });
      EXPECT_TRUE(rows) << select;
      out.push_back("== " + table);
      for (std::string& line : *rows) out.push_back(renamed(line));
    }
    return out;
  }

  std::string outcome_text(const ChangesetOutcome& o) {
    std::string text = "seq " + std::to_string(o.changeset_seq) + " ext " + std::to_string(o.external_change_seq);
    for (const auto& c : o.touched_cells) text += " cell:" + c.sheet_id + "/" + c.row_id + "/" + c.col;
    for (const auto& m : o.touched_markups) text += " markup:" + m;
    for (const auto& s : o.affected_sheets) text += " sheet:" + s;
    for (const auto& r : o.command_results) {
      text += " " + r.kind + "=" + std::to_string(r.cells) + "/" + std::to_string(r.markups) + "/" +
              std::to_string(r.fields);
    }
    return renamed(text);
  }

 private:
  test_support::TempDir dir_;
  bool step_by_step_;
  std::map<std::string, std::string> others_;

 public:
  sql::Connection conn;
};

// What one change set gives on a road: the outcome or the error, its warnings,
// then the file.
std::vector<std::string> road_result(RoadProject& p, std::string_view commands) {
  base::log::ScopedTestSink sink(base::log::Level::Warn);
  auto out = p.apply(commands);
  std::vector<std::string> result{out ? p.outcome_text(*out) : p.renamed("error " + out.error().display())};
  for (const std::string& line : sink.lines()) result.push_back(p.renamed("log " + line));
  auto file = p.picture();
  result.insert(result.end(), file.begin(), file.end());
  return result;
}

std::string handles(std::string_view prefix, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + std::string(prefix) + std::to_string(i) + "\"";
  return out;
}

// Each case runs after the ones before it, on both roads.
const std::vector<std::pair<std::string_view, std::string>> kRoadScript = {
    {"a new sheet built whole: columns, a batch of rows, every cell of them",
     R"([{"kind":"worksheets.create","sheetId":"w1","name":"Takeoff"},
         {"kind":"worksheets.addColumn","sheetId":"w1","position":1,"colId":"k0","label":"K0"},
         {"kind":"worksheets.addColumn","sheetId":"w1","position":2,"colId":"k1"},
         {"kind":"worksheets.insertRows","sheetId":"w1","position":1,"rowHandles":[)" +
         handles("n", 6) + R"(]},
         {"kind":"worksheets.bulkSetCells","sheetId":"w1","cells":[
           {"rowHandle":"n0","colId":"k0","raw":"item 0"},{"rowHandle":"n0","colId":"k1","raw":"1"},
           {"rowHandle":"n1","colId":"k0","raw":"item 1"},{"rowHandle":"n1","colId":"k1","raw":"=2*3"},
           {"rowHandle":"n2","colId":"k0","raw":"item 2"},{"rowHandle":"n5","colId":"k1","raw":"5"},
           {"rowHandle":"n3","colId":"k1","raw":""},{"rowHandle":"n4","colId":"k0","raw":"item 4"}]}])"},
    {"rows put between stored rows, in two commands, and cells over stored ones",
     R"([{"kind":"worksheets.insertRows","sheetId":"1","position":2,"rowHandles":[)" + handles("h", 3) + R"(]},
         {"kind":"worksheets.insertRows","sheetId":"1","position":5,"rowHandles":["g0","h1"]},
         {"kind":"worksheets.bulkSetCells","sheetId":"1","cells":[
           {"rowId":"r1","colId":"a","raw":"x"},
           {"rowId":"r1","colId":"b","raw":"first"},
           {"rowHandle":"h0","colId":"a","raw":"p"},
           {"rowHandle":"h1","colId":"a","raw":"q"},
           {"rowHandle":"h0","colId":"a","raw":"p2"},
           {"rowHandle":"h0","colId":"a","raw":"p2"},
           {"rowId":"r3","colId":"b","raw":"new"},
           {"rowId":"r3","colId":"c","raw":"plain"},
           {"rowId":"r2","colId":"a","raw":""},
           {"rowId":"r4","colId":"b","raw":""},
           {"rowId":"r4","colId":"a","raw":"=1+1"},
           {"rowId":"r4","colId":"c","raw":"after formula"},
           {"rowHandle":"g0","colId":"c","raw":"g"}]},
         {"kind":"worksheets.setCell","sheetId":"1","rowHandle":"h2","colId":"b","raw":"single"},
         {"kind":"worksheets.bulkSetCells","sheetId":"1","cells":[{"rowHandle":"h2","colId":"b","raw":"again"}]},
         {"kind":"worksheets.bulkSetCells","sheetId":"2","cells":[{"rowId":"s1","colId":"z","raw":"other"}]}])"},
    {"a promoted sheet's key cells written through a handle",
     R"([{"kind":"worksheets.promote","sheetId":"2","keyColId":"z"}])"},
    {"", R"([{"kind":"worksheets.insertRows","sheetId":"2","position":2,"rowHandles":["k0","k1"]},
             {"kind":"worksheets.bulkSetCells","sheetId":"2","cells":[
               {"rowHandle":"k0","colId":"z","raw":"key 0"},{"rowHandle":"k1","colId":"z","raw":"key 1"}]}])"},
    {"rows deleted again after cells were written on them",
     R"([{"kind":"worksheets.insertRows","sheetId":"1","position":1,"rowHandles":["d0","d1"]},
         {"kind":"worksheets.bulkSetCells","sheetId":"1","cells":[
           {"rowHandle":"d0","colId":"a","raw":"d"},{"rowHandle":"d1","colId":"a","raw":"e"}]},
         {"kind":"worksheets.deleteRows","sheetId":"1","positions":[1]}])"},
    {"a handle no insert made, after good cells, in the second of two bulk commands",
     R"([{"kind":"worksheets.insertRows","sheetId":"1","position":1,"rowHandles":["f0"]},
         {"kind":"worksheets.bulkSetCells","sheetId":"1","cells":[{"rowHandle":"f0","colId":"a","raw":"1"}]},
         {"kind":"worksheets.bulkSetCells","sheetId":"1","cells":[
           {"rowHandle":"f0","colId":"b","raw":"2"},{"rowHandle":"nope","colId":"a","raw":"3"}]}])"},
    {"a row the sheet does not hold",
     R"([{"kind":"worksheets.bulkSetCells","sheetId":"1","cells":[
           {"rowId":"r1","colId":"c","raw":"1"},{"rowId":"s1","colId":"a","raw":"2"}]}])"},
    {"a column the sheet does not have",
     R"([{"kind":"worksheets.insertRows","sheetId":"1","position":1,"rowHandles":["u0","u1"]},
         {"kind":"worksheets.bulkSetCells","sheetId":"1","cells":[
           {"rowHandle":"u0","colId":"a","raw":"1"},{"rowHandle":"u1","colId":"z","raw":"2"}]}])"},
    {"a column no sheet has",
     R"([{"kind":"worksheets.bulkSetCells","sheetId":"1","cells":[
           {"rowId":"r1","colId":"c","raw":"1"},{"rowId":"r2","colId":"nocol","raw":"2"}]}])"},
    {"rows inserted past the end",
     R"([{"kind":"worksheets.setCell","sheetId":"1","rowId":"r1","colId":"a","raw":"y"},
         {"kind":"worksheets.insertRows","sheetId":"1","position":40,"rowHandles":["v0","v1"]}])"},
    // Formulas keep the tree each would get on its own: labels, positions and
    // sheet names as they stand when the formula is written, across sheets,
    // also when a step between two runs of cells changes them.
    {"formulas on a new sheet and across sheets, shapes changing between the runs",
     R"~([{"kind":"worksheets.create","sheetId":"w2","name":"Calc"},
         {"kind":"worksheets.addColumn","sheetId":"w2","position":1,"colId":"q","label":"Qty"},
         {"kind":"worksheets.addColumn","sheetId":"w2","position":2,"colId":"p","label":"Price"},
         {"kind":"worksheets.insertRows","sheetId":"w2","position":1,"rowHandles":["m0","m1","m2"]},
         {"kind":"worksheets.bulkSetCells","sheetId":"w2","cells":[
           {"rowHandle":"m0","colId":"q","raw":"2"},{"rowHandle":"m0","colId":"p","raw":"=[Qty]*3"},
           {"rowHandle":"m1","colId":"q","raw":"=SUM(Items![:A])+Other!A1"},
           {"rowHandle":"m1","colId":"p","raw":"=A1+B1"},
           {"rowHandle":"m2","colId":"p","raw":"=[Qty]/0"},{"rowHandle":"m2","colId":"q","raw":""},
           {"rowHandle":"m2","colId":"q","raw":"=[Total]"},{"rowHandle":"m0","colId":"p","raw":"=[Qty]*3"}]},
         {"kind":"worksheets.bulkSetCells","sheetId":"1","cells":[
           {"rowId":"r1","colId":"c","raw":"=SUM(Calc![:Qty])"},{"rowId":"r3","colId":"c","raw":"=[A]+A2"},
           {"rowId":"r2","colId":"b","raw":""},{"rowId":"r4","colId":"c","raw":"=Rates!A1"}]},
         {"kind":"worksheets.addColumn","sheetId":"w2","position":3,"colId":"t","label":"Total"},
         {"kind":"worksheets.renameSheet","sheetId":"2","newName":"Rates"},
         {"kind":"worksheets.bulkSetCells","sheetId":"w2","cells":[
           {"rowHandle":"m0","colId":"t","raw":"=[Qty]*[Price]"},{"rowHandle":"m1","colId":"t","raw":"=SUM(Rates![:Z])"},
           {"rowHandle":"m2","colId":"t","raw":"=[Total]+A1"}]},
         {"kind":"worksheets.insertRows","sheetId":"w2","position":1,"rowHandles":["m3"]},
         {"kind":"worksheets.setCell","sheetId":"w2","rowHandle":"m3","colId":"t","raw":"=A2*2"},
         {"kind":"worksheets.bulkSetCells","sheetId":"1","cells":[
           {"rowId":"r4","colId":"c","raw":"=Rates!A1+SUM(Calc![:Total])"}]}])~"},
    {"a refusal in the middle of a run of formulas, after formulas on two sheets",
     R"~([{"kind":"worksheets.insertRows","sheetId":"1","position":2,"rowHandles":["e0","e1"]},
         {"kind":"worksheets.bulkSetCells","sheetId":"1","cells":[
           {"rowHandle":"e0","colId":"a","raw":"=A1*2"},{"rowId":"r3","colId":"c","raw":"=SUM(Calc![:Total])"}]},
         {"kind":"worksheets.bulkSetCells","sheetId":"2","cells":[{"rowId":"s1","colId":"z","raw":"=Items!A3"}]},
         {"kind":"worksheets.bulkSetCells","sheetId":"1","cells":[
           {"rowHandle":"e1","colId":"c","raw":"=[A]*2"},{"rowHandle":"e9","colId":"a","raw":"=1"},
           {"rowHandle":"e1","colId":"b","raw":"=2"}]}])~"},
    {"formulas written again after the refusal, through handles",
     R"~([{"kind":"worksheets.insertRows","sheetId":"1","position":2,"rowHandles":["e0","e1"]},
         {"kind":"worksheets.bulkSetCells","sheetId":"1","cells":[
           {"rowHandle":"e0","colId":"a","raw":"=A1*2"},{"rowHandle":"e1","colId":"c","raw":"=[A]*2"},
           {"rowHandle":"e1","colId":"c","raw":"=[A]*2"},{"rowId":"r3","colId":"c","raw":"=SUM(Calc![:Total])"},
           {"rowId":"r4","colId":"b","raw":"=SUM(("}]}])~"},
    // Rows of one formula share its tree within a run: a formula that does
    // not parse still warns once per cell, and one text on two sheets (a
    // column on the one, a stray label on the other) or after a shape change
    // gets the tree of its own sheet and time.
    {"formulas repeated over rows, on two sheets and across a shape change",
     R"~([{"kind":"worksheets.insertRows","sheetId":"w2","position":1,"rowHandles":["q0","q1"]},
         {"kind":"worksheets.bulkSetCells","sheetId":"w2","cells":[
           {"rowHandle":"q0","colId":"p","raw":"=[Qty]+[Price]"},{"rowHandle":"q1","colId":"p","raw":"=[Qty]+[Price]"},
           {"rowHandle":"q0","colId":"q","raw":"=SUM(("},{"rowHandle":"q1","colId":"q","raw":"=SUM(("},
           {"rowHandle":"q0","colId":"t","raw":"=[Qty]+[Price]"}]},
         {"kind":"worksheets.bulkSetCells","sheetId":"1","cells":[
           {"rowId":"r1","colId":"c","raw":"=[Qty]+[Price]"},{"rowId":"r2","colId":"c","raw":"=[Qty]+[Price]"}]},
         {"kind":"worksheets.renameColumn","sheetId":"w2","colId":"q","newName":"Count"},
         {"kind":"worksheets.bulkSetCells","sheetId":"w2","cells":[
           {"rowHandle":"q1","colId":"t","raw":"=[Qty]+[Price]"},{"rowHandle":"q0","colId":"t","raw":"=[Qty]+[Price]"}]}])~"},
    // A formula written again as the text it holds changes nothing while
    // what it names stands (no inverse), and binds afresh once a sheet it
    // names was renamed (the inverse keeps the old tree).
    {"formulas written again over themselves, before and after a sheet they name is renamed",
     R"~([{"kind":"worksheets.bulkSetCells","sheetId":"1","cells":[
           {"rowId":"r3","colId":"c","raw":"=SUM(Calc![:Total])"},{"rowId":"r4","colId":"a","raw":"=1+1"},
           {"rowId":"r1","colId":"c","raw":"=[Qty]+[Price]"}]},
         {"kind":"worksheets.renameSheet","sheetId":"w2","newName":"Costs"},
         {"kind":"worksheets.bulkSetCells","sheetId":"1","cells":[
           {"rowId":"r4","colId":"a","raw":"=1+1"},{"rowId":"r3","colId":"c","raw":"=SUM(Calc![:Total])"}]}])~"},
};

TEST(ChangesetRoad, GroupedAndStepByStepRoadsLeaveTheSameFileAndAnswers) {
  RoadProject grouped(false);
  RoadProject step_by_step(true);
  for (const auto& [what, commands] : kRoadScript) {
    const auto a = road_result(grouped, commands);
    const auto b = road_result(step_by_step, commands);
    if (what.starts_with("formulas")) {
      EXPECT_TRUE(a.front().starts_with("seq ")) << what << ": " << a.front();
    }
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]) << what << ", line " << i;
  }
}

TEST(ChangesetRoad, FailuresNameTheSameCommand) {
  // The index is what a failure inside a run must map back to; the texts are
  // compared across roads above.
  RoadProject grouped(false);
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {kRoadScript[5].second, "#2: INVALID_ARGUMENT: "},
      {kRoadScript[6].second, "#0: CELL_NOT_IN_LAYOUT: "},
      {kRoadScript[7].second, "#1: "},
      {kRoadScript[8].second, "#0: "},
      {kRoadScript[9].second, "#1: "},
      {kRoadScript[11].second, "#3: INVALID_ARGUMENT: "},
  };
  for (const auto& [commands, start] : cases) {
    auto out = grouped.apply(commands);
    ASSERT_FALSE(out) << commands;
    EXPECT_TRUE(out.error().display().starts_with(start)) << out.error().display();
  }
  EXPECT_EQ(grouped.picture(), RoadProject(false).picture());
}

// Cells the run creates against key order (r4 before r1), a cell cleared and
// written again inside one run, and rows deleted in turn by several commands,
// with and without foreign keys (without them, a deleted row's cells stay).
const std::vector<std::pair<std::string_view, std::string>> kOrderScript = {
    {"new cells against key order, one cleared and written again",
     R"([{"kind":"worksheets.bulkSetCells","sheetId":"1","cells":[
           {"rowId":"r4","colId":"a","raw":"n4"},{"rowId":"r3","colId":"a","raw":"=[B]*2"},
           {"rowId":"r2","colId":"c","raw":"n2"},{"rowId":"r1","colId":"c","raw":"n1"},
           {"rowId":"r1","colId":"c","raw":""},{"rowId":"r1","colId":"c","raw":"again"},
           {"rowId":"r4","colId":"a","raw":"n4b"},{"rowId":"r2","colId":"b","raw":""},
           {"rowId":"r2","colId":"b","raw":"b2"},{"rowId":"r3","colId":"c","raw":"=2"}]}])"},
    {"rows to delete, with cells",
     R"([{"kind":"worksheets.insertRows","sheetId":"1","position":2,"rowHandles":[)" + handles("t", 6) + R"(]},
         {"kind":"worksheets.bulkSetCells","sheetId":"1","cells":[
           {"rowHandle":"t0","colId":"a","raw":"t0"},{"rowHandle":"t3","colId":"c","raw":"=[A]"},
           {"rowHandle":"t5","colId":"b","raw":"t5"}]}])"},
    {"rows deleted in turn, in several commands and on two sheets",
     R"([{"kind":"worksheets.deleteRows","sheetId":"1","positions":[3,3,1,7,2]},
         {"kind":"worksheets.deleteRows","sheetId":"1","positions":[2]},
         {"kind":"worksheets.deleteRows","sheetId":"2","positions":[1]},
         {"kind":"worksheets.deleteRows","sheetId":"1","positions":[1,1]}])"},
    {"a position past the rows left, after three deletes of one command",
     R"([{"kind":"worksheets.insertRows","sheetId":"1","position":1,"rowHandles":["x0","x1","x2"]},
         {"kind":"worksheets.deleteRows","sheetId":"1","positions":[1,1,1,9,1]}])"},
};

TEST(ChangesetRoad, CellsWrittenOutOfKeyOrderAndRowsDeletedInTurnLeaveTheSameFile) {
  for (bool foreign_keys : {true, false}) {
    SCOPED_TRACE(foreign_keys ? "foreign keys on" : "foreign keys off");
    RoadProject grouped(false);
    RoadProject step_by_step(true);
    for (RoadProject* p : {&grouped, &step_by_step}) {
      ASSERT_TRUE(p->conn.execute(foreign_keys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF"));
    }
    // Counts the writes of each row's position on the grouped road.
    ASSERT_TRUE(grouped.conn.execute_batch(
        "CREATE TEMP TABLE position_writes (id TEXT NOT NULL);"
        "CREATE TEMP TRIGGER count_position_writes AFTER UPDATE OF position ON main.worksheet_rows "
        "BEGIN INSERT INTO position_writes (id) VALUES (NEW.id); END;"));
    for (const auto& [what, commands] : kOrderScript) {
      ASSERT_TRUE(grouped.conn.execute("DELETE FROM position_writes"));
      const auto a = road_result(grouped, commands);
      const auto b = road_result(step_by_step, commands);
      ASSERT_EQ(a.size(), b.size()) << what;
      for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]) << what << ", line " << i;
      if (what.starts_with("rows deleted")) {
        ASSERT_TRUE(a.front().starts_with("seq ")) << a.front();
        // The first two commands make one run of deletes on sheet 1 and the
        // last another: each row below moves once per run, where one row at a
        // time moves it up to seven times.
        auto most = grouped.conn.query_scalar<std::int64_t>(
            "SELECT COALESCE(MAX(n), 0) FROM (SELECT COUNT(*) AS n FROM position_writes GROUP BY id)");
        ASSERT_TRUE(most);
        EXPECT_EQ(*most, 2);
      }
    }
    auto refused = grouped.apply(kOrderScript[3].second);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with("#1: ")) << refused.error().display();
    EXPECT_NE(refused.error().message.find('9'), std::string::npos) << refused.error().message;
  }
}

TEST(ChangesetRoad, ARunOverMostOfASheetsRowsLeavesTheSameFile) {
  // Enough new rows that the run learns which rows the sheet stores in one
  // pass, with stored rows that already hold cells among them.
  std::string handles, cells;
  for (int i = 0; i < 300; ++i) {
    const std::string h = "n" + std::to_string(i);
    handles += (i > 0 ? ",\"" : "\"") + h + "\"";
    cells += R"({"rowHandle":")" + h + R"(","colId":"a","raw":")" + std::to_string(i) + "\"},";
    if (i % 3 == 0) cells += R"({"rowHandle":")" + h + R"(","colId":"c","raw":"=[A]*2"},)";
    if (i % 50 == 7) cells += R"({"rowHandle":")" + h + R"(","colId":"a","raw":""},)";
  }
  cells += R"({"rowId":"r1","colId":"b","raw":"kept row"},{"rowId":"r3","colId":"a","raw":"=[B]+1"},)"
           R"({"rowId":"r2","colId":"a","raw":""})";
  const std::string commands = R"([{"kind":"worksheets.insertRows","sheetId":"1","position":2,"rowHandles":[)" +
                               handles + R"(]},{"kind":"worksheets.bulkSetCells","sheetId":"1","cells":[)" + cells +
                               "]}]";
  RoadProject grouped(false);
  RoadProject step_by_step(true);
  const auto a = road_result(grouped, commands);
  const auto b = road_result(step_by_step, commands);
  ASSERT_TRUE(a.front().starts_with("seq ")) << a.front();
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]) << "line " << i;
}

// The change sets above taken back newest first on each road: a run of row
// restores or removals of one sheet goes in one write on the bulk road, one
// row at a time on the other, with the same file, answers and warnings after
// every revert.
TEST(ChangesetRoad, RevertsLeaveTheSameFileOnBothRoads) {
  RoadProject bulk(false);
  RoadProject step_by_step(true);
  ASSERT_TRUE(bulk.conn.execute_batch(
      "CREATE TEMP TABLE position_writes (id TEXT NOT NULL);"
      "CREATE TEMP TRIGGER count_position_writes AFTER UPDATE OF position ON main.worksheet_rows "
      "BEGIN INSERT INTO position_writes (id) VALUES (NEW.id); END;"));
  std::vector<std::pair<std::string_view, std::int64_t>> applied;
  const auto apply = [&](std::string_view what, const std::string& commands) {
    auto a = bulk.apply(commands);
    auto b = step_by_step.apply(commands);
    ASSERT_EQ(a.has_value(), b.has_value()) << what;
    if (!a) return;
    ASSERT_EQ(a->changeset_seq, b->changeset_seq);
    applied.emplace_back(what, a->changeset_seq);
  };
  apply(kRoadScript[0].first, kRoadScript[0].second);
  for (const auto& [what, commands] : kOrderScript) apply(what, commands);
  ASSERT_EQ(applied.size(), 4u);
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
    SCOPED_TRACE(it->first);
    ASSERT_TRUE(bulk.conn.execute("DELETE FROM position_writes"));
    std::vector<std::string> results[2];
    for (bool off : {false, true}) {
      RoadProject& p = off ? step_by_step : bulk;
      cascade::record_ops::BulkWriteOffScope road(off);
      base::log::ScopedTestSink sink(base::log::Level::Warn);
      auto r = spreadsheet::revert_changeset(p.conn, it->second);
      auto& out = results[off ? 1 : 0];
      out.push_back(r ? "counter " + std::to_string(*r) : p.renamed("error " + r.error().message()));
      for (const std::string& line : sink.lines()) out.push_back(p.renamed("log " + line));
      // A restore writes cells in the order of their rows' ids, which each
      // project drew at random: the lines are compared without their rowid,
      // in sorted order within each table.
      auto file = p.picture();
      for (std::string& line : file) {
        if (!line.starts_with("== ")) line.erase(0, line.find('|') + 1);
      }
      for (auto table = file.begin(); table != file.end();) {
        const auto next = std::find_if(table + 1, file.end(), [](const std::string& l) { return l.starts_with("== "); });
        std::sort(table + 1, next);
        table = next;
      }
      out.insert(out.end(), file.begin(), file.end());
    }
    ASSERT_TRUE(results[0].front().starts_with("counter ")) << results[0].front();
    ASSERT_EQ(results[0].size(), results[1].size());
    for (std::size_t i = 0; i < results[0].size(); ++i) EXPECT_EQ(results[0][i], results[1][i]) << "line " << i;
    if (it->first.starts_with("rows deleted")) {
      // Two runs of restores on sheet 1 (the sheet 2 row between them): each
      // row moves at most once per run.
      auto most = bulk.conn.query_scalar<std::int64_t>(
          "SELECT COALESCE(MAX(n), 0) FROM (SELECT COUNT(*) AS n FROM position_writes GROUP BY id)");
      ASSERT_TRUE(most);
      EXPECT_EQ(*most, 2);
    }
  }
}

}  // namespace
}  // namespace qw::app::mcp

// Renames, column deletion by id, sizing batches and the reconcile under the
// runners.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "cascade/lang/printer.hpp"
#include "cascade/record_ops/cold_walk.hpp"
#include "quarrow/commands/ws_ops.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/commands/worksheet_admin.hpp"
#include "quarrow/commands/ws_shape.hpp"
#include "quarrow/spreadsheet/cell_ops.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "quarrow/spreadsheet/undo_runner.hpp"
#include "quarrow/state/cached_values.hpp"
#include "tests/quarrow/support/changeset_commands.hpp"
#include "tests/quarrow/ws_fixture.hpp"

namespace qw::app::ws_shape_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace inv = cascade::record_ops::inverse;

// Sheet S "Takeoff" with columns A, B, C and rows r1, r2; sheet T "Other".
class WsShape : public test_support::WsApp {
 protected:
  void SetUp() override {
    WsApp::SetUp();
    sheet("S", "Takeoff");
    column("A", "S", "Alpha", test_support::kUserSource, 0);
    column("B", "S", "Beta", test_support::kUserSource, 1);
    column("C", "S", "Gamma", test_support::kUserSource, 2);
    user_row("r1", "S", 0);
    user_row("r2", "S", 1);
    sheet("T", "Other");
    hydrate("S");
    hydrate("T");
  }
};

// Formulas on S and on T that name column A of S ("Alpha") every way, and
// one that does not parse.
class WsRenameFormulas : public WsShape {
 protected:
  void SetUp() override {
    WsShape::SetUp();
    column("D", "T", "Sum", test_support::kUserSource, 0);
    user_row("t1", "T", 0);
    cell("S", "r1", "A", "3");
    cell("S", "r2", "A", "4");
    cell("S", "r1", "B", "5");
    cell("S", "r1", "C", "=[Alpha]*[Beta]");
    cell("S", "r2", "C", "=SUM([:Alpha])");
    cell("S", "r2", "B", "=SUM((");
    cell("T", "t1", "D", "=SUM(Takeoff![:Alpha])+Takeoff!A1");
    hydrate("T");
  }

  // Every formula text of the project (cells and column defaults) parses,
  // against the engine's names, to a tree that prints as the text again;
  // only the cell left broken on purpose does not parse.
  void expect_formulas_read_back() {
    auto formulas = conn.query_all<std::tuple<std::string, std::string, std::string, std::string>>(
        "SELECT worksheet_id, row_id, col_id, raw FROM worksheet_cells WHERE raw LIKE '=%' UNION ALL "
        "SELECT worksheet_id, '', id, default_formula FROM worksheet_columns WHERE default_formula LIKE '=%'",
        [](const base::sql::Statement& st) { return st.get_tuple<std::string, std::string, std::string, std::string>(); });
    ASSERT_TRUE(formulas);
    read_ss([&](const state::Spreadsheet& ss) {
      auto displays = ss.engine.all_col_displays();
      const auto ctx = cascade::record_ops::ColdWalkContext::from_engine(ss.engine, *displays);
      for (const auto& [sheet, row, col, raw] : *formulas) {
        SCOPED_TRACE(sheet + "/" + row + "/" + col + " " + raw);
        auto tree = cascade::record_ops::formula_tree_of_cell({sheet, row, col, raw, std::nullopt}, ctx);
        if (raw == "=SUM((") {
          EXPECT_FALSE(tree);
          continue;
        }
        if (!tree || !*tree) {
          ADD_FAILURE() << (tree ? "not a formula" : tree.error().display());
          continue;
        }
        const cascade::lang::PrintContext pc{ss.engine.find_layout(sheet), &ss.engine};
        EXPECT_EQ("=" + cascade::lang::print_expr(**tree, pc), raw);
      }
      return 0;
    });
  }

  // The cold solve's value of one cell, defaults filled in.
  cascade::lang::CellValue value(const char* sheet, const char* row, const char* col) {
    auto cells = spreadsheet::solve_sheet_snapshot(conn, sheet, nullptr, true);
    EXPECT_TRUE(cells) << cells.error().message();
    if (cells) {
      for (const auto& c : *cells) {
        if (c.key.row_id == row && c.key.col == col) return c.value;
      }
    }
    return cascade::lang::CellValue::text("(no cell)");
  }

  std::vector<std::string> formula_texts() {
    return dump(
        "SELECT worksheet_id, row_id, col_id, raw FROM worksheet_cells WHERE raw LIKE '=%' UNION ALL "
        "SELECT worksheet_id, '', id, default_formula FROM worksheet_columns WHERE default_formula IS NOT NULL "
        "ORDER BY 1, 2, 3");
  }
  void expect_values() {
    EXPECT_EQ(value("S", "r1", "C"), cascade::lang::CellValue::number(15));
    EXPECT_EQ(value("S", "r2", "C"), cascade::lang::CellValue::number(7));
    EXPECT_EQ(value("T", "t1", "D"), cascade::lang::CellValue::number(10));
  }
};

// A self-pricing column keeps pricing through a column and a sheet rename,
// and undoing both gives back the defaults' first texts.
TEST_F(WsRenameFormulas, DefaultFormulasFollowRenamesAndUndo) {
  exec("UPDATE worksheet_columns SET default_formula = '=[Alpha]*2' WHERE id = 'B'");
  exec("UPDATE worksheet_columns SET default_formula = '=MAX(Takeoff![:Alpha])' WHERE id = 'D'");
  user_row("t2", "T", 1);
  hydrate("T");
  const auto before = formula_texts();
  EXPECT_EQ(value("T", "t2", "D"), cascade::lang::CellValue::number(4));
  ASSERT_TRUE(commands::rename_sheet_column(app, "S", "A", "Area"));
  ASSERT_TRUE(commands::rename_worksheet(app, "S", "Quantities"));
  EXPECT_THAT(dump("SELECT id, default_formula FROM worksheet_columns WHERE id IN ('B', 'D') ORDER BY id"),
              ElementsAre("B|=[Area]*2|", "D|=MAX(Quantities![:Area])|"));
  expect_formulas_read_back();
  EXPECT_EQ(value("T", "t2", "D"), cascade::lang::CellValue::number(4));
  expect_values();

  for (int i = 0; i < 2; ++i) ASSERT_TRUE(spreadsheet::run_undo_redo(app, spreadsheet::ReplayDirection::Undo));
  EXPECT_EQ(formula_texts(), before);
  EXPECT_EQ(value("T", "t2", "D"), cascade::lang::CellValue::number(4));
}

// A default and a cell formula (typed on the desktop, its tree stored beside
// it) in a form the renames reprint (a quoted sheet name, column letters)
// come back as typed, tree and all, when either rename is undone, and again
// when the redo is undone: undo restores the file's text, not a reprint of it.
TEST_F(WsRenameFormulas, UndoOfARenameGivesBackDefaultsAndCellsAsTyped) {
  exec("UPDATE worksheet_columns SET default_formula = '=MAX(''Takeoff''!A:A)' WHERE id = 'D'");
  user_row("t2", "T", 1);
  hydrate("T");
  const state::PreflightColumnSnapshot columns;
  auto edited = spreadsheet::formula_apply_edit_locked(app, columns, cascade::lang::CellKey("T", "t1", "D"),
                                                       "=MAX('Takeoff'!A:A)+'Takeoff'!A1", 0, nullptr);
  ASSERT_TRUE(edited) << edited.error().message();
  const auto tree = [&] { return dump("SELECT hex(ast_blob) FROM worksheet_cells WHERE row_id = 't1'"); };
  struct Case {
    const char* what;
    std::function<QwResult<void>()> rename;
  };
  const Case cases[] = {
      {"sheet", [&] { return commands::rename_worksheet(app, "S", "Quantities"); }},
      {"column", [&] { return commands::rename_sheet_column(app, "S", "A", "Area"); }},
  };
  const auto typed = formula_texts();
  const auto typed_tree = tree();
  ASSERT_THAT(typed, ::testing::Contains("T|t1|D|=MAX('Takeoff'!A:A)+'Takeoff'!A1|"));
  ASSERT_THAT(typed_tree, ElementsAre(::testing::Not("|")));
  const auto expect_values = [&] {
    EXPECT_EQ(value("T", "t1", "D"), cascade::lang::CellValue::number(7));
    EXPECT_EQ(value("T", "t2", "D"), cascade::lang::CellValue::number(4));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.rename());
    const auto renamed = formula_texts();
    ASSERT_NE(renamed, typed);
    expect_values();
    ASSERT_TRUE(spreadsheet::run_undo_redo(app, spreadsheet::ReplayDirection::Undo));
    EXPECT_EQ(formula_texts(), typed);
    EXPECT_EQ(tree(), typed_tree);
    ASSERT_TRUE(spreadsheet::run_undo_redo(app, spreadsheet::ReplayDirection::Redo));
    EXPECT_EQ(formula_texts(), renamed);
    ASSERT_TRUE(spreadsheet::run_undo_redo(app, spreadsheet::ReplayDirection::Undo));
    EXPECT_EQ(formula_texts(), typed);
    EXPECT_EQ(tree(), typed_tree);
    expect_values();
  }
}

// Whatever label a rename, a relabelling upsert or a create is given, every
// formula that names the column can be read again from its text; a label
// brackets cannot hold is refused before anything changes.
TEST_F(WsRenameFormulas, EveryLabelAcceptedReadsBackInFormulas) {
  struct Case {
    const char* label;
    const char* own_sheet;    // S r1 C afterwards; null: refused
    const char* other_sheet;  // T t1 D afterwards
  };
  const Case cases[] = {
      {"Area", "=[Area]*[Beta]", "=SUM(Takeoff![:Area])+Takeoff!A1"},
      {"", "=[A]*[Beta]", "=SUM(Takeoff!A:A)+Takeoff!A1"},  // no label: the column is named by its id
      {"   ", "=[A]*[Beta]", "=SUM(Takeoff!A:A)+Takeoff!A1"},
      {"  Net area ", "=[Net area]*[Beta]", "=SUM(Takeoff![:Net area])+Takeoff!A1"},
      {":x", "=[@:x]*[Beta]", "=SUM(Takeoff![::x])+Takeoff!A1"},
      {"a]b", nullptr, nullptr},
      {"[a", nullptr, nullptr},
      {"Price [USD]", nullptr, nullptr},
      // The text of an error value: [#REF!] is how a deleted column prints.
      {"#REF!", nullptr, nullptr},
      {" #ref! ", nullptr, nullptr},
      {"#N/A", nullptr, nullptr},
      {"#DIV/0!", nullptr, nullptr},
      {"#CYCLE!", nullptr, nullptr},
      // Near an error's text but none.
      {"#REF", "=[#REF]*[Beta]", "=SUM(Takeoff![:#REF])+Takeoff!A1"},
      {"#REF!x", "=[#REF!x]*[Beta]", "=SUM(Takeoff![:#REF!x])+Takeoff!A1"},
  };
  // Why a label is refused, as both programs say it.
  const auto refusal = [](std::string label) {
    if (label.find_first_of("[]") != std::string::npos) {
      return "column label '" + label + "' cannot hold '[' or ']': formulas name a column as [label]";
    }
    std::string shown = label.substr(label.find_first_not_of(' '));
    shown = shown.substr(0, shown.find_last_not_of(' ') + 1);
    for (char& ch : shown) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return "column label '" + label + "' reads as the error " + shown +
           ": a formula naming the column would read as one naming a deleted column";
  };
  const auto before = formula_texts();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.label + "'");
    const auto tables = snapshot();
    auto r = commands::rename_sheet_column(app, "S", "A", c.label);
    if (c.own_sheet == nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), QwError::InvalidArgument(refusal(c.label)));
      // The same label through the column edit, for this column and a new one.
      auto prior = app.with_db([](base::sql::Connection& conn) { return db::read_column_for_upsert(conn, "A"); });
      ASSERT_TRUE(prior && *prior);
      spreadsheet::ColumnUpsert relabel{"S", "A", 1, cascade::lang::ColumnSource::user(), c.label, std::nullopt,
                                        false, std::nullopt, std::nullopt};
      auto upsert = commands::upsert_sheet_column(app, *prior, relabel);
      ASSERT_FALSE(upsert);
      EXPECT_EQ(upsert.error(), r.error());
      spreadsheet::ColumnUpsert create{"S", "N", 4, cascade::lang::ColumnSource::user(), c.label, std::nullopt,
                                       false, std::nullopt, std::nullopt};
      auto created = commands::upsert_sheet_column(app, std::nullopt, create);
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error(), r.error());
      EXPECT_EQ(snapshot(), tables);
      EXPECT_EQ(undo_depth(), 0u);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(dump("SELECT raw FROM worksheet_cells WHERE row_id IN ('r1', 't1') AND col_id IN ('C', 'D') "
                     "ORDER BY row_id"),
                ElementsAre(std::string(c.own_sheet) + "|", std::string(c.other_sheet) + "|"));
    expect_formulas_read_back();
    expect_values();
    // Undoing it, also when it gave the column its first label, reads back too.
    ASSERT_TRUE(spreadsheet::run_undo_redo(app, spreadsheet::ReplayDirection::Undo));
    EXPECT_EQ(formula_texts(), before);
    ASSERT_EQ(undo_depth(), 0u);
  }
}

// The agent's column writes refuse the same labels, and its change set then
// changes nothing.
TEST_F(WsRenameFormulas, TheAgentsColumnWritesRefuseALabelThatReadsAsAnError) {
  const auto tables = snapshot();
  const char* const commands[] = {
      R"([{"kind":"worksheets.addColumn","sheetId":"S","position":4,"colId":"N","label":"#REF!"}])",
      R"([{"kind":"worksheets.renameColumn","sheetId":"S","colId":"A","newName":" #n/a"}])",
  };
  const char* const shown[] = {"#REF!", "#N/A"};
  for (std::size_t i = 0; i < std::size(commands); ++i) {
    SCOPED_TRACE(commands[i]);
    auto out = mcp::apply_changeset(conn, test_support::changeset_commands_of(commands[i]), "test", std::nullopt);
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().display(), ::testing::HasSubstr(std::string("reads as the error ") + shown[i]));
    EXPECT_EQ(snapshot(), tables);
  }
}

// A column without a label answers to its id, as letters over it read: in
// this-row and whole-column references of its sheet, through letters, and
// from another sheet. Its first label, and undoing it, carry the references.
TEST_F(WsRenameFormulas, AColumnWithoutLabelIsNamedByItsId) {
  sheet("U", "Plain");
  column("qa", "U", std::nullopt, test_support::kUserSource, 0);
  column("qb", "U", "Out", test_support::kUserSource, 1);
  for (int i = 1; i <= 3; ++i) user_row("u" + std::to_string(i), "U", i - 1);
  cell("U", "u1", "qa", "2");
  cell("U", "u2", "qa", "3");
  cell("U", "u1", "qb", "=[qa]*10");
  cell("U", "u2", "qb", "=SUM([:qa])");
  cell("U", "u3", "qb", "=SUM(A:A)");
  user_row("t2", "T", 1);
  cell("T", "t2", "D", "=AVERAGE(Plain![:QA])*MAX(Plain!A:A)");
  hydrate("T");
  hydrate("U");
  auto expect_plain_values = [&] {
    EXPECT_EQ(value("U", "u1", "qb"), cascade::lang::CellValue::number(20));
    EXPECT_EQ(value("U", "u2", "qb"), cascade::lang::CellValue::number(5));
    EXPECT_EQ(value("U", "u3", "qb"), cascade::lang::CellValue::number(5));
    EXPECT_EQ(value("T", "t2", "D"), cascade::lang::CellValue::number(7.5));
  };
  expect_plain_values();
  const auto typed = dump("SELECT raw FROM worksheet_cells WHERE col_id = 'qb' OR row_id = 't2' ORDER BY row_id");

  ASSERT_TRUE(commands::rename_sheet_column(app, "U", "qa", "Qty"));
  EXPECT_THAT(dump("SELECT raw FROM worksheet_cells WHERE col_id = 'qb' OR row_id = 't2' ORDER BY row_id"),
              ElementsAre("=AVERAGE(Plain![:Qty])*MAX(Plain![:Qty])|", "=[Qty]*10|", "=SUM([:Qty])|",
                          "=SUM([:Qty])|"));
  expect_formulas_read_back();
  expect_plain_values();

  // Undo gives every formula back as it was stored, letters and all.
  ASSERT_TRUE(spreadsheet::run_undo_redo(app, spreadsheet::ReplayDirection::Undo));
  EXPECT_THAT(dump("SELECT raw FROM worksheet_cells WHERE col_id = 'qb' OR row_id = 't2' ORDER BY row_id"),
              ElementsAre("=AVERAGE(Plain![:QA])*MAX(Plain!A:A)|", "=[qa]*10|", "=SUM([:qa])|", "=SUM(A:A)|"));
  EXPECT_EQ(dump("SELECT raw FROM worksheet_cells WHERE col_id = 'qb' OR row_id = 't2' ORDER BY row_id"), typed);
  expect_plain_values();

  // A label never takes the name of a column that goes by its id.
  auto r = commands::rename_sheet_column(app, "U", "qb", "qa");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QwError::Kind::ColumnNameCollision);
}

TEST_F(WsShape, SheetRenameRefusals) {
  struct Case {
    const char* name;
    QwError::Kind kind;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"  ", QwError::Kind::InvalidArgument, "verb error: SHEET_NAME_EMPTY"},
      {"Sum", QwError::Kind::SheetNameCollidesFunction, "Sum"},
      {"OTHER", QwError::Kind::SheetNameCollision, "OTHER"},
  };
  const auto before = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto epoch = app.shape_epoch();
    auto r = commands::rename_worksheet(app, "S", c.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_THAT(r.error().message(), HasSubstr(c.text));
    EXPECT_EQ(app.shape_epoch(), epoch);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(undo_depth(), 0u);
  }
}

TEST_F(WsShape, SheetRenameToItsOwnNameLeavesNoEntryButBumps) {
  const auto epoch = app.shape_epoch();
  ASSERT_TRUE(commands::rename_worksheet(app, "S", "Takeoff"));
  EXPECT_EQ(undo_depth(), 0u);
  EXPECT_EQ(app.shape_epoch(), epoch + 1);

  ASSERT_TRUE(commands::rename_worksheet(app, "S", "Quantities"));
  EXPECT_EQ(engine_sheet_named("quantities"), "S");
  EXPECT_EQ(engine_sheet_named("Takeoff"), "");
  ASSERT_EQ(undo_depth(), 1u);
  EXPECT_TRUE(std::holds_alternative<inv::RenameSheet>(newest_entry().at(0)));
  EXPECT_EQ(app.shape_epoch(), epoch + 2);
}

TEST_F(WsShape, ColumnRenameOntoAnotherLabelIsColumnNameCollision) {
  auto r = commands::rename_sheet_column(app, "S", "A", "beta");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QwError::Kind::ColumnNameCollision);
  ASSERT_TRUE(commands::rename_sheet_column(app, "S", "A", "Area"));
  EXPECT_THAT(dump("SELECT label FROM worksheet_columns WHERE id = 'A'"), ElementsAre("Area|"));
  EXPECT_EQ(undo_depth(), 1u);
}

// The caller found B at position 2; before its delete runs, B moves to the
// end. The delete still takes B, not the column now at position 2.
TEST_F(WsShape, AColumnMovedBetweenLookupAndDeleteIsTheOneThatGoes) {
  auto prior = app.with_db([](base::sql::Connection& c) { return db::read_column_for_upsert(c, "B"); });
  ASSERT_TRUE(prior && *prior);
  spreadsheet::ColumnUpsert move{"S", "B", 3, cascade::lang::ColumnSource::user(), "Beta", std::nullopt, false,
                                 std::nullopt, std::nullopt};
  ASSERT_TRUE(commands::upsert_sheet_column(app, *prior, move));
  ASSERT_THAT(engine_columns("S"), ElementsAre("A", "C", "B"));

  const auto epoch = app.shape_epoch();
  ASSERT_TRUE(commands::delete_sheet_column(app, "S", "B"));
  EXPECT_THAT(engine_columns("S"), ElementsAre("A", "C"));
  EXPECT_THAT(dump("SELECT id FROM worksheet_columns WHERE worksheet_id = 'S' ORDER BY position"),
              ElementsAre("A|", "C|"));
  EXPECT_EQ(app.shape_epoch(), epoch + 1);
}

TEST_F(WsShape, DeletingAColumnTheSheetNoLongerHasIsColumnNotFound) {
  const auto before = snapshot();
  const auto epoch = app.shape_epoch();
  auto r = commands::delete_sheet_column(app, "T", "A");  // A is on S, not T
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QwError::Kind::ColumnNotFound);
  EXPECT_EQ(r.error().detail(), "A");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(app.shape_epoch(), epoch);
  EXPECT_EQ(undo_depth(), 0u);
}

TEST_F(WsShape, SizingBatchesAreOneEntryAndBumpNothing) {
  const auto epoch = app.shape_epoch();
  ASSERT_TRUE(commands::worksheet_column_set_widths(app, {}));
  EXPECT_EQ(undo_depth(), 0u);

  exec("UPDATE worksheet_columns SET width_px = 50 WHERE id = 'C'");
  ASSERT_TRUE(commands::worksheet_column_set_widths(app, {{"A", 120}, {"B", 80}, {"C", std::nullopt}}));
  EXPECT_THAT(dump("SELECT id, width_px FROM worksheet_columns WHERE worksheet_id = 'S' ORDER BY id"),
              ElementsAre("A|120|", "B|80|", "C|NULL|"));
  ASSERT_EQ(undo_depth(), 1u);
  EXPECT_EQ(newest_entry().size(), 3u);

  ASSERT_TRUE(commands::worksheet_row_set_heights(app, {{"r1", 30}}));
  ASSERT_TRUE(commands::worksheet_column_set_wraps(app, {{"A", cascade::lang::WrapMode::Wrap}}));
  EXPECT_EQ(undo_depth(), 3u);
  EXPECT_EQ(app.shape_epoch(), epoch);
}

TEST_F(WsShape, SizingRefusalsNameTheId) {
  struct Case {
    const char* name;
    std::vector<ColumnWidthUpdate> updates;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{{"twice", {{"A", 10}, {"A", 20}}, "duplicate id in batch: A"},
                                         {"missing", {{"A", 10}, {"nope", 20}}, "column not found: nope"}}) {
    SCOPED_TRACE(c.name);
    const auto before = snapshot();
    auto r = commands::worksheet_column_set_widths(app, c.updates);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), QwError::Kind::InvalidArgument);
    EXPECT_THAT(r.error().message(), HasSubstr(c.text));
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(undo_depth(), 0u);
  }
}

// Sizes are read back as signed 32-bit numbers: the largest such number is
// stored, anything above it refused before a write, the batch whole.
TEST_F(WsShape, SizesAboveTheLargestReadableAreRefused) {
  const std::uint32_t largest = 2147483647u;
  ASSERT_TRUE(commands::worksheet_column_set_widths(app, {{"A", largest}}));
  ASSERT_TRUE(commands::worksheet_row_set_heights(app, {{"r1", largest}}));
  EXPECT_THAT(dump("SELECT id, width_px FROM worksheet_columns WHERE id = 'A'"), ElementsAre("A|2147483647|"));
  EXPECT_THAT(dump("SELECT id, height_px FROM worksheet_rows WHERE id = 'r1'"), ElementsAre("r1|2147483647|"));
  auto columns = commands::worksheet_column_sizing_list(app, "S");
  ASSERT_TRUE(columns) << columns.error().message();
  EXPECT_EQ(columns->front().width_px, std::optional<std::int32_t>(2147483647));
  auto rows = commands::worksheet_row_sizing_list(app, "S");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->front().height_px, std::optional<std::int32_t>(2147483647));
  const auto sizes = [&] {
    return dump("SELECT id, width_px FROM worksheet_columns UNION ALL SELECT id, height_px FROM worksheet_rows");
  };
  const auto before = snapshot();
  const auto sizes_before = sizes();
  const auto depth = undo_depth();
  for (const std::uint32_t px : {largest + 1, 3000000000u, 4294967295u}) {
    SCOPED_TRACE(px);
    auto widths = commands::worksheet_column_set_widths(app, {{"B", 10}, {"C", px}});
    ASSERT_FALSE(widths);
    EXPECT_EQ(widths.error(), QwError::InvalidArgument("widthPx " + std::to_string(px) +
                                                       " of column C is out of range (at most 2147483647)"));
    auto heights = commands::worksheet_row_set_heights(app, {{"r2", px}});
    ASSERT_FALSE(heights);
    EXPECT_EQ(heights.error(), QwError::InvalidArgument("heightPx " + std::to_string(px) +
                                                        " of row r2 is out of range (at most 2147483647)"));
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(sizes(), sizes_before);
    EXPECT_EQ(undo_depth(), depth);
  }
}

TEST_F(WsShape, ReconcilingASheetWithoutHashIsFalseAndBumpsNothing) {
  const auto epoch = app.shape_epoch();
  auto r = commands::reconcile_sheet_columns(app, "S");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(app.shape_epoch(), epoch);
  auto missing = commands::reconcile_sheet_columns(app, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), QwError::Kind::WorksheetNotFound);
}

}  // namespace
}  // namespace qw::app::ws_shape_test

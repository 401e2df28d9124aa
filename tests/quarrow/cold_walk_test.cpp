// The project-wide formula rewrite after renames, on real project files.
#include "cascade/record_ops/cold_walk.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "base/sqlite.hpp"
#include "base/unicode.hpp"
#include "cascade/lang/ast_blob.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/record_ops/columns.hpp"
#include "cascade/record_ops/rows.hpp"
#include "cascade/record_ops/sheets.hpp"
#include "quarrow/db/schema.hpp"
#include "tests/quarrow/support/schema_written.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::cascade::record_ops {
namespace {

namespace sql = base::sql;

lang::LabelForms forms(const std::string& label) { return lang::label_forms(label); }

// Fixture holding one project file and one engine that describe the same sheets. The setup and
// rename helpers pass both to the registering and naming calls, because a walk reads formulas from
// the database but resolves the names in them through a context built from the engine. A rename
// made on only one side would leave the two disagreeing about what a formula means.
class ColdWalkTest : public ::testing::Test {
 protected:
  ColdWalkTest() : conn(test_support::open_connection(dir_.path() / "p.qw")) {}
  void SetUp() override {
    // SQLite keeps this setting per connection, so each test starts with enforcement on. Tests
    // that insert cells for rows outside the layout have to switch it off first.
    ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys=ON"));
    ASSERT_TRUE(test_support::write_schema(conn));
    // Prices: key column "Item", "Unit Cost"; Takeoff: "Qty", "Total".
    add_sheet("s1", "Prices", {{"p1", "Item"}, {"p2", "Unit Cost"}}, 2);
    // Column t2 shares its label with p2 on the other sheet on purpose: a rewrite that matched on
    // the label alone would also change formulas that mean t2, and the tests would show it.
    add_sheet("s2", "Takeoff", {{"t1", "Qty"}, {"t2", "Unit Cost"}, {"t3", "Total"}}, 2);
  }

  // Columns take positions from 1 in list order, and are recorded by id before they get a label.
  // Row ids are built from the sheet id and the row number, so sheet s1 with two rows holds s1r1
  // and s1r2, the ids the tests write to. A failed ASSERT here leaves only this helper, not the
  // calling test.
  void add_sheet(const std::string& id, const std::string& name,
                 const std::vector<std::pair<std::string, std::string>>& cols, std::uint32_t rows) {
    ASSERT_TRUE(register_sheet(conn, eng, id, name, "custom", std::nullopt, false));
    std::uint32_t pos = 1;
    for (const auto& [col, label] : cols) {
      ASSERT_TRUE(record_column_with_id(conn, eng, id, pos++, col, lang::ColumnSource::user()));
      ASSERT_TRUE(update_column_name(conn, eng, id, col, label));
    }
    for (std::uint32_t r = 1; r <= rows; ++r) {
      ASSERT_TRUE(record_row_with_id(conn, eng, id, r, id + "r" + std::to_string(r), lang::RowSource::User,
                                      std::nullopt, std::nullopt));
    }
  }
  // Stores a cell directly, bypassing the engine. With with_blob the raw text is first parsed
  // under the engine's current names and the tree stored beside it, so such a cell must be put
  // before the rename it is meant to survive. Without it the blob column is NULL.
  void put(const std::string& sheet, const std::string& row, const std::string& col, const std::string& raw,
           bool with_blob = false) {
    std::optional<sql::Blob> blob;
    if (with_blob) {
      ColdWalkCell cell{sheet, row, col, raw, std::nullopt};
      auto displays = eng.all_col_displays();
      auto tree = formula_tree_of_cell(cell, ColdWalkContext::from_engine(eng, *displays));
      ASSERT_TRUE(tree && *tree);
      auto text = lang::encode_ast_blob(**tree);
      blob = sql::Blob(text.begin(), text.end());
    }
    ASSERT_TRUE(conn.execute(
        "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw, ast_blob) VALUES (?1, ?2, ?3, ?4, ?5)",
        sheet, row, col, raw, blob));
  }
  std::string raw(const std::string& sheet, const std::string& row, const std::string& col) {
    return conn
        .query_scalar<std::string>(
            "SELECT raw FROM worksheet_cells WHERE worksheet_id = ?1 AND row_id = ?2 AND col_id = ?3", sheet, row,
            col)
        .value();
  }
  // The outer value() unwraps the query's result, and the inner optional stays empty when the
  // column is NULL, so a test can tell a cell without a blob from one that has one.
  std::optional<sql::Blob> blob(const std::string& sheet, const std::string& row, const std::string& col) {
    return conn
        .query_scalar<std::optional<sql::Blob>>(
            "SELECT ast_blob FROM worksheet_cells WHERE worksheet_id = ?1 AND row_id = ?2 AND col_id = ?3", sheet,
            row, col)
        .value();
  }
  // Tests read this before and after a walk and compare the difference, so they do not depend on
  // how far setup has already moved the counter.
  std::int64_t generation(const std::string& sheet) {
    return conn.query_scalar<std::int64_t>("SELECT generation FROM worksheets WHERE id = ?1", sheet).value();
  }

  // Renames the column in the database and the engine, then walks, as the verb does.
  ColdWalkResult<ColdWalkReport> rename_column(const std::string& sheet, const std::string& col,
                                               const std::string& old_label, const std::string& new_label) {
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns a result. The label changes before the context is built, so the
    // context already holds the new label and the old one reaches the walk only through its forms.
    EXPECT_TRUE(update_column_name(conn, eng, sheet, col, new_label));
    auto displays = eng.all_col_displays();
    auto ctx = ColdWalkContext::from_engine(eng, *displays);
    // The name stays empty when the engine does not know the sheet, so the walk is then given no
    // sheet name rather than a blank one.
    std::optional<std::string_view> name;
    auto it = eng.sheet_names_by_id().find(sheet);
    if (it != eng.sheet_names_by_id().end()) name = it->second;
    return cold_walk_rename_column(conn, ctx, sheet, name, forms(old_label), forms(new_label), no_cancel);
  }
  ColdWalkResult<ColdWalkReport> rename_sheet(const std::string& sheet, const std::string& old_name,
                                              const std::string& new_name) {
    EXPECT_TRUE(update_sheet_name(conn, eng, sheet, new_name));
    auto displays = eng.all_col_displays();
    auto ctx = ColdWalkContext::from_engine(eng, *displays);
    // The engine has already dropped the old name, yet the stored formulas still use it. This
    // extra entry maps the old name, in upper case, to the sheet's id so that they can be parsed
    // during the walk. Without it a text such as =Prices!B2 gives a parse error, as the sheet
    // rename test shows.
    ctx.extra_sheet = {base::unicode::to_upper(old_name), sheet};
    // The upper-case names identify the sheet, while new_name keeps its typed case for the
    // rewritten text: the formulas end up with 'Price List', not PRICE LIST.
    return cold_walk_rename_sheet(conn, ctx, base::unicode::to_upper(old_name), base::unicode::to_upper(new_name),
                                  new_name, no_cancel);
  }

  test_support::TempDir dir_;
  sql::Connection conn;
  Engine eng;
  std::atomic<bool> no_cancel{false};
};

TEST_F(ColdWalkTest, NoFormulaCellsGiveAReportOfZeros) {
  put("s1", "s1r1", "p1", "Bolt");
  auto r = rename_column("s1", "p2", "Unit Cost", "Unit Price");
  ASSERT_TRUE(r) << r.error().display();
  // The cell holds plain text, so it is not even counted as scanned, and with no candidates no
  // chunk is run.
  EXPECT_EQ(r->cells_scanned, 0u);
  EXPECT_EQ(r->cells_rewritten, 0u);
  EXPECT_EQ(r->chunks, 0u);
  EXPECT_EQ(r->sheets_touched, 0u);
}

TEST_F(ColdWalkTest, ColumnRenameRewritesEveryDependentFormulaOnEverySheet) {
  put("s1", "s1r1", "p2", "=[Unit Cost]*2");          // own sheet, this-row reference
  put("s2", "s2r1", "t3", "=Prices.UNIT_COST(A1)*B1", true);  // keyed lookup, stored blob
  put("s2", "s2r2", "t3", "=SUM(Prices![:Unit Cost])");   // whole column on the column's sheet
  put("s2", "s2r1", "t2", "=[Unit Cost]+1");          // same label, other sheet: not this column
  put("s2", "s2r2", "t1", "=A1 +  1");                // names nothing: left exactly as stored
  const auto gen1 = generation("s1"), gen2 = generation("s2");

  auto r = rename_column("s1", "p2", "Unit Cost", "Unit Price");
  ASSERT_TRUE(r) << r.error().display();
  // Scanned counts every formula cell, here all five, whether or not it names the column.
  // Rewritten counts the three that do: one on s1 and two on s2, hence two sheets touched.
  EXPECT_EQ(r->cells_scanned, 5u);
  EXPECT_EQ(r->cells_rewritten, 3u);
  EXPECT_EQ(r->chunks, 1u);
  EXPECT_EQ(r->sheets_touched, 2u);

  EXPECT_EQ(raw("s1", "s1r1", "p2"), "=[Unit Price]*2");
  EXPECT_EQ(raw("s2", "s2r1", "t3"), "=Prices.UNIT_PRICE(A1)*B1");
  EXPECT_EQ(raw("s2", "s2r2", "t3"), "=SUM(Prices![:Unit Price])");
  EXPECT_EQ(raw("s2", "s2r1", "t2"), "=[Unit Cost]+1");
  // The odd spacing is the evidence here. Printing the tree again would give single-spaced or
  // unspaced text, so its survival shows that the cell was not written at all, and the blob
  // staying NULL confirms it.
  EXPECT_EQ(raw("s2", "s2r2", "t1"), "=A1 +  1");
  EXPECT_FALSE(blob("s2", "s2r2", "t1").has_value());
  // A rewritten cell carries the blob of its new tree.
  auto b = blob("s2", "s2r1", "t3");
  ASSERT_TRUE(b);
  // The cell started with a blob of the old tree, so decoding it checks that raw and blob were
  // replaced together. A stale blob would matter, because a valid blob is preferred to the raw
  // text when the tree is loaded. The printed tree has no leading equals sign.
  auto tree = lang::decode_ast_blob(std::span<const std::uint8_t>(*b));
  ASSERT_TRUE(tree);
  lang::PrintContext pc{eng.find_layout("s2"), &eng};
  EXPECT_EQ(lang::print_expr(*tree, pc), "Prices.UNIT_PRICE(A1)*B1");
  EXPECT_EQ(generation("s1"), gen1 + 1);
  // Two cells changed on s2 but its generation rises by one: within this single chunk the bump is
  // per sheet, not per cell.
  EXPECT_EQ(generation("s2"), gen2 + 1);
}

TEST_F(ColdWalkTest, SheetRenameRewritesReferencesAndTheOldNameNoLongerResolves) {
  put("s2", "s2r1", "t3", "=Prices.UNIT_COST(A1)+Prices!B2");
  put("s2", "s2r2", "t3", "=SUM(Prices![:Unit Cost])", true);
  // This cell lies on the renamed sheet but does not name it, so its text must stay and s1 must
  // not count as touched.
  put("s1", "s1r1", "p2", "=B2*3");
  auto r = rename_sheet("s1", "Prices", "Price List");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->cells_rewritten, 2u);
  EXPECT_EQ(r->sheets_touched, 1u);
  // The new name contains a space, so it is written in single quotes, both before a keyed lookup
  // and before a plain cell reference. The old name needed none.
  EXPECT_EQ(raw("s2", "s2r1", "t3"), "='Price List'.UNIT_COST(A1)+'Price List'!B2");
  EXPECT_EQ(raw("s2", "s2r2", "t3"), "=SUM('Price List'![:Unit Cost])");
  EXPECT_EQ(raw("s1", "s1r1", "p2"), "=B2*3");

  // The stored text now parses without the previous name.
  auto displays = eng.all_col_displays();
  // A cell with the old name, made by hand and never stored. Its context lacks the extra_sheet
  // entry that the rename helper adds, so the name is unknown and the result must be a parse
  // error, not an empty tree.
  ColdWalkCell stale{"s2", "s2r1", "t3", "=Prices!B2", std::nullopt};
  auto t = formula_tree_of_cell(stale, ColdWalkContext::from_engine(eng, *displays));
  ASSERT_FALSE(t);
  EXPECT_TRUE(std::holds_alternative<ColdWalkError::Parse>(t.error().value()));
}

// formula_tree_of_cell has three outcomes: a tree, an empty optional for a cell that is no
// formula, and an error. The table covers the first two and the cell after it the third.
TEST_F(ColdWalkTest, TreeComesFromAValidBlobElseFromTheRaw) {
  auto displays = eng.all_col_displays();
  auto ctx = ColdWalkContext::from_engine(eng, *displays);
  auto blob_of = [](std::string s) { return sql::Blob(s.begin(), s.end()); };
  // The blob holds 7 while the raw texts say 1+2, so the printed tree reveals which of the two was
  // used.
  const auto good = lang::encode_ast_blob(lang::Expr::number(7));
  std::string wrong_version = good;
  // The version is the fourth byte, after the letters QWA. Only that byte differs from the good
  // blob, so falling back to the raw text can be due to nothing else.
  wrong_version[3] = 2;

  struct Case {
    std::string raw;
    std::optional<sql::Blob> blob;
    std::optional<std::string> printed;  // none: not a formula
  };
  const Case cases[] = {
      {"=1+2", std::nullopt, "1+2"},
      {"=1+2", blob_of(good), "7"},                // a valid blob wins over the raw
      {"=1+2", blob_of(wrong_version), "1+2"},     // another version: the raw
      {"=1+2", blob_of("QWA"), "1+2"},             // too short
      {"=1+2", blob_of(std::string("QWA\x01{", 5)), "1+2"},  // does not decode
      {"12", blob_of(good), std::nullopt},         // a blob but no formula raw
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ColdWalkCell cell{"s2", "s2r1", "t1", c.raw, c.blob};
    auto t = formula_tree_of_cell(cell, ctx);
    ASSERT_TRUE(t) << c.raw;
    // Compares presence first, because an empty optional is a success here and must not be
    // dereferenced below.
    ASSERT_EQ(t->has_value(), c.printed.has_value()) << c.raw;
    if (c.printed) {
      EXPECT_EQ(lang::print_expr(**t, lang::PrintContext{}), *c.printed) << c.raw;
    }
  }

  // The blob is unusable, so the raw text is tried, and its unclosed quote fails too. With both
  // sources gone the error is reported, naming the cell and quoting its text with escapes.
  ColdWalkCell bad{"s2", "s2r1", "t1", "=1+\"", blob_of("XYZ1")};
  auto t = formula_tree_of_cell(bad, ctx);
  ASSERT_FALSE(t);
  // rfind with position 0 tests for a prefix, which leaves the tokenizer's own wording after it
  // open.
  EXPECT_EQ(t.error().display().rfind("parse: sheet=s2 row=s2r1 col=t1 raw=\"=1+\\\"\": tokenize: ", 0), 0u)
      << t.error().display();
}

TEST_F(ColdWalkTest, ChunksOfFiftyThousandAndAFailureKeepsEarlierChunks) {
  // 120,000 candidates; the one cell whose rewrite fails sits in chunk 1 (the second).
  ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys=OFF"));  // cells of rows the layout does not hold
  // One transaction around all the inserts; otherwise SQLite would commit 120,000 times.
  ASSERT_TRUE(conn.execute_batch("BEGIN"));
  auto st = conn.prepare(
      "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('s2', ?1, 't3', ?2)");
  ASSERT_TRUE(st);
  for (int i = 0; i < 120000; ++i) {
    ASSERT_TRUE(st->bind_all("x" + std::to_string(i), "=Prices.UNIT_COST(1)"));
    ASSERT_TRUE(st->execute());
    // A statement that has run must be reset before new values can be bound to it.
    st->reset();
  }
  ASSERT_TRUE(conn.execute_batch("COMMIT"));
  // The trigger aborts the update of a single row, which makes the walk fail in the middle of a
  // chunk and not at its edge. Being temporary, it belongs to this connection and not to the
  // project file.
  ASSERT_TRUE(conn.execute_batch(
      "CREATE TEMP TRIGGER refuse_one BEFORE UPDATE ON worksheet_cells WHEN OLD.row_id = 'x70000' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  const auto gen2 = generation("s2");

  auto r = rename_column("s1", "p2", "Unit Cost", "Unit Price");
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<ColdWalkError::Sql>(r.error().value())) << r.error().display();
  auto count = [&](const char* raw) {
    return conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM worksheet_cells WHERE raw = ?1", raw).value();
  };
  EXPECT_EQ(count("=Prices.UNIT_PRICE(1)"), 50000);  // chunk 0 stays rewritten
  // That is 120,000 less the first 50,000. Cells of chunk 1 are among them, so a failing chunk
  // leaves none of its rewrites behind, and chunk 2 is never written.
  EXPECT_EQ(count("=Prices.UNIT_COST(1)"), 70000);
  EXPECT_EQ(generation("s2"), gen2 + 1);  // chunk 0's bump stays, chunk 1's is rolled back

  // Repaired, the walk runs three chunks of 50,000, 50,000 and 20,000.
  ASSERT_TRUE(conn.execute_batch("DROP TRIGGER refuse_one"));
  // The cell remains a formula and still counts as scanned, but now names no column.
  ASSERT_TRUE(conn.execute("UPDATE worksheet_cells SET raw = '=2' WHERE row_id = 'x70000'"));
  // The second rename starts from Unit Price, the label the engine has held since the failed walk.
  // The cells still saying UNIT_COST name neither the old nor the new label, so they are scanned
  // and left alone.
  auto again = rename_column("s1", "p2", "Unit Price", "Rate");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->cells_scanned, 120000u);
  EXPECT_EQ(again->chunks, 3u);
  EXPECT_EQ(again->cells_rewritten, 50000u);  // only chunk 0's cells name "Unit Price"
}

// A stored text that is not UTF-8 stops the walk, naming the column: in a
// formula cell before any write, in a default formula after the cells'
// chunks, which stand as they do for any later failure.
TEST_F(ColdWalkTest, TextThatIsNotUtf8StopsTheWalkNamingTheColumn) {
  put("s1", "s1r1", "p2", "=[Unit Cost]*2");  // rewritten by a walk that runs
  put("s2", "s2r1", "t3", "=1");
  struct Case {
    const char* what;
    const char* damage;
    const char* column;
    const char* cell_after;  // the formula cell a walk rewrites
  };
  // CAST puts the bytes into a text column unchecked, and the byte FF never occurs in valid UTF-8.
  // The expected cell text tells when the walk stopped: rewritten for the damaged default formula,
  // which is reached after the cells, and unchanged for the two damaged cells.
  const Case cases[] = {
      {"a default formula", "UPDATE worksheet_columns SET default_formula = CAST(X'3DFF' AS TEXT) WHERE id = 't1'",
       "default_formula", "=[Unit Price]*2"},
      {"a formula cell", "UPDATE worksheet_cells SET raw = CAST(X'3D5BFF5D' AS TEXT) WHERE row_id = 's2r1'", "raw",
       "=[Unit Cost]*2"},
      {"a cell's row id",
       "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('s1', CAST(X'73FF' AS TEXT), 'p1',"
       " '=1')",
       "row_id", "=[Unit Cost]*2"},
  };
  // The engine keeps the new label after each case; the cases after the
  // first stop before any formula is read against it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys=OFF; SAVEPOINT damage"));
    ASSERT_TRUE(conn.execute_batch(c.damage));
    auto r = rename_column("s1", "p2", "Unit Cost", "Unit Price");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("Invalid UTF-8 text"), std::string::npos) << r.error().display();
    EXPECT_NE(r.error().display().find(std::string("name: ") + c.column), std::string::npos) << r.error().display();
    EXPECT_EQ(raw("s1", "s1r1", "p2"), c.cell_after);
    // ROLLBACK TO undoes the changes but keeps the savepoint open, so RELEASE is needed to end the
    // transaction. Only then does switching the foreign keys back on take effect.
    ASSERT_TRUE(conn.execute_batch("ROLLBACK TO damage; RELEASE damage; PRAGMA foreign_keys=ON"));
  }
}

// A formula that does not parse refers to nothing: it is left as typed and
// the rest of the project is rewritten, for both walks.
TEST_F(ColdWalkTest, AFormulaThatDoesNotParseIsSkipped) {
  // Four ways to fail: unclosed parentheses, an unclosed quote, a sheet that does not exist and an
  // unclosed bracket. The last even contains the renamed label, so replacing plain text would
  // wrongly change it.
  const char* broken[] = {"=SUM((", "=1+\"", "=Nowhere!A1", "=[Unit Cost"};
  // Cell i of the four: row s1r1 or s1r2, column p2 for the first two, p1 after.
  auto at = [](int i) { return std::pair{"s1r" + std::to_string(i % 2 + 1), std::string(i < 2 ? "p2" : "p1")}; };
  for (int i = 0; i < 4; ++i) put("s1", at(i).first, at(i).second, broken[i]);
  put("s2", "s2r1", "t3", "=Prices.UNIT_COST(1)+SUM(Prices![:Unit Cost])");
  auto r = rename_column("s1", "p2", "Unit Cost", "Unit Price");
  ASSERT_TRUE(r) << r.error().display();
  // The broken formulas are scanned like the others, four plus the one good cell; they are only
  // left out of the rewritten count.
  EXPECT_EQ(r->cells_scanned, 5u);
  EXPECT_EQ(r->cells_rewritten, 1u);
  EXPECT_EQ(raw("s2", "s2r1", "t3"), "=Prices.UNIT_PRICE(1)+SUM(Prices![:Unit Price])");

  auto s = rename_sheet("s1", "Prices", "Rates");
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->cells_rewritten, 1u);
  // The second walk works on what the first one left, so both renames show in one text.
  EXPECT_EQ(raw("s2", "s2r1", "t3"), "=Rates.UNIT_PRICE(1)+SUM(Rates![:Unit Price])");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(raw("s1", at(i).first, at(i).second), broken[i]);
}

// Default formulas name columns and sheets as cells do: both walks rewrite
// them (and bump their sheet), and leave alone those that name nothing
// renamed or do not parse.
TEST_F(ColdWalkTest, DefaultFormulasFollowBothRenames) {
  auto set_default = [&](const char* col, const char* formula) {
    ASSERT_TRUE(conn.execute("UPDATE worksheet_columns SET default_formula = ?1 WHERE id = ?2", formula, col));
  };
  auto default_of = [&](const char* col) {
    // A NULL default reads as (null), so a default lost by a walk would show up as a mismatch
    // instead of an exception.
    return conn.query_scalar<std::optional<std::string>>("SELECT default_formula FROM worksheet_columns WHERE id = ?1",
                                                         col)
        .value()
        .value_or("(null)");
  };
  set_default("p1", "=[Unit Cost]*2");                              // own sheet
  set_default("t3", "=Prices.UNIT_COST([Qty])*[Unit Cost]");        // keyed lookup; same label, other sheet
  set_default("t2", "=SUM(Prices![:Unit Cost]) +  1");              // whole column of the column's sheet
  set_default("t1", "=SUM((");                                      // does not parse
  set_default("p2", "[Unit Cost]");                                 // no formula
  const auto gen1 = generation("s1"), gen2 = generation("s2");

  auto r = rename_column("s1", "p2", "Unit Cost", "Unit Price");
  ASSERT_TRUE(r) << r.error().display();
  // No cells were stored, so this walk changes defaults only. They have their own counter but
  // share sheets_touched and the generation bump with cells.
  EXPECT_EQ(r->cells_rewritten, 0u);
  EXPECT_EQ(r->defaults_rewritten, 3u);
  EXPECT_EQ(r->sheets_touched, 2u);
  EXPECT_EQ(default_of("p1"), "=[Unit Price]*2");
  EXPECT_EQ(default_of("t3"), "=Prices.UNIT_PRICE([Qty])*[Unit Cost]");
  // The extra spaces are gone because a rewritten formula is printed from its tree, whereas a
  // formula that is not rewritten keeps its spacing.
  EXPECT_EQ(default_of("t2"), "=SUM(Prices![:Unit Price])+1");
  EXPECT_EQ(default_of("t1"), "=SUM((");
  EXPECT_EQ(default_of("p2"), "[Unit Cost]");
  EXPECT_EQ(generation("s1"), gen1 + 1);
  EXPECT_EQ(generation("s2"), gen2 + 1);

  auto s = rename_sheet("s1", "Prices", "Price List");
  ASSERT_TRUE(s) << s.error().display();
  // Only t3 and t2 name the sheet. The default of p1 refers to a column of its own sheet without
  // naming it, so s1 gets no second bump, while s2 is bumped once by each walk.
  EXPECT_EQ(s->defaults_rewritten, 2u);
  EXPECT_EQ(default_of("p1"), "=[Unit Price]*2");
  EXPECT_EQ(default_of("t3"), "='Price List'.UNIT_PRICE([Qty])*[Unit Cost]");
  EXPECT_EQ(default_of("t2"), "=SUM('Price List'![:Unit Price])+1");
  EXPECT_EQ(generation("s1"), gen1 + 1);
  EXPECT_EQ(generation("s2"), gen2 + 2);
}

TEST_F(ColdWalkTest, CancelBeforeTheFirstChunkWritesNothing) {
  put("s2", "s2r1", "t3", "=Prices.UNIT_COST(A1)");
  // The flag is set before the call, and the walk is called directly because the rename helper
  // passes no_cancel. Nothing is renamed in the engine here, so Prices still resolves and the
  // stored formula would otherwise be a candidate.
  std::atomic<bool> cancel{true};
  auto displays = eng.all_col_displays();
  auto r = cold_walk_rename_sheet(conn, ColdWalkContext::from_engine(eng, *displays), "PRICES", "RATES", "Rates",
                                  cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cancelled: 0 rows committed across 0 chunks");
  EXPECT_EQ(raw("s2", "s2r1", "t3"), "=Prices.UNIT_COST(A1)");
}

// Tests the matching rule apart from any walk. A bracketed label counts only on the column's own
// sheet, a lookup or whole-column reference counts through the sheet name, and nested arguments
// and operands are searched too. Prices!B1 points into the second column by position but carries
// no label, so there is nothing in it to rename.
TEST_F(ColdWalkTest, ReferencesColumnFollowsTheNodeKinds) {
  auto displays = eng.all_col_displays();
  auto ctx = ColdWalkContext::from_engine(eng, *displays);
  struct Case {
    const char* sheet;
    const char* raw;
    bool expected;
  };
  const Case cases[] = {
      {"s1", "=[Unit Cost]", true},
      {"s2", "=[Unit Cost]", false},
      {"s2", "=Prices.UNIT_COST(1)", true},
      {"s2", "=Prices.ITEM(1)", false},
      {"s2", "=Prices.ITEM(Prices.UNIT_COST(1))", true},  // found in the arguments
      {"s2", "=SUM(Prices![:Unit Cost])", true},
      {"s2", "=SUM(Prices![:Item])", false},
      {"s2", "=-(1+IF(TRUE,2,SUM(Prices![:Unit Cost])))", true},
      {"s2", "=Prices!B1", false},
  };
  for (const Case& c : cases) {
    // The row and column ids need not exist: the tree is made from the raw text and the sheet.
    ColdWalkCell cell{c.sheet, "r", "c", c.raw, std::nullopt};
    auto t = formula_tree_of_cell(cell, ctx);
    ASSERT_TRUE(t && *t) << c.raw;
    // The label is passed in two spellings, since brackets write it with a space and keyed lookups
    // with an underscore.
    EXPECT_EQ(expr_references_column(**t, c.sheet, "s1", std::string_view("PRICES"), "UNIT COST", "UNIT_COST"),
              c.expected)
        << c.raw;
  }
}

}  // namespace
}  // namespace qw::cascade::record_ops

// The worksheet view's reads under the connection runner: rows with and
// without a drawing's projection, the sheet-tree reorder, the lookup-table and
// key-column pre-reads, the delete pre-reads and presets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/state/ops_worksheet_reads.hpp"
#include "tests/quarrow/ws_fixture.hpp"

namespace qw::app::worksheet_reads_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

std::string reads_line_markup() { return R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":72,"y":0}})"; }

std::vector<std::string> row_ids(const std::vector<db::WorksheetRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// Custom sheet S (rows r1, r2; columns A, B); live sheet L of version H1 with
// two markups and one stored user row u1.
class WorksheetReads : public test_support::WsApp {
 protected:
  void SetUp() override {
    WsApp::SetUp();
    sheet("S", "Takeoff");
    column("A", "S", "A", test_support::kUserSource, 0);
    column("B", "S", "B", test_support::kUserSource, 1);
    user_row("r1", "S", 0);
    user_row("r2", "S", 1);
    document("d1", "Plan");
    version("H1", "d1");
    sheet("L", "Plan", "live", "H1");
    markup("m1", "H1", 0, "line", reads_line_markup(), "2026-01-01 00:00:01");
    markup("m2", "H1", 0, "line", reads_line_markup(), "2026-01-01 00:00:02");
    user_row("u1", "L", 0);
  }
};

TEST_F(WorksheetReads, QueryPackedAndListChooseTheirRows) {
  const std::string m1 = db::live_row_id("L", db::LiveRowOwner::markup("m1"));
  const std::string m2 = db::live_row_id("L", db::LiveRowOwner::markup("m2"));

  // A custom sheet has no drawing: the query refuses it, the packed read
  // falls back to the stored rows.
  auto query_custom = state::worksheet_rows_query(app, "S");
  ASSERT_FALSE(query_custom);
  EXPECT_EQ(query_custom.error(), QwError::InvalidArgument("Live worksheet has no content_hash"));
  auto packed_custom = state::worksheet_rows_packed(app, "S");
  ASSERT_TRUE(packed_custom) << packed_custom.error().message();
  EXPECT_THAT(row_ids(*packed_custom), ElementsAre("r1", "r2"));
  EXPECT_EQ(*packed_custom, state::worksheet_rows_list(app, "S").value());

  // A live sheet: the projection carries the markups that have no stored row.
  auto query_live = state::worksheet_rows_query(app, "L");
  ASSERT_TRUE(query_live) << query_live.error().message();
  EXPECT_THAT(row_ids(*query_live), ElementsAre(m1, m2, "u1"));
  EXPECT_EQ(state::worksheet_rows_packed(app, "L").value(), *query_live);
  EXPECT_THAT(row_ids(state::worksheet_rows_list(app, "L").value()), ElementsAre("u1"));

  for (auto* read : {&state::worksheet_rows_query, &state::worksheet_rows_packed}) {
    auto r = (*read)(app, "nope");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), QwError::WorksheetNotFound("nope"));
  }
  EXPECT_THAT(state::worksheet_rows_list(app, "nope").value(), IsEmpty());
}

// Any sheet with a hash is projected by the query; only a sheet of kind
// "live" is projected by the packed read.
TEST_F(WorksheetReads, TheQueryTestsTheHashAndThePackedReadTheKind) {
  exec("UPDATE worksheets SET content_hash = 'H1' WHERE id = 'S'");
  auto query = state::worksheet_rows_query(app, "S");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->size(), 4u);  // two markups, r1, r2
  EXPECT_THAT(row_ids(state::worksheet_rows_packed(app, "S").value()), ElementsAre("r1", "r2"));
}

TEST_F(WorksheetReads, ReorderReadsTheSheetFirstAndAlwaysTouchesUpdatedAt) {
  exec("UPDATE worksheets SET tree_order = 3, updated_at = '2000-01-01 00:00:00' WHERE id = 'S'");
  const auto before = snapshot();
  auto missing = state::worksheets_reorder(app, "nope", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), QwError::WorksheetNotFound("nope"));
  EXPECT_EQ(snapshot(), before);

  struct Case {
    const char* name;
    std::optional<std::int32_t> order;
    const char* stored;
  };
  for (const auto& c : std::vector<Case>{{"unchanged", 3, "3|"}, {"moved", -2, "-2|"}, {"absent", std::nullopt, "NULL|"}}) {
    SCOPED_TRACE(c.name);
    exec("UPDATE worksheets SET updated_at = '2000-01-01 00:00:00' WHERE id = 'S'");
    ASSERT_TRUE(state::worksheets_reorder(app, "S", c.order));
    EXPECT_THAT(dump("SELECT tree_order FROM worksheets WHERE id = 'S'"), ElementsAre(c.stored));
    EXPECT_THAT(dump("SELECT updated_at FROM worksheets WHERE id = 'S'"),
                ElementsAre(::testing::Ne(std::string("2000-01-01 00:00:00|"))));
  }
  // Live sheets are reordered alike.
  ASSERT_TRUE(state::worksheets_reorder(app, "L", 7));
  EXPECT_THAT(dump("SELECT tree_order FROM worksheets WHERE id = 'L'"), ElementsAre("7|"));
}

TEST_F(WorksheetReads, SizingAndLabelReads) {
  EXPECT_THAT(state::worksheet_row_sizing_list(app, "S").value(), IsEmpty());
  exec("UPDATE worksheet_rows SET height_px = 40 WHERE id = 'r2'");
  auto rows = state::worksheet_row_sizing_list(app, "S").value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].row_id, "r2");
  EXPECT_EQ(state::worksheet_column_sizing_list(app, "S").value().size(), 2u);

  // The label index the default formulas resolve through: trimmed, upper
  // case, the first column keeping a shared label.
  column("Q1", "S", " Qty ", test_support::kUserSource, 2);
  column("Q2", "S", "qty", test_support::kUserSource, 3);
  column("Q3", "S", "  ", test_support::kUserSource, 4);
  auto labels = state::read_column_labels(app, "S");
  ASSERT_TRUE(labels) << labels.error().message();
  EXPECT_EQ(labels->size(), 3u);
  EXPECT_EQ(labels->at("QTY"), "Q1");
  EXPECT_EQ(labels->at("A"), "A");
}

TEST_F(WorksheetReads, PromotedTargetsAreListedByNameWithTheirLabels) {
  sheet("P1", "b");
  sheet("P2", "A");
  sheet("P3", "c");  // not promoted
  exec("UPDATE worksheets SET is_lookup_table = 1 WHERE id IN ('P1', 'P2')");
  column("b1", "P1", std::nullopt, test_support::kUserSource, 0);
  column("b2", "P1", "", test_support::kUserSource, 1);
  column("a3", "P2", "Zeta", test_support::kUserSource, 3);
  column("a1", "P2", " ", test_support::kUserSource, 1);
  column("a0", "P2", std::nullopt, test_support::kUserSource, 0);
  column("a2", "P2", "alpha", test_support::kUserSource, 2);
  column("c0", "P3", "x", test_support::kUserSource, 0);

  auto r = state::worksheets_promoted_targets(app);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (PromotedSheetTarget{"A", {" ", "alpha", "Zeta"}}));
  EXPECT_EQ((*r)[1], (PromotedSheetTarget{"b", {}}));
}

TEST_F(WorksheetReads, TheLookupTablePreReadAnswersOrRefuses) {
  sheet("P", "Rates");
  exec("UPDATE worksheets SET is_lookup_table = 1 WHERE id = 'P'");
  sheet("PL", "Live promoted", "live", "H2");
  exec("UPDATE worksheets SET is_lookup_table = 1 WHERE id = 'PL'");  // a stored flag the program never writes
  struct Case {
    const char* sheet;
    bool promote;
    std::optional<bool> already;  // none: refused
    QwError::Kind refusal = QwError::Kind::Database;
    const char* named = "";  // the refusal names a sheet by its name; one not found by the id asked for
  };
  const std::vector<Case> cases = {
      {"S", true, false},
      {"S", false, true},
      {"P", true, true},
      {"P", false, false},
      {"L", false, true},
      {"L", true, std::nullopt, QwError::Kind::LiveSheetNotPromotable, "Plan"},
      {"PL", true, std::nullopt, QwError::Kind::LiveSheetNotPromotable, "Live promoted"},
      {"nope", false, std::nullopt, QwError::Kind::WorksheetNotFound, "nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sheet) + (c.promote ? " promote" : " demote"));
    auto r = state::lookup_table_already(app, c.sheet, c.promote);
    if (c.already) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.already);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.refusal);
      EXPECT_EQ(r.error().detail(), c.named);
    }
  }
}

TEST_F(WorksheetReads, PromotionPicksTheFirstKeyColumnElseTheFirstColumn) {
  sheet("K", "Keys");
  column("k2", "K", "two", test_support::kUserSource, 2);
  column("k0", "K", "zero", test_support::kUserSource, 0);
  column("k1", "K", "one", test_support::kUserSource, 1);
  EXPECT_EQ(state::check_sheet_promotable(app, "K").value(), "k0");
  exec("UPDATE worksheet_columns SET is_key = 1 WHERE id IN ('k2', 'k0')");
  EXPECT_EQ(state::check_sheet_promotable(app, "K").value(), "k0");
  exec("UPDATE worksheet_columns SET is_key = 0 WHERE id = 'k0'");
  EXPECT_EQ(state::check_sheet_promotable(app, "K").value(), "k2");

  sheet("E", "Empty");
  auto none = state::check_sheet_promotable(app, "E");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), QwError::InvalidArgument("cannot promote sheet 'Empty' — no columns"));
}

TEST_F(WorksheetReads, TheKeyColumnPreRead) {
  sheet("P", "Rates");
  exec("UPDATE worksheets SET is_lookup_table = 1 WHERE id = 'P'");
  column("p0", "P", "Code", test_support::kUserSource, 0);
  column("p1", "P", "Rate", test_support::kUserSource, 1);
  column("p2", "P", "Note", test_support::kUserSource, 2);
  exec("UPDATE worksheet_columns SET is_key = 1 WHERE id IN ('p0', 'A')");  // A: a key on an unpromoted sheet
  using R = state::KeyColumnPreRead;
  struct Case {
    const char* name;
    const char* sheet;
    const char* column;
    R want;
  };
  const std::vector<Case> cases = {
      {"not promoted", "S", "A", R{false, false, "Takeoff"}},
      {"the sole key", "P", "p0", R{true, true, "Rates"}},
      {"not a key", "P", "p1", R{true, false, "Rates"}},
      {"another sheet's key", "P", "A", R{true, false, "Rates"}},
      {"unknown column", "P", "zz", R{true, false, "Rates"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = state::key_column_pre_read(app, c.sheet, c.column);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  // With a second key column, the first is no longer the only one.
  exec("UPDATE worksheet_columns SET is_key = 1 WHERE id = 'p2'");
  EXPECT_EQ(state::key_column_pre_read(app, "P", "p0").value(), (R{true, false, "Rates"}));

  auto missing = state::key_column_pre_read(app, "nope", "p0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), QwError::WorksheetNotFound("nope"));
}

TEST_F(WorksheetReads, DeletePreReadsLocateByIdAndCountColumnsFromOne) {
  column("C", "S", "C", test_support::kUserSource, 4);
  using Loc = state::ColumnLocation;
  EXPECT_EQ(state::locate_column_for_delete(app, "A").value(), (Loc{"S", 1}));
  EXPECT_EQ(state::locate_column_for_delete(app, "B").value(), (Loc{"S", 2}));
  EXPECT_EQ(state::locate_column_for_delete(app, "C").value(), (Loc{"S", 5}));
  EXPECT_EQ(state::locate_column_for_delete(app, "nope").value(), std::nullopt);

  EXPECT_EQ(state::locate_row_for_delete(app, "r2").value(), std::optional<std::string>("S"));
  EXPECT_EQ(state::locate_row_for_delete(app, "u1").value(), std::optional<std::string>("L"));
  // A row the live sheet only projects is not stored.
  const std::string projected = db::live_row_id("L", db::LiveRowOwner::markup("m1"));
  EXPECT_EQ(state::locate_row_for_delete(app, projected).value(), std::nullopt);

  // A stored position outside 32 bits is a bad value, not a column.
  exec("UPDATE worksheet_columns SET position = 4294967296 WHERE id = 'C'");
  auto bad = state::locate_column_for_delete(app, "C");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), QwError::Kind::Database);
}

TEST_F(WorksheetReads, PresetsAreSavedUnderTheCallersIdAndDeletedById) {
  const std::string id = "0b6f7f2c-5d1e-4c8a-9d3e-2f1a7b6c5d4e";
  auto saved = state::column_presets_save(app, id, "Walls", R"([{"label":"Len"}])");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->id, id);
  EXPECT_EQ(saved->name, "Walls");
  EXPECT_EQ(saved->columns, R"([{"label":"Len"}])");
  EXPECT_THAT(saved->created_at, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  EXPECT_THAT(dump("SELECT created_at = datetime('now') OR created_at = datetime('now', '-1 second')"
                   " FROM column_presets WHERE id = '" + id + "'"),
              ElementsAre("1|"));  // UTC, as SQLite writes it

  auto again = state::column_presets_save(app, id, "Other", "[]");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), QwError::Kind::Database);

  auto listed = state::column_presets_list(app);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->back(), *saved);

  ASSERT_TRUE(state::column_presets_delete(app, id));
  auto gone = state::column_presets_delete(app, id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), QwError::PresetNotFound(id));
  EXPECT_EQ(state::column_presets_list(app).value().size(), 1u);
}

TEST_F(WorksheetReads, ThePreviewNamesTheUserColumnsWithDataThatWouldGo) {
  // S: A and B (user), an unlabelled user column U and an engine column Q.
  column("U", "S", std::nullopt, test_support::kUserSource, 2);
  column("Q", "S", "Qty", R"({"kind":"engine","var":"Quantity"})", 3);
  cell("S", "r1", "Q", "5");
  auto preset = [&](const char* id, const char* columns) {
    exec("INSERT INTO column_presets (id, name, columns, created_at) VALUES (?1, ?1, ?2, datetime('now'))", id,
         columns);
  };
  preset("same", R"([{"label":"A","source":{"kind":"user"}},{"label":"B","source":{"kind":"user"}},)"
                 R"({"label":null,"source":{"kind":"user"}}])");
  preset("onlyA", R"([{"label":"A","source":{"kind":"user"}}])");
  preset("damaged", R"([{"label":)");
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> cells;  // (row, column) given text
    const char* preset;
    std::vector<std::string> want;
    QwError::Kind refusal = QwError::Kind::Database;
    bool refused = false;
  };
  const std::vector<Case> cases = {
      {"identical preset", {{"r1", "B"}, {"r1", "U"}}, "same", {}},
      {"dropped columns without data", {{"r1", "A"}}, "onlyA", {}},
      {"dropped column with text", {{"r1", "B"}}, "onlyA", {"B"}},
      {"unlabelled column with text", {{"r1", "U"}, {"r1", "B"}}, "onlyA", {"B", "(unnamed)"}},
      {"missing preset", {}, "nope", {}, QwError::Kind::PresetNotFound, true},
      {"damaged columns", {}, "damaged", {}, QwError::Kind::SerializeError, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM worksheet_cells WHERE col_id != 'Q'");
    exec("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('S', 'r2', 'B', '')");  // an empty raw is no data
    for (const auto& [row, col] : c.cells) cell("S", row, col, "text");
    const auto before = snapshot();
    auto r = state::column_presets_preview_apply(app, "S", c.preset);
    EXPECT_EQ(snapshot(), before);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.refusal);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->user_columns_with_data_to_delete, c.want);
  }
}

TEST_F(WorksheetReads, EveryReadNeedsAnOpenProject) {
  app.set_db(std::nullopt);
  EXPECT_EQ(state::worksheets_list(app).error().kind(), QwError::Kind::NoProjectOpen);
  EXPECT_EQ(state::worksheet_rows_packed(app, "S").error().kind(), QwError::Kind::NoProjectOpen);
  EXPECT_EQ(state::locate_column_for_delete(app, "A").error().kind(), QwError::Kind::NoProjectOpen);
  EXPECT_EQ(state::worksheets_reorder(app, "S", 1).error().kind(), QwError::Kind::NoProjectOpen);
}

}  // namespace
}  // namespace qw::app::worksheet_reads_test

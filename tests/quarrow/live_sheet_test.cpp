// Live worksheets from markups: the whole-sheet re-derivation, the one-row
// verbs of a markup edit, the change kernel and the re-read after a
// rolled-back write. One fixture: user rows, regular markups on two pages, a
// count session and a search group; after every case the engine's row order
// must equal the stored positions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cascade/engine/engine.hpp"
#include "cascade/record_ops/bulk.hpp"
#include "quarrow/commands/markups.hpp"
#include "quarrow/db/documents/markups.hpp"
#include "quarrow/db/worksheets/cells.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/db/worksheets/live_sheet.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/spreadsheet/markup_verbs.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"
#include "tests/quarrow/support/written.hpp"

namespace qw::app::live_sheet_test {
namespace {

using ::testing::ElementsAre;
using db::LiveRowOwner;
namespace sp = spreadsheet;

// One second apart in a form whose text order is its time order. kT0 lies before each markup that
// SetUp stores, so a markup added later with kT0 sorts to the front of its page.
constexpr const char* kT0 = "2026-01-01 00:00:00";
constexpr const char* kT1 = "2026-01-01 00:00:01";
constexpr const char* kT2 = "2026-01-01 00:00:02";
constexpr const char* kT3 = "2026-01-01 00:00:03";
constexpr const char* kT4 = "2026-01-01 00:00:04";

constexpr const char* kLineA = R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":72,"y":0},"meta":{"Room":"101"}})";
constexpr const char* kRectB = R"({"type":"rectangle","x":0,"y":0,"width":72,"height":72,"meta":{"Room":"104"}})";
// The two dots share session s1 but carry different Rooms, so the Room of the session's row tells
// which dot was taken as the first.
constexpr const char* kDotC1 = R"({"type":"count","sessionId":"s1","x":1,"y":1,"meta":{"Room":"102"}})";
constexpr const char* kDotC2 = R"({"type":"count","sessionId":"s1","x":2,"y":2,"meta":{"Room":"103"}})";
// Both search markups use this text. The common groupId makes them one row, which row_s names with
// the key "sr:g".
constexpr const char* kHitQ = R"({"type":"searchResult","groupId":"g","x":1,"y":1})";

// The lambdas of the case tables are not members and call these helpers through a fixture
// reference, so the using declarations stand in the public part. The file (conn) and the engine
// are separate states: a plain exec or markup changes the file alone, and the engine learns of it
// from a verb, a re-derivation or a rehydrate.
class LiveSheetFixture : public test_support::WorksheetProject {
 public:
  using WorksheetProject::count;
  using WorksheetProject::dump;
  using WorksheetProject::exec;
  using WorksheetProject::markup;

  // Leaves a sheet that is not yet derived: six markups are stored, but the sheet and the engine
  // hold just u1 and u2. A test that needs the projected rows calls remat() first.
  void SetUp() override {
    WorksheetProject::SetUp();
    document("d1", "Plan");
    version("H1", "d1");
    // Both pages used by the fixture's markups get a scale. Measured cells depend on it, as the
    // PageWithoutScale case shows by deleting one of the two.
    for (int page : {0, 1}) exec("INSERT INTO page_scales (content_hash, page, ratio, unit) VALUES ('H1', ?1, 48, 'ft')", page);
    auto sheet = test_support::written(conn, [&](db::WriteTx& tx) { return db::ensure_live(tx, "H1"); });
    ASSERT_TRUE(sheet) << sheet.error().message();
    S = sheet->id;
    column("note", S, "Note", R"({"kind":"user"})", 13);
    user_row("u1", S, 0);
    user_row("u2", S, 1);
    cell(S, "u1", "note", "hello");
    markup("a", "H1", 0, "line", kLineA, kT1);
    markup("b", "H1", 1, "rectangle", kRectB, kT1);
    // c1 is created before c2 but lies on the later page. The first dot by page is therefore not
    // the first by time, and the tests can tell the two orders apart.
    markup("c1", "H1", 1, "count", kDotC1, kT2);
    markup("c2", "H1", 0, "count", kDotC2, kT3);
    markup("q1", "H1", 1, "searchResult", kHitQ, kT1);
    markup("q2", "H1", 1, "searchResult", kHitQ, kT4);
    // Comes after the user rows and their cell are stored, so the engine starts in agreement with
    // the file. The first re-derivation then has to add the markup rows to both.
    ASSERT_TRUE(sp::hydrate_sheet(engine, conn, S));
    // The counter and its triggers are made last, so the cell written by the set-up is not
    // counted.
    ASSERT_TRUE(conn.execute_batch("CREATE TEMP TABLE cell_writes (n INTEGER); INSERT INTO cell_writes VALUES (0)"));
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      // A SQLite trigger answers to one kind of statement, hence three of them. They fire once per
      // row, even for an UPDATE that stores the value already there, so a count of 0 proves that
      // equal cells were skipped and not rewritten.
      ASSERT_TRUE(conn.execute_batch(std::string("CREATE TEMP TRIGGER count_cells_") + op + " AFTER " + op +
                                     " ON worksheet_cells BEGIN UPDATE cell_writes SET n = n + 1; END;"));
    }
  }

  // A verb that writes, in a write of its own.
  template <class F>
  auto in_write(F&& body) {
    return test_support::written(conn, std::forward<F>(body));
  }

  // Tests rely on the order of this list: by page, then by creation. Element 0 is "a" in the plain
  // fixture, and "n" once that is added on page 0 with kT0. A failed load is recorded as a test
  // failure and gives an empty list.
  std::vector<MarkupRow> stored_markups(std::string_view hash = "H1") {
    auto m = db::markups::load(conn, hash);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : std::vector<MarkupRow>{};
  }
  sp::RematerializeOutcome remat() {
    // The markups are read inside the write and on its connection, so the list and the rows
    // derived from it come from one state of the file.
    auto r =
        in_write([&](db::WriteTx& tx) { return sp::rematerialize_live_sheet(tx, engine, "H1", stored_markups()); });
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(sp::RematerializeOutcome{});
  }
  // The id follows from the sheet and the owner alone, so a test can name a row before it exists
  // and after it is gone.
  std::string row_m(const std::string& id) { return db::live_row_id(S, LiveRowOwner::markup(id)); }
  std::string row_s(const std::string& key) { return db::live_row_id(S, LiveRowOwner::session(key)); }
  // Finds a column by its engine variable ("Page") or by its tag name ("Room"). User columns such
  // as "note" match neither branch, so cells in them are checked with plain SQL. An unknown name
  // fails the test and gives an empty id.
  std::string col(std::string_view var_or_name) {
    auto cols = db::list_worksheet_columns(conn, S);
    EXPECT_TRUE(cols);
    for (const auto& c : *cols) {
      if (const auto* e = std::get_if<db::ColumnSource::Engine>(&c.source.v); e && e->var == var_or_name) return c.id;
      if (const auto* t = std::get_if<db::ColumnSource::EngineTag>(&c.source.v); t && t->name == var_or_name) return c.id;
    }
    ADD_FAILURE() << "no column " << var_or_name;
    return {};
  }
  // The stored raw, "<none>" without a stored cell.
  std::string raw(const std::string& row, std::string_view var) {
    auto r = db::read_cell_raw(conn, S, row, col(var));
    EXPECT_TRUE(r);
    return r && *r ? **r : std::string("<none>");
  }
  std::int64_t cell_writes() { return count("SELECT n FROM cell_writes"); }
  // Tests compare this number before and after a verb. It rises even when no cell changes, so it
  // cannot serve as a sign of changed content.
  std::int64_t generation() { return count("SELECT generation FROM worksheets WHERE id = '" + S + "'"); }
  std::vector<std::string> stored_order() {
    auto ids = db::list_sheet_row_ids(conn, S);
    EXPECT_TRUE(ids);
    return ids.value_or(std::vector<std::string>{});
  }
  // The ids are copied into strings of their own, so a list taken before a run keeps its content
  // while the engine's rows change.
  std::vector<std::string> engine_order() {
    auto ids = engine.row_ids(S);
    return {ids.begin(), ids.end()};
  }
  // Engine rows equal the stored rows in position order, positions dense.
  void expect_engine_matches_file() {
    EXPECT_EQ(engine_order(), stored_order());
    // Positions count from 0, so n dense rows end at n - 1. With 0, 1, 3 the count is 3 but the
    // maximum plus one is 4, and the check fails. An empty sheet has a NULL maximum, which becomes
    // -1 + 1 = 0 and matches its count of 0.
    EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_rows WHERE worksheet_id = '" + S + "'"),
              count("SELECT COALESCE(MAX(position), -1) + 1 FROM worksheet_rows WHERE worksheet_id = '" + S + "'"));
  }

  // Knows nothing of a ROLLBACK on conn: what a failed or abandoned write registered stays here
  // until the sheet is rehydrated.
  cascade::engine::Engine engine;
  // Id of the live sheet of H1, set in SetUp. The row ids are derived from it, so row_m and row_s
  // give nothing useful before that.
  std::string S;
};

// ------------------------------------------------------- rematerialization

TEST_F(LiveSheetFixture, FirstBuildProjectsRowsCellsAndDetailInCanonicalOrder) {
  const auto out = remat();
  EXPECT_TRUE(out.rows_changed);
  EXPECT_TRUE(out.columns_changed);  // the Room tag column
  // Regular markups come first, by page and creation, then the session rows, then the user rows.
  // Row b on page 1 stands before s1, whose first dot is on page 0, so the kind of row outranks
  // the page. The user rows move from 0 and 1 to 4 and 5.
  EXPECT_THAT(stored_order(), ElementsAre(row_m("a"), row_m("b"), row_s("s1"), row_s("sr:g"), "u1", "u2"));
  expect_engine_matches_file();

  EXPECT_EQ(raw(row_m("a"), "Type"), "line");
  // The Page cell counts from 1, while markups and markup_detail count from 0: stored page 0 reads
  // "1" here and 0 in the detail below.
  EXPECT_EQ(raw(row_m("a"), "Page"), "1");
  EXPECT_EQ(raw(row_m("a"), "Room"), "101");
  // The unit follows the shape: a length for the line, an area for the rectangle. Both are metric
  // although the page scale is given in ft.
  EXPECT_EQ(raw(row_m("a"), "Unit"), "m");
  EXPECT_EQ(raw(row_m("b"), "Unit"), "m²");
  // The session's first dot is c2 (page 0), whatever the order of creation.
  EXPECT_EQ(raw(row_s("s1"), "Page"), "1");
  // 103 is the Room of c2. Had the dot created first been taken, this would be 102 from c1.
  EXPECT_EQ(raw(row_s("s1"), "Room"), "103");
  EXPECT_EQ(raw(row_s("s1"), "Quantity"), "2");
  EXPECT_EQ(raw(row_s("s1"), "Count"), "2");
  EXPECT_EQ(raw(row_s("s1"), "Unit"), "ea");
  EXPECT_EQ(raw(row_s("sr:g"), "Quantity"), "2");
  // A user row gets no derived cells, and its own cell must outlive the re-derivation, which the
  // next check confirms.
  EXPECT_EQ(raw("u1", "Type"), "<none>");
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_cells WHERE row_id = 'u1' AND col_id = 'note' AND raw = 'hello'"), 1);
  // The session's created_at is that of c2, its first dot by page, and not the earliest among the
  // dots: c1 was created a second before it.
  EXPECT_THAT(dump("SELECT d.page, d.markup_type, d.created_at FROM markup_detail d JOIN worksheet_rows r ON r.id = "
                   "d.row_id ORDER BY r.position"),
              ElementsAre("0|line|2026-01-01 00:00:01|", "1|rectangle|2026-01-01 00:00:01|",
                          "0|count|2026-01-01 00:00:03|", "1|searchResult|2026-01-01 00:00:01|"));
  EXPECT_THAT(dump("SELECT data FROM markup_detail WHERE row_id = '" + row_s("s1") + "'"),
              ElementsAre(::testing::StartsWith("{\"dots\":[{\"id\":\"c2\"")));
}

// One change to the file between two derivations. The outcome handed to check is that of the
// second run alone, so rows_changed there means changed since the first build.
struct RerunCase {
  std::string name;
  std::function<void(LiveSheetFixture&)> change;  // after the first build
  std::function<void(LiveSheetFixture&, const sp::RematerializeOutcome&)> check;
};

class LiveRerun : public LiveSheetFixture, public ::testing::WithParamInterface<RerunCase> {};

TEST_P(LiveRerun, ReDerivesFromTheMarkups) {
  remat();
  const auto& c = GetParam();
  if (c.change) c.change(*this);
  // Read after the change, so the rise measured below is due to the re-derivation alone. It is
  // demanded of each case, including the one where nothing changed.
  const auto generation_before = generation();
  auto r = in_write([&](db::WriteTx& tx) { return sp::rematerialize_live_sheet(tx, engine, "H1", stored_markups()); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GT(generation(), generation_before);
  c.check(*this, *r);
  expect_engine_matches_file();
}

// The table is built on the first call, so it does not depend on the order in which statics are
// initialised.
const std::vector<RerunCase>& rerun_cases() {
  static const std::vector<RerunCase> cases = {
      {"EmptyMarkupList", [](LiveSheetFixture& f) { f.exec("DELETE FROM markups"); },
       [](LiveSheetFixture& f, const sp::RematerializeOutcome& out) {
         EXPECT_TRUE(out.rows_changed);
         EXPECT_THAT(f.stored_order(), ElementsAre("u1", "u2"));
         // Six rows shrink to two, and the user rows must close up from 4 and 5 to 0 and 1, or the
         // positions would have a gap at the front.
         EXPECT_THAT(f.dump("SELECT id, position FROM worksheet_rows ORDER BY position"), ElementsAre("u1|0|", "u2|1|"));
         // The details must go together with the rows they describe.
         EXPECT_EQ(f.count("SELECT COUNT(*) FROM markup_detail"), 0);
       }},
      {"UnchangedReRunWritesNoCell",
       [](LiveSheetFixture& f) { f.exec("UPDATE cell_writes SET n = 0"); },
       [](LiveSheetFixture& f, const sp::RematerializeOutcome& out) {
         // The outcome reports differences, not work done: with the same markups all three flags
         // stay false, although the run raises the generation.
         EXPECT_FALSE(out.rows_changed);
         EXPECT_FALSE(out.columns_changed);
         EXPECT_FALSE(out.rows_moved);
         EXPECT_EQ(f.cell_writes(), 0);
       }},
      {"MetaKeyRemoved",
       [](LiveSheetFixture& f) {
         f.exec("UPDATE markups SET data = ?1 WHERE id = 'a'",
                std::string(R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":72,"y":0}})"));
       },
       [](LiveSheetFixture& f, const sp::RematerializeOutcome& out) {
         // The row's id hangs on the markup's id, not on its data, so edited data keeps the row.
         EXPECT_FALSE(out.rows_changed);
         // The cell has to be deleted and not blanked. The Room column itself stays, since b still
         // carries the tag.
         EXPECT_EQ(f.raw(f.row_m("a"), "Room"), "<none>");
         EXPECT_EQ(f.raw(f.row_m("b"), "Room"), "104");
       }},
      {"PageWithoutScale", [](LiveSheetFixture& f) { f.exec("DELETE FROM page_scales WHERE page = 1"); },
       [](LiveSheetFixture& f, const sp::RematerializeOutcome&) {
         // Without a scale no measure can be derived. The cells from the first build must be taken
         // away, or the row would go on showing sizes from the deleted scale.
         for (const char* var : {"Quantity", "Unit", "Area", "Perimeter"})
           EXPECT_EQ(f.raw(f.row_m("b"), var), "<none>") << var;
         // Values that need no scale stay, and row a keeps its unit because page 0 still has one.
         EXPECT_EQ(f.raw(f.row_m("b"), "Type"), "rectangle");
         EXPECT_EQ(f.raw(f.row_m("b"), "Page"), "2");
         EXPECT_EQ(f.raw(f.row_m("b"), "Room"), "104");
         EXPECT_EQ(f.raw(f.row_m("a"), "Unit"), "m");
       }},
      {"FirstDotDeleted", [](LiveSheetFixture& f) { f.exec("DELETE FROM markups WHERE id = 'c2'"); },
       [](LiveSheetFixture& f, const sp::RematerializeOutcome& out) {
         // The row belongs to the session and not to its first dot. While c1 remains the row keeps
         // its id, and its values are taken from c1.
         EXPECT_FALSE(out.rows_changed);
         EXPECT_EQ(f.raw(f.row_s("s1"), "Quantity"), "1");
         EXPECT_EQ(f.raw(f.row_s("s1"), "Page"), "2");
         EXPECT_EQ(f.raw(f.row_s("s1"), "Room"), "102");
         // Page and updated_at follow c1, but created_at keeps the 00:00:03 written at the first
         // build. An existing detail row is thus updated without touching its creation time, even
         // though the remaining dot is older.
         EXPECT_THAT(f.dump("SELECT page, created_at, updated_at FROM markup_detail WHERE row_id = '" + f.row_s("s1") + "'"),
                     ElementsAre("1|2026-01-01 00:00:03|2026-01-01 00:00:02|"));
       }},
      {"MarkupMovedPage", [](LiveSheetFixture& f) { f.exec("UPDATE markups SET page = 2 WHERE id = 'a'"); },
       [](LiveSheetFixture& f, const sp::RematerializeOutcome& out) {
         EXPECT_FALSE(out.rows_changed);
         // Moved is reported apart from changed: the set of rows is the same and just their order
         // differs. Row a, now on page 2, falls behind b on page 1 but stays ahead of the session
         // rows.
         EXPECT_TRUE(out.rows_moved);
         EXPECT_EQ(f.raw(f.row_m("a"), "Page"), "3");
         EXPECT_THAT(f.stored_order(),
                     ElementsAre(f.row_m("b"), f.row_m("a"), f.row_s("s1"), f.row_s("sr:g"), "u1", "u2"));
       }},
      {"EqualCreatedAtSmallerIdFirst",
       [](LiveSheetFixture& f) {
         // z is stored before y, with the same page and time, so neither insertion order nor
         // creation time can yield the expected order. The smaller id has to decide.
         f.markup("z", "H1", 0, "line", kLineA, kT0);
         f.markup("y", "H1", 0, "line", kLineA, kT0);
       },
       [](LiveSheetFixture& f, const sp::RematerializeOutcome& out) {
         EXPECT_TRUE(out.rows_changed);
         const auto order = f.stored_order();
         // Guards the range below: begin() + 3 would run past the end of a shorter list.
         ASSERT_GE(order.size(), 3u);
         EXPECT_THAT(std::vector<std::string>(order.begin(), order.begin() + 3),
                     ElementsAre(f.row_m("y"), f.row_m("z"), f.row_m("a")));
       }},
  };
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, LiveRerun, ::testing::ValuesIn(rerun_cases()),
                         [](const auto& info) { return info.param.name; });

// New rows go in as one batch, stale rows go in one removal, unless the bulk
// road is off, when both go one by one: the roads must leave the file and
// the engine alike.
struct RoadCase {
  // Without built_first the compared runs start from the two user rows alone. The stale flag
  // states whether the case must lose rows, and the test checks it, so a case cannot quietly stop
  // covering removal.
  std::string name;
  bool built_first = false;
  std::function<void(LiveSheetFixture&)> change;  // before the compared run
  bool stale = false;                             // rows go as well
};

class LiveRowRoads : public LiveSheetFixture, public ::testing::WithParamInterface<RoadCase> {
 public:
  // All that one run leaves behind, in the file and in the engine. It is gathered before the
  // rollback, because afterwards neither holds it any longer.
  struct Seen {
    sp::RematerializeOutcome outcome;
    std::vector<std::string> tables;
    std::vector<std::string> engine_rows;
    std::vector<std::string> provenance;
    cascade::engine::RowCounts counts;
    bool operator==(const Seen&) const = default;
  };

  // One re-derivation on the road, in a write then rolled back, with the
  // engine brought back to the file after it.
  Seen run(bool bulk_off) {
    // Both runs of a test must start from the same state. The write is therefore never committed,
    // and the engine is rehydrated at the end.
    Seen seen;
    {
      // Declared before the transaction and so destroyed after it: the setting holds for the whole
      // write, its rollback included.
      const cascade::record_ops::BulkWriteOffScope road(bulk_off);
      auto tx = db::WriteTx::begin(conn);
      EXPECT_TRUE(tx) << tx.error().message();
      if (!tx) return seen;
      auto r = sp::rematerialize_live_sheet(**tx, engine, "H1", stored_markups());
      EXPECT_TRUE(r) << r.error().message();
      if (r) seen.outcome = *r;
      // Read on the writing connection, which sees its own uncommitted rows.
      seen.tables = snapshot();
      for (const auto& line : dump("SELECT * FROM markup_detail ORDER BY row_id")) seen.tables.push_back(line);
      seen.engine_rows = engine_order();
      for (const std::string& row : seen.engine_rows) {
        auto p = engine.row_provenance(S, row);
        // A prefix tells markup from session owners, so equal ids of different kinds do not
        // compare equal. A row without provenance gives "-".
        seen.provenance.push_back(p ? (p->is_markup() ? "m:" : "s:") + p->id : "-");
      }
      seen.counts = engine.row_counts(S);
      expect_engine_matches_file();
    }
    const std::vector<std::string> sheets = {S};
    // The rollback restores the file but not the engine. Without this step the second run would
    // find the new rows already registered and the stale ones already gone, and the two roads
    // would not be compared on equal terms.
    EXPECT_TRUE(sp::rehydrate_sheets(engine, conn, sheets));
    return seen;
  }
};

TEST_P(LiveRowRoads, BatchAndRowByRowAgree) {
  const auto& c = GetParam();
  if (c.built_first) remat();
  if (c.change) c.change(*this);
  // The changes of the cases touch the markups table alone, so the engine still shows the old
  // layout here. Rows in this list that are absent after the run are the stale ones.
  const std::vector<std::string> before = engine_order();
  const Seen batch = run(false);
  const Seen one_by_one = run(true);
  EXPECT_TRUE(batch.outcome.rows_changed);
  const bool some_gone = std::ranges::any_of(before, [&](const std::string& row) {
    return std::ranges::find(batch.engine_rows, row) == batch.engine_rows.end();
  });
  EXPECT_EQ(some_gone, c.stale);
  // Seen has no printer, so a mismatch here shows little of use. The three comparisons after it
  // repeat its parts to show which lines differ.
  EXPECT_EQ(batch, one_by_one);
  EXPECT_EQ(batch.tables, one_by_one.tables);
  EXPECT_EQ(batch.engine_rows, one_by_one.engine_rows);
  EXPECT_EQ(batch.provenance, one_by_one.provenance);
}

const std::vector<RoadCase>& road_cases() {
  static const std::vector<RoadCase> cases = {
      {"FirstBuild", false, {}},
      {"NewAmongStaleRows", true,
       [](LiveSheetFixture& f) {
         // Removal and insertion meet in one run: b and the whole search group go, while y, z and
         // session s2 come. Six rows lose two and gain three, and y lands ahead of the surviving
         // a, so new rows are not simply appended.
         f.exec("DELETE FROM markups WHERE id IN ('b', 'q1', 'q2')");
         f.markup("y", "H1", 0, "line", kLineA, kT0);
         f.markup("z", "H1", 1, "rectangle", kRectB, kT4);
         f.markup("d1", "H1", 0, "count", R"({"type":"count","sessionId":"s2","x":3,"y":3,"meta":{"Room":"105"}})",
                  kT2);
       },
       true},
      {"OnlyStaleRows", true,
       [](LiveSheetFixture& f) { f.exec("DELETE FROM markups WHERE id IN ('a', 'c1', 'c2', 'q2')"); }, true},
      {"NewRowsWithANewColumn", true,
       [](LiveSheetFixture& f) {
         // Floor is a tag no other markup has, so this run must add a column as well as rows, and
         // the new row needs a cell in that column.
         f.markup("w", "H1", 1, "line",
                  R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":36,"y":0},"meta":{"Floor":"2"}})", kT3);
         f.markup("x", "H1", 0, "line", kLineA, kT1);
       }},
  };
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, LiveRowRoads, ::testing::ValuesIn(road_cases()),
                         [](const auto& info) { return info.param.name; });

// The three entry points differ on a missing sheet: re-deriving and reordering fail, while the
// refresh succeeds with false and writes nothing. A caller can thus refresh any document without
// asking first whether it has a live sheet.
TEST_F(LiveSheetFixture, DocumentWithoutLiveSheet) {
  auto r = in_write([&](db::WriteTx& tx) { return sp::rematerialize_live_sheet(tx, engine, "H9", {}); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Worksheet not found: no Live worksheet for content_hash H9");
  auto reorder = in_write([&](db::WriteTx& tx) { return sp::reorder_live_rows(tx, engine, "H9"); });
  ASSERT_FALSE(reorder);
  EXPECT_EQ(reorder.error().kind(), ErrorKind::WorksheetNotFound);
  const auto before = snapshot();
  auto refreshed = in_write([&](db::WriteTx& tx) { return sp::refresh_live_for_hash(tx, engine, "H9"); });
  ASSERT_TRUE(refreshed);
  EXPECT_FALSE(*refreshed);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(LiveSheetFixture, RefreshRebuildsFromTheStoredMarkups) {
  // The refresh is given no markup list and reads the stored ones itself. There was no remat()
  // before, so this is also a first build.
  auto refreshed = in_write([&](db::WriteTx& tx) { return sp::refresh_live_for_hash(tx, engine, "H1"); });
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  EXPECT_TRUE(*refreshed);
  EXPECT_EQ(raw(row_s("s1"), "Quantity"), "2");
  expect_engine_matches_file();
}

// -------------------------------------------------------- one-row verbs

TEST_F(LiveSheetFixture, UpdateWithoutChangeWritesNoCellButRaisesTheGeneration) {
  remat();
  exec("UPDATE cell_writes SET n = 0");
  const auto before = generation();
  ASSERT_TRUE(
      in_write([&](db::WriteTx& tx) { return sp::markup_regular_update(tx, engine, "H1", stored_markups()[0]); }));
  // The derived values are compared with the stored ones before writing. The generation still
  // rises by exactly one, for the one verb.
  EXPECT_EQ(cell_writes(), 0);
  EXPECT_EQ(generation(), before + 1);
}

TEST_F(LiveSheetFixture, UpdateOfARowOutsideTheLayoutIsRefused) {
  remat();
  // Exists in memory only. An update does not fall back to creating the row: the row must already
  // be in the layout, and the error names the id it looked for.
  MarkupRow fresh{"new", "H1", 0, "line", kLineA, {}, {}, {}, {}, kT1, kT1};
  auto r = in_write([&](db::WriteTx& tx) { return sp::markup_regular_update(tx, engine, "H1", fresh); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::WorksheetNotFound);
  EXPECT_EQ(r.error().detail(),
            "markup row " + row_m("new") + " not registered in layout for " + S + " — create before update");
}

TEST_F(LiveSheetFixture, CreateAppendsAfterUserRowsAndReorderMovesIt) {
  remat();
  markup("n", "H1", 0, "line", kLineA, kT0);
  auto m = stored_markups();
  // m[0] is n, the earliest markup on page 0. The verb puts its row at the very end, behind the
  // user rows, so canonical order is restored only by the reorder that follows.
  ASSERT_TRUE(in_write([&](db::WriteTx& tx) { return sp::markup_regular_create(tx, engine, "H1", m[0]); }));
  EXPECT_EQ(stored_order().back(), row_m("n"));
  EXPECT_EQ(raw(row_m("n"), "Room"), "101");
  expect_engine_matches_file();
  auto moved = in_write([&](db::WriteTx& tx) { return sp::reorder_live_rows(tx, engine, "H1"); });
  ASSERT_TRUE(moved) << moved.error().message();
  // The result says whether a row moved, which is why the second call gives false.
  EXPECT_TRUE(*moved);
  EXPECT_EQ(stored_order().front(), row_m("n"));
  expect_engine_matches_file();
  // In canonical order already: nothing moves.
  auto again = in_write([&](db::WriteTx& tx) { return sp::reorder_live_rows(tx, engine, "H1"); });
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(LiveSheetFixture, DeletingARowNotInTheLayoutIsNoError) {
  remat();
  const auto before = snapshot();
  ASSERT_TRUE(in_write([&](db::WriteTx& tx) { return sp::markup_regular_delete(tx, engine, "H1", "never"); }));
  // The empty list means that no dots are left, which is the case that removes a session's row.
  // For an unknown session there is no row to remove, and that counts as success.
  ASSERT_TRUE(
      in_write([&](db::WriteTx& tx) { return sp::markup_count_dot_delete(tx, engine, "H1", "no-session", {}); }));
  EXPECT_EQ(snapshot(), before);
  // A row that is there goes, and the generation rises.
  const auto generation_before = generation();
  ASSERT_TRUE(in_write([&](db::WriteTx& tx) { return sp::markup_regular_delete(tx, engine, "H1", "a"); }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_rows WHERE id = '" + row_m("a") + "'"), 0);
  EXPECT_GT(generation(), generation_before);
  // Row a was the first row, so the rows after it must have moved up by one in both the file and
  // the engine.
  expect_engine_matches_file();
}

TEST_F(LiveSheetFixture, CountSessionRefusalsComeBeforeAnyRead) {
  const MarkupRow plain{"p", "H1", 0, "line", kLineA, {}, {}, {}, {}, kT1, kT1};
  // The quote inside the session id checks the escaping: the message must show it as x\"y within
  // its own quotes.
  const MarkupRow other{"o", "H1", 0, "count", R"({"type":"count","sessionId":"x\"y","x":1,"y":1})", {}, {}, {}, {}, kT1, kT1};
  struct Case {
    std::vector<MarkupRow> dots;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{},
       "upsert_count_session: empty dot set — a delete-to-zero must route through markup_count_dot_delete so the "
       "session row is removed, not recomputed"},
      {{plain},
       "upsert_count_session: dot p does not belong to session s1 (its sessionId is None) — all dots must share the "
       "requested session"},
      {{other},
       "upsert_count_session: dot o does not belong to session s1 (its sessionId is Some(\"x\\\"y\")) — all dots must "
       "share the requested session"},
  };
  // On a hash without a live sheet: the refusal still comes first.
  for (const auto& c : cases) {
    auto r = in_write([&](db::WriteTx& tx) { return sp::upsert_count_session(tx, engine, "H9", "s1", c.dots); });
    ASSERT_FALSE(r);
    // H9 would give WorksheetNotFound if the sheet were looked up first, so InvalidArgument proves
    // that the dots are checked before it.
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().detail(), c.text);
  }
}

TEST_F(LiveSheetFixture, CountSessionRowIsTheSameWhateverTheDotOrder) {
  remat();
  auto all = stored_markups();
  std::vector<MarkupRow> dots;
  for (const auto& m : all)
    if (m.type == "count") dots.push_back(m);
  ASSERT_EQ(dots.size(), 2u);
  const auto detail = dump("SELECT * FROM markup_detail ORDER BY row_id");
  // The stored order is c2, c1, and the swap hands over c1 first. The verb must sort the dots
  // itself, or Page, Room and the dots list of the detail would change.
  std::swap(dots[0], dots[1]);
  exec("UPDATE cell_writes SET n = 0");
  ASSERT_TRUE(in_write([&](db::WriteTx& tx) { return sp::upsert_count_session(tx, engine, "H1", "s1", dots); }));
  EXPECT_EQ(cell_writes(), 0);
  EXPECT_EQ(dump("SELECT * FROM markup_detail ORDER BY row_id"), detail);
}

// ------------------------------------------------------------- kernel

TEST_F(LiveSheetFixture, SaveUnderAnotherHashKeepsTheStoredRowAndProjectsIntoItsSheet) {
  remat();
  version("H2", "d1", 1);
  auto other = test_support::written(conn, [&](db::WriteTx& tx) { return db::ensure_live(tx, "H2"); });
  ASSERT_TRUE(other);
  // Gives the stored row a height that the incoming save contradicts, so the checks below can tell
  // which of the two is kept.
  exec("UPDATE markups SET markup_height = 2.5 WHERE id = 'a'");

  // Claims another document, page, height, wall thickness and creation time than the stored row.
  // Only some of this may be taken over.
  MarkupRow sent{"a", "H2", 1, "line", kLineA, 9.0, "m", 7.0, 0.3, "2030-01-01", "2030-01-02"};
  const auto change = commands::MarkupChange::save(sent);
  auto stored =
      test_support::written(conn, [&](db::WriteTx& tx) { return commands::persist_markup_change(tx, change); });
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->content_hashes, std::vector<std::string>{"H1"});
  EXPECT_TRUE(stored->written);
  // Page and updated_at come from the sent row. The hash, the creation time, the height of 2.5 and
  // the NULL wall thickness stay as stored.
  EXPECT_THAT(dump("SELECT content_hash, page, created_at, markup_height, markup_wall_thickness, updated_at FROM "
                   "markups WHERE id = 'a'"),
              ElementsAre("H1|1|2026-01-01 00:00:01|2.5|NULL|2030-01-02|"));

  auto projected = in_write(
      [&](db::WriteTx& tx) { return commands::apply_markup_change_to_live(tx, engine, change, std::nullopt); });
  ASSERT_TRUE(projected) << projected.error().message();
  // The hash to reorder is that of the stored document and not the H2 named in the change. The
  // page may have moved the row, so a reorder is due although no row came or went.
  EXPECT_EQ(projected->reorder_hashes, std::vector<std::string>{"H1"});
  EXPECT_FALSE(projected->structural);
  EXPECT_EQ(raw(row_m("a"), "Page"), "2");
  // 2.5 and not the 7.0 that was sent: the projection works from the stored row, so persist has to
  // run before it.
  EXPECT_EQ(raw(row_m("a"), "Height"), "2.5");
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_rows WHERE worksheet_id = '" + other->id + "'"), 0);
  ASSERT_TRUE(in_write([&](db::WriteTx& tx) { return sp::reorder_live_rows(tx, engine, "H1"); }));
  expect_engine_matches_file();
}

TEST_F(LiveSheetFixture, DeleteUnderAnotherHashRemovesTheRowOfTheStoredDocument) {
  remat();
  version("H2", "d1", 1);
  ASSERT_TRUE(test_support::written(conn, [&](db::WriteTx& tx) { return db::ensure_live(tx, "H2"); }));
  const auto change = commands::MarkupChange::remove("a", "H2");
  // Has to be read before the markup is deleted. Afterwards nothing in the file tells which
  // document or session it belonged to, and the projection needs both.
  auto pre = commands::markup_change_pre_image(conn, change);
  ASSERT_TRUE(pre);
  auto stored =
      test_support::written(conn, [&](db::WriteTx& tx) { return commands::persist_markup_change(tx, change); });
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->content_hashes, std::vector<std::string>{"H1"});
  EXPECT_EQ(stored->removed_rows, 1);
  auto projected =
      in_write([&](db::WriteTx& tx) { return commands::apply_markup_change_to_live(tx, engine, change, *pre); });
  ASSERT_TRUE(projected) << projected.error().message();
  EXPECT_TRUE(projected->structural);
  // The caller named H2, yet the row leaves the sheet of H1, and that is the sheet whose order
  // must be checked.
  EXPECT_EQ(projected->reorder_hashes, std::vector<std::string>{"H1"});
  ASSERT_TRUE(in_write([&](db::WriteTx& tx) { return sp::reorder_live_rows(tx, engine, "H1"); }));
  expect_engine_matches_file();
  EXPECT_FALSE(engine.row_position(S, row_m("a")));
}

TEST_F(LiveSheetFixture, DotDeleteReDerivesTheSeriesFromItsPreImage) {
  remat();
  const auto change = commands::MarkupChange::remove("c2", "H1");
  auto pre = commands::markup_change_pre_image(conn, change);
  ASSERT_TRUE(pre);
  ASSERT_TRUE(*pre);
  // Document and session of the dot. The session is what lets the projection find the row s1 once
  // c2 itself is gone.
  EXPECT_EQ(**pre, (commands::PreImage{"H1", "s1"}));
  ASSERT_TRUE(
      test_support::written(conn, [&](db::WriteTx& tx) { return commands::persist_markup_change(tx, change); }));
  auto projected =
      in_write([&](db::WriteTx& tx) { return commands::apply_markup_change_to_live(tx, engine, change, *pre); });
  ASSERT_TRUE(projected) << projected.error().message();
  // Not structural, since c1 keeps the session row alive. The quantity drops from 2 to 1 and the
  // page becomes that of c1.
  EXPECT_FALSE(projected->structural);
  EXPECT_EQ(raw(row_s("s1"), "Quantity"), "1");
  EXPECT_EQ(raw(row_s("s1"), "Page"), "2");

  // The last dot takes the row with it.
  const auto last = commands::MarkupChange::remove("c1", "H1");
  auto pre_last = commands::markup_change_pre_image(conn, last);
  ASSERT_TRUE(pre_last);
  ASSERT_TRUE(test_support::written(conn, [&](db::WriteTx& tx) { return commands::persist_markup_change(tx, last); }));
  auto gone =
      in_write([&](db::WriteTx& tx) { return commands::apply_markup_change_to_live(tx, engine, last, *pre_last); });
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_TRUE(gone->structural);
  EXPECT_FALSE(engine.row_position(S, row_s("s1")));
  ASSERT_TRUE(in_write([&](db::WriteTx& tx) { return sp::reorder_live_rows(tx, engine, "H1"); }));
  expect_engine_matches_file();
}

TEST_F(LiveSheetFixture, DeletingAMissingMarkupWritesNothing) {
  remat();
  const auto change = commands::MarkupChange::remove("ghost", "H1");
  auto pre = commands::markup_change_pre_image(conn, change);
  ASSERT_TRUE(pre);
  // The read succeeds but holds no pre-image. The projection accepts this as nothing to do.
  EXPECT_FALSE(*pre);
  auto stored =
      test_support::written(conn, [&](db::WriteTx& tx) { return commands::persist_markup_change(tx, change); });
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->written);
  auto projected =
      in_write([&](db::WriteTx& tx) { return commands::apply_markup_change_to_live(tx, engine, change, *pre); });
  ASSERT_TRUE(projected);
  EXPECT_FALSE(projected->structural);
}

TEST_F(LiveSheetFixture, BulkNamingThreeDotsOfOneSeriesUpdatesItOnce) {
  // Added before remat() so that the first build already counts three dots and the bulk change
  // meets a finished row.
  markup("c3", "H1", 1, "count", kDotC1, kT4);
  remat();
  const auto before = generation();
  const auto change = commands::MarkupChange::bulk(
      "H1", {{"c1", 1.0, "ea"}, {"c2", 1.0, "ea"}, {"c3", 1.0, "ea"}, {"gone", 1.0, "ea"}});
  auto stored =
      test_support::written(conn, [&](db::WriteTx& tx) { return commands::persist_markup_change(tx, change); });
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->written);
  auto projected = in_write(
      [&](db::WriteTx& tx) { return commands::apply_markup_change_to_live(tx, engine, change, std::nullopt); });
  ASSERT_TRUE(projected) << projected.error().message();
  EXPECT_FALSE(projected->structural);
  // A bulk change sets measures, which play no part in the row order, so no reorder is asked for.
  EXPECT_TRUE(projected->reorder_hashes.empty());
  // One series update: one reconciliation, one generation step.
  EXPECT_EQ(generation(), before + 1);
}

TEST_F(LiveSheetFixture, ProjectionFailsForADocumentWithoutLiveSheet) {
  version("H2", "d1", 1);
  const auto change = commands::MarkupChange::save({"x", "H2", 0, "line", kLineA, {}, {}, {}, {}, kT1, kT1});
  // Storing a markup needs no live sheet. The failure comes from the projection, in a write of its
  // own, so the markup stays stored here.
  ASSERT_TRUE(
      test_support::written(conn, [&](db::WriteTx& tx) { return commands::persist_markup_change(tx, change); }));
  auto r = in_write(
      [&](db::WriteTx& tx) { return commands::apply_markup_change_to_live(tx, engine, change, std::nullopt); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "no Live worksheet for content_hash H2");
  auto empty = in_write([&](db::WriteTx& tx) {
    // With no items there is nothing to project, so the missing sheet is never noticed and the
    // call succeeds.
    return commands::apply_markup_change_to_live(tx, engine, commands::MarkupChange::bulk("H2", {}), std::nullopt);
  });
  EXPECT_TRUE(empty);
}

TEST_F(LiveSheetFixture, ActiveSheetRowsOfADeletedSheetAreEmpty) {
  auto rows = commands::active_sheet_rows(conn, "404");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  auto live = commands::active_sheet_rows(conn, S);
  ASSERT_TRUE(live);
  // Nothing has been derived in this test, so the sheet stores just its two user rows. Six is the
  // number of markups stored for H1.
  EXPECT_EQ(live->size(), 6u);
}

// ------------------------------------------------------ after ROLLBACK

TEST_F(LiveSheetFixture, RehydrateAfterRollbackBringsTheEngineBackToTheFile) {
  remat();
  // Aims at the detail insert because the engine has the new row by then, which leaves the engine
  // ahead of the file when the write fails.
  install_write_faults({"BEFORE INSERT ON markup_detail"});
  {
    auto tx = db::WriteTx::begin(conn);
    ASSERT_TRUE(tx) << tx.error().message();
    // Stored inside the transaction, so the rollback takes the markup back together with the
    // half-made row.
    markup("n", "H1", 0, "line", kLineA, kT0);
    fail_write(1);
    auto r = sp::rematerialize_live_sheet(**tx, engine, "H1", stored_markups());
    ASSERT_FALSE(r);
  }  // left uncommitted: rolled back
  fail_write(0);
  // The failed write left its new row in the engine only.
  ASSERT_TRUE(engine.row_position(S, row_m("n")));
  ASSERT_NE(engine_order(), stored_order());

  const std::vector<std::string> sheets = {S};
  ASSERT_TRUE(sp::rehydrate_sheets(engine, conn, sheets));
  expect_engine_matches_file();
  EXPECT_FALSE(engine.row_position(S, row_m("n")));
}

// A sheet missing from the file is no error for the rehydrate: its rows and columns are taken out
// of the engine. A separate engine is used, so the fixture's own sheet plays no part.
TEST_F(LiveSheetFixture, RehydrateTakesOutASheetTheFileNoLongerHas) {
  cascade::engine::Engine eng;
  eng.set_rows("77", {"r1"});
  eng.set_columns("77", {"c1"});
  const std::vector<std::string> sheets = {"77"};
  ASSERT_TRUE(sp::rehydrate_sheets(eng, conn, sheets));
  EXPECT_TRUE(eng.row_ids("77").empty());
  EXPECT_TRUE(eng.column_ids("77").empty());
}

}  // namespace
}  // namespace qw::app::live_sheet_test

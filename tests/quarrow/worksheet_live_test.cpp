// Live sheets: row identities, find-or-create, the projected rows of a
// version's markups, re-pointing and the row ids a sheet shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"
#include "tests/quarrow/support/written.hpp"

namespace qw::app::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Expected ids computed independently (Python: uuid.uuid5 with the namespace
// bytes b'qw-live-row-ns!\x00' over sheet + NUL + letter + NUL + owner id).
TEST(LiveRowId, MatchesIndependentlyComputedVectors) {
  struct Case {
    std::string sheet;
    LiveRowOwner owner;
    std::string want;
  };
  // The pairs differ in one input at a time. Owner id mk-1 gives three different ids here: as a
  // markup of sheet 1, as a session of sheet 1 and as a markup of sheet 2. A non-ASCII and an
  // empty owner id are covered too. Changing the hashed bytes would change the identity of every
  // live row, so these values must stay fixed.
  const std::vector<Case> cases = {
      {"1", LiveRowOwner::markup("mk-1"), "c487fc0f-50de-5067-a7a0-ef8441c35142"},
      {"1", LiveRowOwner::session("mk-1"), "5bd15806-0509-558c-b991-fed19f910458"},
      {"2", LiveRowOwner::markup("mk-1"), "45336171-0dc5-557c-b9ef-d25f5b2ac9da"},
      {"7", LiveRowOwner::session("sr:g1"), "1cf4a778-8dfc-5d41-99bd-7dadcbb0da93"},
      {"12", LiveRowOwner::markup("é"), "902b40de-41c1-5651-9a3d-ef5935ee35cb"},
      {"1", LiveRowOwner::markup(""), "27e83680-efd9-5662-8fcb-dcaf2b823b48"},
  };
  for (const Case& c : cases) EXPECT_EQ(live_row_id(c.sheet, c.owner), c.want) << c.sheet << "/" << c.owner.id;
}

// Adds expected row ids and a sheet count to the shared project.
class LiveTest : public test_support::WorksheetProject {
 protected:
  // Builds the expected id with live_row_id itself. That is enough to check which owner a row
  // belongs to; the fixed vectors above guard the id format.
  std::string row_m(std::string_view sheet_id, std::string id) { return live_row_id(sheet_id, LiveRowOwner::markup(std::move(id))); }
  // The key is the session id as the row shows it, for instance "sr:G" for a search result group,
  // not the bare "G".
  std::string row_s(std::string_view sheet_id, std::string key) { return live_row_id(sheet_id, LiveRowOwner::session(std::move(key))); }
  std::int64_t sheets() { return count("SELECT COUNT(*) FROM worksheets"); }
};

TEST_F(LiveTest, EnsureLiveCreatesOnceWithTheDefaultColumns) {
  document("d1", "Ground floor");
  version("h1", "d1");
  auto first = test_support::written(conn, [&](db::WriteTx& tx) { return ensure_live(tx, "h1"); });
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->id, "1");
  EXPECT_EQ(first->name, "Ground floor");
  EXPECT_TRUE(first->is_live());
  EXPECT_EQ(first->content_hash, "h1");
  auto cols = list_worksheet_columns(conn, "1");
  ASSERT_TRUE(cols);
  // Has to stop the test on a wrong count, since front and back below need a column to exist.
  ASSERT_EQ(cols->size(), 13u);
  EXPECT_EQ(cols->front().source, ColumnSource::engine("Type"));
  EXPECT_EQ(cols->back().label, "WallVolume");
  // Creation counts as one generation step: 13 columns are inserted, and the counter still stands
  // at 1.
  EXPECT_EQ(count("SELECT generation FROM worksheets WHERE id = '1'"), 1);

  // A second call hands back the stored sheet untouched: no preset, no rename.
  exec("DELETE FROM worksheet_columns WHERE position > 0");
  // Changes the name that a new sheet would get. The second call must still return a sheet equal
  // to the first, old name included.
  exec("UPDATE documents SET display_name = 'Renamed'");
  auto second = test_support::written(conn, [&](db::WriteTx& tx) { return ensure_live(tx, "h1"); });
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(sheets(), 1);
  // Just the column kept by the DELETE is left; applying the preset again would have brought the
  // count back up.
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_columns"), 1);
}

// The name comes from the document that owns the version, so h1 and h2 share "Plan A" and sheet
// names need not be unique. "Markups" is the fallback both for a document without a display name
// (h3) and for a hash with no stored version (h-none).
TEST_F(LiveTest, EnsureLiveNamesAfterTheDocumentOrMarkups) {
  document("d1", "Plan A");
  version("h1", "d1");
  version("h2", "d1", 1);
  document("d2", std::nullopt);
  version("h3", "d2");
  struct Case {
    std::string hash, name;
  };
  for (const Case& c : std::vector<Case>{{"h1", "Plan A"}, {"h2", "Plan A"}, {"h3", "Markups"}, {"h-none", "Markups"}}) {
    auto s = test_support::written(conn, [&](db::WriteTx& tx) { return ensure_live(tx, c.hash); });
    ASSERT_TRUE(s) << c.hash << ": " << s.error().message();
    EXPECT_EQ(s->name, c.name) << c.hash;
  }
  EXPECT_EQ(sheets(), 4);
  // Ids are numbers stored as text, handed out in order of creation. The cast sorts them by value,
  // as text order would put 10 before 2.
  EXPECT_THAT(dump("SELECT id FROM worksheets ORDER BY CAST(id AS INTEGER)"), ElementsAre("1|", "2|", "3|", "4|"));
}

// Two failures at different stages: an empty hash is refused as an argument, and a broken preset
// stops a creation. Both must leave the database as it was.
TEST_F(LiveTest, EnsureLiveWritesNothingWhenItCannotFinish) {
  // An unrelated sheet gives the snapshot a row that a wrong write could disturb.
  sheet("5", "Costs");
  const auto before = snapshot();

  auto empty = test_support::written(conn, [&](db::WriteTx& tx) { return ensure_live(tx, ""); });
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), "INVALID_ARGUMENT");
  EXPECT_EQ(snapshot(), before);

  // A default preset that is there but unreadable fails the creation whole.
  exec("UPDATE column_presets SET columns = 'not json' WHERE id = 'default'");
  // Taken anew because the test itself has just changed the preset; comparing with the first
  // snapshot would fail for that reason.
  const auto unreadable = snapshot();
  auto broken = test_support::written(conn, [&](db::WriteTx& tx) { return ensure_live(tx, "h1"); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(snapshot(), unreadable);
  // The failed write must not leave its transaction open on the shared connection.
  EXPECT_FALSE(conn.in_transaction());
}

// A missing default preset is tolerated, unlike an unreadable one: the sheet is created without
// columns and a warning is logged.
TEST_F(LiveTest, EnsureLiveWithoutTheDefaultPresetCreatesTheSheetWithoutColumns) {
  document("d1", "Ground floor");
  version("h1", "d1");
  exec("DELETE FROM column_presets WHERE id = 'default'");
  // Has to exist before the call so that it catches the warning.
  base::log::ScopedTestSink logs;
  auto created = test_support::written(conn, [&](db::WriteTx& tx) { return ensure_live(tx, "h1"); });
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->name, "Ground floor");
  EXPECT_TRUE(created->is_live());
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(sheets(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_columns"), 0);
  // Comparing the whole list also proves that nothing else was logged.
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARN quarrow_lib::db::worksheet: ensure_live: preset \"default\" "
                                                   "not found; live sheet 1 created without columns"});
  auto again = test_support::written(conn, [&](db::WriteTx& tx) { return ensure_live(tx, "h1"); });
  ASSERT_TRUE(again);
  // The sheet without columns is found and returned as it is; the repeated call is no error.
  EXPECT_EQ(*again, *created);
  EXPECT_EQ(sheets(), 1);
}

TEST_F(LiveTest, EnsureLiveMapsAUniqueIndexHitToTheLiveSheetError) {
  // A live sheet the lookup cannot read (a text in a flag column) stands for
  // a sheet another writer created between lookup and insert.
  sheet("3", "Plan", "live", "h1");
  // The row still occupies its hash in the unique index, so the lookup misses it and the insert
  // collides with it.
  exec("UPDATE worksheets SET is_lookup_table = 'x' WHERE id = '3'");
  const auto before = snapshot();
  auto r = test_support::written(conn, [&](db::WriteTx& tx) { return ensure_live(tx, "h1"); });
  ASSERT_FALSE(r);
  // The caller gets the error that names the hash, not the raw constraint failure.
  EXPECT_EQ(r.error(), QwError::LiveAlreadyExistsForHash("h1"));
  EXPECT_EQ(snapshot(), before);
}

// Fails each write of the creation in turn: the sheet and its columns come
// into being together or not at all, also in a write that goes on to commit.
TEST_F(LiveTest, EnsureLiveFaultLoopLeavesNoHalfSheet) {
  document("d", "Doc");
  version("h", "d");
  // Covers inserts and updates on both tables, so a fault can hit the sheet, a column or the
  // generation step.
  install_write_faults({"BEFORE INSERT ON worksheets", "BEFORE UPDATE ON worksheets",
                        "BEFORE INSERT ON worksheet_columns", "BEFORE UPDATE ON worksheet_columns"});
  const auto before = snapshot();
  int failures = 0;
  // Lets the k-th write fail, one further in each round, until k exceeds the number of writes and
  // the call succeeds. The bound of 40 just keeps a call that fails every time from looping
  // forever.
  for (int k = 1; k < 40; ++k) {
    fail_write(k);
    // Because the surrounding write goes on after the failure, ensure_live has to undo its own
    // partial work; a rollback by the caller would hide a half-made sheet.
    auto r = test_support::written_even_if_failed(conn, [&](db::WriteTx& tx) { return ensure_live(tx, "h"); });
    if (r) break;
    ++failures;
    // Makes sure that the planned fault ended the call and not some other error.
    EXPECT_THAT(r.error().detail(), HasSubstr("injected fault")) << k;
    EXPECT_EQ(snapshot(), before) << "write " << k;
    EXPECT_FALSE(conn.in_transaction());
  }
  EXPECT_GE(failures, 15);  // the sheet, its 13 columns, the generation
  // The last round ran through, so exactly one complete sheet remains after all the failed
  // attempts.
  EXPECT_EQ(sheets(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_columns"), 13);
}

// Changing name and hash together takes at least two updates. With k = 2 the first has already
// been made when the second fails, so it must be taken back.
TEST_F(LiveTest, UpdateWorksheetFaultLoopChangesNothing) {
  sheet("3", "Costs");
  install_write_faults({"BEFORE UPDATE ON worksheets"});
  const auto before = snapshot();
  for (int k = 1; k <= 2; ++k) {
    fail_write(k);
    auto r = test_support::written_even_if_failed(
        conn, [&](db::WriteTx& tx) { return update_worksheet(tx, "3", "Totals", "h9"); });
    ASSERT_FALSE(r) << k;
    EXPECT_EQ(snapshot(), before) << "write " << k;
    EXPECT_FALSE(conn.in_transaction());
  }
  // With 0 no write is made to fail, and the same call now succeeds. That shows the refusals above
  // came from the faults.
  fail_write(0);
  ASSERT_TRUE(test_support::written(conn, [&](db::WriteTx& tx) { return update_worksheet(tx, "3", "Totals", "h9"); }));
  EXPECT_THAT(dump("SELECT name, content_hash FROM worksheets"), ElementsAre("Totals|h9|"));
}

// Expected order: markups with a row of their own, then one row per series, then the user's rows.
// Markups sort by the number passed as the helper's third argument, then by creation time, then by
// id.
TEST_F(LiveTest, ProjectedRowsListMarkupsThenSeriesThenUserRows) {
  document("d", "Doc");
  version("h", "d");
  sheet("1", "Doc", "live", "h");
  // c2, c0 and c1 share session S and fold into a single row, so none of them appears as a markup
  // row.
  markup("c2", "h", 2, "count", R"({"sessionId":"S"})", "2026-01-01 00:00:01");
  markup("p1", "h", 1, "polygon", "{}", "2026-01-01 00:00:05");
  markup("c0", "h", 0, "count", R"({"sessionId":"S"})", "2026-01-01 00:00:02");
  // Stored before p0a with the same number and time, so that the id has to break the tie and not
  // the order of insertion.
  markup("p0b", "h", 0, "line", "{}", "2026-01-01 00:00:03");
  markup("p0a", "h", 0, "line", "{}", "2026-01-01 00:00:03");
  markup("c1", "h", 1, "count", R"({"sessionId":"S"})", "2026-01-01 00:00:00");
  // Search results form a series through their groupId; its key gets the prefix "sr:", which gives
  // "sr:G".
  markup("g", "h", 3, "searchResult", R"({"groupId":"G"})");
  // A count markup without a sessionId keeps its own row. The same holds for num, whose sessionId
  // is a number and not text, and for bad, whose data is not JSON; neither makes the read fail.
  markup("lone", "h", 3, "count", R"({"other":1})", "2026-01-01 00:00:09");
  markup("num", "h", 4, "count", R"({"sessionId":7})");
  markup("bad", "h", 4, "count", "not json", "2026-01-01 00:00:01");
  markup("other", "h", 5, "polygon", "{}");  // other version below
  // The same document's other version: its markup must not show up on a sheet that points to h.
  version("h2", "d", 1);
  markup("elsewhere", "h2", 0, "polygon", "{}");
  // A stored row of a deleted markup, and user rows out of order.
  exec("INSERT INTO worksheet_rows (id, worksheet_id, markup_id, link_mode, source, position, cell_format)"
       " VALUES ('stale', '1', 'gone', 'linked', 'engine.markup', 0, '{}')");
  user_row("u2", "1", 9);
  user_row("u1", "1", 4);
  // The cell format of a user row has to come through the projection unchanged.
  exec("UPDATE worksheet_rows SET cell_format = '{\"c\":{}}' WHERE id = 'u1'");

  // Markup and series rows are derived from the markups of h, so the stored row "stale" is
  // ignored. User rows are the ones taken from storage.
  auto rows = list_projected_rows(conn, "1", "h");
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::string> ids;
  for (const WorksheetRow& r : *rows) ids.push_back(r.id);
  EXPECT_THAT(ids, ElementsAre(row_m("1", "p0a"), row_m("1", "p0b"), row_m("1", "p1"), row_m("1", "lone"),
                               row_m("1", "num"), row_m("1", "bad"), row_m("1", "other"), row_s("1", "S"),
                               row_s("1", "sr:G"), "u1", "u2"));
  // Positions are handed out anew over the joined list: 7 markup rows take 0 to 6 and 2 series
  // rows 7 and 8. So u1, stored at 4, is shown at 9, and u2, stored at 9, at 10.
  for (std::size_t i = 0; i < rows->size(); ++i) EXPECT_EQ((*rows)[i].position, static_cast<int>(i));

  const WorksheetRow& first = rows->front();
  EXPECT_EQ(first, (WorksheetRow{row_m("1", "p0a"), "1", "p0a", std::nullopt, "linked", RowSource::EngineMarkup, 0,
                                 std::nullopt}));
  // A series row carries the session key and no markup id; a markup row has it the other way
  // round.
  const WorksheetRow& series = (*rows)[7];
  EXPECT_EQ(series, (WorksheetRow{row_s("1", "S"), "1", std::nullopt, "S", "linked", RowSource::EngineMarkup, 7,
                                  std::nullopt}));
  EXPECT_EQ((*rows)[8].session_id, "sr:G");
  EXPECT_EQ((*rows)[9], (WorksheetRow{"u1", "1", std::nullopt, std::nullopt, std::nullopt, RowSource::User, 9,
                                      R"({"c":{}})"}));
}

// A row or markup that cannot be read fails the whole projection; it is not left out silently.
TEST_F(LiveTest, ProjectedRowsPassReadFailuresOn) {
  document("d", "Doc");
  version("h", "d");
  sheet("1", "Doc", "live", "h");
  // Lets the update below store a source value that the reader doesn't know.
  exec("PRAGMA ignore_check_constraints=ON");
  user_row("u", "1", 0);
  exec("UPDATE worksheet_rows SET source = 'weird' WHERE id = 'u'");
  auto bad_row = list_projected_rows(conn, "1", "h");
  ASSERT_FALSE(bad_row);
  EXPECT_THAT(bad_row.error().detail(), HasSubstr(R"(invalid value "weird" for row u)"));
  // Removes the bad row, so the second failure can come from the markup alone.
  exec("DELETE FROM worksheet_rows");
  markup("m", "h", 0, "line", "{}");
  exec("UPDATE markups SET data = x'7b7d'");  // a blob where text belongs
  auto bad_markup = list_projected_rows(conn, "1", "h");
  ASSERT_FALSE(bad_markup);
  EXPECT_EQ(bad_markup.error().code(), "DATABASE_ERROR");
}

TEST_F(LiveTest, UpdateWorksheetRefusals) {
  sheet("1", "Live one", "live", "h1");
  sheet("2", "Live two", "live", "h2");
  sheet("3", "Costs", "custom", "h3");  // a custom sheet may carry a hash
  struct Case {
    std::string name;
    std::string sheet;
    // nullopt means leave this value alone, which differs from an empty string: an empty hash is a
    // new value, and a live sheet refuses it.
    std::optional<std::string> new_name, new_hash;
    // Dereferenced without a check below, so a new case must set it.
    std::optional<QwError> want;
  };
  // The second case shows that a refusal is total: h9 is free, yet the hash isn't changed either,
  // because the rename is not allowed.
  const std::vector<Case> cases = {
      {"rename a live sheet", "1", "X", std::nullopt, QwError::LiveSheetNotRenamableHere("Live one")},
      {"rename and re-point a live sheet", "1", "X", "h9", QwError::LiveSheetNotRenamableHere("Live one")},
      {"hash of another live sheet", "1", std::nullopt, "h2", QwError::LiveAlreadyExistsForHash("h2")},
      {"empty hash for a live sheet", "1", std::nullopt, "",
       QwError::InvalidArgument("a live worksheet needs a content_hash")},
      {"missing sheet", "9", std::nullopt, "h1", QwError::WorksheetNotFound("9")},
  };
  for (const Case& c : cases) {
    const auto before = snapshot();
    auto r = test_support::written(
        conn, [&](db::WriteTx& tx) { return update_worksheet(tx, c.sheet, c.new_name, c.new_hash); });
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), *c.want) << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
    EXPECT_FALSE(conn.in_transaction()) << c.name;
  }
}

TEST_F(LiveTest, UpdateWorksheetRenamesAndRePoints) {
  sheet("1", "Live one", "live", "h1");
  sheet("2", "Live two", "live", "h2");
  sheet("3", "Costs", "custom", "h3");
  sheet("4", "Other");
  // An old time stamp in every row serves as a marker: a row that still has it afterwards was not
  // written.
  exec("UPDATE worksheets SET updated_at = '2000-01-01 00:00:00'");

  ASSERT_TRUE(test_support::written(conn, [&](db::WriteTx& tx) {
    return update_worksheet(tx, "1", std::nullopt, "h3");
  }));  // used only by a custom sheet
  ASSERT_TRUE(test_support::written(conn, [&](db::WriteTx& tx) {
    return update_worksheet(tx, "3", "Totals", "h2");
  }));  // only live sheets are checked
  ASSERT_TRUE(test_support::written(
      conn, [&](db::WriteTx& tx) { return update_worksheet(tx, "4", std::nullopt, std::nullopt); }));
  // The last column is 1 for untouched rows. Sheet 4 keeps its stamp, since a call with neither
  // name nor hash writes nothing. Sheets 2 and 3 end up sharing h2, which is allowed because 3 is
  // a custom sheet.
  EXPECT_THAT(dump("SELECT id, name, content_hash, updated_at = '2000-01-01 00:00:00' FROM worksheets ORDER BY id"),
              ElementsAre("1|Live one|h3|0|", "2|Live two|h2|1|", "3|Totals|h2|0|", "4|Other|NULL|1|"));
  // The sheet must exist even when there is nothing to change.
  EXPECT_EQ(test_support::written(
                conn, [&](db::WriteTx& tx) { return update_worksheet(tx, "9", std::nullopt, std::nullopt); })
                .error(),
            QwError::WorksheetNotFound("9"));
}

TEST_F(LiveTest, UpdateWorksheetMapsAConcurrentDuplicateToTheLiveSheetError) {
  sheet("1", "Live one", "live", "h1");
  // Stands for another process creating a live sheet for the hash between
  // the check and the update.
  ASSERT_TRUE(conn.execute_batch(
      "CREATE TEMP TRIGGER racer BEFORE UPDATE OF content_hash ON worksheets WHEN NEW.id = '1' BEGIN"
      " INSERT INTO worksheets (id, name, kind, content_hash, created_at, updated_at)"
      " VALUES ('77', 'Racer', 'live', NEW.content_hash, 'x', 'x'); END;"));
  // Taken after the trigger is in place and before it fires, so sheet 77 is not part of it.
  const auto before = snapshot();
  auto r = test_support::written(conn, [&](db::WriteTx& tx) { return update_worksheet(tx, "1", std::nullopt, "h5"); });
  ASSERT_FALSE(r);
  // The check before the update finds h5 free; the collision arises during the update and must
  // still give the same error as the early check.
  EXPECT_EQ(r.error(), QwError::LiveAlreadyExistsForHash("h5"));
  // The trigger's row ran inside the same write, so undoing the update removes sheet 77 as well.
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(conn.in_transaction());
}

// The sheet's kind decides where the ids come from: a live sheet derives them from the markups of
// its version, a custom sheet reads its stored rows. User rows are left out in both cases.
TEST_F(LiveTest, MarkupRowIdsOfLiveAndCustomSheets) {
  document("d", "Doc");
  version("h", "d");
  sheet("1", "Doc", "live", "h");
  markup("m", "h", 0, "line", "{}");
  markup("c", "h", 0, "count", R"({"sessionId":"S"})");
  user_row("u", "1", 0);
  sheet("2", "Costs");
  user_row("x", "2", 0);
  // Tied to a markup but of source user: the source decides and not the markup id, so this row is
  // missing from the result.
  exec("INSERT INTO worksheet_rows (id, worksheet_id, markup_id, link_mode, source, position)"
       " VALUES ('linked', '2', 'm', 'linked', 'user', 1)");
  // Lifts CHECK constraints for the rows that follow, a live sheet without a hash among them.
  exec("PRAGMA ignore_check_constraints=ON");
  sheet("3", "Hashless", "live");
  // Stored rows of markup source: a custom sheet shows its stored rows, a
  // live sheet without a hash shows none.
  exec("INSERT INTO worksheet_rows (id, worksheet_id, markup_id, link_mode, source, position)"
       " VALUES ('kept', '2', 'm', 'linked', 'engine.markup', 2), ('hidden', '3', 'm', 'linked', 'engine.markup', 0)");

  EXPECT_THAT(collect_markup_row_ids(conn, "1").value(), UnorderedElementsAre(row_m("1", "m"), row_s("1", "S")));
  EXPECT_THAT(collect_markup_row_ids(conn, "2").value(), UnorderedElementsAre("kept"));
  // Without a hash there is no version to derive rows from; the answer is an empty set and not an
  // error.
  EXPECT_TRUE(collect_markup_row_ids(conn, "3").value().empty());
  auto missing = collect_markup_row_ids(conn, "9");
  ASSERT_FALSE(missing);
  // A missing sheet surfaces here as the plain database error, unlike update_worksheet, which
  // answers WorksheetNotFound.
  EXPECT_EQ(missing.error(), QwError::Database("Query returned no rows"));
}

}  // namespace
}  // namespace qw::app::db

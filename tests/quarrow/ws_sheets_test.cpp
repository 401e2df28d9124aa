// Creating, duplicating and deleting whole worksheets under the runners, and
// the names their copies get.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quarrow/commands/ws_sheets.hpp"
#include "quarrow/db/worksheets/sheet_names.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "tests/quarrow/ws_fixture.hpp"

namespace qw::app::ws_sheets_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace inv = cascade::record_ops::inverse;

class WsSheets : public test_support::WsApp {
 protected:
  void SetUp() override {
    WsApp::SetUp();
    sheet("1", "Existing");
    sheet("2", "Größe");
    hydrate("1");
    hydrate("2");
    document("d1", "Plan");
    version("H1", "d1");
    version("H2", "d1", 1);
  }
};

TEST_F(WsSheets, CustomCreateTakesTheNextIdAsOneUndoEntry) {
  const auto epoch = app.shape_epoch();
  auto r = commands::worksheets_create_custom(app, "Doors");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, "3");
  EXPECT_EQ(r->kind, "custom");
  EXPECT_EQ(engine_sheet_named("DOORS"), "3");
  EXPECT_EQ(app.shape_epoch(), epoch + 1);
  ASSERT_EQ(undo_depth(), 1u);
  auto ops = newest_entry();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(std::get<inv::CreateSheet>(ops[0]).sheet_id, "3");
}

TEST_F(WsSheets, CustomCreateRefusalsWriteNothing) {
  struct Case {
    const char* name;
    QwError::Kind kind;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"", QwError::Kind::InvalidArgument, "Worksheet name cannot be empty or whitespace-only"},
      {"   ", QwError::Kind::InvalidArgument, "Worksheet name cannot be empty or whitespace-only"},
      {"Existing", QwError::Kind::SheetNameCollision, "Existing"},
      {"EXISTING", QwError::Kind::SheetNameCollision, "EXISTING"},
      {"GRÖSSE", QwError::Kind::SheetNameCollision, "GRÖSSE"},  // folds onto "Größe"
      {"sum", QwError::Kind::SheetNameCollidesFunction, "sum"},
  };
  const auto before = snapshot();
  const auto engine_before = engine_digest();
  const auto epoch = app.shape_epoch();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = commands::worksheets_create_custom(app, c.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_THAT(r.error().message(), HasSubstr(c.text));
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(engine_digest(), engine_before);
    EXPECT_EQ(undo_depth(), 0u);
    EXPECT_EQ(app.shape_epoch(), epoch);
  }
}

TEST_F(WsSheets, CopyNamesCountUpAndIgnoreCase) {
  struct Case {
    const char* name;
    std::vector<const char*> taken;
    const char* base;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"first", {}, "Doors", "Doors (copy)"},
      {"second", {"Doors (copy)"}, "Doors", "Doors (copy 2)"},
      {"ascii case", {"doors (COPY)"}, "Doors", "Doors (copy 2)"},
      {"gap", {"Doors (copy)", "Doors (copy 3)"}, "Doors", "Doors (copy 2)"},
      {"full folding", {"MASSE (COPY)"}, "Maße", "Maße (copy 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM worksheets WHERE id NOT IN ('1', '2')");
    int id = 10;
    for (const char* t : c.taken) sheet(std::to_string(id++), t);
    auto r = app.with_db([&](base::sql::Connection& conn) { return db::pick_unique_sheet_name(conn, c.base, "copy"); });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(WsSheets, DuplicatingWhenEveryNameIsTakenFailsAndWritesNothing) {
  sheet("5", "Doors");
  sheet("6", "Doors (copy)");
  exec("WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 999)"
       " INSERT INTO worksheets (id, name, kind, created_at, updated_at)"
       " SELECT 100 + i, 'Doors (copy ' || i || ')', 'custom', datetime('now'), datetime('now') FROM n");
  const auto before = snapshot();
  const auto epoch = app.shape_epoch();
  auto r = commands::duplicate_and_hydrate(app, "5");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QwError::Kind::InvalidArgument);
  EXPECT_THAT(r.error().message(),
              HasSubstr("Could not pick a unique '(copy)' name for 'Doors' after 1000 attempts"));
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(app.shape_epoch(), epoch);

  // One free number is found, however high.
  exec("DELETE FROM worksheets WHERE name = 'Doors (copy 999)'");
  auto again = commands::duplicate_and_hydrate(app, "5");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->name, "Doors (copy 999)");
}

TEST_F(WsSheets, ALiveSheetsCopyCarriesTheDateAndTheCopyIsLoadedWithoutAnUndoEntry) {
  auto live = commands::worksheets_create_live(app, "Level 1", "H1");
  ASSERT_TRUE(live) << live.error().message();
  ASSERT_TRUE(commands::register_live_sheet(app, "Level 1", *live));
  const auto epoch = app.shape_epoch();
  auto copy = commands::duplicate_and_hydrate(app, live->id);
  ASSERT_TRUE(copy) << copy.error().message();
  auto today = dump("SELECT date('now')");
  ASSERT_EQ(today.size(), 1u);
  EXPECT_EQ(copy->name + "|", "Level 1 (copy " + today[0].substr(0, today[0].size() - 1) + ")|");
  EXPECT_EQ(copy->kind, "custom");
  EXPECT_EQ(engine_sheet_named(copy->name), copy->id);
  EXPECT_EQ(undo_depth(), 0u);
  EXPECT_EQ(app.shape_epoch(), epoch + 1);
}

TEST_F(WsSheets, DuplicatingAnUnknownSheetIsWorksheetNotFound) {
  auto r = commands::duplicate_and_hydrate(app, "77");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QwError::Kind::WorksheetNotFound);
}

TEST_F(WsSheets, LiveCreateRefusalsWriteAndRegisterNothing) {
  ASSERT_TRUE(commands::worksheets_create_live(app, "Plan", "H1"));
  const auto before = snapshot();
  const auto engine_before = engine_digest();
  struct Case {
    const char* name;
    const char* hash;
    QwError::Kind kind;
  };
  for (const auto& c : std::vector<Case>{{"empty hash", "", QwError::Kind::InvalidArgument},
                                         {"hash already live", "H1", QwError::Kind::LiveAlreadyExistsForHash},
                                         {"hash no version holds", "deadbeef", QwError::Kind::VersionNotFound}}) {
    SCOPED_TRACE(c.name);
    auto r = commands::worksheets_create_live(app, "Plan", c.hash);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(engine_digest(), engine_before);
  }
}

TEST_F(WsSheets, ALiveCreateTakesTheNameAsGivenWithThePresetColumns) {
  auto r = commands::worksheets_create_live(app, "sum", "H2");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "sum");
  EXPECT_EQ(r->content_hash, "H2");
  EXPECT_GT(count("SELECT COUNT(*) FROM worksheet_columns WHERE worksheet_id = '" + r->id + "'"), 0);
  EXPECT_EQ(undo_depth(), 0u);
}

TEST_F(WsSheets, ALiveCreateWithoutTheDefaultPresetStillMakesTheSheet) {
  exec("DELETE FROM column_presets WHERE id = 'default'");
  auto r = commands::worksheets_create_live(app, "Plan", "H2");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_columns WHERE worksheet_id = '" + r->id + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheets WHERE kind = 'live'"), 1);
}

// A live sheet named like a custom sheet keeps its name in the file, but the
// name goes on resolving to the custom sheet, before and after a reopen.
TEST_F(WsSheets, AnotherSheetsNameStillResolvesToItAfterReopening) {
  auto live = commands::worksheets_create_live(app, "EXISTING", "H1");
  ASSERT_TRUE(live) << live.error().message();
  ASSERT_TRUE(commands::register_live_sheet(app, "EXISTING", *live));
  EXPECT_EQ(engine_sheet_named("Existing"), "1");
  hydrate(live->id);
  EXPECT_EQ(engine_sheet_named("Existing"), "1");

  // Reopen: a fresh engine loaded from the file.
  ASSERT_TRUE(app.with_spreadsheet_mut([&](state::Spreadsheet& ss, db::WriteTx& tx) {
    ss.reset();
    return spreadsheet::preload_metadata(ss.engine, tx.connection());
  }));
  EXPECT_EQ(engine_sheet_named("Existing"), "1");
  EXPECT_EQ(engine_sheet_named("Größe"), "2");
  EXPECT_THAT(dump("SELECT name FROM worksheets WHERE id = '" + live->id + "'"), ElementsAre("EXISTING|"));
}

TEST_F(WsSheets, DeleteRefusalsAndASuccessfulDelete) {
  auto live = commands::worksheets_create_live(app, "Plan", "H1");
  ASSERT_TRUE(live);
  struct Case {
    std::string id;
    QwError::Kind kind;
    std::string named;  // a sheet that exists by its name
  };
  for (const auto& c : std::vector<Case>{{live->id, QwError::Kind::LiveSheetNotDeletable, "Plan"},
                                         {"77", QwError::Kind::WorksheetNotFound, "77"}}) {
    SCOPED_TRACE(c.id);
    const auto epoch = app.shape_epoch();
    auto r = commands::delete_worksheet(app, c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().detail(), c.named);
    EXPECT_EQ(app.shape_epoch(), epoch);
  }
  const auto epoch = app.shape_epoch();
  ASSERT_TRUE(commands::delete_worksheet(app, "1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheets WHERE id = '1'"), 0);
  EXPECT_EQ(engine_sheet_named("Existing"), "");
  EXPECT_EQ(app.shape_epoch(), epoch + 1);
  ASSERT_EQ(undo_depth(), 1u);
  EXPECT_TRUE(std::holds_alternative<inv::DeleteSheet>(newest_entry().at(0)));
}

}  // namespace
}  // namespace qw::app::ws_sheets_test

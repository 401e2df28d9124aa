// The markup change commands on a real project file behind an application
// state: one change through `markup_tick`, a batch through
// `markups_apply_changes_body`. Each case checks the file, the engine, the
// epochs and the caches together; the fixture's own connection only reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quarrow/commands/markup_tick.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/db/worksheets/live_sheet.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/spreadsheet/markup_verbs.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/trace.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::app::markup_commands_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using commands::MarkupChangeInput;
using commands::MarkupTickResponse;
using state::AppState;

constexpr const char* kLineA = R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":72,"y":0},"meta":{"Room":"101"}})";
constexpr const char* kLineZone = R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":36,"y":0},"meta":{"Zone":"Z1"}})";
constexpr const char* kLineNull = R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":36,"y":0},"meta":{"Gone":null}})";
constexpr const char* kDot = R"({"type":"count","sessionId":"s1","x":1,"y":1})";

MarkupRow tick_markup(std::string id, std::string hash, std::string data, std::string type = "line") {
  MarkupRow m;
  m.id = std::move(id);
  m.content_hash = std::move(hash);
  m.type = std::move(type);
  m.data = std::move(data);
  m.created_at = "2026-01-01 00:00:05";
  m.updated_at = m.created_at;
  return m;
}

class MarkupCommands : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    document("d1", "Plan");
    version("H1", "d1");
    version("H2", "d1", 1);
    exec("INSERT INTO page_scales (content_hash, page, ratio, unit) VALUES ('H1', 0, 48, 'ft')");
    auto live = db::ensure_live(conn, "H1");
    ASSERT_TRUE(live) << live.error().message();
    S = live->id;
    sheet("custom", "Custom");
    user_row("cu1", "custom", 0);
    markup("a", "H1", 0, "line", kLineA);
    {
      cascade::engine::Engine scratch;
      auto built = spreadsheet::refresh_live_for_hash(conn, scratch, "H1");
      ASSERT_TRUE(built) << built.error().message();
    }
    app.set_db(test_support::open_connection(dir_.path() / "p.qw"));
    auto h = app.with_spreadsheet_mut([&](state::Spreadsheet& ss) {
      return app.with_db([&](base::sql::Connection& c) { return spreadsheet::hydrate_sheet(ss.engine, c, S); });
    });
    ASSERT_TRUE(h) << h.error().message();
  }

  QwResult<MarkupTickResponse> tick(const MarkupChangeInput& c, std::optional<std::string> active) {
    return commands::markup_tick(app, c, active);
  }
  MarkupTickResponse tick_ok(const MarkupChangeInput& c, std::optional<std::string> active) {
    auto r = tick(c, std::move(active));
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(MarkupTickResponse{});
  }

  std::vector<std::string> engine_rows(const std::string& sheet) {
    std::vector<std::string> out;
    (void)app.with_spreadsheet([&](const state::Spreadsheet& ss) -> QwResult<void> {
      for (const auto& id : ss.engine.row_ids(sheet)) out.emplace_back(id);
      return {};
    });
    return out;
  }
  std::vector<std::string> file_rows(const std::string& sheet) {
    auto ids = db::list_sheet_row_ids(conn, sheet);
    EXPECT_TRUE(ids);
    return ids.value_or(std::vector<std::string>{});
  }
  std::string row_of(const std::string& markup_id) { return db::live_row_id(S, db::LiveRowOwner::markup(markup_id)); }
  bool has_column_labelled(const std::vector<db::WorksheetColumn>& cols, std::string_view label) {
    return std::ranges::any_of(cols, [&](const db::WorksheetColumn& c) { return c.label == label; });
  }

  // Cache entries a change may drop; each check below says whether it went.
  void fill_caches() {
    auto& c = app.caches();
    ASSERT_TRUE(c.store_preflight_column(S, std::make_shared<state::PreflightColumnSnapshot>(),
                                         c.preflight_column_generation()));
    ASSERT_TRUE(c.store_preflight_markup_rows(S, std::make_shared<state::PreflightMarkupRows>(),
                                              c.preflight_markup_rows_generation()));
    ASSERT_TRUE(c.store_dup_key_cache(S, "k", std::make_shared<state::DupKeyGroups>(), c.dup_key_generation()));
  }
  bool preflight_column_kept() { return app.caches().preflight_column_for(S) != nullptr; }
  bool markup_rows_kept() { return app.caches().preflight_markup_rows_for(S) != nullptr; }
  bool dup_keys_kept() { return app.caches().dup_key_cache_for(S, "k") != nullptr; }

  std::string S;
  AppState app;
};

// ------------------------------------------------------------------ tick

TEST_F(MarkupCommands, SaveOfANewMarkupStoresProjectsAndAnswersTheShownSheet) {
  auto rec = std::make_shared<TraceLog>();
  app.trace_log().install(rec);
  const auto world = app.world_epoch();
  const auto shape = app.shape_epoch();
  fill_caches();

  auto r = tick_ok(MarkupChangeInput::save(tick_markup("n", "H1", kLineZone)), S);

  EXPECT_EQ(count("SELECT COUNT(*) FROM markups WHERE id = 'n'"), 1);
  EXPECT_EQ(engine_rows(S), file_rows(S));
  EXPECT_THAT(file_rows(S), ::testing::Contains(row_of("n")));
  EXPECT_EQ(r.sheet_id, S);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.world_epoch, world + 1);
  EXPECT_EQ(app.world_epoch(), world + 1);
  EXPECT_GT(app.shape_epoch(), shape);  // a row was added
  EXPECT_TRUE(std::ranges::any_of(r.rows, [&](const db::WorksheetRow& w) { return w.id == row_of("n"); }));
  EXPECT_TRUE(has_column_labelled(r.columns, "Zone"));
  // First save of the document: reconciled, its keys recorded at the current stamp.
  auto known = app.caches().known_meta_keys_for("H1");
  ASSERT_TRUE(known);
  EXPECT_EQ(known->stamp, app.schema_epoch().load());
  EXPECT_THAT(known->keys, ElementsAre("Zone"));
  EXPECT_FALSE(preflight_column_kept());
  EXPECT_FALSE(markup_rows_kept());
  EXPECT_FALSE(dup_keys_kept());

  std::vector<std::string> marks;
  std::optional<std::uint64_t> payload;
  for (const auto& e : rec->entries()) {
    if (const auto* m = std::get_if<TraceLog::Mark>(&e)) marks.push_back(m->name);
    if (const auto* c = std::get_if<TraceLog::Count>(&e); c && c->name == "markup_tick.payload") payload = c->value;
  }
  EXPECT_THAT(marks, ElementsAre("markup_tick.start", "markup_tick.db_done", "markup_tick.plan_done",
                                 "markup_tick.db_committed", "markup_tick.engine_done", "markup_tick.end"));
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, commands::markup_tick_response_json(r).size());
}

TEST_F(MarkupCommands, ResponseJsonHasTheMembersInOrder) {
  MarkupTickResponse r;
  r.world_epoch = 7;
  r.changed = true;
  EXPECT_EQ(commands::markup_tick_response_json(r),
            R"({"sheetId":null,"rows":[],"columns":[],"cells":[],"worldEpoch":7,"changed":true})");
}

// Whether the column reconciliation runs shows in the preflight column entry
// of the live sheet: a reconciled sheet loses it.
struct CoverCase {
  const char* name;
  const char* data;       // of the second save
  bool bump_schema;       // between the two saves
  bool expect_reconcile;  // on the second save
  friend void PrintTo(const CoverCase& c, std::ostream* os) { *os << c.name; }
};

class TickCoverage : public MarkupCommands, public ::testing::WithParamInterface<CoverCase> {};

TEST_P(TickCoverage, ReconcilesOnlyWhenTheKnownKeysDoNotCover) {
  const CoverCase& c = GetParam();
  tick_ok(MarkupChangeInput::save(tick_markup("n", "H1", kLineA)), std::nullopt);
  ASSERT_TRUE(app.caches().known_meta_keys_for("H1"));
  if (c.bump_schema) app.schema_epoch().fetch_add(1);
  fill_caches();
  tick_ok(MarkupChangeInput::save(tick_markup("n", "H1", c.data)), std::nullopt);
  EXPECT_EQ(preflight_column_kept(), !c.expect_reconcile);
  auto known = app.caches().known_meta_keys_for("H1");
  ASSERT_TRUE(known);
  EXPECT_EQ(known->stamp, app.schema_epoch().load());
}

INSTANTIATE_TEST_SUITE_P(Cases, TickCoverage,
                         ::testing::Values(CoverCase{"SameKeysCurrentStamp", kLineA, false, false},
                                           CoverCase{"NullValuedKeyIsNoKey", kLineNull, false, false},
                                           CoverCase{"NewKey", kLineZone, false, true},
                                           CoverCase{"StaleStamp", kLineA, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MarkupCommands, ANewMetaKeyShowsInTheColumnsAtOnce) {
  tick_ok(MarkupChangeInput::save(tick_markup("n", "H1", kLineA)), S);
  auto r = tick_ok(MarkupChangeInput::save(tick_markup("n", "H1", kLineZone)), S);
  EXPECT_TRUE(has_column_labelled(r.columns, "Zone"));
  auto stored = db::list_worksheet_columns(conn, S);
  ASSERT_TRUE(stored);
  EXPECT_EQ(r.columns, *stored);
}

TEST_F(MarkupCommands, DeletingAnUnknownMarkupChangesNothingButAnswersChanged) {
  fill_caches();
  const auto world = app.world_epoch();
  const auto before = snapshot();
  auto r = tick_ok(MarkupChangeInput::remove("nope", "H1"), S);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.world_epoch, world);
  EXPECT_EQ(app.world_epoch(), world);
  EXPECT_TRUE(dup_keys_kept());
  EXPECT_FALSE(markup_rows_kept());
  EXPECT_EQ(snapshot(), before);
}

TEST_F(MarkupCommands, DeleteRemovesTheRowAndMovesBothEpochs) {
  const auto world = app.world_epoch();
  const auto shape = app.shape_epoch();
  auto r = tick_ok(MarkupChangeInput::remove("a", "H1"), S);
  EXPECT_EQ(count("SELECT COUNT(*) FROM markups WHERE id = 'a'"), 0);
  EXPECT_EQ(engine_rows(S), file_rows(S));
  EXPECT_THAT(file_rows(S), ::testing::Not(::testing::Contains(row_of("a"))));
  EXPECT_EQ(r.world_epoch, world + 1);
  EXPECT_GT(app.shape_epoch(), shape);
}

TEST_F(MarkupCommands, BulkPushOfUnknownIdsKeepsTheEpochAndTheMarkupRowsCache) {
  fill_caches();
  const auto world = app.world_epoch();
  auto r = tick_ok(MarkupChangeInput::bulk("H1", {{"nope", 3.0, "m"}}), std::nullopt);
  EXPECT_EQ(r.world_epoch, world);
  EXPECT_TRUE(markup_rows_kept());  // a bulk push never clears it
  EXPECT_TRUE(dup_keys_kept());
}

TEST_F(MarkupCommands, TheShownSheetDecidesRowsColumnsAndCells) {
  // No sheet shown: the change lands all the same.
  auto none = tick_ok(MarkupChangeInput::save(tick_markup("n1", "H1", kLineA)), std::nullopt);
  EXPECT_EQ(none.sheet_id, std::nullopt);
  EXPECT_THAT(none.rows, IsEmpty());
  EXPECT_THAT(none.columns, IsEmpty());
  EXPECT_THAT(none.cells, IsEmpty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM markups WHERE id = 'n1'"), 1);

  // Another sheet shown: its rows and columns, none of the projection's cells.
  auto other = tick_ok(MarkupChangeInput::save(tick_markup("n2", "H1", kLineA)), "custom");
  EXPECT_EQ(other.sheet_id, "custom");
  ASSERT_EQ(other.rows.size(), 1u);
  EXPECT_EQ(other.rows[0].id, "cu1");
  EXPECT_THAT(other.cells, IsEmpty());

  // A sheet that is gone: empty, no error.
  auto gone = tick_ok(MarkupChangeInput::save(tick_markup("n3", "H1", kLineA)), "deleted");
  EXPECT_THAT(gone.rows, IsEmpty());
  EXPECT_THAT(gone.columns, IsEmpty());
}

TEST_F(MarkupCommands, ADocumentWithoutLiveSheetIsRefusedAndNothingStays) {
  const auto world = app.world_epoch();
  auto r = tick(MarkupChangeInput::save(tick_markup("n", "H2", kLineA)), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::WorksheetNotFound);
  EXPECT_EQ(count("SELECT COUNT(*) FROM markups WHERE id = 'n'"), 0);
  EXPECT_EQ(app.world_epoch(), world);
  EXPECT_FALSE(app.caches().known_meta_keys_for("H2"));
}

// A projection that fails after the engine took the new row: the file rolls
// back, the engine is re-read to match it and no cache moves.
TEST_F(MarkupCommands, AFailingProjectionLeavesEngineAndFileAgreeing) {
  fill_caches();
  const auto before_rows = file_rows(S);
  ASSERT_EQ(engine_rows(S), before_rows);
  ASSERT_TRUE(app.with_db_mut([](base::sql::Connection& c) -> QwResult<void> {
    auto r = c.execute_batch(
        "CREATE TEMP TRIGGER detail_fault BEFORE INSERT ON markup_detail BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    if (!r) return std::unexpected(QwError(r.error()));
    return {};
  }));
  auto r = tick(MarkupChangeInput::save(tick_markup("n", "H1", kLineZone)), S);
  ASSERT_FALSE(r);
  EXPECT_EQ(count("SELECT COUNT(*) FROM markups WHERE id = 'n'"), 0);
  EXPECT_EQ(file_rows(S), before_rows);
  EXPECT_EQ(engine_rows(S), before_rows);
  EXPECT_FALSE(app.caches().known_meta_keys_for("H1"));
  EXPECT_TRUE(preflight_column_kept());
  EXPECT_TRUE(markup_rows_kept());
  EXPECT_TRUE(dup_keys_kept());
  // The connection is usable again: the next change goes through.
  ASSERT_TRUE(app.with_db_mut([](base::sql::Connection& c) -> QwResult<void> {
    if (auto d = c.execute_batch("DROP TRIGGER temp.detail_fault"); !d) return std::unexpected(QwError(d.error()));
    return {};
  }));
  tick_ok(MarkupChangeInput::save(tick_markup("n", "H1", kLineZone)), S);
  EXPECT_EQ(engine_rows(S), file_rows(S));
}

// ----------------------------------------------------------------- batch

TEST_F(MarkupCommands, BatchRefusesABulkPushBeforeAnyWrite) {
  const auto before = dump("SELECT id FROM markups ORDER BY id");
  const std::vector<MarkupChangeInput> batch{MarkupChangeInput::save(tick_markup("n", "H1", kLineA)),
                                             MarkupChangeInput::bulk("H1", {})};
  auto r = commands::markups_apply_changes_body(app, batch, S);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(r.error().message(), "Invalid argument: markups_apply_changes carries Save/Delete only");
  EXPECT_EQ(dump("SELECT id FROM markups ORDER BY id"), before);
}

TEST_F(MarkupCommands, BatchSavesAndDeletesInOneStep) {
  fill_caches();
  const auto world = app.world_epoch();
  const std::vector<MarkupChangeInput> batch{MarkupChangeInput::save(tick_markup("n", "H1", kLineZone)),
                                             MarkupChangeInput::remove("a", "H1"),
                                             MarkupChangeInput::save(tick_markup("d", "H1", kDot, "count"))};
  auto r = commands::markups_apply_changes_body(app, batch, S);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(r->world_epoch, world + 1);  // one bump for the whole batch
  EXPECT_THAT(r->cells, IsEmpty());
  EXPECT_EQ(dump("SELECT id FROM markups ORDER BY id"), (std::vector<std::string>{"d|", "n|"}));
  EXPECT_EQ(engine_rows(S), file_rows(S));
  EXPECT_THAT(file_rows(S), ::testing::Contains(row_of("n")));
  EXPECT_TRUE(has_column_labelled(r->columns, "Zone"));
  EXPECT_FALSE(preflight_column_kept());
  EXPECT_FALSE(markup_rows_kept());
  EXPECT_FALSE(dup_keys_kept());
}

TEST_F(MarkupCommands, BatchOfUnknownDeletesWritesNothing) {
  fill_caches();
  const auto world = app.world_epoch();
  const std::vector<MarkupChangeInput> batch{MarkupChangeInput::remove("x", "H1"),
                                             MarkupChangeInput::remove("y", "H1")};
  auto r = commands::markups_apply_changes_body(app, batch, std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->changed);
  EXPECT_EQ(app.world_epoch(), world);
  EXPECT_TRUE(dup_keys_kept());
  EXPECT_FALSE(markup_rows_kept());
}

// Each document is re-derived once however many changes name it: the sheet's
// generation moves as much for two re-saves as for one.
TEST_F(MarkupCommands, BatchReDerivesEachDocumentOnce) {
  auto generation = [&] { return count("SELECT generation FROM worksheets WHERE id = '" + S + "'"); };
  const MarkupChangeInput resave = MarkupChangeInput::save(tick_markup("a", "H1", kLineA));
  ASSERT_TRUE(commands::markups_apply_changes_body(app, std::vector{resave}, std::nullopt));
  const auto g0 = generation();
  ASSERT_TRUE(commands::markups_apply_changes_body(app, std::vector{resave}, std::nullopt));
  const auto one = generation() - g0;
  ASSERT_TRUE(commands::markups_apply_changes_body(app, std::vector{resave, resave}, std::nullopt));
  EXPECT_EQ(generation() - g0 - one, one);
}

TEST_F(MarkupCommands, BatchFailureRollsBackEveryChangeAndReReadsTheEngine) {
  const auto before_rows = file_rows(S);
  const std::vector<MarkupChangeInput> batch{MarkupChangeInput::save(tick_markup("n", "H1", kLineA)),
                                             MarkupChangeInput::save(tick_markup("m", "H2", kLineA))};
  auto r = commands::markups_apply_changes_body(app, batch, S);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::WorksheetNotFound);
  EXPECT_EQ(count("SELECT COUNT(*) FROM markups WHERE id IN ('n', 'm')"), 0);
  EXPECT_EQ(file_rows(S), before_rows);
  EXPECT_EQ(engine_rows(S), before_rows);
}

TEST_F(MarkupCommands, LoadReturnsTheDocumentsMarkups) {
  auto r = commands::markups_load(app, "H1");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].id, "a");
}

}  // namespace
}  // namespace qw::app::markup_commands_test

// The markup change commands on a real project file behind an application
// state: one change through `markup_tick`, a batch through
// `markups_apply_changes`. Each case checks the file, the engine, the
// epochs and the caches together; the fixture's own connection only reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "base/try.hpp"
#include "quarrow/commands/extrusion.hpp"
#include "quarrow/commands/layers.hpp"
#include "quarrow/commands/markup_tick.hpp"
#include "quarrow/commands/page_scale_commands.hpp"
#include "quarrow/commands/reconvert.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/db/worksheets/live_sheet.hpp"
#include "quarrow/db/worksheets/reconcile.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/spreadsheet/markup_verbs.hpp"
#include "quarrow/spreadsheet/shape_cache.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "quarrow/trace.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"
#include "tests/quarrow/support/solve_at_shape_bump.hpp"
#include "tests/quarrow/support/written.hpp"

namespace qw::app::markup_commands_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using commands::MarkupChange;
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
    auto live = test_support::written(conn, [&](db::WriteTx& tx) { return db::ensure_live(tx, "H1"); });
    ASSERT_TRUE(live) << live.error().message();
    S = live->id;
    sheet("custom", "Custom");
    user_row("cu1", "custom", 0);
    markup("a", "H1", 0, "line", kLineA);
    {
      cascade::engine::Engine scratch;
      auto built = test_support::written(
          conn, [&](db::WriteTx& tx) { return spreadsheet::refresh_live_for_hash(tx, scratch, "H1"); });
      ASSERT_TRUE(built) << built.error().message();
    }
    app.set_db(test_support::open_connection(dir_.path() / "p.qw"));
    auto h = app.with_spreadsheet_mut([&](state::Spreadsheet& ss, db::WriteTx& tx) {
      return spreadsheet::hydrate_sheet(ss.engine, tx.connection(), S);
    });
    ASSERT_TRUE(h) << h.error().message();
  }

  QwResult<MarkupTickResponse> tick(const MarkupChange& c, std::optional<std::string> active) {
    return commands::markup_tick(app, c, active);
  }
  MarkupTickResponse tick_ok(const MarkupChange& c, std::optional<std::string> active) {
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

  auto r = tick_ok(MarkupChange::save(tick_markup("n", "H1", kLineZone)), S);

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
  tick_ok(MarkupChange::save(tick_markup("n", "H1", kLineA)), std::nullopt);
  ASSERT_TRUE(app.caches().known_meta_keys_for("H1"));
  if (c.bump_schema) app.schema_epoch().fetch_add(1);
  fill_caches();
  tick_ok(MarkupChange::save(tick_markup("n", "H1", c.data)), std::nullopt);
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
  tick_ok(MarkupChange::save(tick_markup("n", "H1", kLineA)), S);
  auto r = tick_ok(MarkupChange::save(tick_markup("n", "H1", kLineZone)), S);
  EXPECT_TRUE(has_column_labelled(r.columns, "Zone"));
  auto stored = db::list_worksheet_columns(conn, S);
  ASSERT_TRUE(stored);
  EXPECT_EQ(r.columns, *stored);
}

TEST_F(MarkupCommands, DeletingAnUnknownMarkupChangesNothingButAnswersChanged) {
  fill_caches();
  const auto world = app.world_epoch();
  const auto before = snapshot();
  auto r = tick_ok(MarkupChange::remove("nope", "H1"), S);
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
  auto r = tick_ok(MarkupChange::remove("a", "H1"), S);
  EXPECT_EQ(count("SELECT COUNT(*) FROM markups WHERE id = 'a'"), 0);
  EXPECT_EQ(engine_rows(S), file_rows(S));
  EXPECT_THAT(file_rows(S), ::testing::Not(::testing::Contains(row_of("a"))));
  EXPECT_EQ(r.world_epoch, world + 1);
  EXPECT_GT(app.shape_epoch(), shape);
}

// The answer is read after the change; when that read fails the command
// fails, but the change stands, in the file and in the engine alike, and
// the shape epoch moves for its row.
TEST_F(MarkupCommands, AFailedAnswerAfterTheChangeKeepsItInTheFileAndTheEngine) {
  column("bad", "custom", "Bad", R"({"kind":"user"})", 5);
  exec("UPDATE worksheet_columns SET source = X'7B7D' WHERE id = 'bad'");  // not text: the column list fails
  struct Case {
    const char* name;
    std::string id;
    std::function<QwResult<MarkupTickResponse>(const MarkupChange&)> run;
  };
  const Case cases[] = {
      {"one change", "n1", [&](const MarkupChange& c) { return tick(c, std::string("custom")); }},
      {"a batch", "n2",
       [&](const MarkupChange& c) {
         const std::vector<MarkupChange> batch{c};
         return commands::markups_apply_changes(app, batch, std::string("custom"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shape = app.shape_epoch();
    ASSERT_FALSE(c.run(MarkupChange::save(tick_markup(c.id, "H1", kLineA))));
    EXPECT_EQ(count("SELECT COUNT(*) FROM markups WHERE id = '" + c.id + "'"), 1);
    EXPECT_THAT(file_rows(S), ::testing::Contains(row_of(c.id)));
    EXPECT_EQ(engine_rows(S), file_rows(S));
    EXPECT_GT(app.shape_epoch(), shape);
  }
}

// A change reads the stored markup first: a stored text of it that is not
// UTF-8 refuses the change, naming the column, and nothing is deleted.
TEST_F(MarkupCommands, AStoredMarkupTextThatIsNotUtf8RefusesTheChange) {
  // The change runs on the application's own connection, so each damage is
  // committed and then undone from a copy of the rows.
  exec("PRAGMA foreign_keys = OFF");
  exec("CREATE TABLE markups_copy AS SELECT * FROM markups");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"UPDATE markups SET content_hash = CAST(X'48C0' AS TEXT) WHERE id = 'a'", "index: 1, name: content_hash"},
      {"UPDATE markups SET updated_at = CAST(X'74FF' AS TEXT) WHERE id = 'a'", "index: 10, name: updated_at"},
  };
  for (const auto& [damage, refused] : cases) {
    SCOPED_TRACE(damage);
    exec(damage);
    auto r = tick(MarkupChange::remove("a", "H1"), S);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Database error: Invalid UTF-8 text at " + std::string(refused));
    EXPECT_EQ(count("SELECT COUNT(*) FROM markups WHERE id = 'a'"), 1);
    exec("DELETE FROM markups");
    exec("INSERT INTO markups SELECT * FROM markups_copy");
  }
}

TEST_F(MarkupCommands, BulkPushOfUnknownIdsKeepsTheEpochAndTheMarkupRowsCache) {
  fill_caches();
  const auto world = app.world_epoch();
  auto r = tick_ok(MarkupChange::bulk("H1", {{"nope", 3.0, "m"}}), std::nullopt);
  EXPECT_EQ(r.world_epoch, world);
  EXPECT_TRUE(markup_rows_kept());  // a bulk push never clears it
  EXPECT_TRUE(dup_keys_kept());
}

TEST_F(MarkupCommands, TheShownSheetDecidesRowsColumnsAndCells) {
  // No sheet shown: the change lands all the same.
  auto none = tick_ok(MarkupChange::save(tick_markup("n1", "H1", kLineA)), std::nullopt);
  EXPECT_EQ(none.sheet_id, std::nullopt);
  EXPECT_THAT(none.rows, IsEmpty());
  EXPECT_THAT(none.columns, IsEmpty());
  EXPECT_THAT(none.cells, IsEmpty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM markups WHERE id = 'n1'"), 1);

  // Another sheet shown: its rows and columns, none of the projection's cells.
  auto other = tick_ok(MarkupChange::save(tick_markup("n2", "H1", kLineA)), "custom");
  EXPECT_EQ(other.sheet_id, "custom");
  ASSERT_EQ(other.rows.size(), 1u);
  EXPECT_EQ(other.rows[0].id, "cu1");
  EXPECT_THAT(other.cells, IsEmpty());

  // A sheet that is gone: empty, no error.
  auto gone = tick_ok(MarkupChange::save(tick_markup("n3", "H1", kLineA)), "deleted");
  EXPECT_THAT(gone.rows, IsEmpty());
  EXPECT_THAT(gone.columns, IsEmpty());
}

// Saves that move markups within and across pages, on both roads: the one
// that leaves the order alone when a markup is edited where it stands and
// the one that rewrites the whole order after every save. After each save
// the file, the engine and the answer hold the sheet's rows in the order the
// projection gives, and the shape epoch moves only when a row came or moved.
class TickRowOrder : public MarkupCommands, public ::testing::WithParamInterface<bool> {};

TEST_P(TickRowOrder, EverySaveLeavesTheRowsInProjectionOrder) {
  const commands::MarkupOrderKeptOffScope road(GetParam());
  auto at = [](std::string id, int page, std::string created, std::string data, std::string type = "line") {
    MarkupRow m = tick_markup(std::move(id), "H1", std::move(data), std::move(type));
    m.page = page;
    m.created_at = std::move(created);
    m.updated_at = m.created_at;
    return m;
  };
  constexpr const char* kLineB = R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":9,"y":0}})";
  constexpr const char* kDotMoved = R"({"type":"count","sessionId":"s1","x":5,"y":5})";
  struct Step {
    const char* what;
    MarkupRow markup;
    bool shape_moves;
  };
  const Step steps[] = {
      {"new b after a", at("b", 0, "2026-01-01 00:00:06", kLineA), true},
      {"new c on page 1", at("c", 1, "2026-01-01 00:00:01", kLineA), true},
      {"a edited where it stands", at("a", 0, "2026-01-01 00:00:05", kLineB), false},
      {"a moved to page 2, past c", at("a", 2, "2026-01-01 00:00:05", kLineA), true},
      {"a back to page 0, before b", at("a", 0, "2026-01-01 00:00:05", kLineB), true},
      {"b edited where it stands", at("b", 0, "2026-01-01 00:00:06", kLineB), false},
      {"a dot starts a session", at("d1", 0, "2026-01-01 00:00:00", kDot, "count"), true},
      {"the dot moved", at("d1", 0, "2026-01-01 00:00:00", kDotMoved, "count"), false},
      {"c edited where it stands", at("c", 1, "2026-01-01 00:00:01", kLineB), false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const auto shape = app.shape_epoch();
    auto r = tick_ok(MarkupChange::save(step.markup), S);
    auto projected = db::list_projected_rows(conn, S, "H1");
    ASSERT_TRUE(projected) << projected.error().message();
    std::vector<std::string> want;
    for (const db::WorksheetRow& w : *projected) want.push_back(w.id);
    EXPECT_EQ(file_rows(S), want);
    EXPECT_EQ(engine_rows(S), want);
    std::vector<std::string> answered;
    for (const db::WorksheetRow& w : r.rows) answered.push_back(w.id);
    EXPECT_EQ(answered, want);
    EXPECT_EQ(app.shape_epoch() != shape, step.shape_moves);
  }
  EXPECT_EQ(file_rows(S)[0], row_of("a"));
  EXPECT_EQ(file_rows(S)[2], row_of("c"));
}

INSTANTIATE_TEST_SUITE_P(Roads, TickRowOrder, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WholeOrderRewritten" : "KeptOrderLeft"; });

// A stroke after a stroke trusts what the first noted of the live sheet (its
// keys' columns, the rows its markups project) only while the file stands as
// that write left it. After every step, on either road, the answer holds what
// the file derives, and a reconcile reading every markup finds nothing to add.
class TickNotes : public MarkupCommands, public ::testing::WithParamInterface<bool> {};

TEST_P(TickNotes, EveryAnswerAndColumnMatchWhatTheFileDerives) {
  const db::LiveNotesOffScope road(GetParam());
  constexpr const char* kLinePhase =
      R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":50,"y":0},"meta":{"Room":"101","Phase":"2"}})";
  constexpr const char* kLineFloor = R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":20,"y":0},"meta":{"Floor":"3"}})";
  struct Step {
    const char* what;
    std::function<void()> run;
    std::optional<std::string> shown;
  };
  MarkupRow later_dot =
      tick_markup("d2", "H1", R"({"type":"count","sessionId":"s1","x":2,"y":2,"meta":{"Tag":"x"}})", "count");
  later_dot.created_at = "2026-01-01 00:00:09";
  MarkupTickResponse last;
  std::optional<std::string> shown;
  auto save = [&](MarkupRow m) { return [this, &last, &shown, m] { last = tick_ok(MarkupChange::save(m), shown); }; };
  const Step steps[] = {
      {"a edited where it stands", save(tick_markup("a", "H1", kLineZone)), S},
      {"a new markup after it", save(tick_markup("b", "H1", kLineA)), S},
      {"a's edit brings a new key", save(tick_markup("a", "H1", kLinePhase)), S},
      {"a batch adds a markup with a key of its own",
       [&] {
         const std::vector<MarkupChange> batch{MarkupChange::save(tick_markup("c", "H1", kLineFloor))};
         auto r = commands::markups_apply_changes(app, batch, shown);
         ASSERT_TRUE(r) << r.error().message();
         last = *r;
       },
       S},
      {"a dot starts a session", save(tick_markup("d1", "H1", kDot, "count")), S},
      // The series row takes its keys from its first dot: only this dot's
      // own read finds the new one.
      {"a later dot brings a key", save(later_dot), S},
      {"b edited where it stands", save(tick_markup("b", "H1", kLineZone)), S},
      {"b deleted", [&] { last = tick_ok(MarkupChange::remove("b", "H1"), shown); }, S},
      {"a user row comes", [&] { user_row("u9", S, 99); }, S},
      {"a edited, the user row shown after the markups", save(tick_markup("a", "H1", kLineA)), S},
      {"another sheet shown", save(tick_markup("a", "H1", kLineZone)), std::string("custom")},
      {"the live sheet shown again", save(tick_markup("a", "H1", kLinePhase)), S},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    shown = step.shown;
    last = MarkupTickResponse{};
    step.run();
    if (last.sheet_id) {
      auto rows = commands::active_sheet_rows(conn, *last.sheet_id);
      ASSERT_TRUE(rows) << rows.error().message();
      EXPECT_EQ(last.rows, *rows);
      auto cols = db::list_worksheet_columns(conn, *last.sheet_id);
      ASSERT_TRUE(cols) << cols.error().message();
      EXPECT_EQ(last.columns, *cols);
    }
    auto full = test_support::written(conn, [&](db::WriteTx& tx) {
      const db::LiveNotesOffScope every_markup(true);
      return db::reconcile_columns(tx, S, "H1");
    });
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_FALSE(*full);
  }
  auto cols = db::list_worksheet_columns(conn, S);
  ASSERT_TRUE(cols);
  for (const char* label : {"Zone", "Phase", "Floor", "Tag"}) EXPECT_TRUE(has_column_labelled(*cols, label)) << label;
  auto rows = commands::active_sheet_rows(conn, S);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 4u);  // a, c, the session and the user row
  EXPECT_EQ(rows->back().id, "u9");
}

INSTANTIATE_TEST_SUITE_P(Roads, TickNotes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "EveryMarkupRead" : "NotesTrusted"; });

TEST_F(MarkupCommands, ADocumentWithoutLiveSheetIsRefusedAndNothingStays) {
  const auto world = app.world_epoch();
  auto r = tick(MarkupChange::save(tick_markup("n", "H2", kLineA)), std::nullopt);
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
    QW_TRY(
        c.execute_batch(
            "CREATE TEMP TRIGGER detail_fault BEFORE INSERT ON markup_detail BEGIN SELECT RAISE(ABORT, 'injected'); END;"));
    return {};
  }));
  auto r = tick(MarkupChange::save(tick_markup("n", "H1", kLineZone)), S);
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
    QW_TRY(c.execute_batch("DROP TRIGGER temp.detail_fault"));
    return {};
  }));
  tick_ok(MarkupChange::save(tick_markup("n", "H1", kLineZone)), S);
  EXPECT_EQ(engine_rows(S), file_rows(S));
}

// ----------------------------------------------------------------- batch

TEST_F(MarkupCommands, BatchRefusesABulkPushBeforeAnyWrite) {
  const auto before = dump("SELECT id FROM markups ORDER BY id");
  const std::vector<MarkupChange> batch{MarkupChange::save(tick_markup("n", "H1", kLineA)),
                                             MarkupChange::bulk("H1", {})};
  auto r = commands::markups_apply_changes(app, batch, S);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(r.error().message(), "Invalid argument: markups_apply_changes carries Save/Delete only");
  EXPECT_EQ(dump("SELECT id FROM markups ORDER BY id"), before);
}

TEST_F(MarkupCommands, BatchSavesAndDeletesInOneStep) {
  fill_caches();
  const auto world = app.world_epoch();
  const std::vector<MarkupChange> batch{MarkupChange::save(tick_markup("n", "H1", kLineZone)),
                                             MarkupChange::remove("a", "H1"),
                                             MarkupChange::save(tick_markup("d", "H1", kDot, "count"))};
  auto r = commands::markups_apply_changes(app, batch, S);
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
  const std::vector<MarkupChange> batch{MarkupChange::remove("x", "H1"),
                                             MarkupChange::remove("y", "H1")};
  auto r = commands::markups_apply_changes(app, batch, std::nullopt);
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
  const MarkupChange resave = MarkupChange::save(tick_markup("a", "H1", kLineA));
  ASSERT_TRUE(commands::markups_apply_changes(app, std::vector{resave}, std::nullopt));
  const auto g0 = generation();
  ASSERT_TRUE(commands::markups_apply_changes(app, std::vector{resave}, std::nullopt));
  const auto one = generation() - g0;
  ASSERT_TRUE(commands::markups_apply_changes(app, std::vector{resave, resave}, std::nullopt));
  EXPECT_EQ(generation() - g0 - one, one);
}

TEST_F(MarkupCommands, BatchFailureRollsBackEveryChangeAndReReadsTheEngine) {
  const auto before_rows = file_rows(S);
  const std::vector<MarkupChange> batch{MarkupChange::save(tick_markup("n", "H1", kLineA)),
                                             MarkupChange::save(tick_markup("m", "H2", kLineA))};
  auto r = commands::markups_apply_changes(app, batch, S);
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

// ------------------------------------------------------------- extrusion

constexpr const char* kSquare =
    R"({"type":"polygon","points":[{"x":0,"y":0},{"x":72,"y":0},{"x":72,"y":72},{"x":0,"y":72}]})";

class ExtrusionCommands : public MarkupCommands {
 protected:
  void SetUp() override {
    MarkupCommands::SetUp();
    // The polygon and a count dot on the live sheet, and a markup of a
    // document without one, reached through a row of the custom sheet.
    tick_ok(MarkupChange::save(tick_markup("p", "H1", kSquare, "polygon")), std::nullopt);
    tick_ok(MarkupChange::save(tick_markup("d", "H1", kDot, "count")), std::nullopt);
    markup("orphan", "H2", 0, "line", kLineA);
    exec("INSERT INTO worksheet_rows (id, worksheet_id, markup_id, link_mode, source, position) "
         "VALUES ('orow', 'custom', 'orphan', 'linked', 'user', 1)");
  }
  std::string stored_extrusion(std::string_view id) {
    auto d = dump("SELECT markup_height, markup_wall_thickness FROM markups WHERE id = '" + std::string(id) + "'");
    return d.empty() ? "<none>" : d[0];
  }
  std::size_t undo_depth() {
    std::size_t n = 0;
    (void)app.with_spreadsheet([&](const state::Spreadsheet& ss) -> QwResult<void> {
      n = ss.undo.undo_stack().size();
      return {};
    });
    return n;
  }
  std::vector<cascade::record_ops::inverse::SetMarkupExtrusion> top_inverses() {
    std::vector<cascade::record_ops::inverse::SetMarkupExtrusion> out;
    (void)app.with_spreadsheet([&](const state::Spreadsheet& ss) -> QwResult<void> {
      if (ss.undo.undo_stack().empty()) return {};
      for (const auto& op : ss.undo.undo_stack().back().ops)
        if (const auto* e = std::get_if<cascade::record_ops::inverse::SetMarkupExtrusion>(&op)) out.push_back(*e);
      return {};
    });
    return out;
  }
  MarkupTickResponse set(std::string_view id, std::optional<double> h, std::optional<double> w,
                         std::optional<std::string> active = std::nullopt) {
    auto r = commands::markup_extrusion_set(app, id, h, w, active);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(MarkupTickResponse{});
  }
  // The live cell of the polygon's row in the column bound to `var`.
  std::string live_raw(std::string_view var) {
    auto cols = db::list_worksheet_columns(conn, S);
    EXPECT_TRUE(cols);
    for (const auto& c : *cols) {
      const auto* e = std::get_if<db::ColumnSource::Engine>(&c.source.v);
      if (e == nullptr || e->var != var) continue;
      auto d = dump("SELECT raw FROM worksheet_cells WHERE row_id = '" + row_of("p") + "' AND col_id = '" + c.id + "'");
      return d.empty() ? "<none>" : d[0];
    }
    return "<no column>";
  }
};

std::vector<std::string> kinds_of(const std::vector<commands::MarkupMeasure>& set) {
  std::vector<std::string> out;
  for (const auto& m : set) out.push_back(m.kind);
  return out;
}

TEST_F(ExtrusionCommands, MeasuresFollowTheExtrusion) {
  auto none = commands::markups_measures(app, "p");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_THAT(kinds_of(none->measures), ElementsAre("Area", "Perimeter"));

  set("p", 3.0, std::nullopt);
  auto h = commands::markups_measures(app, "p");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->height, 3.0);
  EXPECT_EQ(h->wall_thickness, std::nullopt);
  EXPECT_THAT(kinds_of(h->measures), ElementsAre("Area", "Perimeter", "Volume", "WallArea"));

  set("p", 3.0, 0.2);
  auto hw = commands::markups_measures(app, "p");
  ASSERT_TRUE(hw);
  EXPECT_THAT(kinds_of(hw->measures), ElementsAre("Area", "Perimeter", "Volume", "WallArea", "WallVolume"));
  // The panel's figures are the grid's.
  EXPECT_EQ(hw->measures[0].unit, "m²");
}

TEST_F(ExtrusionCommands, MeasuresOfUnknownAndUnscaledMarkups) {
  auto unknown = commands::markups_measures(app, "nope");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, commands::MarkupMeasures{});

  exec("UPDATE markups SET page = 1, markup_height = 2.5 WHERE id = 'p'");  // page 1 has no scale
  auto unscaled = commands::markups_measures(app, "p");
  ASSERT_TRUE(unscaled);
  EXPECT_EQ(unscaled->height, 2.5);
  EXPECT_THAT(unscaled->measures, IsEmpty());
}

TEST_F(ExtrusionCommands, ARealChangeWritesReprojectsAndPushesOneUndoEntry) {
  const auto world = app.world_epoch();
  fill_caches();
  ASSERT_EQ(live_raw("Volume"), "<none>");
  auto r = set("p", 3.0, std::nullopt, S);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.world_epoch, world + 1);
  EXPECT_EQ(r.sheet_id, S);
  EXPECT_FALSE(r.rows.empty());
  EXPECT_EQ(stored_extrusion("p"), "3.0|NULL|");
  EXPECT_NE(live_raw("Volume"), "<none>");
  EXPECT_EQ(undo_depth(), 1u);
  EXPECT_THAT(top_inverses(), ElementsAre(cascade::record_ops::inverse::SetMarkupExtrusion{"p", {}, {}}));
  EXPECT_FALSE(dup_keys_kept());
  EXPECT_TRUE(markup_rows_kept());

  // The same values again: nothing to record.
  auto again = set("p", 3.0, std::nullopt);
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(again.world_epoch, world + 1);
  EXPECT_EQ(undo_depth(), 1u);
}

// The answer is read after the commit; when that read fails the change is
// still made, and the duplicate keys computed from the markup still go.
TEST_F(ExtrusionCommands, AFailedAnswerAfterTheCommitStillDropsTheDuplicateKeys) {
  column("bad", "custom", "Bad", R"({"kind":"user"})", 5);
  exec("UPDATE worksheet_columns SET source = X'7B7D' WHERE id = 'bad'");  // not text: the column list fails
  fill_caches();
  auto r = commands::markup_extrusion_set(app, "p", 3.0, std::nullopt, std::string("custom"));
  ASSERT_FALSE(r);
  EXPECT_EQ(stored_extrusion("p"), "3.0|NULL|");
  EXPECT_EQ(undo_depth(), 1u);
  EXPECT_FALSE(dup_keys_kept());
}

struct ClearCase {
  const char* name;
  std::optional<double> height;
  friend void PrintTo(const ClearCase& c, std::ostream* os) { *os << c.name; }
};

class ExtrusionClears : public ExtrusionCommands, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(ExtrusionClears, StoresNullAndRecordsThePriorValue) {
  set("p", 2.0, std::nullopt);
  auto r = set("p", GetParam().height, std::nullopt);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(stored_extrusion("p"), "NULL|NULL|");
  EXPECT_THAT(top_inverses(), ElementsAre(cascade::record_ops::inverse::SetMarkupExtrusion{"p", 2.0, {}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtrusionClears,
                         ::testing::Values(ClearCase{"Zero", 0.0}, ClearCase{"Negative", -1.0},
                                           ClearCase{"NaN", std::numeric_limits<double>::quiet_NaN()},
                                           ClearCase{"Null", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExtrusionCommands, ACountDotChangesItsColumnsOnly) {
  const auto world = app.world_epoch();
  auto r = set("d", 1.0, std::nullopt, S);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.world_epoch, world + 1);
  EXPECT_THAT(r.cells, IsEmpty());
  EXPECT_EQ(stored_extrusion("d"), "1.0|NULL|");
  EXPECT_EQ(engine_rows(S), file_rows(S));
}

TEST_F(ExtrusionCommands, UnknownIdAndMissingLiveSheet) {
  auto unknown = set("nope", 1.0, std::nullopt);
  EXPECT_FALSE(unknown.changed);
  EXPECT_EQ(undo_depth(), 0u);

  const auto world = app.world_epoch();
  auto r = commands::markup_extrusion_set(app, "orphan", 1.0, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::WorksheetNotFound);
  EXPECT_EQ(stored_extrusion("orphan"), "NULL|NULL|");
  EXPECT_EQ(app.world_epoch(), world);
  EXPECT_EQ(undo_depth(), 0u);
}

// ------------------------------------------------------- typed extrusion

struct LengthCase {
  const char* raw;
  UnitSystem system;
  std::optional<double> metres;
};

TEST(ParseLengthInput, ReadsTheProjectUnitWithADecimalComma) {
  const LengthCase cases[] = {
      {"1,5", UnitSystem::Metric, 1.5},
      {"2,5", UnitSystem::Imperial, 0.762},
      {"1,000.5", UnitSystem::Metric, std::nullopt},
      {" 3 ", UnitSystem::Metric, 3.0},
      {"\u00a03\u2003", UnitSystem::Metric, 3.0},
      {"", UnitSystem::Metric, std::nullopt},
      {"   ", UnitSystem::Metric, std::nullopt},
      {"abc", UnitSystem::Metric, std::nullopt},
      {"4m", UnitSystem::Metric, std::nullopt},
      {"10", UnitSystem::Imperial, 3.048},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.raw);
    auto v = commands::parse_length_input(c.raw, c.system);
    ASSERT_EQ(v.has_value(), c.metres.has_value());
    if (v) {
      EXPECT_NEAR(*v, *c.metres, 1e-12);
    }
  }
}

TEST_F(ExtrusionCommands, TypingIntoAnExtrusionCellWritesTheMarkup) {
  const auto world = app.world_epoch();
  auto r = commands::extrusion_cell_edit(app, row_of("p"), state::ExtrusionField::Height, "1,5");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(stored_extrusion("p"), "1.5|NULL|");
  EXPECT_EQ(app.world_epoch(), world + 1);
  EXPECT_EQ(undo_depth(), 1u);

  // Wall thickness keeps the height; the same text again changes nothing.
  ASSERT_TRUE(commands::extrusion_cell_edit(app, row_of("p"), state::ExtrusionField::WallThickness, "0.25"));
  EXPECT_EQ(stored_extrusion("p"), "1.5|0.25|");
  auto same = commands::extrusion_cell_edit(app, row_of("p"), state::ExtrusionField::WallThickness, " 0.25 ");
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_EQ(undo_depth(), 2u);
  EXPECT_EQ(app.world_epoch(), world + 2);

  // Text that is no number clears the field.
  ASSERT_TRUE(commands::extrusion_cell_edit(app, row_of("p"), state::ExtrusionField::Height, "x"));
  EXPECT_EQ(stored_extrusion("p"), "NULL|0.25|");

  auto user_row_edit = commands::extrusion_cell_edit(app, "cu1", state::ExtrusionField::Height, "2");
  ASSERT_TRUE(user_row_edit);
  EXPECT_FALSE(*user_row_edit);
}

TEST_F(ExtrusionCommands, APasteIsOneEntryOrNothing) {
  auto paste = [&](std::vector<commands::ExtrusionCellEdit> edits) {
    return app.with_spreadsheet_mut(
        [&](state::Spreadsheet& ss, db::WriteTx& write) { return commands::apply_extrusion_paste(ss, write, edits); });
  };
  const auto world = app.world_epoch();
  auto both = paste({{row_of("p"), state::ExtrusionField::Height, "2"},
                     {row_of("p"), state::ExtrusionField::WallThickness, "0,3"},
                     {"cu1", state::ExtrusionField::Height, "9"}});
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_TRUE(*both);
  EXPECT_EQ(stored_extrusion("p"), "2.0|0.3|");
  EXPECT_EQ(undo_depth(), 1u);
  using Inv = cascade::record_ops::inverse::SetMarkupExtrusion;
  EXPECT_THAT(top_inverses(), ElementsAre(Inv{"p", {}, {}}, Inv{"p", 2.0, {}}));
  EXPECT_EQ(app.world_epoch(), world);  // the paste moves the epoch itself

  // The second edit fails: the first is undone with it.
  auto failing = paste({{row_of("p"), state::ExtrusionField::Height, "5"},
                        {"orow", state::ExtrusionField::Height, "1"}});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().kind(), ErrorKind::WorksheetNotFound);
  EXPECT_EQ(stored_extrusion("p"), "2.0|0.3|");
  EXPECT_EQ(stored_extrusion("orphan"), "NULL|NULL|");
  EXPECT_EQ(undo_depth(), 1u);
  EXPECT_EQ(engine_rows(S), file_rows(S));

  auto empty = paste({});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

// ------------------------------------------------------------ page scales

class ScaleCommands : public MarkupCommands {
 protected:
  std::vector<std::string> scales(std::string_view hash = "H1") {
    return dump("SELECT page, ratio, unit FROM page_scales WHERE content_hash = '" + std::string(hash) +
                "' ORDER BY page");
  }
  std::string quantity_of_a() {
    auto d = dump("SELECT c.raw FROM worksheet_cells c JOIN worksheet_columns k ON k.id = c.col_id AND "
                  "k.worksheet_id = c.worksheet_id WHERE c.row_id = '" + row_of("a") +
                  "' AND k.label = 'Quantity'");
    return d.empty() ? "<none>" : d[0];
  }
};

TEST_F(ScaleCommands, SettingAPageReplacesItsScaleAndReDerivesTheSheet) {
  fill_caches();
  const auto world = app.world_epoch();
  const std::string before = quantity_of_a();
  auto r = commands::page_scale_set(app, db::PageScale{"H1", 0, 100, "m"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->world_epoch, world + 1);
  EXPECT_EQ(r->prior, (std::vector<db::PageScale>{{"H1", 0, 48, "ft"}}));
  EXPECT_EQ(scales(), (std::vector<std::string>{"0|100.0|m|"}));
  EXPECT_NE(quantity_of_a(), before);
  EXPECT_EQ(engine_rows(S), file_rows(S));
  EXPECT_FALSE(markup_rows_kept());
  EXPECT_FALSE(dup_keys_kept());
}

TEST_F(ScaleCommands, SetAllCoversExactlyTheFirstPages) {
  exec("INSERT INTO page_scales (content_hash, page, ratio, unit) VALUES ('H1', 5, 96, 'in')");
  auto r = commands::page_scale_set_all(app, "H1", 3, 50, "m");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->prior.size(), 2u);
  EXPECT_EQ(scales(), (std::vector<std::string>{"0|50.0|m|", "1|50.0|m|", "2|50.0|m|"}));
}

// A scale stored before units were checked still reads and is put back by
// a restore: only new scales are refused.
TEST_F(ScaleCommands, AStoredUnknownUnitStillReadsAndRestores) {
  exec("INSERT INTO page_scales (content_hash, page, ratio, unit) VALUES ('H1', 3, 10, 'furlong')");
  auto list = commands::page_scales_list(app, "H1");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->back(), (db::PageScale{"H1", 3, 10, "furlong"}));
  const std::vector<db::PageScalePatchEntry> entries{{4, db::PageScaleValue{12, "furlong"}}};
  auto r = commands::page_scales_restore(app, "H1", entries);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(scales(), (std::vector<std::string>{"0|48.0|ft|", "3|10.0|furlong|", "4|12.0|furlong|"}));
}

TEST_F(ScaleCommands, RestoreAppliesEntriesInOrder) {
  exec("INSERT INTO page_scales (content_hash, page, ratio, unit) VALUES ('H1', 2, 96, 'in')");
  const std::vector<db::PageScalePatchEntry> entries{{2, std::nullopt}, {1, db::PageScaleValue{20, "m"}}};
  auto r = commands::page_scales_restore(app, "H1", entries);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, app.world_epoch());
  EXPECT_EQ(scales(), (std::vector<std::string>{"0|48.0|ft|", "1|20.0|m|"}));
}

// Every refusal comes before a write: the scales, the sheet and both epochs
// stay as they were.
struct ScaleRefusal {
  const char* name;
  std::function<QwResult<std::uint64_t>(AppState&)> write;
  const char* message;
  friend void PrintTo(const ScaleRefusal& c, std::ostream* os) { *os << c.name; }
};

class ScaleRefusals : public ScaleCommands, public ::testing::WithParamInterface<ScaleRefusal> {};

TEST_P(ScaleRefusals, WriteNothingAndMoveNoEpoch) {
  exec("INSERT INTO page_scales (content_hash, page, ratio, unit) VALUES ('H1', 2, 96, 'in')");
  const auto before = scales();
  const auto sheet_before = snapshot();
  const auto world = app.world_epoch();
  const auto shape = app.shape_epoch();
  auto r = GetParam().write(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr(GetParam().message));
  EXPECT_EQ(scales(), before);
  EXPECT_EQ(snapshot(), sheet_before);
  EXPECT_EQ(app.world_epoch(), world);
  EXPECT_EQ(app.shape_epoch(), shape);
  EXPECT_EQ(engine_rows(S), file_rows(S));
}

QwResult<std::uint64_t> epoch_of(QwResult<commands::PageScaleWriteReceipt> r) {
  QW_TRY(r);
  return r->world_epoch;
}

const ScaleRefusal kScaleRefusals[] = {
    {"RestoreWithANegativePage",
     [](AppState& a) {
       return commands::page_scales_restore(
           a, "H1", {{2, std::nullopt}, {-1, db::PageScaleValue{48, "ft"}}});
     },
     "page_scales patch page must be >= 0"},
    {"RestoreWithABlankUnit",
     [](AppState& a) { return commands::page_scales_restore(a, "H1", {{0, db::PageScaleValue{48, "   "}}}); },
     "page_scales patch unit must be non-empty"},
    {"RestoreOfNothing", [](AppState& a) { return commands::page_scales_restore(a, "H1", {}); },
     "page_scales_restore entries must be non-empty"},
    {"SetWithZeroRatio", [](AppState& a) { return epoch_of(commands::page_scale_set(a, {"H1", 0, 0, "ft"})); },
     "ratio"},
    {"SetWithNaNRatio",
     [](AppState& a) {
       return epoch_of(commands::page_scale_set(a, {"H1", 0, std::numeric_limits<double>::quiet_NaN(), "ft"}));
     },
     "ratio"},
    {"SetWithBlankUnit", [](AppState& a) { return epoch_of(commands::page_scale_set(a, {"H1", 0, 48, " "})); },
     "unit"},
    {"SetAllWithBadRatio",
     [](AppState& a) { return epoch_of(commands::page_scale_set_all(a, "H1", 3, -2, "ft")); }, "ratio"},
    {"SetAllWithBlankUnit", [](AppState& a) { return epoch_of(commands::page_scale_set_all(a, "H1", 3, 48, "")); },
     "unit"},
    {"SetWithAnUnknownUnit",
     [](AppState& a) { return epoch_of(commands::page_scale_set(a, {"H1", 0, 48, "furlong"})); },
     "page_scale_set unit must be one of mm, cm, m, km, in, ft, yd (got \"furlong\")"},
    {"SetWithAUnitInAnotherCase",
     [](AppState& a) { return epoch_of(commands::page_scale_set(a, {"H1", 0, 48, "FT"})); }, "(got \"FT\")"},
    {"SetAllWithAnUnknownUnit",
     [](AppState& a) { return epoch_of(commands::page_scale_set_all(a, "H1", 3, 48, "furlong")); },
     "page_scale_set_all unit must be one of mm, cm, m, km, in, ft, yd (got \"furlong\")"},
    {"SetAllBeyondThePageCap",
     [](AppState& a) { return epoch_of(commands::page_scale_set_all(a, "H1", db::kMaxScalePages + 1, 48, "ft")); },
     ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, ScaleRefusals, ::testing::ValuesIn(kScaleRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScaleCommands, AVersionWithoutLiveSheetStillMovesTheWorldEpoch) {
  const auto world = app.world_epoch();
  const auto shape = app.shape_epoch();
  auto r = commands::page_scale_set(app, db::PageScale{"H2", 0, 48, "ft"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->world_epoch, world + 1);
  EXPECT_EQ(app.shape_epoch(), shape);
  EXPECT_EQ(scales("H2"), (std::vector<std::string>{"0|48.0|ft|"}));
}

TEST_F(ScaleCommands, AnUnknownVersionIsNamedAndLeavesNothingBehind) {
  const auto world = app.world_epoch();
  for (auto r : {commands::page_scale_set(app, db::PageScale{"nope", 0, 48, "ft"}),
                 commands::page_scale_set_all(app, "nope", 2, 48, "ft")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::VersionNotFound);
    EXPECT_EQ(r.error().message(), "No version found for hash: nope");
  }
  EXPECT_THAT(scales("nope"), IsEmpty());
  EXPECT_EQ(app.world_epoch(), world);
}

TEST_F(ScaleCommands, ReadsGoThroughTheStore) {
  auto list = commands::page_scales_list(app, "H1");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<db::PageScale>{{"H1", 0, 48, "ft"}}));
  auto none = commands::page_scale_get(app, "H1", 1);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

// ----------------------------------------------------------- reconversion

// A line of 72 pt with its own ruler of 0.01 m per point, on a page scaled
// 1:48 in metres. In feet the ruler is 0.01 / 0.3048 ft per point, and the
// line 0.72 m = 2.3622047244094486 ft.
constexpr const char* kRuled =
    R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":72,"y":0},)"
    R"("scaleOverride":{"unit":"m","pdfPointToReal":0.01,"precision":2,"scaleLabel":"1:100"}})";
constexpr const char* kRuledInFeet =
    R"({"p1":{"x":0,"y":0},"p2":{"x":72,"y":0},"scaleOverride":{"pdfPointToReal":0.03280839895013123,)"
    R"("precision":2,"scaleLabel":"1:100","unit":"ft"},"type":"line"})";

class Reconvert : public MarkupCommands {
 protected:
  void SetUp() override {
    MarkupCommands::SetUp();
    exec("UPDATE page_scales SET unit = 'm' WHERE content_hash = 'H1'");
    tick_ok(MarkupChange::save(tick_markup("r", "H1", kRuled)), std::nullopt);
    exec("INSERT INTO project (key, value) VALUES ('unit_system', 'metric') ON CONFLICT(key) DO UPDATE SET value = "
         "'metric'");
  }
  commands::ReconvertResponse run(std::string_view target) {
    auto r = commands::markups_reconvert_units(app, target);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(commands::ReconvertResponse{});
  }
  std::vector<std::string> unit_system() { return dump("SELECT value FROM project WHERE key = 'unit_system'"); }
};

TEST_F(Reconvert, FlippingToImperialRelabelsAndReDerivesEverything) {
  fill_caches();
  const auto world = app.world_epoch();
  auto r = run("imperial");
  EXPECT_EQ(unit_system(), (std::vector<std::string>{"imperial|"}));
  EXPECT_EQ(r.scales_relabeled, 1u);
  EXPECT_EQ(r.inspected, 2u);  // a and r, the live sheet's markups
  EXPECT_EQ(r.converted, 2u);
  ASSERT_EQ(r.relabeled_overrides.size(), 1u);
  const auto& o = r.relabeled_overrides[0];
  EXPECT_EQ(o, (commands::RelabeledOverride{"r", "H1", 0.03280839895013123, "ft", 2.0, "1:100"}));
  EXPECT_EQ(dump("SELECT data FROM markups WHERE id = 'r'"), (std::vector<std::string>{std::string(kRuledInFeet) + "|"}));
  EXPECT_EQ(dump("SELECT data FROM markup_detail WHERE row_id = '" + row_of("r") + "'"),
            (std::vector<std::string>{std::string(kRuledInFeet) + "|"}));
  EXPECT_EQ(r.world_epoch, world + 1);
  EXPECT_FALSE(dup_keys_kept());

  auto m = commands::markups_measures(app, "r");
  ASSERT_TRUE(m);
  ASSERT_FALSE(m->measures.empty());
  EXPECT_EQ(m->measures[0].unit, "ft");
  EXPECT_NEAR(m->measures[0].quantity, 2.3622047244094486, 1e-12);
  EXPECT_EQ(engine_rows(S), file_rows(S));

  // Once there, a repeat writes nothing and moves nothing.
  fill_caches();
  auto again = run("imperial");
  EXPECT_EQ(again.converted, 0u);
  EXPECT_EQ(again.inspected, 0u);
  EXPECT_EQ(again.scales_relabeled, 0u);
  EXPECT_THAT(again.relabeled_overrides, IsEmpty());
  EXPECT_EQ(again.world_epoch, world + 1);
  EXPECT_TRUE(dup_keys_kept());
}

TEST_F(Reconvert, OnlyTheExactTargetTextsAreAccepted) {
  for (const char* bad : {"Metric", "IMPERIAL", "", "metric "}) {
    auto r = commands::markups_reconvert_units(app, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(),
              std::string("Invalid argument: unit_system must be 'metric' or 'imperial', got '") + bad + "'");
  }
  EXPECT_EQ(unit_system(), (std::vector<std::string>{"metric|"}));
}

TEST_F(Reconvert, AMissingSettingReadsAsMetricAndIsWritten) {
  exec("DELETE FROM project WHERE key = 'unit_system'");
  auto r = run("imperial");
  EXPECT_EQ(unit_system(), (std::vector<std::string>{"imperial|"}));
  EXPECT_EQ(r.converted, r.inspected);
  EXPECT_EQ(r.converted, 2u);
}

TEST_F(Reconvert, SameSystemRelabelsOtherUnitsWithoutAFlip) {
  // Metric already, but the ruler is in centimetres and the scale in feet.
  exec("UPDATE markups SET data = json_set(data, '$.scaleOverride.unit', 'cm') WHERE id = 'r'");
  exec("UPDATE page_scales SET unit = 'ft' WHERE content_hash = 'H1'");
  auto r = run("metric");
  EXPECT_EQ(r.converted, 0u);
  EXPECT_EQ(r.scales_relabeled, 1u);
  EXPECT_EQ(r.inspected, 2u);  // a relabelled scale re-derives the sheets
  ASSERT_EQ(r.relabeled_overrides.size(), 1u);
  EXPECT_NEAR(r.relabeled_overrides[0].pdf_point_to_real, 0.0001, 1e-18);
}

// ------------------------------------------------------------ shape epoch

class ShapeEpochFollowsTheRows;

struct ShapeCase {
  const char* name;
  std::function<void(ShapeEpochFollowsTheRows&)> arrange;  // before the cache is filled
  std::function<void(ShapeEpochFollowsTheRows&)> act;
  friend void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }
};

class ShapeEpochFollowsTheRows : public MarkupCommands, public ::testing::WithParamInterface<ShapeCase> {
 public:
  using MarkupCommands::app;
  // A markup stored behind the live sheet's back: the command under test
  // re-derives the sheet and adds its row.
  void unprojected_markup(std::string_view data = kLineA) { markup("n", "H1", 0, "line", data, "2026-01-01 00:00:09"); }
  void run_tick(const MarkupChange& c) { tick_ok(c, std::nullopt); }
};

// Every command that changes a live sheet's rows (adds, removes or moves
// them) raises the shape epoch, and only after its commit: the shape a
// solve reads afterwards, at the current epoch, is the file's.
TEST_P(ShapeEpochFollowsTheRows, SolvesAfterTheCommandSeeTheNewRows) {
  const ShapeCase& c = GetParam();
  c.arrange(*this);
  ASSERT_NE(spreadsheet::shape_cache(app, conn, app.shape_epoch(), S), nullptr);  // an earlier solve
  const auto before = file_rows(S);
  {
    const test_support::SolveAtEachShapeBumpScope solves(app, test_support::open_connection(dir_.path() / "p.qw"), S);
    c.act(*this);
  }
  ASSERT_NE(file_rows(S), before) << "the command must change the rows";
  auto shape = spreadsheet::shape_cache(app, conn, app.shape_epoch(), S);
  ASSERT_NE(shape, nullptr);
  EXPECT_EQ(shape->layout->rows(), file_rows(S));
}

constexpr const char* kLineOnWalls =
    R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":72,"y":0},"meta":{"qw_layer":"Walls"}})";

INSTANTIATE_TEST_SUITE_P(
    Commands, ShapeEpochFollowsTheRows,
    ::testing::Values(
        ShapeCase{"TickAddsARow", [](ShapeEpochFollowsTheRows&) {},
                  [](ShapeEpochFollowsTheRows& t) { t.run_tick(MarkupChange::save(tick_markup("n", "H1", kLineA))); }},
        ShapeCase{"TickMovesAMarkupToAnotherPage",
                  [](ShapeEpochFollowsTheRows& t) { t.run_tick(MarkupChange::save(tick_markup("b", "H1", kLineA))); },
                  [](ShapeEpochFollowsTheRows& t) {
                    MarkupRow moved = tick_markup("a", "H1", kLineA);
                    moved.created_at = "2026-01-01 00:00:00";
                    moved.page = 1;
                    t.run_tick(MarkupChange::save(moved));
                  }},
        ShapeCase{"Batch", [](ShapeEpochFollowsTheRows&) {},
                  [](ShapeEpochFollowsTheRows& t) {
                    const std::vector<MarkupChange> batch{MarkupChange::save(tick_markup("n", "H1", kLineA))};
                    auto r = commands::markups_apply_changes(t.app, batch, std::nullopt);
                    ASSERT_TRUE(r) << r.error().message();
                  }},
        ShapeCase{"PageScaleSet", [](ShapeEpochFollowsTheRows& t) { t.unprojected_markup(); },
                  [](ShapeEpochFollowsTheRows& t) {
                    auto r = commands::page_scale_set(t.app, db::PageScale{"H1", 0, 96, "ft"});
                    ASSERT_TRUE(r) << r.error().message();
                  }},
        ShapeCase{"LayerSweep",
                  [](ShapeEpochFollowsTheRows& t) {
                    ASSERT_TRUE(commands::layers_list(t.app));
                    t.unprojected_markup(kLineOnWalls);
                  },
                  [](ShapeEpochFollowsTheRows& t) {
                    auto r = commands::layers_rename(t.app, "Walls", "Shell");
                    ASSERT_TRUE(r) << r.error().message();
                  }},
        ShapeCase{"UnitSwitch", [](ShapeEpochFollowsTheRows& t) { t.unprojected_markup(); },
                  [](ShapeEpochFollowsTheRows& t) {
                    auto r = commands::markups_reconvert_units(t.app, "imperial");
                    ASSERT_TRUE(r) << r.error().message();
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qw::app::markup_commands_test

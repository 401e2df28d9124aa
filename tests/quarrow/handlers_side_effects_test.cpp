// What each successful sheet, column, row and preset command leaves behind
// when called through the dispatch: undo entries, the world and shape epoch
// reasons, and the caches it drops. One project, one table of calls run in
// order, each row stating the command's effects.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "quarrow/commands/app_handle.hpp"
#include "quarrow/commands/project.hpp"
#include "quarrow/commands/worksheet.hpp"
#include "quarrow/commands/worksheet_admin.hpp"
#include "quarrow/dispatch/invoke.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/lifecycle.hpp"
#include "quarrow/trace.hpp"
#include "tests/quarrow/support/dispatch_harness.hpp"
#include "tests/quarrow/support/event_recorder.hpp"
#include "tests/quarrow/support/state_fakes.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::dispatch {
namespace {

using base::sql::Connection;

// Collects the answers in memory. Both outcomes go into one list, so its length shows whether a
// command answered exactly once, and the flag tells success from refusal.
struct SideEffectsAnswer final : Responder {
  void resolve(std::string json) override { answers.push_back({true, std::move(json)}); }
  void reject(std::string json) override { answers.push_back({false, std::move(json)}); }
  struct Item {
    bool resolved;
    std::string json;
  };
  std::vector<Item> answers;
};

// Arranges one project and keeps the ids of its sheets and presets under tokens. For each table
// row the test expands the tokens, fills the caches, makes the call through the dispatch and
// compares what changed.
class HandlersSideEffects : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_.dir = dir_.path();
    ASSERT_TRUE(commands::project_create(state_, services_, (dir_.path() / "p.qw").string(), "P"));
    // One document with one version for each hash. The live sheets start on hash-a and hash-r; the
    // table uses hash-b to create a sheet, hash-c to move one and hash-e to ensure one.
    for (const char* h : {"hash-a", "hash-b", "hash-c", "hash-e", "hash-r"}) {
      // The document goes in first, because the version row refers to it by id.
      sql("INSERT INTO documents (id, display_name) VALUES (?1, ?2)", std::string("doc-") + h,
          std::string("Drawing ") + h);
      sql("INSERT INTO versions (content_hash, document_id, position, created_at) VALUES (?1, ?2, 1, '2026-01-01')",
          std::string(h), std::string("doc-") + h);
    }
    // The braces are part of the key, so a token can stand inside the JSON of a call and be
    // replaced there as a whole.
    ids_["{sheet}"] = create("Takeoff", "custom", std::nullopt);
    ids_["{other}"] = create("Other", "custom", std::nullopt);
    ids_["{scratch}"] = create("Scratch", "custom", std::nullopt);
    ids_["{target}"] = create("Preset target", "custom", std::nullopt);
    ids_["{live}"] = create("Plan A", "live", "hash-a");
    ids_["{reconciled}"] = create("Plan R", "live", "hash-r");
    // A property the reconcile will want a column for.
    sql("INSERT INTO markups (id, content_hash, page, type, data, created_at, updated_at)"
        " VALUES ('m1', 'hash-r', 0, 'rectangle', '{\"meta\":{\"Zone\":\"North\"}}', '2026-01-01', '2026-01-01')");

    db::WorksheetColumn qty;
    // A fixed id, so the width and wrap rows of the table can name this column directly.
    qty.id = "c1";
    qty.worksheet_id = ids_["{sheet}"];
    qty.label = "Qty";
    ASSERT_TRUE(commands::worksheet_columns_upsert(state_, qty));
    // Two rows to begin with. The table adds a third and deletes the first, and the height call
    // after that still needs a row to work on.
    ASSERT_TRUE(commands::worksheet_rows_add(state_, ids_["{sheet}"]));
    ASSERT_TRUE(commands::worksheet_rows_add(state_, ids_["{sheet}"]));

    // The two presets differ in the default formula. Applying the one that has it leaves an undo
    // entry, applying the plain one leaves none.
    auto with_formula = commands::column_presets_save(
        state_, "With formula",
        R"([{"label":"B","source":{"kind":"user"}},{"label":"N","source":{"kind":"user"},"default_formula":"=7"}])");
    ASSERT_TRUE(with_formula);
    ids_["{formula_preset}"] = with_formula->id;
    auto plain = commands::column_presets_save(state_, "Plain", R"([{"label":"B","source":{"kind":"user"}}])");
    ASSERT_TRUE(plain);
    ids_["{plain_preset}"] = plain->id;

    // Installed last, so that none of the arranging above ends up in the log.
    state_.trace_log().install(trace_);
  }
  // The result is dropped on purpose: after a failed set-up there may be no project, and a second
  // failure here would only hide the first.
  void TearDown() override { (void)commands::project_close(state_); }

  template <typename... Args>
  void sql(std::string_view text, const Args&... args) {
    auto r = state_.with_db([&](Connection& c) -> QwResult<void> {
      // Has to stay alive until the statement has run, hence a named object and not a temporary.
      const base::sql::Connection::AutocommitWriteLift arranging(c);
      QW_TRY(c.execute(text, args...));
      return {};
    });
    // A fatal check leaves only this helper. The set-up carries on after a failed insert, and the
    // message names the statement to blame.
    ASSERT_TRUE(r) << r.error().message() << " in " << text;
  }

  std::string create(const char* name, const char* kind, std::optional<std::string> hash) {
    auto s = commands::worksheets_create(state_, name, kind, hash);
    // GoogleTest's fatal checks need a function returning void, so this one records the failure
    // and goes on. The caller then receives an empty id.
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->id : std::string();
  }

  // The ids a call's arguments name; {row} is the sheet's first stored row
  // at the time of the call.
  std::string expand(std::string args) {
    // Looked up anew at every call, since the table deletes the first row along the way and a
    // stored id would go stale.
    auto row = state_.with_db([&](Connection& c) -> QwResult<std::string> {
      auto r = c.query_scalar<std::string>(
          "SELECT id FROM worksheet_rows WHERE worksheet_id = ?1 ORDER BY position LIMIT 1", ids_["{sheet}"]);
      // A lookup that fails, for instance on a sheet without rows, becomes a placeholder, so calls
      // that do not use the token still run.
      if (!r) return std::string("none");
      return *r;
    });
    // A copy, so that the row id never enters the shared map, whose other entries are taken as
    // sheets by the cache helper.
    std::map<std::string, std::string> all = ids_;
    all["{row}"] = row.value_or("none");
    return test_support::expand_tokens(std::move(args), all);
  }

  SideEffectsAnswer::Item call(std::string_view name, const std::string& args) {
    auto v = base::json::parse(args);
    EXPECT_TRUE(v) << args;
    // Shared with the dispatch and also held here, because the answers are read after the handler
    // has returned.
    auto responder = std::make_shared<SideEffectsAnswer>();
    const DispatchContext ctx{&handle_, &state_, &services_, nullptr};
    EXPECT_TRUE(invoke_handler(ctx, CommandCall{std::string(name), v ? std::move(*v) : base::json::Value(), responder}));
    handle_.runtime().long_commands().wait_idle();  // a long command answers from its own thread
    EXPECT_EQ(responder->answers.size(), 1u);
    // The count check above does not stop the test, so an empty list needs its own way out. It
    // comes back as a refusal, which the caller's check then reports.
    return responder->answers.empty() ? SideEffectsAnswer::Item{false, "no answer"} : responder->answers[0];
  }

  // Every sheet gets a duplicate-key group and a preflight entry.
  void fill_caches() {
    // Called before every row of the table. With each entry known to be present, one that is
    // missing afterwards was dropped by that call and not by an earlier one.
    auto& c = state_.caches();
    for (const auto& [token, id] : ids_) {
      // Presets share the map with the sheets but have no such caches; their tokens are told apart
      // by the ending.
      if (token.ends_with("preset}")) continue;
      // The generation is read at the moment of storing, so the entry belongs to the current one
      // whatever earlier calls have cleared.
      ASSERT_TRUE(c.store_dup_key_cache(id, "k", std::make_shared<const state::DupKeyGroups>(), c.dup_key_generation()));
      ASSERT_TRUE(c.store_preflight_column(id, std::make_shared<const state::PreflightColumnSnapshot>(),
                                           c.preflight_column_generation()));
    }
  }

  // Every note from the given index on counts as a reason, in the order logged. An unexpected note
  // therefore makes the comparison fail instead of being skipped.
  std::vector<std::string> world_reasons(std::size_t from) {
    std::vector<std::string> out;
    auto entries = trace_->entries();
    for (std::size_t i = from; i < entries.size(); ++i) {
      if (auto* n = std::get_if<TraceLog::Note>(&entries[i])) out.push_back(n->text);
    }
    return out;
  }

  static std::vector<std::string> shape_reasons(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    const std::string prefix = "DEBUG quarrow_lib::state: shape_epoch bump \xE2\x86\x92 ";
    for (const std::string& line : lines) {
      if (!line.starts_with(prefix)) continue;
      auto open = line.find('(');
      // Keeps what stands between the first parenthesis and the last character. If a line ends in
      // (rename) and the parenthesis is at 60, the size is 68 and the length 68 - 60 - 2 = 6,
      // which gives rename.
      out.push_back(line.substr(open + 1, line.size() - open - 2));
    }
    return out;
  }

  test_support::TempDir dir_;
  test_support::HarnessAppHandle handle_;
  state::AppState state_;
  test_support::FakeServices services_;
  std::shared_ptr<TraceLog> trace_ = std::make_shared<TraceLog>();
  std::map<std::string, std::string> ids_;
};

// The rows run in order on one project and build on each other: the column c2 is created, changed
// twice and deleted. Moving or removing a row can change what later ones should expect.
TEST_F(HandlersSideEffects, EachSuccessfulCallLeavesItsOwnEffects) {
  using V = std::vector<std::string>;
  struct Case {
    const char* command;
    const char* args;
    // Not every change can be undone: creating a custom sheet adds an entry, creating a live one
    // or duplicating a sheet does not.
    std::size_t undo_entries;
    // Independent of undo: the size commands leave an undo entry each but bump neither epoch.
    V world;                     // reasons of the world-epoch bumps, in order
    // Can differ in number from the world bumps. Applying a preset gives two shape reasons for one
    // structural reason, and the first reconcile gives a shape reason with no world reason.
    V shape;                     // reasons of the shape-epoch bumps, in order
    // All or nothing across the sheets, even when only one was changed. The third upsert of c2
    // alters just its format and decimals, so the groups stay; the two before it clear them.
    bool dup_cleared;            // every sheet's duplicate-key groups gone
    // Follows the columns, not the rows: adding or deleting a row clears the groups but leaves
    // this entry in place.
    const char* preflight_sheet; // the one sheet whose preflight entry is dropped ("" none)
  };
  // Some commands stand in the table twice with the same arguments. The second ensure of hash-e
  // and the second reconcile find nothing left to do and must have no effects.
  const V structural{"structural"};
  // clang-format off
  const std::vector<Case> cases = {
      // whole sheets
      {"worksheets_list", "{}", 0, {}, {}, false, ""},
      {"worksheets_promoted_targets", "{}", 0, {}, {}, false, ""},
      {"worksheets_reorder", R"({"worksheetId":"{sheet}","treeOrder":3})", 0, {}, {}, false, ""},
      {"worksheets_reorder", R"({"worksheetId":"{sheet}","treeOrder":null})", 0, {}, {}, false, ""},
      {"worksheets_create", R"({"name":"Fresh","kind":"custom","contentHash":"ignored"})", 1, structural,
       V{"worksheets_create"}, true, ""},
      {"worksheets_create", R"({"name":"Plan B","kind":"live","contentHash":"hash-b"})", 0, structural,
       V{"worksheets_create"}, true, ""},
      {"worksheets_update", R"({"id":"{live}","contentHash":"hash-c"})", 0, structural, V{"worksheets_update"},
       false, ""},
      {"worksheets_update", R"({"id":"{sheet}","contentHash":null})", 0, {}, {}, false, ""},
      {"worksheets_rename", R"({"id":"{sheet}","newName":"Quantities"})", 1, V{"rename"}, V{"worksheets_rename"},
       false, ""},
      {"worksheets_duplicate", R"({"worksheetId":"{sheet}"})", 0, structural, V{"worksheets_duplicate"}, false, ""},
      {"worksheets_delete", R"({"id":"{scratch}"})", 1, structural, V{"worksheets_delete"}, true, "{scratch}"},
      {"worksheets_ensure_live", R"({"contentHash":"hash-e"})", 0, V{"markup"}, V{"worksheets_ensure_live"}, false,
       ""},
      {"worksheets_ensure_live", R"({"contentHash":"hash-e"})", 0, {}, {}, false, ""},
      {"worksheets_get_duplicate_keys", R"({"worksheetId":"{sheet}"})", 0, {}, {}, false, ""},
      // columns
      {"worksheet_columns_list", R"({"worksheetId":"{sheet}"})", 0, {}, {}, false, ""},
      {"worksheet_columns_upsert",
       R"({"column":{"id":"c2","worksheetId":"{sheet}","label":"Rate","source":{"kind":"user"},)"
       R"("defaultFormula":null,"isKey":false,"format":null,"decimals":null,"position":1}})",
       1, structural, V{"worksheet_columns_upsert"}, true, "{sheet}"},
      {"worksheet_columns_upsert",
       R"({"column":{"id":"c2","worksheetId":"{sheet}","label":"Price","source":{"kind":"user"},)"
       R"("defaultFormula":"=1","isKey":false,"format":"0.00","decimals":2,"position":0}})",
       1, structural, V{"worksheet_columns_upsert"}, true, "{sheet}"},
      {"worksheet_columns_upsert",
       R"({"column":{"id":"c2","worksheetId":"{sheet}","label":"Price","source":{"kind":"user"},)"
       R"("defaultFormula":"=1","isKey":false,"format":"0.0","decimals":1,"position":0}})",
       1, structural, V{"worksheet_columns_upsert"}, false, "{sheet}"},
      {"worksheet_columns_delete", R"({"columnId":"c2"})", 1, structural, V{"worksheet_columns_delete"}, true,
       "{sheet}"},
      {"worksheet_columns_reconcile", R"({"worksheetId":"{reconciled}"})", 0, {}, V{"worksheet_columns_reconcile"},
       true, "{reconciled}"},
      {"worksheet_columns_reconcile", R"({"worksheetId":"{reconciled}"})", 0, {}, {}, false, ""},
      {"worksheet_columns_reconcile", R"({"worksheetId":"{sheet}"})", 0, {}, {}, false, ""},
      // rows
      {"worksheet_rows_packed", R"({"worksheetId":"{sheet}"})", 0, {}, {}, false, ""},
      {"worksheet_rows_list", R"({"worksheetId":"{sheet}"})", 0, {}, {}, false, ""},
      {"worksheet_rows_query", R"({"worksheetId":"{live}"})", 0, {}, {}, false, ""},
      {"worksheet_rows_add", R"({"worksheetId":"{sheet}"})", 1, structural, V{"worksheet_rows_add"}, true, ""},
      {"worksheet_rows_delete", R"({"rowId":"{row}"})", 1, structural, V{"worksheet_rows_delete"}, true, ""},
      // sizes
      {"worksheet_column_sizing_list", R"({"worksheetId":"{sheet}"})", 0, {}, {}, false, ""},
      {"worksheet_row_sizing_list", R"({"worksheetId":"{sheet}"})", 0, {}, {}, false, ""},
      {"worksheet_column_set_widths", R"({"updates":[{"columnId":"c1","widthPx":90}]})", 1, {}, {}, false, ""},
      {"worksheet_column_set_wraps", R"({"updates":[{"columnId":"c1","wrapMode":"wrap"}]})", 1, {}, {}, false, ""},
      {"worksheet_row_set_heights", R"({"updates":[{"rowId":"{row}","heightPx":30}]})", 1, {}, {}, false, ""},
      // presets
      {"column_presets_list", "{}", 0, {}, {}, false, ""},
      {"column_presets_save", R"({"name":"Mine","columns":"[]"})", 0, {}, {}, false, ""},
      {"column_presets_preview_apply", R"({"presetId":"{plain_preset}","worksheetId":"{target}"})", 0, {}, {}, false,
       ""},
      {"column_presets_apply", R"({"presetId":"{formula_preset}","worksheetId":"{target}"})", 1, structural,
       V{"apply_preset", "apply_preset"}, true, "{target}"},
      {"column_presets_apply", R"({"presetId":"{plain_preset}","worksheetId":"{target}"})", 0, structural,
       V{"apply_preset", "apply_preset"}, true, "{target}"},
      {"column_presets_delete", R"({"presetId":"{plain_preset}"})", 0, {}, {}, false, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    const std::string args = expand(c.args);
    SCOPED_TRACE(std::string(c.command) + " " + args);
    fill_caches();
    const std::size_t undo_before = state::undo_depth(state_).value_or(999);
    // Read after the caches are filled, so that only entries made by the call itself are compared.
    const std::size_t trace_before = trace_->entries().size();
    std::vector<std::string> lines;
    SideEffectsAnswer::Item answer;
    {
      // The sink lives for this one call, and its lines are copied out before it goes, which keeps
      // other log output away from the shape reasons.
      base::log::ScopedTestSink logs;
      answer = call(c.command, args);
      lines = logs.lines();
    }
    // Stops the whole table, since the rows after a refused call would start from the wrong state.
    ASSERT_TRUE(answer.resolved) << answer.json;
    EXPECT_EQ(state::undo_depth(state_).value_or(999), undo_before + c.undo_entries);
    EXPECT_EQ(world_reasons(trace_before), c.world);
    EXPECT_EQ(shape_reasons(lines), c.shape);

    auto& caches = state_.caches();
    // An empty name expands to an empty string, which equals no sheet id, so every entry is then
    // expected to survive.
    const std::string dropped = expand(c.preflight_sheet);
    for (const auto& [token, id] : ids_) {
      // The scratch sheet is deleted partway through the table, so the general expectations cannot
      // hold for it in every row.
      if (token.ends_with("preset}") || token == "{scratch}") continue;
      SCOPED_TRACE(token);
      EXPECT_EQ(caches.dup_key_cache_for(id, "k") == nullptr, c.dup_cleared);
      EXPECT_EQ(caches.preflight_column_for(id) == nullptr, id == dropped);
    }
    // True only in the row that deletes the scratch sheet, where its own entry must be gone as
    // well.
    if (dropped == ids_["{scratch}"]) {
      EXPECT_EQ(caches.preflight_column_for(dropped), nullptr);
    }
  }
}

}  // namespace
}  // namespace qw::app::dispatch

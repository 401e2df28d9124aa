// The whole-sheet and row bodies against the side effects each must leave:
// undo entries, the world and shape epochs with their reasons, and the
// caches cleared, all from one fixture.
#include "base/try.hpp"
#include "quarrow/commands/worksheet_admin.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "quarrow/commands/project.hpp"
#include "quarrow/commands/ws_shape.hpp"
#include "quarrow/commands/ws_sheets.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/lifecycle.hpp"
#include "quarrow/trace.hpp"
#include "tests/quarrow/support/state_fakes.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::commands {
namespace {

using base::sql::Connection;

// The outcome without its value, for tables of calls.
template <class T>
QwResult<void> handlers_worksheet_void(QwResult<T> r) {
  // Calls with different value types must fit one std::function signature, so a success shrinks to
  // an empty result. QW_TRY hands an error on unchanged, which lets the tables still compare its
  // code.
  QW_TRY(r);
  return {};
}

// Each test gets its own project file with two custom sheets. The tables run commands on sheet_,
// while other_ is the neighbour that shows whether an effect stays on one sheet or reaches across
// the project.
class HandlersWorksheet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(project_create(state_, services_, (dir_.path() / "p.qw").string(), "P"));
    // The log goes in before the sheets are created, so their own notes may already be in it. That
    // is why the tests remember an entry count and read from there on, rather than expecting an
    // empty log.
    state_.trace_log().install(trace_);
    auto sheet = worksheets_create_custom(state_, "Takeoff");
    ASSERT_TRUE(sheet) << sheet.error().message();
    sheet_ = sheet->id;
    auto other = worksheets_create_custom(state_, "Other");
    ASSERT_TRUE(other);
    other_ = other->id;
  }
  // The project is closed while the members are still alive, since gtest runs TearDown before the
  // fixture is destroyed. The result is dropped because a test may have left the project in any
  // state.
  void TearDown() override { (void)commands::project_close(state_); }

  std::size_t undo_depth() { return state::undo_depth(state_).value_or(999); }
  // Puts one dup-key entry and one preflight entry in place for both sheets, so that a later null
  // lookup can only mean that something cleared it. The generation is read right at the store, so
  // the entry is offered under the current one.
  void fill_caches() {
    auto& c = state_.caches();
    for (const std::string& s : {sheet_, other_}) {
      ASSERT_TRUE(c.store_dup_key_cache(s, "k", std::make_shared<const state::DupKeyGroups>(),
                                        c.dup_key_generation()));
      ASSERT_TRUE(c.store_preflight_column(s, std::make_shared<const state::PreflightColumnSnapshot>(),
                                           c.preflight_column_generation()));
    }
  }
  // Gives the texts of the notes logged from index `from` onwards, in log order. Entries of other
  // kinds are skipped, so they neither fail a comparison nor shift it.
  std::vector<std::string> world_reasons(std::size_t from) {
    std::vector<std::string> out;
    auto entries = trace_->entries();
    for (std::size_t i = from; i < entries.size(); ++i) {
      if (auto* n = std::get_if<TraceLog::Note>(&entries[i])) out.push_back(n->text);
    }
    return out;
  }
  // Takes whichever row the query yields first, as there is no ORDER BY; the caller needs some row
  // of the sheet, not a particular one. A failed read gives an empty id.
  std::string first_row_id() {
    auto id = state_.with_db([&](Connection& c) -> QwResult<std::string> {
      QW_ASSIGN_OR_RETURN(auto id,
                          c.query_scalar<std::string>("SELECT id FROM worksheet_rows WHERE worksheet_id = ?1", sheet_));
      return id;
    });
    return id.value_or("");
  }
  // Both a failed spreadsheet access and an id the engine does not know come back as nullopt.
  // Comparing the result with a plain name therefore fails in either case.
  std::optional<std::string> engine_name(const std::string& id) {
    auto name = state_.with_spreadsheet([&](const state::Spreadsheet& sp) -> QwResult<std::optional<std::string>> {
      const auto& names = sp.engine.sheet_names_by_id();
      auto it = names.find(id);
      if (it == names.end()) return std::nullopt;
      return std::optional<std::string>(it->second);
    });
    return name.value_or(std::nullopt);
  }

  // Members are destroyed in reverse order, so the directory declared first outlives the state
  // that works on the project file inside it.
  test_support::TempDir dir_;
  state::AppState state_;
  test_support::FakeServices services_;
  std::shared_ptr<TraceLog> trace_ = std::make_shared<TraceLog>();
  std::string sheet_;
  std::string other_;
};

TEST_F(HandlersWorksheet, SideEffectsOfEachBody) {
  struct Case {
    const char* command;
    std::function<QwResult<void>()> run;
    std::size_t undo_entries;
    std::vector<std::string> world;  // reasons of the world-epoch bumps
    std::vector<std::string> shape;  // reasons of the shape-epoch bumps
    bool dup_cleared;                // every sheet's groups gone
    bool preflight_dropped;          // this sheet's entry gone, the other's kept
  };
  using V = std::vector<std::string>;
  // The cases run in this order on one project and build on each other. The row added by
  // worksheet_rows_add is there when the heights case looks one up, and the delete stands last
  // because it removes the sheet that the others use.
  const std::vector<Case> cases = {
      {"worksheets_list", [&] { return handlers_worksheet_void(commands::worksheets_list(state_)); }, 0, {}, {}, false,
       false},
      {"worksheets_promoted_targets",
       [&] { return handlers_worksheet_void(commands::worksheets_promoted_targets(state_)); }, 0, {}, {}, false, false},
      {"worksheets_reorder", [&] { return commands::worksheets_reorder(state_, sheet_, 4); }, 0, {}, {}, false, false},
      {"worksheet_rows_add", [&] { return handlers_worksheet_void(commands::worksheet_rows_add(state_, sheet_)); }, 1, V{"structural"},
       V{"worksheet_rows_add"}, true, false},
      {"worksheet_row_set_heights",
       [&] {
         // first_row_id() runs when the case runs, not when the table is built. At that point the
         // earlier case has already added a row to the sheet.
         return commands::worksheet_row_set_heights(state_, {RowHeightUpdate{first_row_id(), 40}});
       },
       1, {}, {}, false, false},
      {"worksheet_columns_reconcile (no hash)", [&] { return commands::worksheet_columns_reconcile(state_, sheet_); }, 0,
       {}, {}, false, false},
      {"worksheets_rename", [&] { return handlers_worksheet_void(commands::worksheets_rename(state_, sheet_, "Quantities")); }, 1, V{"rename"},
       V{"worksheets_rename"}, false, false},
      {"worksheets_delete", [&] { return commands::worksheets_delete(state_, sheet_); }, 1, V{"structural"},
       V{"worksheets_delete"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Filled again for each case, because an earlier one may have emptied a cache. Without this,
    // worksheets_rename would find the dup-key groups gone after worksheet_rows_add and fail its
    // check that they are kept.
    fill_caches();
    const std::size_t undo_before = undo_depth();
    const std::size_t trace_before = trace_->entries().size();
    // Opened after the caches are filled and just before the command, and renewed on each pass, so
    // bumps logged by earlier cases do not count here.
    base::log::ScopedTestSink logs;
    auto r = c.run();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(undo_depth(), undo_before + c.undo_entries);
    // The lists are compared whole, so an extra bump, a repeated one or a wrong reason fails as
    // surely as an absent one.
    EXPECT_EQ(world_reasons(trace_before), c.world);
    std::vector<std::string> shape;
    for (const std::string& line : logs.lines()) {
      const std::string prefix = "DEBUG quarrow_lib::state: shape_epoch bump \xE2\x86\x92 ";
      if (line.starts_with(prefix)) {
        auto open = line.find('(');
        // The reason is the text between the first parenthesis and the closing one at the end of
        // the line. For a tail such as "(ab)" with the parenthesis at index open, size - open is
        // 4, and taking off 2 leaves the two characters "ab".
        shape.push_back(line.substr(open + 1, line.size() - open - 2));
      }
    }
    EXPECT_EQ(shape, c.shape);
    auto& caches = state_.caches();
    // The lookup uses the sheet that the command did not touch, because a clear must reach the
    // groups of the whole project. The preflight check below looks at both sheets, since there
    // only the changed one may lose its entry.
    EXPECT_EQ(caches.dup_key_cache_for(other_, "k") == nullptr, c.dup_cleared);
    EXPECT_EQ(caches.preflight_column_for(sheet_) == nullptr, c.preflight_dropped);
    EXPECT_NE(caches.preflight_column_for(other_), nullptr);
  }
}

TEST_F(HandlersWorksheet, RefusalsLeaveEngineFileAndCachesAlone) {
  // A live sheet lists the markups of a drawing version the project holds.
  ASSERT_TRUE(state_.with_db([](Connection& c) -> QwResult<void> {
    const base::sql::Connection::AutocommitWriteLift arranging(c);
    QW_TRY(c.execute("INSERT INTO documents (id, display_name) VALUES ('doc-a', 'A-101')"));
    QW_TRY(c.execute("INSERT INTO versions (content_hash, document_id, position, created_at) "
                     "VALUES ('hash-a', 'doc-a', 1, '2024-01-01 00:00:00')"));
    return {};
  }));
  // Creating the live sheet and registering it are two steps. The second is needed here because
  // the loop below asks the engine for the live sheet's name after every refusal.
  auto live = worksheets_create_live(state_, "A-101", "hash-a");
  ASSERT_TRUE(live) << live.error().message();
  ASSERT_TRUE(register_live_sheet(state_, "A-101", *live));

  struct Case {
    const char* what;
    std::function<QwResult<void>()> run;
    const char* code;
  };
  // "OTHER" is refused against the existing "Other", so names collide regardless of letter case.
  // "999" is an id that no sheet here has. The last case repeats row "r", which does not exist
  // either, and expects the complaint about the argument.
  const Case cases[] = {
      {"live rename", [&] { return handlers_worksheet_void(commands::worksheets_rename(state_, live->id, "Other name")); },
       "LIVE_SHEET_NOT_RENAMABLE_HERE"},
      {"unknown rename", [&] { return handlers_worksheet_void(commands::worksheets_rename(state_, "999", "X")); }, "WORKSHEET_NOT_FOUND"},
      {"taken name", [&] { return handlers_worksheet_void(commands::worksheets_rename(state_, sheet_, "OTHER")); }, "SHEET_NAME_COLLISION"},
      {"live delete", [&] { return commands::worksheets_delete(state_, live->id); }, "LIVE_SHEET_NOT_DELETABLE"},
      {"unknown delete", [&] { return commands::worksheets_delete(state_, "999"); }, "WORKSHEET_NOT_FOUND"},
      {"unknown reorder", [&] { return commands::worksheets_reorder(state_, "999", std::nullopt); }, "WORKSHEET_NOT_FOUND"},
      {"unknown reconcile", [&] { return commands::worksheet_columns_reconcile(state_, "999"); }, "WORKSHEET_NOT_FOUND"},
      {"duplicate heights",
       [&] {
         return commands::worksheet_row_set_heights(state_, {RowHeightUpdate{"r", 10}, RowHeightUpdate{"r", 12}});
       },
       "INVALID_ARGUMENT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fill_caches();
    const std::size_t undo_before = undo_depth();
    // The epochs are compared as numbers instead of through the logs: a refused call may not move
    // them at all, whatever the reason given.
    const std::uint64_t world = state_.world_epoch();
    const std::uint64_t shape = state_.shape_epoch();
    auto r = c.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(undo_depth(), undo_before);
    EXPECT_EQ(state_.world_epoch(), world);
    EXPECT_EQ(state_.shape_epoch(), shape);
    EXPECT_NE(state_.caches().dup_key_cache_for(sheet_, "k"), nullptr);
    EXPECT_NE(state_.caches().preflight_column_for(sheet_), nullptr);
    EXPECT_EQ(engine_name(sheet_), "TAKEOFF");  // the engine keys names upper-cased
    EXPECT_EQ(engine_name(live->id), "A-101");
  }
  auto names = commands::worksheets_list(state_);
  ASSERT_TRUE(names);
  // The two sheets of the fixture and the live one: no refused rename or delete changed the stored
  // list.
  ASSERT_EQ(names->size(), 3u);
  EXPECT_EQ((*names)[0].name, "Takeoff");
}

TEST_F(HandlersWorksheet, PromotedTargetsListLabelledColumnsOfLookupSheets) {
  ASSERT_TRUE(state_.with_db([&](Connection& c) -> QwResult<void> {
    const base::sql::Connection::AutocommitWriteLift arranging(c);
    struct Col {
      const char* id;
      std::optional<std::string> label;
      int position;
    };
    // Inserted out of order on purpose: c2 comes first but has position 1, so "Code" before "Rate"
    // shows sorting by position. The empty label and the NULL one must both be left out.
    for (const Col& col : {Col{"c2", "Rate", 1}, Col{"c1", "Code", 0}, Col{"c3", "", 2}, Col{"c4", std::nullopt, 3}}) {
      QW_TRY(c.execute("INSERT INTO worksheet_columns (id, worksheet_id, label, position) VALUES (?1, ?2, ?3, ?4)",
                       std::string_view(col.id), sheet_, col.label, col.position));
    }
    // With no WHERE clause both sheets become lookup tables. "Other" has no labelled columns and
    // is still expected, with an empty list.
    QW_TRY(c.execute("UPDATE worksheets SET is_lookup_table = 1"));
    return {};
  }));
  auto targets = commands::worksheets_promoted_targets(state_);
  ASSERT_TRUE(targets);
  EXPECT_EQ(*targets, (std::vector<PromotedSheetTarget>{{"Other", {}}, {"Takeoff", {"Code", "Rate"}}}));
}

}  // namespace
}  // namespace qw::app::commands

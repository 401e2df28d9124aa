// The external-change check on a real project file: when the counter moves
// ahead of the baseline the engine and undo history are rebuilt once, and a
// failed rebuild leaves the baseline for the next tick.
#include "quarrow/watch/external_change.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "quarrow/state/app_state.hpp"
#include "quarrow/state/lifecycle.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "tests/quarrow/support/state_fakes.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::watch {
namespace {

using namespace std::chrono_literals;

class ExternalChange : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto file = dir_.path() / "p.qw";
    (void)test_support::make_project(file);
    state_.set_db(test_support::open_connection(file));
    peek_.emplace(test_support::open_connection(file));
    set_counter(7);
    state_.last_external_change_seq().store(7);  // as the open leaves it
  }
  void set_counter(std::int64_t v) {
    ASSERT_TRUE(peek_->execute("UPDATE mcp_external_change_seq SET seq = ?1 WHERE id = 0", v));
  }
  void push_undo() {
    ASSERT_TRUE(state_.with_spreadsheet_mut([](state::Spreadsheet& s) -> QwResult<void> {
      state::push_single_undo_entry(s.undo, cascade::lang::CellKey{"s", "r", "c"}, "old");
      return {};
    }));
  }
  std::size_t undo() { return state::undo_depth(state_).value_or(999); }
  std::optional<ExternalChangeRefresh> check() { return check_external_change(state_, services_, 0ms); }

  test_support::TempDir dir_;
  state::AppState state_;
  std::optional<base::sql::Connection> peek_;
  test_support::FakeServices services_;
};

TEST_F(ExternalChange, RefreshesOnceWhenTheCounterMovesAhead) {
  push_undo();
  state_.caches().mark_unsupported("s1", "/x.pdf", 5);
  EXPECT_FALSE(check());  // 7 at open: nothing
  EXPECT_EQ(undo(), 1u);

  set_counter(8);
  set_counter(9);  // two change sets between ticks
  const auto world_before = state_.world_epoch();
  const auto shape_before = state_.shape_epoch();
  auto refreshed = check();
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->seq, 9);
  EXPECT_EQ(refreshed->world_epoch, state_.world_epoch());
  EXPECT_EQ(state_.world_epoch(), world_before + 1);
  EXPECT_EQ(state_.shape_epoch(), shape_before + 1);
  EXPECT_EQ(state_.last_external_change_seq().load(), 9);
  EXPECT_EQ(undo(), 0u);
  EXPECT_FALSE(state_.caches().unsupported_mtime_for("s1", "/x.pdf"));
  EXPECT_EQ(services_.preloads, 1);
  EXPECT_FALSE(check());

  set_counter(3);  // a counter that went back causes nothing
  EXPECT_FALSE(check());
  EXPECT_EQ(services_.preloads, 1);
}

TEST_F(ExternalChange, FailedRefreshKeepsTheBaselineAndIsRetried) {
  set_counter(8);
  services_.fail_preload = true;
  const auto world_before = state_.world_epoch();
  EXPECT_FALSE(check());
  EXPECT_EQ(state_.last_external_change_seq().load(), 7);
  EXPECT_EQ(state_.world_epoch(), world_before);
  services_.fail_preload = false;
  auto retried = check();
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->seq, 8);
  EXPECT_EQ(services_.preloads, 2);
}

TEST_F(ExternalChange, SilentWithoutAProjectOrCounter) {
  ASSERT_TRUE(peek_->execute("DELETE FROM mcp_external_change_seq"));
  EXPECT_FALSE(check());
  state_.set_db(std::nullopt);
  EXPECT_FALSE(check());
  EXPECT_EQ(services_.preloads, 0);
}

}  // namespace
}  // namespace qw::app::watch

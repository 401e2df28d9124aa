// Promotion to a lookup table, demotion and key-column moves under the
// runners, with the key ledger as a stand-in that records or fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "quarrow/commands/ws_promotion.hpp"
#include "tests/quarrow/ws_fixture.hpp"

namespace qw::app::ws_promotion_test {
namespace {

using ::testing::ElementsAre;
namespace inv = cascade::record_ops::inverse;

// Custom sheet S (columns K, V), custom sheet O (column X), live sheet L,
// custom sheet F named like a built-in function.
class WsPromotion : public test_support::WsApp {
 protected:
  void SetUp() override {
    WsApp::SetUp();
    sheet("S", "Rates");
    column("K", "S", "Code", test_support::kUserSource, 0);
    column("V", "S", "Price", test_support::kUserSource, 1);
    sheet("O", "Other");
    column("X", "O", "X", test_support::kUserSource, 0);
    document("d1", "Plan");
    version("H1", "d1");
    sheet("L", "Plan", "live", std::string("H1"));
    column("LK", "L", "Key", test_support::kUserSource, 0);
    sheet("F", "Sum");
    column("FK", "F", "Key", test_support::kUserSource, 0);
    for (const char* id : {"S", "O", "L", "F"}) hydrate(id);
  }

  commands::KeyLedgerSync recording_ledger() {
    return [this](app::db::WriteTx&, std::string_view sheet_id, std::string_view col) -> QwResult<void> {
      ledger_calls.push_back(std::string(sheet_id) + "/" + std::string(col));
      return {};
    };
  }
  std::vector<std::string> ledger_calls;
};

TEST_F(WsPromotion, PromoteThenMoveTheKeyThenDemote) {
  auto ledger = recording_ledger();
  const auto shape = app.shape_epoch();
  const auto schema = app.schema_epoch().load();

  ASSERT_TRUE(commands::promote_sheet(app, "S", "K", ledger));
  EXPECT_THAT(dump("SELECT is_lookup_table FROM worksheets WHERE id = 'S'"), ElementsAre("1|"));
  EXPECT_THAT(ledger_calls, ElementsAre("S/K"));
  EXPECT_EQ(app.shape_epoch(), shape + 1);
  EXPECT_EQ(app.schema_epoch().load(), schema + 1);
  ASSERT_EQ(undo_depth(), 1u);
  EXPECT_TRUE(std::holds_alternative<inv::Demote>(newest_entry().at(0)));

  ASSERT_TRUE(commands::move_key_column(app, "S", "V", ledger));
  EXPECT_THAT(ledger_calls, ElementsAre("S/K", "S/V"));
  EXPECT_THAT(dump("SELECT id FROM worksheet_columns WHERE worksheet_id = 'S' AND is_key = 1"), ElementsAre("V|"));
  EXPECT_EQ(app.shape_epoch(), shape + 2);
  EXPECT_EQ(app.schema_epoch().load(), schema + 2);
  EXPECT_TRUE(std::holds_alternative<inv::ChangeKeyColumn>(newest_entry().at(0)));

  ASSERT_TRUE(commands::demote_sheet(app, "S"));
  EXPECT_THAT(dump("SELECT is_lookup_table FROM worksheets WHERE id = 'S'"), ElementsAre("0|"));
  EXPECT_EQ(ledger_calls.size(), 2u);  // no ledger step on demote
  EXPECT_EQ(app.shape_epoch(), shape + 3);
  EXPECT_EQ(app.schema_epoch().load(), schema + 2);
  ASSERT_EQ(undo_depth(), 3u);
  const auto restore = std::get<inv::Promote>(newest_entry().at(0));
  EXPECT_EQ(restore.key_col, "V");
}

TEST_F(WsPromotion, ALedgerFailureKeepsThePromotionUndoableAndBumpsNothing) {
  commands::KeyLedgerSync failing = [](app::db::WriteTx&, std::string_view, std::string_view) -> QwResult<void> {
    return std::unexpected(QwError::Database("ledger broke"));
  };
  const auto shape = app.shape_epoch();
  const auto schema = app.schema_epoch().load();
  auto r = commands::promote_sheet(app, "S", "K", failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QwError::Kind::Database);
  EXPECT_EQ(r.error().detail(), "ledger broke");
  EXPECT_THAT(dump("SELECT is_lookup_table FROM worksheets WHERE id = 'S'"), ElementsAre("1|"));
  ASSERT_EQ(undo_depth(), 1u);
  EXPECT_TRUE(std::holds_alternative<inv::Demote>(newest_entry().at(0)));
  EXPECT_EQ(app.shape_epoch(), shape);
  EXPECT_EQ(app.schema_epoch().load(), schema);
}

TEST_F(WsPromotion, RefusalsAreMappedAndChangeNothing) {
  auto ledger = recording_ledger();
  ASSERT_TRUE(commands::promote_sheet(app, "O", "X", ledger));
  ledger_calls.clear();
  struct Case {
    const char* name;
    std::function<QwResult<void>()> run;
    QwError::Kind kind;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"live", [&] { return commands::promote_sheet(app, "L", "LK", ledger); }, QwError::Kind::LiveSheetNotPromotable,
       "Plan"},
      {"function name", [&] { return commands::promote_sheet(app, "F", "FK", ledger); },
       QwError::Kind::PromoteNameCollision, "Sum"},
      {"already", [&] { return commands::promote_sheet(app, "O", "X", ledger); }, QwError::Kind::SheetAlreadyPromoted,
       "Other"},
      {"key elsewhere", [&] { return commands::promote_sheet(app, "S", "X", ledger); },
       QwError::Kind::KeyColumnNotOnSheet, "S/X"},
      {"demote unpromoted", [&] { return commands::demote_sheet(app, "S"); }, QwError::Kind::SheetNotPromoted, "Rates"},
      {"key of unpromoted", [&] { return commands::move_key_column(app, "S", "V", ledger); },
       QwError::Kind::SheetNotPromoted, "Rates"},
      {"key on another sheet", [&] { return commands::move_key_column(app, "O", "K", ledger); },
       QwError::Kind::KeyColumnNotOnSheet, "O/K"},
  };
  const auto before = snapshot();
  const auto depth = undo_depth();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shape = app.shape_epoch();
    const auto schema = app.schema_epoch().load();
    auto r = c.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().detail(), c.detail);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(undo_depth(), depth);
    EXPECT_EQ(app.shape_epoch(), shape);
    EXPECT_EQ(app.schema_epoch().load(), schema);
    EXPECT_TRUE(ledger_calls.empty());
  }
}

}  // namespace
}  // namespace qw::app::ws_promotion_test

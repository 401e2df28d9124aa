// Two clients' writes and the one undo stack: a large paste from one client
// and a column delete from another, the delete sent while the paste is under
// way. When the file takes the paste first, the first undo takes back the
// delete, and the second the paste; a paste sent while the delete holds the
// file is refused, and the undo takes back the delete.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quarrow/commands/cell_edits.hpp"
#include "quarrow/commands/worksheet.hpp"
#include "quarrow/spreadsheet/undo_runner.hpp"
#include "tests/quarrow/ws_fixture.hpp"

namespace qw::app::undo_order_test {
namespace {

constexpr int kRows = 4000;

class UndoOrder : public test_support::WsApp {
 protected:
  void SetUp() override {
    WsApp::SetUp();
    app.set_project_path((dir_.path() / "p.qw").string());
    sheet("S", "Takeoff");
    column("A", "S", "A", test_support::kUserSource, 0);
    column("B", "S", "B", test_support::kUserSource, 1);
    column("C", "S", "C", test_support::kUserSource, 2);
    exec("BEGIN");
    for (int i = 0; i < kRows; ++i) {
      const std::string row = fmt::format("r{:05}", i);
      user_row(row, "S", i);
      for (const char* col : {"A", "B", "C"}) cell("S", row, col, "0");
    }
    exec("COMMIT");
    hydrate("S");
  }
  std::string columns() {
    auto r = conn.query_scalar<std::optional<std::string>>(
        "SELECT group_concat(id) FROM (SELECT id FROM worksheet_columns WHERE worksheet_id = 'S' ORDER BY id)");
    EXPECT_TRUE(r);
    return r && *r ? **r : std::string("NULL");
  }
  std::string pasted() {
    auto r = conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM worksheet_cells WHERE raw = 'p'");
    EXPECT_TRUE(r);
    return r ? std::to_string(*r) : std::string("?");
  }
};

// `paste_first`: the delete is sent while the paste holds the file; else
// the paste is sent while the delete does.
class UndoOrderBoth : public UndoOrder, public ::testing::WithParamInterface<bool> {};

TEST_P(UndoOrderBoth, TheFirstUndoTakesBackTheStepTheFileTookLast) {
  const bool paste_first = GetParam();
  std::vector<RangeEdit> edits;
  for (int i = 0; i < kRows; ++i) {
    for (std::uint32_t c = 0; c < 3; ++c) edits.push_back(RangeEdit{fmt::format("r{:05}", i), c, "p"});
  }
  // The writes in the order the file takes them; the first one lets the
  // other client send its command and waits until that one waits for it.
  std::mutex m;
  std::vector<std::string> order;
  std::atomic<bool> second_sent{false};
  thread_local const char* who = "";
  app.set_write_gap_for_test([&](base::sql::Connection&) {
    bool first = false;
    {
      std::lock_guard<std::mutex> l(m);
      order.emplace_back(who);
      first = order.size() == 1;
    }
    if (!first) return;
    second_sent.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  // A paste taken while the delete holds the file names its columns as the
  // user saw them before the delete: it is refused rather than moved.
  const auto run_paste = [&] {
    who = "paste";
    auto r = commands::paste(app, "S", std::move(edits));
    if (paste_first) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      EXPECT_FALSE(r);
    }
  };
  const auto run_delete = [&] {
    who = "delete";
    auto r = commands::worksheet_columns_delete(app, "B");
    EXPECT_TRUE(r) << r.error().message();
  };
  std::thread first(paste_first ? std::function<void()>(run_paste) : std::function<void()>(run_delete));
  while (!second_sent.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread second(paste_first ? std::function<void()>(run_delete) : std::function<void()>(run_paste));
  first.join();
  second.join();
  app.set_write_gap_for_test({});
  if (!paste_first) {
    // The paste is refused before its write or inside it, writing nothing.
    ASSERT_FALSE(order.empty());
    ASSERT_EQ(order.front(), "delete");
    ASSERT_EQ(columns(), "A,C");
    ASSERT_EQ(pasted(), "0");
    auto r = spreadsheet::run_undo_redo(app, spreadsheet::ReplayDirection::Undo);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(columns(), "A,B,C");
    EXPECT_EQ(pasted(), "0");
    return;
  }
  ASSERT_EQ(order, (std::vector<std::string>{"paste", "delete"}));
  ASSERT_EQ(columns(), "A,C");
  // What the paste wrote that stands: every column's cells, less B's, which
  // the delete took.
  ASSERT_EQ(pasted(), std::to_string(2 * kRows));

  auto undo = [&] {
    auto r = spreadsheet::run_undo_redo(app, spreadsheet::ReplayDirection::Undo);
    ASSERT_TRUE(r) << r.error().message();
  };
  undo();
  // The delete taken back: B is there again, with the paste's cells.
  EXPECT_EQ(columns(), "A,B,C");
  EXPECT_EQ(pasted(), std::to_string(3 * kRows));
  undo();
  EXPECT_EQ(columns(), "A,B,C");
  EXPECT_EQ(pasted(), "0");
}

INSTANTIATE_TEST_SUITE_P(Either, UndoOrderBoth, ::testing::Bool(), [](const auto& info) {
  return info.param ? std::string("PasteFirst") : std::string("DeleteFirst");
});

}  // namespace
}  // namespace qw::app::undo_order_test

// The shape epoch of a desktop write that changes a sheet's shape rises once
// the write has committed: a solve that read the new epoch before the COMMIT
// would build the old shape from the file and keep it under the new epoch.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "quarrow/commands/project.hpp"
#include "quarrow/state/app_state.hpp"
#include "tests/quarrow/support/desktop_services.hpp"
#include "tests/quarrow/support/dispatch_harness.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::desktop_write_epochs_test {
namespace {

using test_support::CatchingUpServices;

// Drives sheet writes through the dispatch harness against a real project file, and compares the
// state's shape epoch before a write, at its COMMIT and after it. Each test gets a fresh
// directory, project and sheet from SetUp; every later call addresses that sheet through sheet_
// and shares the one AppState whose epoch is read.
class DesktopWriteEpochs : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_.dir = dir_.path();
    auto sheet = test_support::create_project_with_sheet(handle_, state_, services_, (dir_.path() / "p.qw"));
    ASSERT_TRUE(sheet) << sheet.error();
    sheet_ = *sheet;
  }
  // Runs even when SetUp stopped at its assertion, so the result of closing is dropped rather than
  // checked.
  void TearDown() override { (void)commands::project_close(state_); }

  test_support::DispatchAnswer call(std::string_view name, const std::string& args) {
    return test_support::waited_call(handle_, state_, services_, name, args);
  }
  // The id and label are spliced into the JSON unescaped, so they must hold no quotes or
  // backslashes.
  std::string column_args(const char* id, const char* label) const {
    return std::string(R"({"column":{"id":")") + id + R"(","worksheetId":")" + sheet_ + R"(","label":")" + label +
           R"(","source":{"kind":"user"},"defaultFormula":null,"isKey":false,"format":null,"decimals":null,)"
           R"("position":0}})";
  }
  // The id of the sheet's first row.
  std::string first_row() {
    auto listed = call("worksheet_rows_list", R"({"worksheetId":")" + sheet_ + R"("})");
    EXPECT_TRUE(listed.resolved) << listed.json;
    auto v = base::json::parse(listed.json);
    // front() on an empty array is undefined, so a bad or empty listing returns a text that
    // carries the answer instead.
    if (!v || !v->is_array() || v->as_array().empty()) return "<no row in " + listed.json + ">";
    const auto* id = v->as_array().front().find("id");
    return id != nullptr ? id->as_string() : "<no id in " + listed.json + ">";
  }

  test_support::TempDir dir_;
  CatchingUpServices services_;
  state::AppState state_;
  test_support::HarnessAppHandle handle_;  // after the state: its threads stop first
  std::string sheet_;
};

TEST_F(DesktopWriteEpochs, TheShapeEpochRisesAfterTheWriteCommits) {
  // The last case sets a default on column v, so the column has to exist before the loop.
  ASSERT_TRUE(call("worksheet_columns_upsert", column_args("v", "v")).resolved);
  const std::string rows = R"({"worksheetId":")" + sheet_ + R"("})";
  struct Case {
    const char* road;
    std::function<test_support::DispatchAnswer()> write;
  };
  // The order matters: the undo needs the row just added, the redo needs that undo, and the delete
  // takes the first row of what is left. The lambdas build their arguments when called, so
  // first_row() lists the rows as they stand by then.
  const Case cases[] = {
      {"add a row", [&] { return call("worksheet_rows_add", rows); }},
      {"undo the row add", [&] { return call("formula_undo", R"({"sheetId":")" + sheet_ + R"("})"); }},
      {"redo the row add", [&] { return call("formula_redo", R"({"sheetId":")" + sheet_ + R"("})"); }},
      {"delete a row", [&] { return call("worksheet_rows_delete", R"({"rowId":")" + first_row() + R"("})"); }},
      {"upsert a column", [&] { return call("worksheet_columns_upsert", column_args("w", "w")); }},
      {"set a column default",
       [&] {
         return call("worksheets_set_column_default_formula",
                     R"({"sheetId":")" + sheet_ + R"(","columnId":"v","formula":"=1+2"})");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    const std::uint64_t before = state_.shape_epoch();
    // Empty means no COMMIT was seen, which an epoch of 0 could not tell apart.
    std::optional<std::uint64_t> at_commit;
    test_support::DispatchAnswer done;
    {
      const test_support::StatementWatch watch(state_, [&](sqlite3_stmt* stmt) {
        // Only the first COMMIT counts; a later one in the same call could already see the raised
        // epoch and hide nothing but confuse the comparison.
        if (!at_commit && std::string_view(::sqlite3_sql(stmt)).starts_with("COMMIT")) {
          at_commit = state_.shape_epoch();
        }
      });
      done = c.write();
    }
    ASSERT_TRUE(done.resolved) << done.json;
    ASSERT_TRUE(at_commit.has_value()) << "no COMMIT seen";
    EXPECT_EQ(*at_commit, before) << "the shape epoch rose before the write committed";
    // With 4 before, the COMMIT must still see 4 and the end 5 or more; a write may raise the
    // epoch more than once.
    EXPECT_GT(state_.shape_epoch(), before);
  }
}

}  // namespace
}  // namespace qw::app::desktop_write_epochs_test

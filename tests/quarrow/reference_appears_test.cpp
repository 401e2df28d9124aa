// A formula naming a sheet, a column label or a row that does not exist yet
// computes a name error and keeps its text; once the target appears, by
// whichever road, the formula binds to it as if typed at that moment and from
// then on follows it through structural edits like the same text typed
// afterwards. Each road is driven through its own commands on one file: the
// desktop's, an agent's change set and a CSV import.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/write.hpp"
#include "cascade/lang/types.hpp"
#include "quarrow/commands/csv_import.hpp"
#include "quarrow/commands/worksheet.hpp"
#include "quarrow/commands/worksheet_admin.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/spreadsheet/changeset_revert.hpp"
#include "quarrow/spreadsheet/formula_text.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "quarrow/spreadsheet/undo_runner.hpp"
#include "tests/quarrow/support/changeset_commands.hpp"
#include "tests/quarrow/support/cell_texts.hpp"
#include "tests/quarrow/support/data_calc_app.hpp"
#include "tests/quarrow/ws_fixture.hpp"

namespace qw::app::reference_appears_test {
namespace {

namespace lang = cascade::lang;

using test_support::json_text;
using test_support::value_text;

// Checks through Google Test fixtures how a formula behaves when its target appears after it was
// typed. Formulas go into Calc or into a column's default, a name error is asserted, and the
// sheet, label or row is then made through the road a parameter picks. Later checks compare
// computed values and formula texts after edits, undo, redo or revert. The fixtures share one app
// and database per test, and ids, row order and default texts are read back by SQL. Formulas must
// be typed before the target is made, or the tests would only cover ordinary binding.
enum class Road { Desktop, Agent, Import };

// Feeds the parameterized test names, which Google Test requires to be unique and made of letters,
// digits and underscores, so a new road needs its own case here. The "?" after the switch would
// not be a valid name.
std::string road_name(Road r) {
  switch (r) {
    case Road::Desktop: return "Desktop";
    case Road::Agent: return "Agent";
    case Road::Import: return "Import";
  }
  return "?";
}

// Data holds Qty (1, 2, 3) and Rate (10, 20, 30) in columns A and B over
// three rows; Calc holds the formulas under test over three rows.
class Appears : public test_support::DataCalcApp {
 protected:
  Appears() : DataCalcApp(4) {}
  // Typing goes through a change set whichever road a test is on, so the roads differ in how the
  // target is made, not in how cells are filled. `raw` passes through json_text because it is
  // placed in the JSON without quotes around it; the ids are inserted as they are and must need no
  // escaping.
  void set_cell(std::string_view sheet, std::string_view row, std::string_view col, std::string_view raw) {
    apply(fmt::format(R"([{{"kind":"worksheets.setCell","sheetId":"{}","rowId":"{}","colId":"{}","raw":{}}}])", sheet,
                      row, col, json_text(raw)),
          "typed");
  }
  // Meant for queries of a single column: each dumped line ends in one extra character, which is
  // cut off to leave the bare value.
  std::vector<std::string> ids(const std::string& sql) {
    std::vector<std::string> out;
    for (const std::string& line : dump(sql)) out.push_back(line.substr(0, line.size() - 1));
    return out;
  }
  // An empty result means that no sheet bears the name, which is how a test asserts that a sheet
  // is gone.
  std::string sheet_named(std::string_view name) {
    const auto id = ids(fmt::format("SELECT id FROM worksheets WHERE name = '{}'", name));
    return id.empty() ? std::string() : id[0];
  }
  // Ordered by position, so index i is row i + 1 of a formula: rows_of(s)[4] is the row that `A5`
  // names.
  std::vector<std::string> rows_of(const std::string& sheet) {
    return ids(fmt::format("SELECT id FROM worksheet_rows WHERE worksheet_id = '{}' ORDER BY position", sheet));
  }
  std::vector<std::string> columns_of(const std::string& sheet) {
    return ids(fmt::format("SELECT id FROM worksheet_columns WHERE worksheet_id = '{}' ORDER BY position", sheet));
  }

  // The sheet `name` made by `road` with the labelled columns `labels` and
  // the rows `values` (one text per column), returned by id.
  std::string make_sheet(Road road, std::string_view name, const std::vector<std::string>& labels,
                         const std::vector<std::vector<std::string>>& values) {
    // The import road writes a real CSV file and reads it back through the import command. Texts
    // are written without quoting, so labels and values must hold no comma, quote or line break.
    if (road == Road::Import) {
      const std::string path = (dir_.path() / "in.csv").string();
      {
        // The stream lives in its own block so that it is flushed and closed before csv_import
        // opens the same path.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (std::size_t i = 0; i < labels.size(); ++i) out << (i ? "," : "") << labels[i];
        out << "\n";
        for (const auto& row : values) {
          for (std::size_t i = 0; i < row.size(); ++i) out << (i ? "," : "") << row[i];
          out << "\n";
        }
      }
      commands::CsvImportOptions options{
          std::string(name), commands::CsvEncoding::Utf8, commands::CsvDelimiter::Comma, true, {}};
      for (std::size_t i = 0; i < labels.size(); ++i) {
        // The first row alone decides a column's type: {"a", "1"} makes K a string column and V a
        // number column. Every label therefore needs an entry in values[0] whenever there are
        // rows; with no rows each column is a string.
        const bool number = !values.empty() && !values[0][i].empty() && std::isdigit(values[0][i][0]);
        // The dialect goes with number columns only. It is wrapped in std::optional so that both
        // arms of the conditional share a type with std::nullopt.
        options.columns.push_back({labels[i],
                                   number ? commands::CsvColType::Number : commands::CsvColType::String,
                                   number ? std::optional(base::csv::CsvDialect::English) : std::nullopt,
                                   {}});
      }
      auto r = commands::csv_import(app, path, options);
      EXPECT_TRUE(r) << r.error().message();
      // This function returns a value, so it cannot use ASSERT_TRUE, which needs a void function.
      // It records the failure and returns an empty id instead, and callers assert that the id is
      // not empty before they go on.
      return r ? r->id : std::string();
    }
    if (road == Road::Agent) {
      // The whole sheet is built as one JSON array and applied as one change set, so a single
      // revert can take it all back. The id "made" is chosen here, which lets the later steps name
      // the sheet before it exists.
      std::string steps = fmt::format(R"([{{"kind":"worksheets.create","sheetId":"made","name":"{}"}})", name);
      // Change set positions count from 1, hence i + 1, while the column ids m0, m1 and so on
      // count from 0.
      for (std::size_t i = 0; i < labels.size(); ++i) {
        steps += fmt::format(
            R"(,{{"kind":"worksheets.addColumn","sheetId":"made","position":{},"colId":"m{}","label":"{}"}})", i + 1, i,
            labels[i]);
      }
      // Skipped when there are no rows, so no insert step with an empty handle list is sent.
      if (!values.empty()) {
        steps += R"(,{"kind":"worksheets.insertRows","sheetId":"made","position":1,"rowHandles":[)";
        // The rows have no known ids yet, so each gets a handle h0, h1 and so on, by which the
        // setCell steps of the same change set address it.
        for (std::size_t r = 0; r < values.size(); ++r) steps += fmt::format(R"({}"h{}")", r ? "," : "", r);
        steps += "]}";
      }
      for (std::size_t r = 0; r < values.size(); ++r) {
        for (std::size_t i = 0; i < values[r].size(); ++i) {
          // The value is put between quotes unescaped, so it must hold no quote or backslash.
          steps += fmt::format(
              R"(,{{"kind":"worksheets.setCell","sheetId":"made","rowHandle":"h{}","colId":"m{}","raw":"{}"}})", r, i,
              values[r][i]);
        }
      }
      // The description "made" matters: MadeThenTakenBack finds the change set in the log by it.
      apply(steps + "]", "made");
      return "made";
    }
    // On the desktop road each column and row is a command of its own, and the sheet id comes from
    // the create command rather than from the test.
    auto made = commands::worksheets_create(app, name, "custom", std::nullopt);
    EXPECT_TRUE(made) << made.error().message();
    if (!made) return {};
    for (std::size_t i = 0; i < labels.size(); ++i)
      add_column(Road::Desktop, made->id, fmt::format("m{}", i), labels[i], static_cast<std::int32_t>(i));
    for (std::size_t r = 0; r < values.size(); ++r) add_row(Road::Desktop, made->id);
    // Read only after all rows are added, because add_row does not hand back the new row's id.
    const auto rows = rows_of(made->id);
    for (std::size_t r = 0; r < values.size(); ++r) {
      for (std::size_t i = 0; i < values[r].size(); ++i) {
        set_cell(made->id, rows[r], fmt::format("m{}", i), values[r][i]);
      }
    }
    return made->id;
  }
  // A column labelled `label` at 0-based `position`.
  void add_column(Road road, const std::string& sheet, const std::string& id, const std::string& label,
                  std::int32_t position) {
    // Only Agent is told apart; any other road takes the desktop command. `position` counts from 0
    // as the desktop does, so the agent's step gets one more: 2 becomes 3.
    if (road == Road::Agent) {
      apply(fmt::format(R"([{{"kind":"worksheets.addColumn","sheetId":"{}","position":{},"colId":"{}","label":"{}"}}])",
                        sheet, position + 1, id, label));
      return;
    }
    db::WorksheetColumn col;
    col.id = id;
    col.worksheet_id = sheet;
    col.label = label;
    col.position = position;
    auto r = commands::worksheet_columns_upsert(app, col);
    // A failed ASSERT leaves only this helper, not the test that called it, so the test runs on
    // and may report further failures that follow from this one.
    ASSERT_TRUE(r) << r.error().message();
  }
  // One row at the end of `sheet`.
  void add_row(Road road, const std::string& sheet) {
    if (road == Road::Agent) {
      // Inserting at the row count plus one appends: with three rows the position is 4, and no
      // existing row moves.
      apply(fmt::format(R"([{{"kind":"worksheets.insertRows","sheetId":"{}","position":{},"rowHandles":["x"]}}])",
                        sheet, rows_of(sheet).size() + 1),
            "grow");
      return;
    }
    auto r = commands::worksheet_rows_add(app, sheet);
    ASSERT_TRUE(r) << r.error().message();
  }

  // A column without a default and a column that does not exist both give an empty string, since
  // coalesce turns NULL into ''.
  std::string default_text(const std::string& col) {
    const auto t = ids(fmt::format("SELECT coalesce(default_formula, '') FROM worksheet_columns WHERE id = '{}'", col));
    return t.empty() ? std::string() : t[0];
  }
};

// ---------------------------------------------------------------- sheets

const char* const kLateTexts[] = {
    "=SUM(Data!B:B)+SUM(Late!B1:B3)",
    "=Data!B2+Late!B1",
    "=SUM(Data!B1:B3)+SUM(Late![:V])",
};

// The edits all change Data, the sheet that existed from the start, while the half of each formula
// that had to wait points at Late.
enum class Edit { InsertColumnAtStart, MoveColumn, DeleteRow };

std::string edit_name(Edit e) {
  switch (e) {
    case Edit::InsertColumnAtStart: return "InsertColumn";
    case Edit::MoveColumn: return "MoveColumn";
    case Edit::DeleteRow: return "DeleteRow";
  }
  return "?";
}

// Crosses the road that makes Late with the edit that follows, so each test instance makes one
// sheet and one edit.
class SheetMadeLater : public Appears, public ::testing::WithParamInterface<std::tuple<Road, Edit>> {
 protected:
  // Edits Data by the same commands whatever road made Late. The desktop upsert covers the
  // inserted column, and change sets cover the move and the deletion.
  void edit() {
    switch (std::get<1>(GetParam())) {
      case Edit::InsertColumnAtStart: {
        db::WorksheetColumn col;
        col.id = "first";
        col.worksheet_id = "data";
        col.label = "First";
        // Position 0 puts the new column before the others, so what was Data!B becomes Data!C and
        // the formulas have to be rewritten to keep their values.
        col.position = 0;
        auto r = commands::worksheet_columns_upsert(app, col);
        ASSERT_TRUE(r) << r.error().message();
        return;
      }
      case Edit::MoveColumn:
        apply(R"([{"kind":"worksheets.moveColumn","sheetId":"data","colId":"dr","position":1}])");
        hydrate("data");
        return;
      case Edit::DeleteRow:
        // Removes the first row, which holds Rate 10, so the sums over Data's Rate fall from 60 to
        // 50.
        apply(R"([{"kind":"worksheets.deleteRows","sheetId":"data","positions":[1]}])");
        hydrate("data");
        return;
    }
  }
};

// Typed in K0 before Late exists, in K1 once it does: the two stay alike
// through every edit, and right where the edit leaves the values alone.
TEST_P(SheetMadeLater, BindsWhenTheSheetIsMadeAndFollowsEditsLikeTextTypedThen) {
  // Each formula gets a row of its own, c1 to c3, in column k0. Late does not exist yet, so every
  // one has to compute a name error even though its Data half could be computed.
  for (int i = 0; i < 3; ++i) set_cell("calc", fmt::format("c{}", i + 1), "k0", kLateTexts[i]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(value(fmt::format("c{}", i + 1), "k0"), "#NAME?") << kLateTexts[i];
  const std::string late =
      make_sheet(std::get<0>(GetParam()), "Late", {"K", "V"}, {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  ASSERT_FALSE(late.empty());
  hydrate(late);
  // The same texts typed now that Late exists serve as the yardstick: k1 binds the ordinary way,
  // and k0 must not be told apart from it later.
  for (int i = 0; i < 3; ++i) set_cell("calc", fmt::format("c{}", i + 1), "k1", kLateTexts[i]);
  // Rate sums to 10 + 20 + 30 = 60 and V to 1 + 2 + 3 = 6, which gives 66 for the two sums. The
  // middle text reads Data!B2 and Late!B1, so 20 + 1 = 21.
  const std::vector<std::string> made = {"66", "21", "66"};
  for (int i = 0; i < 3; ++i) {
    const std::string row = fmt::format("c{}", i + 1);
    EXPECT_EQ(value(row, "k0"), made[i]) << kLateTexts[i];
    EXPECT_EQ(shown(row, "k0"), kLateTexts[i]);
  }
  edit();
  for (int i = 0; i < 3; ++i) {
    const std::string row = fmt::format("c{}", i + 1);
    SCOPED_TRACE(kLateTexts[i]);
    // Comparing the two columns spares the test a table of expected texts per edit: whatever the
    // edit does to k1, it must do to k0.
    EXPECT_EQ(value(row, "k0"), value(row, "k1"));
    EXPECT_EQ(shown(row, "k0"), shown(row, "k1"));
    // Deleting the row with Rate 10 turns 66 into 56, so the values from before the edit are
    // checked only for the two column edits.
    if (std::get<1>(GetParam()) != Edit::DeleteRow) {
      EXPECT_EQ(value(row, "k0"), made[i]);
    }
  }
}

// Three roads by three edits give nine instances, named by joining both parts, as in
// AgentMoveColumn.
INSTANTIATE_TEST_SUITE_P(
    Roads, SheetMadeLater,
    ::testing::Combine(::testing::Values(Road::Desktop, Road::Agent, Road::Import),
                       ::testing::Values(Edit::InsertColumnAtStart, Edit::MoveColumn, Edit::DeleteRow)),
    [](const auto& info) { return road_name(std::get<0>(info.param)) + edit_name(std::get<1>(info.param)); });

class DefaultBeforeSheet : public Appears, public ::testing::WithParamInterface<Road> {};

// A default naming a sheet that does not exist keeps its text when the
// sheet is made and computes what the same text as a cell computes.
TEST_P(DefaultBeforeSheet, KeepsItsTextAndComputesOnceTheSheetIsMade) {
  // The default is set on k2 while Work is missing, and cell c1 of that column, which has no text
  // of its own, shows the default's result.
  apply(R"([{"kind":"worksheets.setColumnDefaultFormula","sheetId":"calc","colId":"k2","formula":"=Work!B2*2"}])");
  EXPECT_EQ(value("c1", "k2"), "#NAME?");
  const std::string work = make_sheet(GetParam(), "Work", {"A", "B"}, {{"1", "20"}, {"2", "21"}, {"3", "22"}});
  ASSERT_FALSE(work.empty());
  hydrate(work);
  EXPECT_EQ(default_text("k2"), "=Work!B2*2");
  // The same text typed as a cell in k3 gives the value to match: Work!B2 is 21, doubled 42.
  set_cell("calc", "c1", "k3", "=Work!B2*2");
  EXPECT_EQ(value("c1", "k3"), "42");
  // Checked in row c2 to show that the default still reads Work!B2 there; B3 holds 22 and would
  // give 44.
  EXPECT_EQ(value("c2", "k2"), "42");
  // From then on it follows the cell by id.
  add_column(Road::Desktop, work, "w0", "W0", 0);
  // The column added at position 0 pushes B to C. The value stays 42 because the same cell is
  // read, and the default's text now has to name C2.
  EXPECT_EQ(value("c2", "k2"), "42");
  EXPECT_EQ(default_text("k2"), "=Work!C2*2");
}

INSTANTIATE_TEST_SUITE_P(Roads, DefaultBeforeSheet, ::testing::Values(Road::Desktop, Road::Agent, Road::Import),
                         [](const auto& info) { return road_name(info.param); });

// ---------------------------------------------------------------- labels

struct LabelCase {
  const char* name;
  Road road;
  bool rename;  // the label comes by renaming a column, not by adding one
};

// Data exists throughout; only the label is missing when the formula is typed, so the name error
// here comes from the column part of the reference.
class LabelAddedLater : public Appears, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(LabelAddedLater, AWholeColumnByLabelBindsOnceAColumnBearsIt) {
  set_cell("calc", "c1", "k0", "=SUM(Data![:Price])");
  EXPECT_EQ(value("c1", "k0"), "#NAME?");
  const LabelCase& c = GetParam();
  if (c.rename) {
    // The column first arrives under another label, so it is the rename that brings Price and not
    // the added column.
    add_column(Road::Desktop, "data", "dp", "Cost", 2);
    if (c.road == Road::Agent) {
      apply(R"([{"kind":"worksheets.renameColumn","sheetId":"data","colId":"dp","newName":"Price"}])");
    } else {
      db::WorksheetColumn col;
      // The upsert carries the id of an existing column, which makes it a rename. Position 2 is
      // where the column already stands, so nothing moves.
      col.id = "dp";
      col.worksheet_id = "data";
      col.label = "Price";
      col.position = 2;
      auto r = commands::worksheet_columns_upsert(app, col);
      ASSERT_TRUE(r) << r.error().message();
    }
  } else {
    add_column(c.road, "data", "dp", "Price", 2);
  }
  hydrate("data");
  // The cells are filled after the label has appeared, so 100 + 200 + 300 = 600 also shows that
  // the bound formula recomputes when its column is written to.
  for (int i = 1; i <= 3; ++i) set_cell("data", fmt::format("d{}", i), "dp", std::to_string(i * 100));
  EXPECT_EQ(value("c1", "k0"), "600");
  EXPECT_EQ(shown("c1", "k0"), "=SUM(Data![:Price])");
  // Bound by id: a later rename of the column is followed.
  apply(R"([{"kind":"worksheets.renameColumn","sheetId":"data","colId":"dp","newName":"Unit price"}])");
  // With the label Price gone, a formula still looked up by label would fall back to a name error;
  // 600 shows it holds on to the column itself.
  EXPECT_EQ(value("c1", "k0"), "600");
}

// Import has no case here: the fixture uses it only to make whole sheets, and add_column would
// treat it as the desktop.
INSTANTIATE_TEST_SUITE_P(Roads, LabelAddedLater,
                         ::testing::Values(LabelCase{"DesktopAdd", Road::Desktop, false},
                                           LabelCase{"AgentAdd", Road::Agent, false},
                                           LabelCase{"DesktopRename", Road::Desktop, true},
                                           LabelCase{"AgentRename", Road::Agent, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A label a column gave up binds again when a column takes it back; a
// column that was deleted is gone, whatever column takes its label later.
// Checked on a cell and on a default of the same text.
enum class Before { RenamedAway, Deleted };
// With Before::RenamedAway, Rename means that the old column takes its label back; with
// Before::Deleted it means that another column is renamed to it.
enum class Comes { Add, Rename };

// `value` and `shown` are the expected end state of the cell and of the default alike, since both
// hold the same text.
struct LabelLaterCase {
  const char* name;
  Before before;
  Comes comes;
  Road road;
  const char* value;
  const char* shown;
};

class LabelComesLater : public Appears, public ::testing::WithParamInterface<LabelLaterCase> {
 protected:
  // The desktop upsert writes the position along with the label, so callers must pass the column's
  // current position for this to be a pure rename.
  void rename(Road road, const std::string& col, const std::string& label, std::int32_t position) {
    if (road == Road::Agent) {
      apply(fmt::format(R"([{{"kind":"worksheets.renameColumn","sheetId":"data","colId":"{}","newName":"{}"}}])", col,
                        label));
      return;
    }
    db::WorksheetColumn c;
    c.id = col;
    c.worksheet_id = "data";
    c.label = label;
    c.position = position;
    auto r = commands::worksheet_columns_upsert(app, c);
    ASSERT_TRUE(r) << r.error().message();
  }
  // `times` marks the column: 100 makes the sum 600 and 1000 makes it 6000, so the result tells
  // which column the formula reads.
  void fill(const std::string& col, int times) {
    hydrate("data");
    for (int i = 1; i <= 3; ++i) set_cell("data", fmt::format("d{}", i), col, std::to_string(i * times));
  }
};

TEST_P(LabelComesLater, AGivenUpLabelBindsAgainAndADeletedColumnStaysGone) {
  const LabelLaterCase& c = GetParam();
  constexpr std::string_view kText = "=SUM(Data![:Price])";
  add_column(Road::Desktop, "data", "dp", "Price", 2);
  fill("dp", 100);
  // The rename comes before the formulas are typed, so they meet a sheet where no column bears
  // Price. In the deleted case they are typed while the label is still there and bind at once.
  if (c.before == Before::RenamedAway) {
    rename(c.road, "dp", "Cost", 2);
  }
  set_cell("calc", "c1", "k0", kText);
  apply(fmt::format(R"([{{"kind":"worksheets.setColumnDefaultFormula","sheetId":"calc","colId":"k2","formula":{}}}])",
                    json_text(kText)));
  if (c.before == Before::RenamedAway) {
    EXPECT_EQ(value("c1", "k0"), "#NAME?");
    EXPECT_EQ(value("c1", "k2"), "#NAME?");
  } else {
    EXPECT_EQ(value("c1", "k0"), "600");
    if (c.road == Road::Agent) {
      // Position 3 is column dp, which was added at position 2 counted from 0.
      apply(R"([{"kind":"worksheets.deleteColumn","sheetId":"data","position":3}])");
    } else {
      auto r = commands::worksheet_columns_delete(app, "dp");
      ASSERT_TRUE(r) << r.error().message();
    }
    hydrate("data");
    // A deleted target gives a reference error and not a name error. The difference decides what
    // follows: a name may still be resolved later, a gone column may not.
    EXPECT_EQ(value("c1", "k0"), "#REF!");
    EXPECT_EQ(value("c1", "k2"), "#REF!");
  }
  // The label comes: the old column renamed back, a new column added, or
  // another column renamed to it.
  const bool old_column = c.before == Before::RenamedAway && c.comes == Comes::Rename;
  if (old_column) {
    rename(c.road, "dp", "Price", 2);
  } else if (c.comes == Comes::Add) {
    // After a rename away, dp is still in the sheet as Cost with its hundreds, so the expected
    // 6000 proves that dn is read and not the old column.
    add_column(c.road, "data", "dn", "Price", 2);
    fill("dn", 1000);
  } else {
    // The helper column is always added by the desktop, and only the rename that brings the label
    // takes the road under test. It is filled first, so the label lands on a column that already
    // has values.
    add_column(Road::Desktop, "data", "dn", "Other", 2);
    fill("dn", 1000);
    rename(c.road, "dn", "Price", 2);
  }
  hydrate("data");
  SCOPED_TRACE(c.name);
  EXPECT_EQ(value("c1", "k0"), c.value);
  // The default is read in row c2, away from the typed cell in c1. For the deleted cases this
  // still expects #REF!, though a column labelled Price exists again.
  EXPECT_EQ(value("c2", "k2"), c.value) << "the default";
  EXPECT_EQ(shown("c1", "k0"), c.shown);
  EXPECT_EQ(default_text("k2"), c.shown);
}

// A gone column is written as #REF! in place of its label, and that text must survive the arrival
// of a new Price.
INSTANTIATE_TEST_SUITE_P(Roads, LabelComesLater,
                         ::testing::Values(LabelLaterCase{"RenamedBackDesktop", Before::RenamedAway, Comes::Rename,
                                                          Road::Desktop, "600", "=SUM(Data![:Price])"},
                                           LabelLaterCase{"RenamedBackAgent", Before::RenamedAway, Comes::Rename,
                                                          Road::Agent, "600", "=SUM(Data![:Price])"},
                                           LabelLaterCase{"RenamedAwayThenAddedAgent", Before::RenamedAway, Comes::Add,
                                                          Road::Agent, "6000", "=SUM(Data![:Price])"},
                                           LabelLaterCase{"DeletedThenAddedDesktop", Before::Deleted, Comes::Add,
                                                          Road::Desktop, "#REF!", "=SUM(Data![:#REF!])"},
                                           LabelLaterCase{"DeletedThenAddedAgent", Before::Deleted, Comes::Add,
                                                          Road::Agent, "#REF!", "=SUM(Data![:#REF!])"},
                                           LabelLaterCase{"DeletedThenRenamedDesktop", Before::Deleted, Comes::Rename,
                                                          Road::Desktop, "#REF!", "=SUM(Data![:#REF!])"},
                                           LabelLaterCase{"DeletedThenRenamedAgent", Before::Deleted, Comes::Rename,
                                                          Road::Agent, "#REF!", "=SUM(Data![:#REF!])"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- rows

class RowsPastTheEnd : public Appears, public ::testing::WithParamInterface<Road> {
 protected:
  // Work starts with columns A to C and the three rows w1 to w3, so that row 5 is two appended
  // rows away.
  void SetUp() override {
    Appears::SetUp();
    sheet("work", "Work");
    column("wa", "work", "A", test_support::kUserSource, 0);
    column("wb", "work", "B", test_support::kUserSource, 1);
    column("wc", "work", "C", test_support::kUserSource, 2);
    for (int i = 1; i <= 3; ++i) user_row(fmt::format("w{}", i), "work", i - 1);
    hydrate("work");
  }
  // Each cell gets ten times its row number, so a value shows which row was read: 50 comes from
  // row 5. `from` is a 0-based index, and 0 refills every row.
  void fill_c(int from) {
    const auto rows = rows_of("work");
    for (std::size_t i = static_cast<std::size_t>(from); i < rows.size(); ++i) {
      set_cell("work", rows[i], "wc", std::to_string((i + 1) * 10));
    }
  }
};

// `=Work!C5` over three rows waits for the fifth row and then reads it; a
// row inserted among the sheet's own first moves it as it moves a row there.
TEST_P(RowsPastTheEnd, APositionPastTheEndBindsWhenTheRowsReachIt) {
  set_cell("calc", "c1", "k0", "=Work!C5");
  EXPECT_EQ(value("c1", "k0"), "#NAME?");
  // The fourth row is not enough for C5, so the formula must go on waiting; only the second append
  // reaches the fifth row.
  add_row(GetParam(), "work");
  hydrate("work");
  EXPECT_EQ(value("c1", "k0"), "#NAME?");
  add_row(GetParam(), "work");
  hydrate("work");
  fill_c(0);
  EXPECT_EQ(value("c1", "k0"), "50");
  EXPECT_EQ(shown("c1", "k0"), "=Work!C5");
  // Now bound: a row deleted above moves it up, and deleting it makes it gone.
  apply(R"([{"kind":"worksheets.deleteRows","sheetId":"work","positions":[1]}])");
  hydrate("work");
  // Deleting row 1 turns the fifth row into the fourth. The cell read still holds 50, and the text
  // follows it to C4.
  EXPECT_EQ(value("c1", "k0"), "50");
  EXPECT_EQ(shown("c1", "k0"), "=Work!C4");
  apply(R"([{"kind":"worksheets.deleteRows","sheetId":"work","positions":[4]}])");
  hydrate("work");
  EXPECT_EQ(value("c1", "k0"), "#REF!");
  // Three rows are left, so two more make five and position 4 exists again. The formula was bound
  // to the deleted row, so it must not take the new one.
  add_row(GetParam(), "work");
  add_row(GetParam(), "work");
  hydrate("work");
  EXPECT_EQ(value("c1", "k0"), "#REF!") << "a gone row never binds again";
}

TEST_P(RowsPastTheEnd, ARowInsertedAmongTheSheetsOwnMovesThePositionOn) {
  set_cell("calc", "c1", "k0", "=Work!C5");
  // Inserted at the top: the fifth row of today is the sixth from now on.
  if (GetParam() == Road::Agent) {
    apply(R"([{"kind":"worksheets.insertRows","sheetId":"work","position":1,"rowHandles":["t"]}])");
  } else {
    apply(R"([{"kind":"worksheets.insertRows","sheetId":"work","position":1,"rowHandles":["t"]}])");
  }
  hydrate("work");
  // The formula is not bound yet, with four rows in the sheet, but its position is moved all the
  // same.
  EXPECT_EQ(shown("c1", "k0"), "=Work!C6");
  add_row(GetParam(), "work");
  hydrate("work");
  // The whole column is refilled because the row inserted at the top moved the others down and the
  // tens must match the row numbers again.
  fill_c(0);
  EXPECT_EQ(value("c1", "k0"), "#NAME?") << "five rows do not reach the sixth";
  add_row(GetParam(), "work");
  hydrate("work");
  fill_c(0);
  // The sixth row holds 60. Had the position stayed at 5, the formula would already have read 50
  // when the sheet had five rows.
  EXPECT_EQ(value("c1", "k0"), "60");
  EXPECT_EQ(shown("c1", "k0"), "=Work!C6");
}

// A default over a sheet with no rows keeps its text at the first row.
TEST_P(RowsPastTheEnd, ADefaultTypedOverNoRowsKeepsItsTextAtTheFirstRow) {
  sheet("empty", "Empty");
  column("eq", "empty", "Qty", test_support::kUserSource, 0);
  column("eb", "empty", "B", test_support::kUserSource, 1);
  column("ed", "empty", "D", test_support::kUserSource, 2);
  hydrate("empty");
  // With no rows, $B$1 names a row that does not exist yet, while [Qty] names a column that does.
  apply(R"([{"kind":"worksheets.setColumnDefaultFormula","sheetId":"empty","colId":"ed","formula":"=[Qty]*$B$1"}])");
  add_row(GetParam(), "empty");
  hydrate("empty");
  EXPECT_EQ(default_text("ed"), "=[Qty]*$B$1");
  const auto rows = rows_of("empty");
  ASSERT_EQ(rows.size(), 1u);
  set_cell("empty", rows[0], "eq", "5");
  set_cell("empty", rows[0], "eb", "10");
  // The only row is also the first, so Qty 5 times B1 10 gives 50. Results are looked up by row id
  // and column id joined with a slash.
  EXPECT_EQ(values_of("empty")[rows[0] + "/ed"], "50");
}

INSTANTIATE_TEST_SUITE_P(Roads, RowsPastTheEnd, ::testing::Values(Road::Desktop, Road::Agent),
                         [](const auto& info) { return road_name(info.param); });

// A desktop rename or create that makes the sheet binds a default and a
// cell waiting for it; its undo gives them back as typed, waiting again (not
// named by the renamed sheet's old name, nor gone with a deleted sheet), and
// its redo binds them again.
enum class Made { Rename, Create };

// Both ways of making the sheet are single desktop commands, so one step of undo or redo covers
// them.
class MadeThenUndone : public Appears, public ::testing::WithParamInterface<Made> {
 protected:
  void replay(spreadsheet::ReplayDirection d) {
    auto r = spreadsheet::run_undo_redo(app, d);
    ASSERT_TRUE(r) << r.error().message();
  }
};

TEST_P(MadeThenUndone, GivesTheWaitingFormulasBackAsTyped) {
  sheet("old", "Old");
  column("oa", "old", "A", test_support::kUserSource, 0);
  column("ob", "old", "B", test_support::kUserSource, 1);
  for (int i = 1; i <= 3; ++i) user_row(fmt::format("o{}", i), "old", i - 1);
  hydrate("old");
  // Row o2 and column ob are cell B2, so once the sheet bears the name, B2 + 1 is 22 and B2 * 2 is
  // 42.
  apply(R"([{"kind":"worksheets.setCell","sheetId":"old","rowId":"o2","colId":"ob","raw":"21"}])");
  apply(R"([{"kind":"worksheets.setColumnDefaultFormula","sheetId":"calc","colId":"k2","formula":"=Late!B2*2"}])");
  set_cell("calc", "c1", "k0", "=Late!B2+1");
  EXPECT_EQ(value("c1", "k0"), "#NAME?");
  EXPECT_EQ(value("c1", "k2"), "#NAME?");
  std::string late = "old";
  if (GetParam() == Made::Rename) {
    auto r = commands::worksheets_rename(app, "old", "Late");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(value("c1", "k0"), "22");
    EXPECT_EQ(value("c1", "k2"), "42");
  } else {
    auto made = commands::worksheets_create(app, "Late", "custom", std::nullopt);
    ASSERT_TRUE(made) << made.error().message();
    late = made->id;
    hydrate(late);
    // The created sheet has neither columns nor rows, so B2 is still missing and the formula waits
    // on, now for the cell rather than the sheet.
    EXPECT_EQ(value("c1", "k0"), "#NAME?") << "a sheet with no cells yet";
  }
  EXPECT_EQ(default_text("k2"), "=Late!B2*2");
  EXPECT_EQ(shown("c1", "k0"), "=Late!B2+1");
  // The rename or create has to be the last command before this call, since the undo takes back
  // the latest step.
  replay(spreadsheet::ReplayDirection::Undo);
  EXPECT_EQ(default_text("k2"), "=Late!B2*2");
  EXPECT_EQ(value("c1", "k2"), "#NAME?");
  EXPECT_EQ(shown("c1", "k0"), "=Late!B2+1");
  EXPECT_EQ(value("c1", "k0"), "#NAME?");
  replay(spreadsheet::ReplayDirection::Redo);
  EXPECT_EQ(default_text("k2"), "=Late!B2*2");
  EXPECT_EQ(shown("c1", "k0"), "=Late!B2+1");
  // Only the renamed sheet has a B2 to read; after a redone create just the texts can be checked.
  if (GetParam() == Made::Rename) {
    EXPECT_EQ(value("c1", "k0"), "22");
    EXPECT_EQ(value("c1", "k2"), "42");
    // Bound again by id: a second rename carries both along.
    auto r = commands::worksheets_rename(app, "old", "Later");
    ASSERT_TRUE(r) << r.error().message();
    // The text changes with the sheet's new name, which a formula still waiting for the name Late
    // would not do.
    EXPECT_EQ(default_text("k2"), "=Later!B2*2");
    EXPECT_EQ(value("c1", "k2"), "42");
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, MadeThenUndone, ::testing::Values(Made::Rename, Made::Create),
                         [](const auto& info) { return info.param == Made::Rename ? "Rename" : "Create"; });

// A sheet made and then taken back (the desktop's undo of its create, the
// revert of the agent's change set that made it) leaves the cell that named
// it waiting as typed, not gone with it: the sheet made again by another
// road binds it.
enum class TakenBack { DesktopUndo, Revert };

class MadeThenTakenBack : public Appears, public ::testing::WithParamInterface<std::tuple<TakenBack, Road>> {};

TEST_P(MadeThenTakenBack, LeavesTheCellWaitingForTheSheetMadeAgain) {
  const auto [back, again] = GetParam();
  // Two kinds of reference wait for the same sheet: a cell by position and a whole column by its
  // label.
  set_cell("calc", "c1", "k0", "=Late!B2+1");
  set_cell("calc", "c2", "k0", "=SUM(Late![:V])");
  if (back == TakenBack::DesktopUndo) {
    auto made = commands::worksheets_create(app, "Late", "custom", std::nullopt);
    ASSERT_TRUE(made) << made.error().message();
    hydrate(made->id);
    auto r = spreadsheet::run_undo_redo(app, spreadsheet::ReplayDirection::Undo);
    ASSERT_TRUE(r) << r.error().message();
  } else {
    make_sheet(Road::Agent, "Late", {"K", "V"}, {{"a", "1"}, {"b", "21"}});
    // V holds 1 and 21, so B2 + 1 and the sum 1 + 21 are both 22. This proves that the cells were
    // bound before the revert.
    EXPECT_EQ(value("c1", "k0"), "22");
    EXPECT_EQ(value("c2", "k0"), "22");
    // The log must be searched before the sheet is made again, because the agent road would log a
    // second change set described as "made" and the single match would be lost.
    const auto seq = ids("SELECT seq FROM mcp_changeset_log WHERE description = 'made'");
    ASSERT_EQ(seq.size(), 1u);
    auto r = spreadsheet::revert_changeset(conn, std::stoll(seq[0]));
    ASSERT_TRUE(r) << r.error().message();
  }
  // The name has to be free before the second make; otherwise the test would not be about a sheet
  // made again.
  ASSERT_EQ(sheet_named("Late"), "");
  for (const char* row : {"c1", "c2"}) {
    SCOPED_TRACE(row);
    EXPECT_EQ(value(row, "k0"), "#NAME?");
  }
  EXPECT_EQ(shown("c1", "k0"), "=Late!B2+1");
  EXPECT_EQ(shown("c2", "k0"), "=SUM(Late![:V])");
  const std::string late = make_sheet(again, "Late", {"K", "V"}, {{"a", "1"}, {"b", "30"}});
  ASSERT_FALSE(late.empty());
  hydrate(late);
  // The second sheet holds 30 where the first held 21, so 30 + 1 and 1 + 30 give 31, a result the
  // old sheet's values could not produce.
  EXPECT_EQ(value("c1", "k0"), "31");
  EXPECT_EQ(value("c2", "k0"), "31");
  EXPECT_EQ(shown("c1", "k0"), "=Late!B2+1");
}

INSTANTIATE_TEST_SUITE_P(Roads, MadeThenTakenBack,
                         ::testing::Combine(::testing::Values(TakenBack::DesktopUndo, TakenBack::Revert),
                                            ::testing::Values(Road::Desktop, Road::Agent, Road::Import)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == TakenBack::DesktopUndo ? "Undo" : "Revert") +
                                  "ThenMadeBy" + road_name(std::get<1>(info.param));
                         });

// The redo of an undone create is the sheet made again: the cells left
// waiting by the undo bind to it.
TEST_F(Appears, TheRedoOfAnUndoneCreateBindsTheWaitingCellsAgain) {
  set_cell("calc", "c1", "k0", "=Late!B2+1");
  set_cell("calc", "c2", "k0", "=SUM(Late![:V])");
  auto made = commands::worksheets_create(app, "Late", "custom", std::nullopt);
  ASSERT_TRUE(made) << made.error().message();
  // Undo comes first and redo second, with nothing in between, so the redo restores exactly the
  // create just undone.
  for (auto d : {spreadsheet::ReplayDirection::Undo, spreadsheet::ReplayDirection::Redo}) {
    auto r = spreadsheet::run_undo_redo(app, d);
    ASSERT_TRUE(r) << r.error().message();
  }
  // The id from the first create is used again, so the test also relies on the redo bringing the
  // sheet back under the same id.
  hydrate(made->id);
  add_column(Road::Desktop, made->id, "m0", "K", 0);
  add_column(Road::Desktop, made->id, "m1", "V", 1);
  add_row(Road::Desktop, made->id);
  add_row(Road::Desktop, made->id);
  // Only the second row of V is filled: B2 + 1 is 31, while the sum over V is 30 because the first
  // row is empty.
  set_cell(made->id, rows_of(made->id)[1], "m1", "30");
  EXPECT_EQ(value("c1", "k0"), "31");
  EXPECT_EQ(value("c2", "k0"), "30");
  EXPECT_EQ(shown("c1", "k0"), "=Late!B2+1");
}

// The desktop's revert of the agent's row insert gives the waiting formula
// back as typed, waiting again.
TEST_F(Appears, ARevertOfTheRowsThatReachedAPositionGivesItBackWaiting) {
  sheet("work", "Work");
  // The label is C, but as the only column it is column A by position, hence =Work!A5 below.
  column("wc", "work", "C", test_support::kUserSource, 0);
  for (int i = 1; i <= 3; ++i) user_row(fmt::format("w{}", i), "work", i - 1);
  hydrate("work");
  set_cell("calc", "c1", "k0", "=Work!A5");
  // The two rows land at positions 4 and 5, so the second one is the row that A5 waits for. The
  // description "grow" is how the log entry is found.
  apply(R"([{"kind":"worksheets.insertRows","sheetId":"work","position":4,"rowHandles":["a","b"]}])", "grow");
  hydrate("work");
  EXPECT_EQ(shown("c1", "k0"), "=Work!A5");
  const auto seq = ids("SELECT seq FROM mcp_changeset_log WHERE description = 'grow'");
  ASSERT_EQ(seq.size(), 1u);
  auto r = spreadsheet::revert_changeset(conn, std::stoll(seq[0]));
  ASSERT_TRUE(r) << r.error().message();
  hydrate("work");
  EXPECT_EQ(shown("c1", "k0"), "=Work!A5");
  // A name error and not #REF!: the revert removes the bound row, yet the formula must not count
  // it as deleted for good.
  EXPECT_EQ(value("c1", "k0"), "#NAME?");
  add_row(Road::Desktop, "work");
  add_row(Road::Desktop, "work");
  // Two desktop rows bring the sheet back to five, and index 4 is the fifth. Reading 7 there shows
  // that the formula can bind a second time.
  set_cell("work", rows_of("work")[4], "wc", "7");
  EXPECT_EQ(value("c1", "k0"), "7");
}

}  // namespace
}  // namespace qw::app::reference_appears_test

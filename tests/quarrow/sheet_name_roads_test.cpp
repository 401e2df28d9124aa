// A sheet name holding a control character (NUL among them), U+FFFE or
// U+FFFF is refused on every road that names a sheet: the desktop's create
// (custom and live), rename and CSV import, and the agent's create and rename
// in a change set; any other name, non-ASCII ones included, is taken.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/try.hpp"
#include "quarrow/commands/csv_import.hpp"
#include "quarrow/commands/project.hpp"
#include "quarrow/commands/worksheet.hpp"
#include "quarrow/commands/worksheet_admin.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/state/app_state.hpp"
#include "base/json/value.hpp"
#include "tests/quarrow/support/state_fakes.hpp"
#include "tests/quarrow/support/temp_dir.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::app {
namespace {

// Each name is held in two spellings: the raw bytes handed to the desktop calls, and the escaped
// text pasted into the agent's JSON. An empty quoted field doubles as the flag that the name must
// be accepted.
struct NameCase {
  std::string name;
  std::string json;    // the name as a JSON string's body
  std::string quoted;  // as the refusal quotes it; empty: the name is taken
  // Read only for refused names; the U+FFFE and U+FFFF rows replace the default.
  std::string reason = "cannot hold control characters";
};

// Refused, then taken (each taken name is new: the table runs once per road).
std::vector<NameCase> name_cases(std::string_view tag) {
  // The tag goes only into the accepted names, because those get stored. Refused names can repeat
  // from road to road.
  const std::string t(tag);
  return {
      {"bell\a", "bell\\u0007", R"("bell\u{7}")"},
      {std::string("a\0b", 3), "a\\u0000b", R"("a\0b")"},
      {std::string("n\0x", 3), "n\\u0000x", R"("n\0x")"},
      {"tab\there", "tab\\there", R"("tab\there")"},
      {"line\nbreak", "line\\nbreak", R"("line\nbreak")"},
      {"del\x7F", "del\\u007f", R"("del\u{7f}")"},
      {"c1\xC2\x85", "c1\\u0085", R"("c1\u{85}")"},
      {"nc\xEF\xBF\xBE", "nc\\ufffe", R"("nc\u{fffe}")", "cannot hold characters a workbook cannot carry"},
      {"nc\xEF\xBF\xBF", "nc\\uffff", R"("nc\u{ffff}")", "cannot hold characters a workbook cannot carry"},
      {"Gr\xC3\xB6\xC3\x9F"
       "e " +
           t,
       "Gr\\u00f6\\u00dfe " + t, ""},
      {"nbsp\xC2\xA0" + t, "nbsp\\u00a0" + t, ""},
      {"Level ~1 " + t, "Level ~1 " + t, ""},
  };
}

std::string why(const NameCase& c) { return "sheet name " + c.quoted + " " + c.reason; }

class SheetNameRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(commands::project_create(state_, services_, (dir_.path() / "p.qw").string(), "P"));
    auto sheet = commands::worksheets_create(state_, "Takeoff", "custom", std::nullopt);
    ASSERT_TRUE(sheet) << sheet.error().message();
    sheet_ = sheet->id;
    // Live sheets are created from the content hash 'hash-a', so a version with that hash has to
    // exist first, and the document it names goes in before it.
    ASSERT_TRUE(state_.with_db([](base::sql::Connection& c) -> QwResult<void> {
      const base::sql::Connection::AutocommitWriteLift arranging(c);
      QW_TRY(c.execute("INSERT INTO documents (id, display_name) VALUES ('doc-a', 'A-101')"));
      QW_TRY(c.execute("INSERT INTO versions (content_hash, document_id, position, created_at) "
                       "VALUES ('hash-a', 'doc-a', 1, '2024-01-01 00:00:00')"));
      return {};
    }));
  }
  void TearDown() override { (void)commands::project_close(state_); }

  // A failed read gives -1, which no real count can equal.
  std::int64_t sheets() {
    return state_
        .with_db([](base::sql::Connection& c) -> QwResult<std::int64_t> {
          QW_ASSIGN_OR_RETURN(auto n, c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM worksheets"));
          return n;
        })
        .value_or(-1);
  }

  // Declared first so that it is destroyed last, after the state that works on the project file
  // inside it.
  test_support::TempDir dir_;
  state::AppState state_;
  test_support::FakeServices services_;
  std::string sheet_;
};

TEST_F(SheetNameRoads, TheDesktopRefusesControlCharactersInCreateAndRename) {
  for (const std::string kind : {"custom", "live"}) {
    bool made_live = false;  // a drawing has one live sheet: the first name taken makes it
    for (const NameCase& c : name_cases(kind)) {
      // The refused rows come first in the table, so they all still run for "live"; only the
      // second and third accepted names are skipped.
      if (c.quoted.empty() && made_live) continue;
      const std::int64_t before = sheets();
      auto made = commands::worksheets_create(state_, c.name, kind, std::string("hash-a"));
      if (c.quoted.empty()) {
        made_live = kind == "live";
        // The streamed text is evaluated only when the expectation fails, so error() is not called
        // on a successful result.
        EXPECT_TRUE(made) << kind << " " << c.json << ": " << made.error().message();
        continue;
      }
      ASSERT_FALSE(made) << kind << " " << c.json;
      EXPECT_EQ(made.error().code(), "INVALID_ARGUMENT") << c.json;
      EXPECT_EQ(made.error().detail(), why(c)) << kind << " " << c.json;
      // A refusal must also leave no sheet row behind.
      EXPECT_EQ(sheets(), before) << kind << " " << c.json;
    }
  }
  // A CSV import names the sheet it makes.
  const std::filesystem::path csv = dir_.path() / "in.csv";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // import reads it.
  std::ofstream(csv) << "Qty\n1\n2\n";
  for (const NameCase& c : name_cases("imported")) {
    const std::int64_t before = sheets();
    const commands::CsvImportOptions options{c.name, commands::CsvEncoding::Utf8, commands::CsvDelimiter::Comma, true,
                                             {{"Qty"}}};
    auto imported = commands::csv_import(state_, csv.string(), options);
    if (c.quoted.empty()) {
      EXPECT_TRUE(imported) << c.json << ": " << imported.error().message();
      continue;
    }
    ASSERT_FALSE(imported) << c.json;
    EXPECT_EQ(imported.error().code(), "INVALID_ARGUMENT") << c.json;
    EXPECT_EQ(imported.error().detail(), why(c)) << c.json;
    EXPECT_EQ(sheets(), before) << c.json;
  }
  // Every rename acts on the one sheet from SetUp, so each accepted name replaces the one before.
  for (const NameCase& c : name_cases("renamed")) {
    auto renamed = commands::worksheets_rename(state_, sheet_, c.name);
    if (c.quoted.empty()) {
      EXPECT_TRUE(renamed) << c.json << ": " << renamed.error().message();
      continue;
    }
    ASSERT_FALSE(renamed) << c.json;
    EXPECT_EQ(renamed.error().code(), "INVALID_ARGUMENT") << c.json;
    EXPECT_EQ(renamed.error().detail(), why(c)) << c.json;
  }
}

class AgentSheetNames : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    sheet("1", "Items");
  }
};

TEST_F(AgentSheetNames, AChangeSetRefusesControlCharactersInCreateAndRename) {
  // Raised before use, so the twelve cases take ids 11 to 22, clear of sheet "1", which the
  // renames act on.
  int id = 10;
  for (const NameCase& c : name_cases("agent")) {
    const std::string create =
        R"({"kind":"worksheets.create","sheetId":")" + std::to_string(++id) + R"(","name":")" + c.json + R"("})";
    // A name taken is given to the other sheet with a tail, free as it is.
    const std::string rename = R"({"kind":"worksheets.renameSheet","sheetId":"1","newName":")" + c.json +
                               (c.quoted.empty() ? " 2" : "") + R"("})";
    // Each command is paired with the field label its refusal must carry.
    for (const auto& [command, field] : {std::pair{create, "worksheets.create `name`"},
                                         std::pair{rename, "worksheets.renameSheet `newName`"}}) {
      auto element = base::json::parse(command);
      ASSERT_TRUE(element) << command;
      auto parsed = mcp::parse_changeset_command(*element, 0);
      if (!c.quoted.empty()) {
        // The refusal comes from parsing, before anything is applied. The 0 passed to the parser
        // returns as the "command #0: " prefix.
        ASSERT_FALSE(parsed) << command;
        EXPECT_EQ(parsed.error().code(), "INVALID_ARGUMENT") << command;
        EXPECT_EQ(parsed.error().detail(), std::string("command #0: ") + field + ": " + why(c)) << command;
        continue;
      }
      ASSERT_TRUE(parsed) << command << ": " << parsed.error().message();
      const std::vector<mcp::ChangesetCommand> commands{std::move(*parsed)};
      // Accepted names are applied as well, so they have to pass the write and not just the
      // parser. The create runs before the rename, which is why the rename needs its " 2" tail.
      auto out = mcp::apply_changeset(conn, commands, "desc", std::nullopt, {});
      EXPECT_TRUE(out) << command << ": " << (out ? "" : out.error().display());
    }
  }
}

}  // namespace
}  // namespace qw::app

// The CSV import commit of files of any shape: a field longer than a cell
// takes is refused before anything is written; the header and the columns
// not imported are never held to it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "quarrow/commands/csv_import.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/lifecycle.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::app::commands {
namespace {

class CsvImportBounds : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    app.set_db(test_support::open_connection(dir_.path() / "p.qw"));
    app.set_project_path((dir_.path() / "p.qw").string());
  }

  std::string write_csv(const std::string& bytes) {
    const std::string path = (dir_.path() / "in.csv").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }

  static CsvImportOptions two_columns(bool has_header) {
    return {"Imported", CsvEncoding::Utf8, CsvDelimiter::Comma, has_header,
            {{"A", CsvColType::String, {}, {}}, {"B", CsvColType::String, {}, {}}}};
  }

  state::AppState app;
};

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(CsvImportBounds, AFieldLongerThanACellIsRefusedAndNothingIsWritten) {
  const std::string too_long = repeat("x", 32768);
  struct Case {
    const char* name;
    std::string bytes;
    bool has_header;
    std::string refusal;
  } cases[] = {
      {"a data field", "a,b\nc,d\ne," + too_long + "\n", true, "field 2 of record 3"},
      {"the first record without a header", too_long + ",b\n", false, "field 1 of record 1"},
      {"a quote never closed", "a,b\n1,\"" + too_long, true, "field 2 of record 2"},
  };
  const auto before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = csv_import(app, write_csv(c.bytes), two_columns(c.has_header));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "INVALID_ARGUMENT");
    EXPECT_EQ(r.error().message(), "Invalid argument: CSV import: " + c.refusal +
                                       " holds more than 32767 characters, the most a cell takes");
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(state::undo_depth(app).value_or(999), 0u);
  }
}

// A cell's bound counts characters: 32,767 two-byte characters are taken
// whole; a header or a field of a column not imported may be longer.
TEST_F(CsvImportBounds, FieldsUpToACellsCharactersAreImportedWhole) {
  const std::string longest = repeat("\xC3\xA9", 32767);
  const std::string too_long = repeat("x", 40000);
  auto r = csv_import(app, write_csv(too_long + ",B\n" + longest + ",b," + too_long + "\n"), two_columns(true));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(dump("SELECT length(x.raw), c.label FROM worksheet_cells x JOIN worksheet_columns c ON c.id = x.col_id "
                 "WHERE x.worksheet_id = '" + r->id + "' ORDER BY c.position"),
            (std::vector<std::string>{"32767|A|", "1|B|"}));
}

}  // namespace
}  // namespace qw::app::commands

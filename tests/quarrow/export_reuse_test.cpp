// The exports take the values a solve of the same data left in the state:
// a second export, or one after a full solve, solves nothing and writes what
// a solve would; any write in between (through the project connection, or a
// commit of another connection as the agent makes) gets a fresh solve and
// the new value. The CSV export writes raw texts only and never solves.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cascade/solver/entry.hpp"
#include "quarrow/commands/csv_export.hpp"
#include "quarrow/commands/xlsx.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "quarrow/spreadsheet/solve_context.hpp"
#include "quarrow/spreadsheet/solve_tasks.hpp"
#include "quarrow/state/app_state.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::app::commands {
namespace {

namespace fs = std::filesystem;
namespace solver = cascade::solver;

std::string reuse_zip_entry(const std::string& archive, const char* entry) {
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (z == nullptr) return {};
  std::string out;
  if (zip_file_t* f = zip_fopen(z, entry, 0); f != nullptr) {
    char buf[4096];
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    zip_fclose(f);
  }
  zip_close(z);
  return out;
}

std::string reuse_slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sheet Data (two quantities) and sheet Sum, whose one cell totals them; the
// state holds its own project connection, as the desktop's does.
class ExportReuse : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    sheet("d", "Data");
    sheet("s", "Sum");
    const std::string user = R"({"kind":"user"})";
    column("q", "d", "Qty", user, 0);
    column("v", "s", "Total", user, 0);
    user_row("r1", "d", 0);
    user_row("r2", "d", 1);
    user_row("t1", "s", 0);
    cell("d", "r1", "q", "5");
    cell("d", "r2", "q", "7");
    cell("s", "t1", "v", "=SUM(Data![:Qty])");
    path_ = (dir_.path() / "p.qw").string();
    app.set_db(test_support::open_connection(path_));
    app.set_project_path(path_);
  }

  // The XLSX export of both sheets; the Sum sheet's part, and how many
  // sheets it solved.
  struct Exported {
    std::string sum_xml;
    std::uint64_t solves = 0;
  };
  Exported export_both() {
    const std::string dest = (dir_.path() / "both.xlsx").string();
    const std::uint64_t before = spreadsheet::sheet_snapshot_solves();
    auto r = export_xlsx(app, path_, XlsxExportRequest{{"d", "s"}, dest}, {}, false);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return {reuse_zip_entry(dest, "xl/worksheets/sheet2.xml"), spreadsheet::sheet_snapshot_solves() - before};
  }

  // A write through the state's project connection, as a desktop edit, an
  // undo or an import makes.
  void desktop_write(std::string_view sql) {
    auto r = app.with_db([&](base::sql::Connection& c) -> QwResult<void> {
      QW_TRY(c.execute(sql));
      return {};
    });
    ASSERT_TRUE(r) << r.error().message();
  }

  std::string path_;
  state::AppState app;
};

// Nothing written between two exports: the second solves no sheet and writes
// the very workbook the first one solved for.
TEST_F(ExportReuse, ASecondExportOfUnchangedDataSolvesNothing) {
  const Exported first = export_both();
  EXPECT_EQ(first.solves, 2u);
  ASSERT_NE(first.sum_xml.find("<v>12</v>"), std::string::npos) << first.sum_xml;
  const Exported second = export_both();
  EXPECT_EQ(second.solves, 0u);
  EXPECT_EQ(second.sum_xml, first.sum_xml);
}

// A write of any road between a solve and an export: the export solves again
// and writes the new total.
TEST_F(ExportReuse, AWriteBetweenTheSolveAndTheExportGivesTheNewValue) {
  struct Case {
    const char* what;
    std::function<void()> write;
  };
  const std::vector<Case> cases = {
      {"desktop", [&] { desktop_write("UPDATE worksheet_cells SET raw = '10' WHERE row_id = 'r1'"); }},
      // The agent commits on a connection of its own.
      {"agent", [&] { exec("UPDATE worksheet_cells SET raw = '10' WHERE row_id = 'r1'"); }},
      {"desktop row", [&] {
         desktop_write("INSERT INTO worksheet_rows (id, worksheet_id, source, position) VALUES ('r3', 'd', 'user', 2)");
         desktop_write("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('d', 'r3', 'q', '5')");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM worksheet_cells WHERE row_id = 'r3'");
    exec("DELETE FROM worksheet_rows WHERE id = 'r3'");
    exec("UPDATE worksheet_cells SET raw = '5' WHERE row_id = 'r1'");
    ASSERT_NE(export_both().sum_xml.find("<v>12</v>"), std::string::npos);
    c.write();
    const Exported after = export_both();
    EXPECT_NE(after.sum_xml.find("<v>17</v>"), std::string::npos) << after.sum_xml;
    EXPECT_GT(after.solves, 0u);
  }
}

// The values of a full solve of the sheets, kept under the stamp read before
// it, serve the export; kept under a stamp that a write has since changed,
// they do not.
TEST_F(ExportReuse, AFullSolveKeptServesTheExportUntilAWrite) {
  const Exported solved = export_both();
  for (const bool write_after_stamp : {false, true}) {
    SCOPED_TRACE(write_after_stamp ? "written after the stamp" : "nothing written");
    app.kept_viewport().clear();
    auto kept = app.with_db([&](base::sql::Connection& c) -> QwResult<void> {
      const auto stamp = spreadsheet::read_stamp(app, c);
      if (!stamp) return std::unexpected(QwError::Io("no stamp"));
      std::vector<cascade::lang::ExportedChange> values;
      spreadsheet::ProjectSolveContext ctx(1, c);
      const solver::SolveRequest request{{{solver::CellTarget::Sheet{"d"}}, {solver::CellTarget::Sheet{"s"}}}};
      (void)solver::solve_cells_sync_stream(ctx, request,
                                            [&](cascade::lang::ExportedChange v) { values.push_back(std::move(v)); });
      if (write_after_stamp) QW_TRY(c.execute("UPDATE worksheet_cells SET raw = '10' WHERE row_id = 'r1'"));
      const std::vector<std::string> sheets{"d", "s"};
      return spreadsheet::keep_solved_sheets(app, *stamp, c, sheets, values);
    });
    ASSERT_TRUE(kept) << kept.error().message();
    const Exported after = export_both();
    if (write_after_stamp) {
      EXPECT_GT(after.solves, 0u);
      EXPECT_NE(after.sum_xml.find("<v>17</v>"), std::string::npos) << after.sum_xml;
    } else {
      EXPECT_EQ(after.solves, 0u);
      EXPECT_EQ(after.sum_xml, solved.sum_xml);
    }
  }
}

// The snapshot the desktop fills its cell cache from keeps its values too.
TEST_F(ExportReuse, TheDesktopsSheetSnapshotsServeTheExport) {
  const Exported solved = export_both();
  app.kept_viewport().clear();
  for (const char* sheet_id : {"d", "s"}) {
    auto snapshot = spreadsheet::formula_snapshot_sheet_cells(app, sheet_id);
    ASSERT_TRUE(snapshot) << snapshot.error().message();
  }
  const Exported after = export_both();
  EXPECT_EQ(after.solves, 0u);
  EXPECT_EQ(after.sum_xml, solved.sum_xml);
}

// The CSV export writes raw texts: it solves nothing, and a write before it,
// of either road, is in the file.
TEST_F(ExportReuse, TheCsvExportSolvesNothingAndWritesTheLatestRaws) {
  const std::string dest = (dir_.path() / "data.csv").string();
  const auto csv = [&] {
    const std::uint64_t before = spreadsheet::sheet_snapshot_solves();
    auto r = export_worksheet_csv(app, path_, "d", dest, CsvDialect::English, false);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    EXPECT_EQ(spreadsheet::sheet_snapshot_solves() - before, 0u);
    return reuse_slurp(dest);
  };
  EXPECT_EQ(csv(), "Qty\n5\n7\n");
  (void)export_both();
  desktop_write("UPDATE worksheet_cells SET raw = '10' WHERE row_id = 'r1'");
  EXPECT_EQ(csv(), "Qty\n10\n7\n");
  exec("UPDATE worksheet_cells SET raw = '11' WHERE row_id = 'r2'");
  EXPECT_EQ(csv(), "Qty\n10\n11\n");
}

}  // namespace
}  // namespace qw::app::commands

// Structural verbs over real project files: their order of checks and errors,
// what they record in the bracket, and what they leave in tables and engine.
#include <gtest/gtest.h>

#include <map>

#include "base/sqlite.hpp"
#include "cascade/verbs/bracket.hpp"
#include "cascade/engine/fatal.hpp"
#include "cascade/record_ops/columns.hpp"
#include "cascade/record_ops/rows.hpp"
#include "cascade/record_ops/sheets.hpp"
#include "cascade/verbs/cell_verbs.hpp"
#include "cascade/verbs/column_verbs.hpp"
#include "cascade/verbs/row_verbs.hpp"
#include "cascade/verbs/sheet_verbs.hpp"
#include "cascade/verbs/sizing_verbs.hpp"
#include "quarrow/db/schema.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::cascade::verbs {
namespace {

namespace sql = base::sql;
namespace ro = record_ops;
namespace inv = record_ops::inverse;
using lang::ColumnSource;
using lang::RowSource;

class VerbsTest : public ::testing::Test {
 protected:
  VerbsTest() : conn(test_support::open_connection(dir_.path() / "p.qw")) {}
  void SetUp() override {
    ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys=ON"));
    ASSERT_TRUE(app::db::ensure_schema(conn));
    // Prices (custom): Item, Unit Cost; two rows.
    ASSERT_TRUE(ro::_register_sheet(conn, eng, "s1", "Prices", "custom", std::nullopt, false));
    add_column("s1", 1, "p1", "Item");
    add_column("s1", 2, "p2", "Unit Cost");
    add_row("s1", 1, "r1");
    add_row("s1", 2, "r2");
  }

  void add_column(const std::string& sheet, std::uint32_t pos, const std::string& id, const std::string& label,
                  ColumnSource source = ColumnSource::user()) {
    ASSERT_TRUE(ro::_record_column_with_id(conn, eng, sheet, pos, id, source));
    ASSERT_TRUE(ro::_update_column_name(conn, eng, sheet, id, label));
  }
  void add_row(const std::string& sheet, std::uint32_t pos, const std::string& id) {
    ASSERT_TRUE(ro::_record_row_with_id(conn, eng, sheet, pos, id, RowSource::User, std::nullopt, std::nullopt));
  }
  void put(const std::string& sheet, const std::string& row, const std::string& col, const std::string& raw) {
    ASSERT_TRUE(conn.execute(
        "INSERT OR REPLACE INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES (?1, ?2, ?3, ?4)", sheet,
        row, col, raw));
  }
  Bracket bracket(BracketDriver driver = BracketDriver::user()) { return Bracket({conn, eng, &undo}, driver); }
  std::string raw_of(const std::string& sheet, const std::string& row, const std::string& col) {
    return conn
        .query_scalar<std::string>(
            "SELECT raw FROM worksheet_cells WHERE worksheet_id = ?1 AND row_id = ?2 AND col_id = ?3", sheet, row,
            col)
        .value();
  }
  std::int64_t count(const std::string& sql_text) { return conn.query_scalar<std::int64_t>(sql_text).value(); }
  std::vector<std::string> rows(const std::string& sheet) {
    auto r = eng.row_ids(sheet);
    return {r.begin(), r.end()};
  }
  std::vector<std::string> cols(const std::string& sheet) {
    auto r = eng.column_ids(sheet);
    return {r.begin(), r.end()};
  }

  test_support::TempDir dir_;
  sql::Connection conn;
  engine::Engine eng;
  UndoLifo undo;
};

std::string error_of(const VerbResult& r) { return r ? std::string("ok") : r.error().display(); }

TEST_F(VerbsTest, CreateSheetChecksInOrder) {
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"s9", "   ", "live", VerbError(VerbError::SheetNameEmpty{}).display()},
      {"s1", "Other", "live", VerbError(VerbError::SheetAlreadyExists{"s1"}).display()},
      {"s9", "PRICES", "live", VerbError(VerbError::SheetNameTaken{"PRICES"}).display()},
      {"s9", "sum", "live", VerbError(VerbError::NameCollidesFunction{"sum"}).display()},
      {"s9", "Rates", "live", VerbError(VerbError::InvalidSheetKind{"live"}).display()},
  };
  for (const auto& [id, name, kind, expected] : cases) {
    auto b = bracket();
    EXPECT_EQ(error_of(create_sheet(b, id, name, kind)), expected) << name;
    EXPECT_TRUE(b.inverses().empty());
  }
  auto b = bracket();
  ASSERT_TRUE(create_sheet(b, "s9", " Rates ", "custom"));
  EXPECT_EQ(conn.query_scalar<std::string>("SELECT name FROM worksheets WHERE id = 's9'").value(), " Rates ");
  ASSERT_EQ(b.inverses().size(), 1u);
  EXPECT_EQ(b.inverses()[0], ro::InverseOp(inv::CreateSheet{"s9"}));
}

TEST_F(VerbsTest, SheetNamesClashUnderFullUnicodeFolding) {
  auto b = bracket();
  ASSERT_TRUE(create_sheet(b, "s2", "Größe", "custom"));
  EXPECT_EQ(error_of(create_sheet(b, "s3", "GRÖSSE", "custom")),
            VerbError(VerbError::SheetNameTaken{"GRÖSSE"}).display());
  EXPECT_EQ(error_of(rename_sheet(b, "s1", "grösse")), VerbError(VerbError::NameCollision{"grösse"}).display());
  // A case-only rename of the sheet itself is a real rename.
  EXPECT_TRUE(rename_sheet(b, "s2", "GRÖSSE"));
}

TEST_F(VerbsTest, RenameSheetRewritesFormulasAndRecordsTheOldName) {
  ASSERT_TRUE(ro::_register_sheet(conn, eng, "s2", "Takeoff", "custom", std::nullopt, false));
  add_column("s2", 1, "t1", "Qty");
  add_row("s2", 1, "q1");
  put("s2", "q1", "t1", "=Prices!B1*2");
  auto b = bracket();
  EXPECT_TRUE(rename_sheet(b, "s1", "Prices"));  // identical: nothing recorded
  EXPECT_TRUE(b.inverses().empty());
  ASSERT_TRUE(rename_sheet(b, "s1", "Price List"));
  EXPECT_EQ(raw_of("s2", "q1", "t1"), "='Price List'!B1*2");
  ASSERT_EQ(b.inverses().size(), 1u);
  EXPECT_EQ(b.inverses()[0], ro::InverseOp(inv::RenameSheet{"s1", "Prices"}));
  EXPECT_EQ(error_of(rename_sheet(b, "s1", "Max")), VerbError(VerbError::NameCollidesFunction{"Max"}).display());
}

TEST_F(VerbsTest, FailedRewriteTakesTheRenameBack) {
  put("s1", "r1", "p1", "=1+\"");  // cannot be read back: the walk fails
  const auto gen = count("SELECT generation FROM worksheets WHERE id = 's1'");
  auto b = bracket();
  auto r = rename_sheet(b, "s1", "Rates");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("parse: sheet=s1"), std::string::npos) << r.error().display();
  EXPECT_TRUE(b.inverses().empty());
  EXPECT_EQ(conn.query_scalar<std::string>("SELECT name FROM worksheets WHERE id = 's1'").value(), "Prices");
  EXPECT_EQ(count("SELECT generation FROM worksheets WHERE id = 's1'"), gen);
  EXPECT_TRUE(eng.sheets_by_name().contains("PRICES"));
  EXPECT_FALSE(eng.sheets_by_name().contains("RATES"));

  auto c = rename_column(b, "s1", "p2", "Rate");
  ASSERT_FALSE(c);
  EXPECT_TRUE(b.inverses().empty());
  EXPECT_EQ(conn.query_scalar<std::string>("SELECT label FROM worksheet_columns WHERE id = 'p2'").value(),
            "Unit Cost");
  ASSERT_NE(eng.column_displays("s1"), nullptr);
  EXPECT_TRUE(eng.column_displays("s1")->contains("UNIT COST"));
}

TEST_F(VerbsTest, LookupTableVerbs) {
  auto b = bracket();
  EXPECT_EQ(error_of(set_demoted(b, "s1")), VerbError(VerbError::NotPromoted{}).display());
  EXPECT_EQ(error_of(set_promoted(b, "s1", "zz")), VerbError(VerbError::KeyColumnNotOnSheet{"s1", "zz"}).display());
  ASSERT_TRUE(set_promoted(b, "s1", "p1"));
  EXPECT_EQ(error_of(set_promoted(b, "s1", "p1")), VerbError(VerbError::AlreadyPromoted{}).display());
  EXPECT_TRUE(change_key_column(b, "s1", "p1"));  // the current key: nothing recorded
  ASSERT_TRUE(change_key_column(b, "s1", "p2"));
  ASSERT_TRUE(set_demoted(b, "s1"));
  ASSERT_EQ(b.inverses().size(), 3u);
  EXPECT_EQ(b.inverses()[0], ro::InverseOp(inv::Demote{"s1"}));
  EXPECT_EQ(b.inverses()[1], ro::InverseOp(inv::ChangeKeyColumn{"s1", "p1"}));
  EXPECT_EQ(b.inverses()[2], ro::InverseOp(inv::Promote{"s1", "p2"}));

  ASSERT_TRUE(ro::_register_sheet(conn, eng, "lv", "Live", "live", std::string("h"), false));
  EXPECT_EQ(error_of(set_promoted(b, "lv", "p1")), VerbError(VerbError::PromoteRequiresCustom{"live"}).display());
  EXPECT_EQ(error_of(delete_sheet(b, "lv")), VerbError(VerbError::LiveSheetNotDeletable{"lv"}).display());
  EXPECT_EQ(error_of(delete_sheet(b, "nope")), VerbError(VerbError::SheetNotFound{"nope"}).display());
}

TEST_F(VerbsTest, DeleteSheetRecordsItsSnapshot) {
  put("s1", "r1", "p1", "Bolt");
  auto b = bracket();
  ASSERT_TRUE(delete_sheet(b, "s1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheets"), 0);
  EXPECT_TRUE(eng.row_ids("s1").empty());
  ASSERT_EQ(b.inverses().size(), 1u);
  const auto& d = std::get<inv::DeleteSheet>(b.inverses()[0]);
  EXPECT_EQ(d.snapshot.name, "Prices");
  EXPECT_EQ(d.snapshot.columns.size(), 2u);
  EXPECT_EQ(d.snapshot.rows.size(), 2u);
}

TEST_F(VerbsTest, RowInsertChecksAndStaging) {
  {
    auto b = bracket();
    EXPECT_EQ(error_of(insert_row_at(b, "s1", 1, RowSource::User, std::nullopt, "sess", {})),
              VerbError(VerbError::SourceMismatch{}).display());
    EXPECT_EQ(error_of(insert_row_at(b, "s1", 0, RowSource::User, std::nullopt, std::nullopt, {})),
              VerbError(VerbError::PositionOutOfRange{"row", 0, 3}).display());
    EXPECT_EQ(error_of(insert_row_at(b, "s1", 4, RowSource::User, std::nullopt, std::nullopt, {})),
              VerbError(VerbError::PositionOutOfRange{"row", 4, 3}).display());
    EXPECT_EQ(error_of(insert_row_at(b, "s1", 1, RowSource::EngineMarkup, "m", "s", {})),
              VerbError(VerbError::SourceMismatch{}).display());
    EXPECT_TRUE(b.inverses().empty());
  }
  auto b = bracket();
  ASSERT_TRUE(insert_row_at(b, "s1", 3, RowSource::User, std::nullopt, std::nullopt,
                            {{"p1", "Nut"}, {"p2", ""}, {"nope", "x"}}));
  ASSERT_EQ(rows("s1").size(), 3u);
  const std::string id = rows("s1")[2];
  EXPECT_EQ(b.inverses()[0], ro::InverseOp(inv::InsertRow{"s1", 3, id}));
  ASSERT_EQ(b.pending_raws().size(), 1u);
  EXPECT_EQ(b.pending_raws().begin()->second.size(), 2u);  // the empty raw is staged, the unknown column is not
  ASSERT_TRUE(insert_rows_at(b, "s1", 1, RowSource::User, std::nullopt, std::nullopt, {{{"p1", "a"}}, {}}));
  EXPECT_EQ(rows("s1").size(), 5u);
  const auto& ins = std::get<inv::InsertRows>(b.inverses()[1]);
  EXPECT_EQ(ins.row_ids, (std::vector<std::string>{rows("s1")[0], rows("s1")[1]}));
  b.close();
  EXPECT_EQ(raw_of("s1", id, "p1"), "Nut");
}

TEST_F(VerbsTest, EngineRegionGuardsOnlyUserBrackets) {
  // A live sheet with two engine-projected rows and one engine column.
  ASSERT_TRUE(ro::_register_sheet(conn, eng, "lv", "Live", "live", std::string("h"), false));
  add_column("lv", 1, "e1", "Length", ColumnSource::engine("length"));
  add_column("lv", 2, "u1", "Note");
  {
    auto hb = bracket(BracketDriver::hydrate());
    ASSERT_TRUE(register_row(hb, "lv", 1, "m1", {}));
    ASSERT_TRUE(register_row(hb, "lv", 2, "m2", {}));
    EXPECT_EQ(error_of(register_row(hb, "lv", 1, "m1", {})),
              VerbError(VerbError::RowAlreadyRegistered{"lv", "m1"}).display());
  }
  auto b = bracket();
  EXPECT_EQ(error_of(insert_row_at(b, "lv", 2, RowSource::User, std::nullopt, std::nullopt, {})),
            VerbError(VerbError::InsertIntoEngineRegion{}).display());
  ASSERT_TRUE(insert_row_at(b, "lv", 3, RowSource::User, std::nullopt, std::nullopt, {}));
  EXPECT_EQ(error_of(create_column_at(b, "lv", 1, "u2", ColumnSource::user(), std::nullopt, std::nullopt, {})),
            VerbError(VerbError::InsertIntoEngineRegion{}).display());
  EXPECT_EQ(error_of(delete_column_at(b, "lv", 1)), VerbError(VerbError::DeleteFromEngineRegion{}).display());
  EXPECT_EQ(error_of(move_column(b, "lv", "u1", 1)), VerbError(VerbError::InsertIntoEngineRegion{}).display());
  EXPECT_EQ(error_of(set_cell_raw(b, {"lv", "m1", "e1"}, "5", true)),
            VerbError(VerbError::InsertIntoEngineRegion{}).display());
  EXPECT_TRUE(set_cell_raw(b, {"lv", "m1", "e1"}, "5", false));

  auto replay = bracket(BracketDriver::undo_replay("user"));
  EXPECT_TRUE(insert_row_at(replay, "lv", 1, RowSource::User, std::nullopt, std::nullopt, {}));
  EXPECT_TRUE(move_column(replay, "lv", "u1", 1));
  EXPECT_TRUE(set_cell_raw(replay, {"lv", "m1", "e1"}, "6", true));
}

TEST_F(VerbsTest, DeleteRowsChecksTheWholeBatchFirst) {
  add_row("s1", 3, "r3");
  add_row("s1", 4, "r4");
  add_row("s1", 5, "r5");
  put("s1", "r5", "p1", "five");
  ASSERT_TRUE(conn.execute("UPDATE worksheet_rows SET height_px = 44 WHERE id = 'r5'"));
  auto b = bracket();
  EXPECT_EQ(error_of(delete_rows(b, "s1", {"r2", "r5", "r2"})), VerbError(VerbError::DuplicateIdInBatch{"r2"}).display());
  EXPECT_EQ(error_of(delete_rows(b, "s1", {"r2", "zz"})), VerbError(VerbError::RowIdNotFound{"zz"}).display());
  EXPECT_EQ(rows("s1").size(), 5u);
  EXPECT_TRUE(b.inverses().empty());
  ASSERT_TRUE(delete_rows(b, "s1", {"r5", "r2"}));
  EXPECT_EQ(rows("s1"), (std::vector<std::string>{"r1", "r3", "r4"}));
  const auto& d = std::get<inv::DeleteRows>(b.inverses()[0]);
  ASSERT_EQ(d.snapshots.size(), 2u);
  EXPECT_EQ(d.snapshots[0].first, 2u);
  EXPECT_EQ(d.snapshots[0].second.id, "r2");
  EXPECT_EQ(d.snapshots[1].first, 5u);
  EXPECT_EQ(d.snapshots[1].second.cells.at("p1"), "five");
  EXPECT_EQ(d.snapshots[1].second.height_px, 44u);  // what an undo must put back besides the cells
  EXPECT_EQ(error_of(delete_row_at(b, "s1", 4)), VerbError(VerbError::PositionOutOfRange{"row", 4, 3}).display());
  ASSERT_TRUE(delete_row_at(b, "s1", 1));
  EXPECT_EQ(rows("s1"), (std::vector<std::string>{"r3", "r4"}));
}

TEST_F(VerbsTest, ColumnVerbsChecksAndInverses) {
  auto b = bracket();
  EXPECT_EQ(error_of(create_column_at(b, "s1", 4, "p3", ColumnSource::user(), std::nullopt, std::nullopt, {})),
            VerbError(VerbError::PositionOutOfRange{"column", 4, 3}).display());
  EXPECT_EQ(error_of(create_column_at(b, "s1", 3, "p1", ColumnSource::user(), "X", std::nullopt, {})),
            VerbError(VerbError::ColumnAlreadyExists{"p1"}).display());
  EXPECT_EQ(error_of(create_column_at(b, "s1", 3, "p3", ColumnSource::user(), "unit cost", std::nullopt, {})),
            VerbError(VerbError::NameCollision{"unit cost"}).display());
  ASSERT_TRUE(create_column_at(b, "s1", 3, "p3", ColumnSource::user(), "Total", "=[Unit Cost]*2", {{"r1", "9"}}));
  EXPECT_EQ(cols("s1"), (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(conn.query_scalar<std::string>("SELECT default_formula FROM worksheet_columns WHERE id = 'p3'").value(),
            "=[Unit Cost]*2");

  EXPECT_TRUE(move_column(b, "s1", "p3", 3));  // its own position: nothing recorded
  EXPECT_EQ(error_of(move_column(b, "s1", "zz", 1)), VerbError(VerbError::ColumnNotOnSheet{"s1", "zz"}).display());
  ASSERT_TRUE(move_column(b, "s1", "p3", 1));
  EXPECT_EQ(cols("s1"), (std::vector<std::string>{"p3", "p1", "p2"}));

  EXPECT_TRUE(rename_column(b, "s1", "p3", "Total"));
  EXPECT_EQ(error_of(rename_column(b, "s1", "p3", "ITEM")), VerbError(VerbError::NameCollision{"ITEM"}).display());
  ASSERT_TRUE(rename_column(b, "s1", "p3", ""));
  EXPECT_FALSE(conn.query_scalar<std::optional<std::string>>("SELECT label FROM worksheet_columns WHERE id = 'p3'")
                   .value()
                   .has_value());

  EXPECT_EQ(error_of(delete_column_at(b, "s1", 0)), VerbError(VerbError::PositionOutOfRange{"column", 0, 3}).display());
  ASSERT_TRUE(delete_column_at(b, "s1", 1));
  EXPECT_EQ(cols("s1"), (std::vector<std::string>{"p1", "p2"}));

  ASSERT_EQ(b.inverses().size(), 4u);
  EXPECT_EQ(b.inverses()[0], ro::InverseOp(inv::InsertColumn{"s1", 3, "p3"}));
  EXPECT_EQ(b.inverses()[1], ro::InverseOp(inv::MoveColumn{"s1", "p3", 3}));
  EXPECT_EQ(b.inverses()[2], ro::InverseOp(inv::RenameColumn{"s1", "p3", "Total"}));
  const auto& del = std::get<inv::DeleteColumn>(b.inverses()[3]);
  EXPECT_EQ(del.position, 1u);
  EXPECT_EQ(del.snapshot.default_formula, "=[Unit Cost]*2");
}

TEST_F(VerbsTest, UpdateColumnMetadataRecordsOnlyWhatChanges) {
  auto b = bracket();
  EXPECT_EQ(error_of(update_column_metadata(b, "zz", {})), VerbError(VerbError::ColumnIdNotFound{"zz"}).display());
  EXPECT_TRUE(update_column_metadata(b, "p2", {}));
  EXPECT_TRUE(b.inverses().empty());
  ColumnMetadataChange c;
  c.decimals = std::optional<std::int32_t>(2);
  ASSERT_TRUE(update_column_metadata(b, "p2", c));
  const auto& u = std::get<inv::UpdateColumnMetadata>(b.inverses()[0]);
  EXPECT_FALSE(u.old_default_formula.has_value());
  EXPECT_FALSE(u.old_is_key.has_value());
  EXPECT_FALSE(u.old_format.has_value());
  ASSERT_TRUE(u.old_decimals.has_value());  // changed, and NULL before
  EXPECT_FALSE(u.old_decimals->has_value());
  EXPECT_EQ(count("SELECT decimals FROM worksheet_columns WHERE id = 'p2'"), 2);
}

TEST_F(VerbsTest, CellDecisionTable) {
  ASSERT_TRUE(conn.execute("UPDATE worksheet_columns SET default_formula = '=1+1' WHERE id = 'p2'"));
  put("s1", "r1", "p1", "5");
  put("s1", "r2", "p1", "");
  struct Case {
    const char* row;
    const char* col;
    const char* raw;
    std::optional<std::string> old_raw;  // none: nothing recorded
  };
  const Case cases[] = {
      {"r1", "p1", "5", std::nullopt},     // equal to the stored raw
      {"r1", "p1", "6", "5"},              // another text
      {"r1", "p1", "", "5"},               // clearing a stored raw
      {"r2", "p1", "", std::nullopt},      // stored empty text
      {"r2", "p1", "7", ""},               // stored empty text overwritten
      {"r1", "p2", "8", ""},               // no stored row
      {"r2", "p2", "", "=1+1"},            // no row, a default formula: the empty raw shadows it
  };
  for (const Case& c : cases) {
    auto b = bracket();
    ASSERT_TRUE(set_cell_raw(b, {"s1", c.row, c.col}, c.raw, false)) << c.row << c.col << c.raw;
    if (!c.old_raw) {
      EXPECT_TRUE(b.inverses().empty()) << c.row << c.col << c.raw;
      EXPECT_TRUE(b.pending_raws().empty());
      continue;
    }
    ASSERT_EQ(b.inverses().size(), 1u) << c.row << c.col << c.raw;
    EXPECT_EQ(b.inverses()[0], ro::InverseOp(inv::SetCellRaw{{"s1", c.row, c.col}, *c.old_raw}));
    EXPECT_EQ(b.pending_raws().size(), 1u);
  }
  {
    ASSERT_TRUE(conn.execute("UPDATE worksheet_columns SET default_formula = NULL WHERE id = 'p2'"));
    auto b = bracket();
    ASSERT_TRUE(set_cell_raw(b, {"s1", "r2", "p2"}, "", false));
    EXPECT_TRUE(b.inverses().empty());
  }
  // The batch is validated whole before anything is recorded.
  auto b = bracket();
  auto r = bulk_set_cells(b, {{{"s1", "r1", "p1"}, "1"}, {{"s1", "r2", "p1"}, "2"}, {{"s1", "zz", "p1"}, "3"}});
  EXPECT_EQ(error_of(r), VerbError(VerbError::CellNotInLayout{"s1", "zz", "p1"}).display());
  EXPECT_TRUE(b.inverses().empty());
  EXPECT_TRUE(b.pending_raws().empty());
}

TEST_F(VerbsTest, SizingBatches) {
  auto b = bracket();
  EXPECT_EQ(error_of(set_column_widths(b, {{"p1", 10}, {"p1", 10}})),
            VerbError(VerbError::DuplicateIdInBatch{"p1"}).display());
  EXPECT_EQ(error_of(set_column_widths(b, {{"p1", 10}, {"zz", 10}})),
            VerbError(VerbError::ColumnIdNotFound{"zz"}).display());
  EXPECT_FALSE(conn.query_scalar<std::optional<std::int64_t>>("SELECT width_px FROM worksheet_columns WHERE id='p1'")
                   .value()
                   .has_value());
  auto widths = set_column_widths(b, {{"p1", 120}, {"p2", std::nullopt}});
  ASSERT_TRUE(widths) << widths.error().display();
  EXPECT_EQ(count("SELECT width_px FROM worksheet_columns WHERE id = 'p1'"), 120);
  ASSERT_TRUE(set_column_widths(b, {{"p1", std::nullopt}}));
  EXPECT_EQ(b.inverses().back(), ro::InverseOp(inv::SetColumnWidth{"p1", 120}));

  ASSERT_TRUE(conn.execute_batch("PRAGMA ignore_check_constraints=ON;"
                                 "UPDATE worksheet_columns SET wrap_mode = 'diagonal' WHERE id = 'p2';"
                                 "PRAGMA ignore_check_constraints=OFF;"));
  EXPECT_EQ(error_of(set_column_wraps(b, {{"p2", lang::WrapMode::Wrap}})),
            VerbError(VerbError::InvalidWrapMode{"diagonal"}).display());

  ASSERT_TRUE(ro::_register_sheet(conn, eng, "s2", "Other", "custom", std::nullopt, false));
  add_row("s2", 1, "o1");
  const auto before = b.inverses().size();
  ASSERT_TRUE(set_row_heights(b, {{"r1", 30}, {"o1", 40}}));
  EXPECT_EQ(b.inverses().size(), before + 2);
  EXPECT_EQ(error_of(set_row_heights(b, {{"zz", 1}})), VerbError(VerbError::RowIdNotFound{"zz"}).display());
}

TEST_F(VerbsTest, SilentUnregisterAndScopeHook) {
  auto b = bracket();
  EXPECT_TRUE(fire_scope_membership_shift(b, "zone", "North"));
  EXPECT_TRUE(b.inverses().empty());
  ASSERT_TRUE(silent_unregister_sheet({conn, eng, &undo}, "s1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheets"), 0);
  auto r = silent_unregister_sheet({conn, eng, &undo}, "s1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().find("silent_unregister_sheet: "), r.error().display().find("silent"));
}

}  // namespace
}  // namespace qw::cascade::verbs

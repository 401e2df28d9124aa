// The packed rows read straight from the store against the packing of
// WorksheetRow records: the same JSON bytes for every sheet, the same error
// for every failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/declare.hpp"
#include "base/try.hpp"
#include "quarrow/commands/worksheet.hpp"
#include "quarrow/state/ops_worksheet_reads.hpp"
#include "tests/quarrow/ws_fixture.hpp"

namespace qw::app::packed_rows_read_test {
namespace {

using commands::PackedRows;

// Direct: the command's read. Records: the sheet's WorksheetRow records packed
// with `from_rows`, the answer the command must give.
enum class PackedRowsRead : std::uint8_t { Direct, Records };

constexpr const char* kPackedReadLine = R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":72,"y":0}})";
constexpr const char* kPackedReadCount = R"({"type":"count","sessionId":"s1","x":1,"y":1})";

// Custom sheet S: columns A, B; rows stored out of position order with
// cells (formulas, an empty raw), cell formats (the empty one too), pinned
// heights, a negative position and two stored markup rows. Custom sheet M
// whose first row is a markup row; an empty custom sheet E; a sheet of kind
// "archive" (X). Live sheet L of version H1 (two markups, a count series,
// stored user rows and a stale stored markup row) and live sheet U of H2
// (no markups, user rows only). Sheet N claims to be live with no hash.
// S also has a user row linked to a markup.
class PackedRowsBothReads : public test_support::WsApp {
 protected:
  void SetUp() override {
    WsApp::SetUp();
    sheet("S", "Takeoff");
    column("A", "S", "A", test_support::kUserSource, 0);
    column("B", "S", "B", test_support::kUserSource, 1);
    row("s3", "S", "user", 3, std::nullopt, std::nullopt, R"({"A":{"bold":true}})", 40);
    row("s1", "S", "user", 1);
    row("sm", "S", "engine.markup", 2, std::string("m9"), std::nullopt, "", std::nullopt);
    row("ss", "S", "engine.markup", 5, std::nullopt, std::string("series-9"));
    row("s0", "S", "user", -4, std::nullopt, std::nullopt, "", 18);
    row("s4", "S", "user", 4);
    cell("S", "s1", "A", "12");
    cell("S", "s1", "B", "=A*2");
    cell("S", "s3", "A", "");
    cell("S", "s4", "B", "=SUM(A)");

    sheet("M", "Markups first");
    row("mm", "M", "engine.markup", 0, std::string("m8"));
    row("mu", "M", "user", 1, std::nullopt, std::nullopt, R"({"A":{"decimals":2}})");
    sheet("E", "Empty");
    row("sl", "S", "user", 6, std::string("m7"));
    exec("PRAGMA ignore_check_constraints = ON");
    sheet("X", "Archived", "archive");
    sheet("N", "Hashless", "live");
    exec("PRAGMA ignore_check_constraints = OFF");
    user_row("x0", "X", 0);

    document("d1", "Plan");
    version("H1", "d1");
    version("H2", "d1", 1);
    markup("m1", "H1", 0, "line", kPackedReadLine, "2026-01-01 00:00:02");
    markup("m2", "H1", 0, "line", kPackedReadLine, "2026-01-01 00:00:01");
    markup("c1", "H1", 1, "count", kPackedReadCount, "2026-01-01 00:00:03");
    sheet("L", "Plan", "live", std::string("H1"));
    row("lu", "L", "user", 0, std::nullopt, std::nullopt, R"({"B":{"italic":true}})", 30);
    row("lstale", "L", "engine.markup", 1, std::string("gone"));
    row("lv", "L", "user", 2);
    sheet("U", "Plan 2", "live", std::string("H2"));
    row("u1", "U", "user", 0, std::nullopt, std::nullopt, "");
    row("u2", "U", "user", 1);
  }

  void row(std::string_view id, std::string_view sheet_id, std::string_view source, int position,
           std::optional<std::string> markup_id = std::nullopt, std::optional<std::string> session_id = std::nullopt,
           std::optional<std::string> format = std::nullopt, std::optional<int> height = std::nullopt) {
    const bool linked = source == "engine.markup" || markup_id.has_value();
    exec("INSERT INTO worksheet_rows (id, worksheet_id, markup_id, session_id, link_mode, source, position,"
         " cell_format, height_px) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
         id, sheet_id, markup_id, session_id, linked ? std::optional<std::string>("linked") : std::nullopt, source,
         position, format, height);
  }

  QwResult<PackedRows> packed(std::string_view sheet_id, PackedRowsRead read) {
    if (read == PackedRowsRead::Direct) return commands::worksheet_rows_packed(app, sheet_id);
    QW_ASSIGN_OR_RETURN(auto rows, state::worksheet_rows_packed(app, sheet_id));
    return PackedRows::from_rows(sheet_id, rows);
  }
};

TEST_F(PackedRowsBothReads, BothReadsGiveTheSameBytesForEverySheet) {
  struct Case {
    const char* sheet;
    std::vector<std::string> ids;  // guards against both reads agreeing on nothing
  };
  const std::vector<Case> cases = {
      {"S", {"s0", "s1", "sm", "s3", "s4", "ss", "sl"}},
      {"M", {"mm", "mu"}},
      {"E", {}},
      {"X", {"x0"}},
      {"L", {}},  // projected ids: three projected rows, then lu and lv
      {"U", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sheet);
    auto direct = packed(c.sheet, PackedRowsRead::Direct);
    auto records = packed(c.sheet, PackedRowsRead::Records);
    ASSERT_TRUE(direct) << direct.error().message();
    ASSERT_TRUE(records) << records.error().message();
    EXPECT_EQ(base::json::to_string(*direct), base::json::to_string(*records));
    EXPECT_EQ(*direct, *records);
    if (!c.ids.empty()) {
      EXPECT_EQ(direct->ids, c.ids);
    }
  }
  // The live sheets' user rows come after the projection, and U's first row is a user row.
  auto live = packed("L", PackedRowsRead::Direct).value();
  ASSERT_EQ(live.ids.size(), 5u);
  EXPECT_EQ(live.ids[3], "lu");
  EXPECT_EQ(live.ids[4], "lv");
  EXPECT_EQ(packed("U", PackedRowsRead::Direct).value().ids, (std::vector<std::string>{"u1", "u2"}));
}

// A damaged file: checks off, then values no healthy write leaves. Where two
// rows are bad, the read must fail on the one the record read fails on.
TEST_F(PackedRowsBothReads, BothReadsFailAlikeOnDamagedRows) {
  struct Case {
    const char* name;
    std::vector<const char*> damage;
    const char* error_part;
  };
  const std::vector<Case> cases = {
      {"unknown source", {"UPDATE worksheet_rows SET source = 'robot' WHERE id = 's3'"}, "source has invalid value"},
      {"unknown source before a position out of range, which wins",
       {"UPDATE worksheet_rows SET source = 'robot' WHERE id = 's0'",
        "UPDATE worksheet_rows SET position = 5000000000 WHERE id = 's4'"},
       "out of range"},
      {"two unknown sources: the first row's",
       {"UPDATE worksheet_rows SET source = 'robot' WHERE id = 's3'",
        "UPDATE worksheet_rows SET source = 'android' WHERE id = 's1'"},
       "android"},
      {"session id stored as a blob", {"UPDATE worksheet_rows SET session_id = X'00' WHERE id = 's1'"}, "session_id"},
      {"markup id stored as a blob", {"UPDATE worksheet_rows SET markup_id = X'00' WHERE id = 's1'"}, "markup_id"},
      {"id not UTF-8", {"UPDATE worksheet_rows SET id = CAST(X'C328' AS TEXT) WHERE id = 's4'"}, "UTF-8"},
      {"cell format not UTF-8", {"UPDATE worksheet_rows SET cell_format = CAST(X'FF' AS TEXT) WHERE id = 's1'"},
       "UTF-8"},
      {"link mode stored as a number", {"UPDATE worksheet_rows SET link_mode = X'01' WHERE id = 'sm'"}, "link_mode"},
      {"position stored as text", {"UPDATE worksheet_rows SET position = 'top' WHERE id = 's1'"}, "position"},
  };
  // The reads run on the application's own connection, so each damage is
  // committed and then undone from a copy of the rows.
  exec("PRAGMA ignore_check_constraints = ON");
  exec("PRAGMA foreign_keys = OFF");
  exec("CREATE TABLE rows_copy AS SELECT * FROM worksheet_rows");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* sql : c.damage) exec(sql);
    auto direct = packed("S", PackedRowsRead::Direct);
    auto records = packed("S", PackedRowsRead::Records);
    ASSERT_FALSE(records);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), records.error());
    EXPECT_NE(direct.error().message().find(c.error_part), std::string::npos) << direct.error().message();
    exec("DELETE FROM worksheet_rows");
    exec("INSERT INTO worksheet_rows SELECT * FROM rows_copy");
  }
}

TEST_F(PackedRowsBothReads, BothReadsFailAlikeOnRefusalsAndFailedStatements) {
  for (const char* sheet : {"nope", "N"}) {
    SCOPED_TRACE(sheet);
    auto direct = packed(sheet, PackedRowsRead::Direct);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), packed(sheet, PackedRowsRead::Records).error());
  }
  EXPECT_EQ(packed("nope", PackedRowsRead::Direct).error(), QwError::WorksheetNotFound("nope"));
  EXPECT_EQ(packed("N", PackedRowsRead::Direct).error(),
            QwError::InvalidArgument("Live worksheet has no content_hash"));

  // Each statement of each read failing in turn.
  for (const char* sheet : {"S", "L"}) {
    for (std::uint64_t k = 1;; ++k) {
      SCOPED_TRACE(std::string(sheet) + " statement " + std::to_string(k));
      arm_fault(k);
      auto direct = packed(sheet, PackedRowsRead::Direct);
      const bool fired = !fault_pending();
      arm_fault(k);
      auto records = packed(sheet, PackedRowsRead::Records);
      EXPECT_EQ(fired, !fault_pending());
      if (!fired) {
        ASSERT_TRUE(direct);
        EXPECT_EQ(*direct, records.value());
        break;
      }
      ASSERT_FALSE(direct);
      ASSERT_FALSE(records);
      EXPECT_EQ(direct.error(), records.error());
    }
  }
}

}  // namespace
}  // namespace qw::app::packed_rows_read_test

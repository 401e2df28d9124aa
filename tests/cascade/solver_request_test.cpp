// Solve targets: the JSON reader (object and array forms, exact messages) and
// the expansion of targets into cells against the frozen layouts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "cascade/solver/loads.hpp"
#include "cascade/solver/request.hpp"
#include "tests/cascade/support/sheet_file.hpp"

namespace qw::cascade::solver {
namespace {

namespace json = base::json;
using test_support::SheetFile;

// Parses one case text and hands the value to the target reader, so the returned expected carries
// the reader's errors and no parse errors. The text has to be valid JSON, in the rejected cases
// too, because the parsed value is dereferenced right after the check.
std::expected<CellTarget, json::Error> read(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return cell_target_from_value(*v);
}

// The object form finds its fields by name, so key order is free and an unknown key such as extra
// is skipped. The array form puts the tag first and the fields in a fixed order.
TEST(SolverRequestReader, AcceptsBothFormsOfEveryKind) {
  struct Case {
    const char* json;
    CellTarget want;
  };
  // The first range keeps end row 4294967295, the largest u32, and start column 2 above end column
  // 1 exactly as given. The reader neither clamps nor swaps bounds; that happens later, in the
  // expansion.
  const std::vector<Case> cases = {
      {R"({"kind":"cell","sheet_id":"s","row_id":"r","col_id":"c"})", {CellTarget::Cell{"s", "r", "c"}}},
      {R"({"col_id":"c","row_id":"r","extra":[1,{}],"sheet_id":"s","kind":"cell"})", {CellTarget::Cell{"s", "r", "c"}}},
      {R"(["cell","s","r","c"])", {CellTarget::Cell{"s", "r", "c"}}},
      {R"({"kind":"range","sheet_id":"s","start_row_position":0,"end_row_position":4294967295,)"
       R"("start_col_position":2,"end_col_position":1})",
       {CellTarget::Range{"s", 0, 4294967295u, 2, 1}}},
      {R"(["range","s",1,2,3,4])", {CellTarget::Range{"s", 1, 2, 3, 4}}},
      {R"({"kind":"cells","sheet_id":"s","cells":[["r1","c1"],["r2","c2"]]})",
       {CellTarget::Cells{"s", {{"r1", "c1"}, {"r2", "c2"}}}}},
      {R"({"kind":"cells","sheet_id":"s","cells":[]})", {CellTarget::Cells{"s", {}}}},
      {R"(["cells","s",[["r","c"]]])", {CellTarget::Cells{"s", {{"r", "c"}}}}},
      {R"({"kind":"sheet","sheet_id":"s"})", {CellTarget::Sheet{"s"}}},
      {R"(["sheet","s"])", {CellTarget::Sheet{"s"}}},
  };
  for (const auto& c : cases) {
    auto t = read(c.json);
    ASSERT_TRUE(t.has_value()) << c.json << ": " << t.error().message;
    EXPECT_EQ(*t, c.want) << c.json;
  }
}

TEST(SolverRequestReader, RejectsWithTheReadersMessages) {
  struct Case {
    const char* json;
    const char* message;  // a part of the message
  };
  // A wrong type and a number out of range get different messages: 1.0 is refused as a floating
  // point although it is whole, while -1 and 4294967296 are integers that do not fit u32. Array
  // lengths leave out the tag, so ["cell","s","r"] reports length 2 where 3 are expected.
  const std::vector<Case> cases = {
      {R"("cell")", "expected internally tagged enum CellTarget"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum CellTarget"},
      {R"({"sheet_id":"s"})", "missing field `kind`"},
      {R"({"kind":3,"sheet_id":"s"})", "invalid type"},
      {R"({"kind":"Cell","sheet_id":"s","row_id":"r","col_id":"c"})", "unknown variant `Cell`, expected one of `cell`, `range`, `cells`, `sheet`"},
      {R"({"kind":"cell","sheet_id":"s","row_id":"r"})", "missing field `col_id`"},
      {R"({"kind":"cell","sheet_id":"s","row_id":5,"col_id":"c"})", "invalid type"},
      {R"({"kind":"range","sheet_id":"s","start_row_position":1.0,"end_row_position":1,)"
       R"("start_col_position":1,"end_col_position":1})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"kind":"range","sheet_id":"s","start_row_position":-1,"end_row_position":1,)"
       R"("start_col_position":1,"end_col_position":1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"range","sheet_id":"s","start_row_position":4294967296,"end_row_position":1,)"
       R"("start_col_position":1,"end_col_position":1})",
       "invalid value"},
      {R"({"kind":"cells","sheet_id":"s","cells":[["r"]]})", "invalid length 1"},
      {R"({"kind":"cells","sheet_id":"s","cells":"r"})", "invalid type"},
      {R"(["cell","s","r"])", "invalid length 2, expected struct variant CellTarget::Cell with 3 elements"},
      {R"(["range","s",1,2,3])", "expected struct variant CellTarget::Range with 5 elements"},
      {R"(["cells","s"])", "expected struct variant CellTarget::Cells with 2 elements"},
      {R"(["sheet"])", "expected struct variant CellTarget::Sheet with 1 element"},
      {R"(["sheet","s","t"])", "invalid length"},
      {R"([])", "invalid length 0, expected internally tagged enum CellTarget"},
  };
  for (const auto& c : cases) {
    auto t = read(c.json);
    ASSERT_FALSE(t.has_value()) << c.json;
    EXPECT_NE(t.error().message.find(c.message), std::string::npos) << c.json << " -> " << t.error().message;
  }
}

TEST(SolverRequestReader, ARequestFailsAtItsFirstBadTarget) {
  // Object and array targets may be mixed in one list. The text gives no kind for the request,
  // which then comes out as SolveKind::All.
  auto ok = solve_request_from_value(*json::parse(R"({"cells":[["sheet","a"],{"kind":"sheet","sheet_id":"b"}]})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->cells.size(), 2u);
  EXPECT_EQ(ok->kind, SolveKind::All);
  // The first target is good and the second lacks its sheet id. The result is an error for the
  // whole request, not a list of the targets read so far.
  auto bad = solve_request_from_value(*json::parse(R"({"cells":[["sheet","a"],["sheet"]]})"));
  EXPECT_FALSE(bad.has_value());
}

// Sheet "s": 10 rows, 3 columns; "norows": columns only; "nocols": rows only.
class SolverExpansion : public ::testing::Test {
 protected:
  // Ids count from 1 but stored positions count from 0, so r1 lies at position 0 and r10 at
  // position 9.
  void SetUp() override {
    f.sheet("s", "S");
    for (int c = 1; c <= 3; ++c) f.column("c" + std::to_string(c), "s", "L", c - 1);
    for (int r = 1; r <= 10; ++r) f.row("r" + std::to_string(r), "s", r - 1);
    f.sheet("norows", "NoRows");
    f.column("x1", "norows", "X", 0);
    f.sheet("nocols", "NoCols");
    f.row("y1", "nocols", 0);
    ctx = std::make_unique<SolveContext>(1, f.conn());
    // Layouts are loaded here because the tests expand targets without loading more. A sheet left
    // out of this list, such as "unknown" below, has no layout when it is expanded.
    for (const char* s : {"s", "norows", "nocols"}) ASSERT_TRUE(ensure_layout(*ctx, s).has_value());
  }

  // "r<row>c<col>" (1-based) for each expanded cell of sheet "s".
  std::vector<std::string> expand(const CellTarget& t) {
    std::vector<std::string> out;
    for (auto [id, ord] : expand_targets(*ctx, SolveRequest{{t}})) {
      auto key = ctx->binder.cell_key(id);
      out.push_back(key.row_id + key.col);
      // Checked after the push, so the first cell must have ordinal 0 and the numbers must run on
      // without a gap.
      EXPECT_EQ(ord, out.size() - 1);
    }
    return out;
  }

  // The context is built on this file's connection. Members are destroyed in reverse order, so ctx
  // has to stay declared after f to be gone before the connection is.
  SheetFile f;
  std::unique_ptr<SolveContext> ctx;
};

TEST_F(SolverExpansion, RangesAreOrderedClampedAndRowMajor) {
  using V = std::vector<std::string>;
  struct Case {
    std::uint32_t r1, r2, c1, c2;
    V want;
  };
  // Bounds are 1-based and inclusive. Reversed ones are swapped, so 5-2 reads as 2-5, a 0 counts
  // as 1, and an end past the sheet is cut: rows 3-1000 give r3 to r10. A range that starts past
  // the last row or column is empty and is not pulled back onto the edge.
  const std::vector<Case> cases = {
      {5, 2, 1, 1, {"r2c1", "r3c1", "r4c1", "r5c1"}},
      {2, 5, 1, 1, {"r2c1", "r3c1", "r4c1", "r5c1"}},
      {0, 1, 1, 1, {"r1c1"}},
      {0, 0, 1, 1, {"r1c1"}},
      {3, 1000, 3, 3, {"r3c3", "r4c3", "r5c3", "r6c3", "r7c3", "r8c3", "r9c3", "r10c3"}},
      {11, 20, 1, 1, {}},
      {1, 1, 4, 9, {}},
      {1, 1, 2, 99, {"r1c2", "r1c3"}},
      {2, 1, 3, 2, {"r1c2", "r1c3", "r2c2", "r2c3"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand({CellTarget::Range{"s", c.r1, c.r2, c.c1, c.c2}}), c.want)
        << c.r1 << "-" << c.r2 << " x " << c.c1 << "-" << c.c2;
  }
}

TEST_F(SolverExpansion, SheetsAndListsKeepTheirOrderAndRepeats) {
  auto all = expand({CellTarget::Sheet{"s"}});
  // 10 rows times 3 columns. The first four cells show that a row is finished before the next one
  // starts.
  ASSERT_EQ(all.size(), 30u);
  EXPECT_EQ((std::vector<std::string>(all.begin(), all.begin() + 4)),
            (std::vector<std::string>{"r1c1", "r1c2", "r1c3", "r2c1"}));
  // A list is taken as written: r2c3 stays ahead of r1c1 and appears twice, with no sorting and no
  // removal of repeats.
  EXPECT_EQ(expand({CellTarget::Cells{"s", {{"r2", "c3"}, {"r1", "c1"}, {"r2", "c3"}}}}),
            (std::vector<std::string>{"r2c3", "r1c1", "r2c3"}));
  EXPECT_TRUE(expand({CellTarget::Cells{"s", {}}}).empty());
}

TEST_F(SolverExpansion, EmptyOrUnknownSheetsExpandToNothingButCellsAlwaysExpand) {
  // Two sheets lack one axis, so rows times columns is 0; the third has no layout at all. Neither
  // is an error, for a whole sheet or for a range.
  for (const char* s : {"norows", "nocols", "unknown"}) {
    EXPECT_TRUE(expand({CellTarget::Sheet{s}}).empty()) << s;
    EXPECT_TRUE(expand({CellTarget::Range{s, 1, 5, 1, 5}}).empty()) << s;
  }
  // A row id no row has still names a (interned) cell.
  auto list = expand_targets(*ctx, SolveRequest{{{CellTarget::Cell{"s", "ghost", "c1"}}}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].first.is_exotic());
}

TEST_F(SolverExpansion, TargetsFollowEachOtherWithRunningOrdinals) {
  // The single cell gives r1c1 and the range gives r1c1 and r1c2, three entries in all.
  SolveRequest req{{{CellTarget::Cell{"s", "r1", "c1"}}, {CellTarget::Range{"s", 1, 1, 1, 2}}}};
  auto list = expand_targets(*ctx, req);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].first, list[1].first);  // the repeat is kept here
  // Ordinals run on across targets: the range's second cell gets 2, not 1.
  EXPECT_EQ(list[2].second, 2u);
  // A framed id takes a 0-based row position, so row 1 of the range is 0 here.
  EXPECT_EQ(list[2].first, CellId::framed(*ctx->binder.column_slot("s", "c2"), 0));
}

}  // namespace
}  // namespace qw::cascade::solver

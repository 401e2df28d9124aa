// Column scans into slabs: lanes per kind, formula cells as exceptions,
// orphan rows, row-id bounds, cancellation, the position index, the serial
// scan's order, and unreadable raws listed with their reason.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/log.hpp"
#include "cascade/engine/fatal.hpp"
#include "cascade/engine/layout.hpp"
#include "cascade/solver/context.hpp"
#include "cascade/solver/scan.hpp"
#include "tests/cascade/support/sheet_file.hpp"

namespace qw::cascade::solver {
namespace {

using engine::CellId;
using engine::SheetLayout;
using test_support::SheetFile;

// Slot passed to the scans that go through one column; it comes back in the ids of exceptions,
// framed as (slot, layout position).
constexpr std::uint32_t kSlot = 7;

// Lists of slabs grow by moving them; a throwing move would copy every lane.
static_assert(std::is_nothrow_move_constructible_v<ColumnSlab>);
static_assert(std::is_nothrow_move_assignable_v<ColumnSlab>);

// A sheet "s" with one column "c" and the given rows, stored in that order.
void make_sheet(SheetFile& f, const std::vector<std::string>& rows, const std::string& sheet = "s",
                const std::vector<std::string>& cols = {"c"}) {
  // Ids double as names, and a row's or column's index in its list becomes its stored position.
  // Rows must be created in the order a test's layout lists them if positions are to agree with
  // both.
  f.sheet(sheet, sheet);
  for (std::size_t i = 0; i < cols.size(); ++i) f.column(cols[i], sheet, cols[i], static_cast<int>(i));
  for (std::size_t i = 0; i < rows.size(); ++i) f.row(rows[i], sheet, static_cast<int>(i));
}

// Layout positions the slab holds, from plain lanes and exceptions together, sorted because the
// two lists are kept apart. Duplicates stay in, so a row filed both as a lane and as an exception
// would show twice and fail the comparison.
std::vector<std::uint32_t> all_rows(const ColumnSlab& s) {
  std::vector<std::uint32_t> out = s.rows;
  for (const auto& e : s.exception_positions) out.push_back(e.first);
  std::sort(out.begin(), out.end());
  return out;
}

// The lanes are parallel arrays: index i in kinds, numbers, text_spans and rows describes one
// cell, so a scan that appends to one must append to the others. Exceptions pair with
// exception_positions by index in the same way.
void expect_lanes_consistent(const ColumnSlab& s) {
  EXPECT_EQ(s.numbers.size(), s.kinds.size());
  EXPECT_EQ(s.text_spans.size(), s.kinds.size());
  EXPECT_EQ(s.rows.size(), s.kinds.size());
  EXPECT_EQ(s.exceptions.size(), s.exception_positions.size());
}

// Stores one raw per row, scans the column once, then looks each row up by position and checks the
// lane or exception it landed in. A lone "=" already counts as a formula cell, and an empty raw is
// a stored cell of kind Empty, not a missing one.
TEST(SolverScan, EachRawBecomesItsLaneOrAnException) {
  struct Case {
    std::string raw;
    std::optional<SlabKind> kind;  // none: formula cell
    double number;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"TRUE", SlabKind::Bool, 1.0, ""},
      {"false", SlabKind::Bool, 0.0, ""},
      {"12.5", SlabKind::Number, 12.5, ""},
      {"-3", SlabKind::Number, -3.0, ""},
      {"abc", SlabKind::Text, 0.0, "abc"},
      {"", SlabKind::Empty, 0.0, ""},
      {"straße", SlabKind::Text, 0.0, "straße"},
      {" =1", SlabKind::Text, 0.0, " =1"},  // only the first character decides
      {"=", std::nullopt, 0.0, ""},
      {"=A1+1", std::nullopt, 0.0, ""},
  };
  SheetFile f;
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < cases.size(); ++i) rows.push_back("r" + std::to_string(i));
  make_sheet(f, rows);
  const base::sql::Blob blob{1, 2, 3};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Just one of the two formula cells gets a stored tree, so the scan must show both a blob
    // handed through unchanged and a missing one.
    if (cases[i].raw == "=A1+1") {
      f.cell("s", rows[i], "c", cases[i].raw, blob);
    } else {
      f.cell("s", rows[i], "c", cases[i].raw);
    }
  }
  // The layout repeats the order of the cases, so case i sits at position i and the loop below can
  // use its index as the position.
  SheetLayout layout(rows, {"c"});
  auto slab = scan_column_to_slab(f.conn(), nullptr, "s", "c", kSlot, layout);
  ASSERT_TRUE(slab.has_value()) << slab.error().message;
  expect_lanes_consistent(*slab);
  // Ten cases: eight plain values fill lanes, while "=" and "=A1+1" become exceptions.
  EXPECT_EQ(slab->kinds.size(), 8u);
  EXPECT_EQ(slab->exceptions.size(), 2u);
  std::size_t text_total = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("raw " + c.raw);
    const auto pos = static_cast<std::uint32_t>(i);
    // The lookup has three answers: a lane index from 0 up, -1 for a row held as an exception, and
    // nullopt for a row the slab doesn't hold.
    auto at = slab_lookup_position(*slab, pos);
    ASSERT_TRUE(at.has_value());
    if (!c.kind) {
      ASSERT_EQ(*at, -1);
      auto it = std::find_if(slab->exception_positions.begin(), slab->exception_positions.end(),
                             [&](const auto& e) { return e.first == pos; });
      ASSERT_NE(it, slab->exception_positions.end());
      // The lookup's -1 doesn't say which exception it is, so its index is taken from
      // exception_positions and used for the parallel exceptions list.
      const auto k = static_cast<std::size_t>(it - slab->exception_positions.begin());
      EXPECT_EQ(it->second, CellId::framed(kSlot, pos));
      EXPECT_EQ(slab->exceptions[k].id, CellId::framed(kSlot, pos));
      EXPECT_EQ(slab->exceptions[k].raw, c.raw);
      if (c.raw == "=") {
        EXPECT_EQ(slab->exceptions[k].ast_blob, std::nullopt);
      } else {
        EXPECT_EQ(slab->exceptions[k].ast_blob, blob);
      }
      continue;
    }
    ASSERT_GE(*at, 0);
    const auto lane = static_cast<std::size_t>(*at);
    EXPECT_EQ(slab->rows[lane], pos);
    EXPECT_EQ(slab->kinds[lane], static_cast<std::uint8_t>(*c.kind));
    // The number lane is filled for the other kinds too: a Bool stores 1.0 or 0.0 there, Text and
    // Empty store 0.0.
    EXPECT_EQ(slab->numbers[lane], c.number);
    // Offset and length count bytes, not characters: "straße" takes 7 in UTF-8. The three texts
    // therefore add up to 3 + 7 + 3 = 13 bytes.
    const auto [off, len] = slab->text_spans[lane];
    if (*c.kind == SlabKind::Text) {
      EXPECT_EQ(slab->text_bytes.substr(off, len), c.text);
      text_total += len;
    } else {
      // Cells without text keep a zero span, whatever the buffer held when they were read.
      EXPECT_EQ(off, 0u);
      EXPECT_EQ(len, 0u);
    }
  }
  // The texts lie back to back, nothing else in the buffer.
  EXPECT_EQ(slab->text_bytes.size(), text_total);
}

TEST(SolverScan, EmptyAndOrphanOnlyColumnsGiveEmptySlabsWithADebugLinePerOrphan) {
  SheetFile f;
  make_sheet(f, {"r1", "r2", "r3"}, "s", {"c", "d"});
  f.cell("s", "r2", "c", "1");
  f.cell("s", "r3", "c", "=1");
  f.cell("s", "r1", "c", "x");
  // An orphan is a cell whose row id the layout lacks, so it has no position to be filed under.
  // Here r2 holds a plain value and r3 a formula, so both kinds must be skipped.
  SheetLayout frozen({"r1"}, {"c", "d"});  // r2 and r3 arrived after the layout was frozen
  base::log::ScopedTestSink logs;
  auto empty = scan_column_to_slab(f.conn(), nullptr, "s", "d", kSlot, frozen);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->kinds.empty() && empty->exceptions.empty() && empty->text_bytes.empty());
  // The sink lives on through the next scan; as nothing was logged here, the two lines counted
  // below come from that scan alone.
  EXPECT_TRUE(logs.lines().empty());

  auto partial = scan_column_to_slab(f.conn(), nullptr, "s", "c", kSlot, frozen);
  ASSERT_TRUE(partial.has_value());
  expect_lanes_consistent(*partial);
  EXPECT_EQ(all_rows(*partial), (std::vector<std::uint32_t>{0}));
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const char* row : {"r2", "r3"}) {
    const std::string want = std::string("DEBUG rezidiruriz_orovivu::solver: scan_column_to_slab: skipping orphan row ") +
                             row + " (absent from layout) at s/c";
    // Each line is searched for by itself, so the order in which the orphans are reported is left
    // open.
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }

  // With no rows in the layout the three stored cells are all orphans, and the scan still
  // succeeds.
  SheetLayout none(std::vector<std::string>{}, {"c"});
  auto orphans = scan_column_to_slab(f.conn(), nullptr, "s", "c", kSlot, none);
  ASSERT_TRUE(orphans.has_value());
  EXPECT_TRUE(orphans->kinds.empty() && orphans->exceptions.empty());
}

// The range is half open and compares row ids, while the results are layout positions: e=0, a=1,
// d=2, b=3, c=4. So "b".."d" takes b and c and gives {3, 4}, and "bb".."d" skips b because "b"
// sorts before "bb", leaving {4}. Equal bounds give nothing.
TEST(SolverScan, BoundsKeepTheLowerIdAndDropTheUpperId) {
  // Layout positions deliberately differ from the id order.
  const std::vector<std::string> rows = {"e", "a", "d", "b", "c"};
  SheetFile f;
  make_sheet(f, rows);
  // Row d holds a formula, so the bounds are tested on exceptions as well as on lanes; "d".."e"
  // finds position 2 through the exception list.
  for (const auto& r : rows) f.cell("s", r, "c", r == "d" ? "=1" : "1");
  SheetLayout layout(rows, {"c"});
  struct Case {
    std::optional<std::string_view> lower, upper;
    std::vector<std::uint32_t> positions;  // sorted
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {0, 1, 2, 3, 4}},
      {"b", "d", {3, 4}},  // b, c
      {"b", std::nullopt, {0, 2, 3, 4}},
      {std::nullopt, "c", {1, 3}},  // a, b
      {"bb", "d", {4}},             // ids compare as text
      {"d", "d", {}},
      {"d", "e", {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lower.value_or("-")) + ".." + std::string(c.upper.value_or("-")));
    auto slab = scan_column_range_to_slab(f.conn(), nullptr, "s", "c", kSlot, layout, c.lower, c.upper);
    ASSERT_TRUE(slab.has_value()) << slab.error().message;
    EXPECT_EQ(all_rows(*slab), c.positions);
  }
}

TEST(SolverScan, ScansStayInsideTheirSheetAndColumn) {
  SheetFile f;
  make_sheet(f, {"r1", "r2"}, "s", {"c", "d"});
  make_sheet(f, {"q1"}, "t", {"e"});
  f.cell("s", "r1", "c", "1");
  f.cell("s", "r2", "d", "2");
  f.cell("t", "q1", "e", "3");
  // This layout knows the rows and columns of both sheets, so a cell read from the wrong place
  // would not be dropped as an orphan but would show up in the slab.
  SheetLayout layout({"r1", "r2", "q1"}, {"c", "d", "e"});
  auto slab = scan_column_to_slab(f.conn(), nullptr, "s", "d", kSlot, layout);
  ASSERT_TRUE(slab.has_value());
  ASSERT_EQ(slab->numbers, (std::vector<double>{2.0}));
  EXPECT_EQ(slab->rows, (std::vector<std::uint32_t>{1}));
}

// A cancelled scan returns a success that looks just like an empty column, so a caller has to read
// the flag itself to tell them apart. Once the flag is cleared, the same scan reads the ten rows.
TEST(SolverScan, ACancelFlagAlreadySetGivesAnEmptySlabAsASuccess) {
  SheetFile f;
  std::vector<std::string> rows;
  for (int i = 0; i < 10; ++i) rows.push_back("r" + std::to_string(i));
  make_sheet(f, rows);
  for (const auto& r : rows) f.cell("s", r, "c", "1");
  SheetLayout layout(rows, {"c"});
  std::atomic<bool> cancel{true};
  auto slab = scan_column_to_slab(f.conn(), &cancel, "s", "c", kSlot, layout);
  ASSERT_TRUE(slab.has_value());
  EXPECT_TRUE(slab->kinds.empty());
  cancel = false;
  auto full = scan_column_to_slab(f.conn(), &cancel, "s", "c", kSlot, layout);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->kinds.size(), rows.size());
}

// Builds the slab by hand with its lanes out of row order: lane 0 is row 5, lane 1 is row 2, and
// row 3 is an exception. Sorted by row, that gives (2, 1), (3, -1), (5, 0).
TEST(SolverScan, PositionIndexSortsLanesAndExceptionsByRow) {
  ColumnSlab slab;
  slab.kinds = {0, 0};
  slab.numbers = {1.0, 2.0};
  slab.text_spans = {{0, 0}, {0, 0}};
  slab.rows = {5, 2};
  slab.exception_positions = {{3, CellId::framed(kSlot, 3)}};
  slab.exceptions = {{CellId::framed(kSlot, 3), "=1", std::nullopt}};
  EXPECT_EQ(slab_position_index(slab), (SlabPositions{{2, 1}, {3, -1}, {5, 0}}));
  EXPECT_EQ(slab_lookup_position(slab, 2), 1);
  EXPECT_EQ(slab_lookup_position(slab, 3), -1);
  EXPECT_EQ(slab_lookup_position(slab, 5), 0);
  // Misses before the first row, in the gap between rows 3 and 5, and past the last row.
  for (std::uint32_t missing : {0u, 1u, 4u, 6u}) EXPECT_EQ(slab_lookup_position(slab, missing), std::nullopt);
  // A copy builds its own index from its own lanes.
  ColumnSlab copy = slab;
  // The lookups above ran before the copy was made, so an index carried over from the original
  // would still find row 5 here and miss row 9.
  copy.rows = {9, 2};
  EXPECT_EQ(slab_lookup_position(copy, 9), 0);
  EXPECT_EQ(slab_lookup_position(copy, 5), std::nullopt);
}

// Byte order puts "c10" before "c9", since '1' sorts before '9'. The expected slots 110, 19, 21
// follow neither the order of the candidates nor that of the slot numbers, so a scan that skipped
// the sort would fail.
TEST(SolverScan, SerialScanOrdersBySheetThenColumnInByteOrder) {
  SheetFile f;
  make_sheet(f, {"r1"}, "s1", {"c9", "c10"});
  make_sheet(f, {"q1"}, "s2", {"c1"});
  f.cell("s1", "r1", "c9", "9");
  f.cell("s1", "r1", "c10", "10");
  f.cell("s2", "q1", "c1", "1");
  auto l1 = std::make_shared<const SheetLayout>(std::vector<std::string>{"r1"},
                                                std::vector<std::string>{"c9", "c10"});
  auto l2 = std::make_shared<const SheetLayout>(std::vector<std::string>{"q1"}, std::vector<std::string>{"c1"});
  const std::vector<ScanCandidate> candidates = {
      {"s2", "c1", l2, 21}, {"s1", "c9", l1, 19}, {"s1", "c10", l1, 110}};
  auto out = scan_columns_serial(f.conn(), nullptr, candidates);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  ASSERT_EQ(out->size(), 3u);
  const std::pair<std::uint32_t, double> want[] = {{110, 10.0}, {19, 9.0}, {21, 1.0}};
  for (std::size_t i = 0; i < 3; ++i) {
    // Each slab travels with its candidate's slot, which is how a caller matches the reordered
    // results to the columns it asked for.
    EXPECT_EQ((*out)[i].second, want[i].first) << i;
    EXPECT_EQ((*out)[i].first.numbers, (std::vector<double>{want[i].second})) << i;
  }
}

// A failure replaces the whole result: the caller gets the connection's error and no list of the
// slabs read so far. That differs from a cancel, which counts as a success.
TEST(SolverScan, ADatabaseFailureEndsTheSerialScanWithItsError) {
  SheetFile f;
  make_sheet(f, {"r1"});
  f.cell("s", "r1", "c", "1");
  auto layout = std::make_shared<const SheetLayout>(std::vector<std::string>{"r1"}, std::vector<std::string>{"c"});
  const std::vector<ScanCandidate> candidates = {{"s", "c", layout, 1}, {"s", "c", layout, 2}};
  f.conn().inject_fault_at(2);
  auto out = scan_columns_serial(f.conn(), nullptr, candidates);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, base::sql::Error::kInjectedFault);

  // No sheet tables are created on this connection, so the scan's read fails and must come back as
  // an error, not as an empty slab.
  auto bare = base::sql::Connection::open_memory();
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(scan_column_to_slab(*bare, nullptr, "s", "c", 1, *layout).has_value());
}

TEST(SolverScan, AnUnreadableRawIsListedWithItsReasonAndTheScanGoesOn) {
  struct Case {
    std::string value_sql;
    std::string reason;
  };
  const Case cases[] = {
      {"X'0102'", "non-text raw Blob([1, 2])"},
      {"CAST(X'FF41' AS TEXT)", "non-utf8 raw"},
      {"CAST(X'C0AF' AS TEXT)", "non-utf8 raw"},  // overlong '/'
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value_sql);
    SheetFile f;
    make_sheet(f, {"r1", "r2"});
    // Written as SQL because the value has to be a blob or malformed text. CAST to TEXT relabels
    // the bytes without checking that they are valid UTF-8.
    f.exec("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('s', 'r1', 'c', " + c.value_sql +
           ")");
    f.cell("s", "r2", "c", "5");
    SheetLayout layout({"r1", "r2"}, {"c"});
    auto slab = scan_column_to_slab(f.conn(), nullptr, "s", "c", kSlot, layout);
    ASSERT_TRUE(slab.has_value()) << slab.error().message;
    const CellId id = CellId::framed(kSlot, 0);
    EXPECT_EQ(slab->exception_positions, (std::vector<std::pair<std::uint32_t, CellId>>{{0, id}}));
    // An unreadable cell is filed with the exceptions but has an empty raw, no tree and a reason,
    // and the reason tells it from a formula cell. Its position is kept, so a lookup finds the row
    // instead of taking it for missing.
    EXPECT_EQ(slab->exceptions, (std::vector<SlabException>{{id, "", std::nullopt, c.reason}}));
    // The good cell in r2 still reaches its lane, so one bad raw costs nothing but its own cell.
    ASSERT_EQ(slab->kinds.size(), 1u);
    EXPECT_EQ(slab->numbers[0], 5.0);
  }
}

}  // namespace
}  // namespace qw::cascade::solver

// Reading a sheet's row ids: the span road against the ordered statement,
// fixture by fixture, with the road each fixture must take.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cascade/engine/sheet_shape.hpp"
#include "tests/cascade/support/sheet_file.hpp"

namespace qw::cascade::engine {
namespace {

using test_support::SheetFile;
namespace sql = base::sql;

// Builds small sheets in a test file, reads the row ids of sheet "s" twice, and compares the two
// reads. The first read runs with the fast road switched off and gives the reference list or
// error; the second runs with it on and must report the road its fixture names. Both must agree in
// value or in error code and message, whichever road was taken. Two further tests check the order
// of the rows in the whole shape and an injected statement failure.
struct RowIdsRead {
  sql::Result<std::vector<std::string>> ids;
  RowIdsRoad road = RowIdsRoad::Statement;
};

// The switch scope has to live through the read, since it is what selects the road. The empty list
// in read is a placeholder that the result replaces, and road is filled in through the out
// pointer.
RowIdsRead read_row_ids_on_road(SheetFile& f, std::string_view sheet, bool off) {
  ShapeReadOffScope scope(off);
  RowIdsRead read{std::vector<std::string>{}};
  read.ids = read_sheet_row_ids(f.conn(), sheet, &read.road);
  return read;
}

// One transaction spans the inserts of body, so the fixtures with thousands of rows cost one
// commit.
void insert_rows_in_one_transaction(SheetFile& f, const std::function<void()>& body) {
  f.exec("BEGIN");
  body();
  f.exec("COMMIT");
}

struct ShapeReadCase {
  std::string name;
  std::function<void(SheetFile&)> build;  // sheet "s" is read; "o" is another sheet
  RowIdsRoad road;                        // the road the fast read must take
  // nullopt leaves the fast read to be compared with the ordered one alone, as for long generated
  // lists, ties and unreadable ids.
  std::optional<std::vector<std::string>> want;  // the list, when spelled out
};

std::vector<ShapeReadCase> shape_read_cases() {
  return {
      {"rows stored out of position order, another sheet's rows between them",
       [](SheetFile& f) {
         insert_rows_in_one_transaction(f, [&] {
           // Position 3k mod 1000 visits every position once; a row of "o"
           // follows every tenth row of "s".
           for (int k = 0; k < 1000; ++k) {
             // 3 and 1000 share no factor, so no position repeats: k = 333 lands on 999 and k =
             // 334 wraps to 2.
             f.row("s" + std::to_string(k), "s", (3 * k) % 1000);
             if (k % 10 == 0) f.row("o" + std::to_string(k), "o", k);
           }
         });
       },
       RowIdsRoad::Span, std::nullopt},
      {"many rows at spaced positions stored out of order",
       [](SheetFile& f) {
         insert_rows_in_one_transaction(f, [&] {
           // 7 and 1000 share no factor, so the positions are distinct, 3 apart and out of order:
           // k = 0, 1 and 143 give 5, 26 and 8. The gaps keep them from being a run of consecutive
           // places.
           for (int k = 0; k < 1000; ++k) f.row("s" + std::to_string(k), "s", 5 + 3 * ((7 * k) % 1000));
         });
       },
       RowIdsRoad::Span, std::nullopt},
      {"sparse positions, negative and extreme ones",
       [](SheetFile& f) {
         // The positions reach both ends of the signed 64-bit range, where largest minus smallest
         // does not fit in 64 signed bits. Ordering must therefore not rest on that difference.
         f.exec("INSERT INTO worksheet_rows (id, worksheet_id, position) VALUES ('a', 's', 50), ('b', 's', -7), "
                "('c', 's', 9223372036854775807), ('d', 's', -9223372036854775808), ('e', 's', 0)");
       },
       RowIdsRoad::Span, std::vector<std::string>{"d", "b", "e", "a", "c"}},
      {"consecutive positions not starting at zero",
       [](SheetFile& f) {
         // A row's place is its position less the smallest one, 10: y goes to 0, z to 1 and x to
         // 2.
         f.row("x", "s", 12);
         f.row("y", "s", 10);
         f.row("z", "s", 11);
       },
       RowIdsRoad::Span, std::vector<std::string>{"y", "z", "x"}},
      {"a tie inside a run of n consecutive places",
       [](SheetFile& f) {
         // With t40 there are 41 rows from 0 to 40, so count, smallest and largest all fit a run
         // without gaps. Only the place taken twice shows that it is none.
         for (int k = 0; k < 40; ++k) f.row("t" + std::to_string(k), "s", k == 17 ? 19 : k);
         f.row("t40", "s", 40);  // n rows over n places 0 .. 40: 17 empty, 19 taken twice
       },
       RowIdsRoad::Statement, std::nullopt},
      {"a tie among sparse positions",
       [](SheetFile& f) {
         // p and r share position 100, so position alone does not order them. The ordered
         // statement's list is the reference here.
         f.row("p", "s", 100);
         f.row("q", "s", 5);
         f.row("r", "s", 100);
       },
       RowIdsRoad::Statement, std::nullopt},
      {"a text position",
       [](SheetFile& f) {
         f.row("m", "s", 2);
         // The expected list puts the text position after the integers, as the ordered statement
         // does.
         f.exec("INSERT INTO worksheet_rows (id, worksheet_id, position) VALUES ('n', 's', 'later')");
         f.row("k", "s", 1);
       },
       RowIdsRoad::Statement, std::vector<std::string>{"k", "m", "n"}},
      {"a fractional position between integers",
       [](SheetFile& f) {
         f.row("m", "s", 2);
         // Cut to an integer, 1.5 would tie with k at 1; the list needs h between k and m.
         f.exec("INSERT INTO worksheet_rows (id, worksheet_id, position) VALUES ('h', 's', 1.5)");
         f.row("k", "s", 1);
       },
       RowIdsRoad::Statement, std::vector<std::string>{"k", "h", "m"}},
      {"a number as id is stored as text",
       [](SheetFile& f) {
         // The id is written as a number but must come back as the text "42", and this alone must
         // not push the read off the span road.
         f.exec("INSERT INTO worksheet_rows (id, worksheet_id, position) VALUES (42, 's', 1), ('u', 's', 0)");
       },
       RowIdsRoad::Span, std::vector<std::string>{"u", "42"}},
      {"a blob id fails the read",
       [](SheetFile& f) {
         f.row("u", "s", 0);
         // Row u is readable, yet the blob beside it makes the fast read hand over, so that the
         // caller sees the ordered statement's result.
         f.exec("INSERT INTO worksheet_rows (id, worksheet_id, position) VALUES (X'0102', 's', 1)");
       },
       RowIdsRoad::Statement, std::nullopt},
      {"a null id fails the read",
       [](SheetFile& f) {
         f.row("u", "s", 0);
         f.exec("INSERT INTO worksheet_rows (id, worksheet_id, position) VALUES (NULL, 's', 1)");
       },
       RowIdsRoad::Statement, std::nullopt},
      {"a small sheet at both ends of a large table",
       [](SheetFile& f) {
         insert_rows_in_one_transaction(f, [&] {
           f.row("first", "s", 1);
           f.row("second", "s", 0);
           // These rows lie between the second and third row of "s", so three wanted rows are
           // spread over a stretch of 4203 stored ones.
           for (int k = 0; k < 4200; ++k) f.row("o" + std::to_string(k), "o", k);
           f.row("third", "s", 2);
         });
       },
       RowIdsRoad::Statement, std::vector<std::string>{"second", "first", "third"}},
      {"a small sheet in one stretch of a large table",
       [](SheetFile& f) {
         insert_rows_in_one_transaction(f, [&] {
           // The table is twice as large as in the fixture before, but the two rows of "s" are
           // stored side by side. The stretch they cover decides the road, not the size of the
           // table.
           for (int k = 0; k < 4200; ++k) f.row("o" + std::to_string(k), "o", k);
           f.row("first", "s", 1);
           f.row("second", "s", 0);
           for (int k = 4200; k < 8400; ++k) f.row("o" + std::to_string(k), "o", k);
         });
       },
       RowIdsRoad::Span, std::vector<std::string>{"second", "first"}},
      {"an empty sheet", [](SheetFile& f) { f.row("o1", "o", 0); }, RowIdsRoad::Span, std::vector<std::string>{}},
  };
}

TEST(SheetShapeRead, TheSpanRoadGivesTheStatementsListOrHandsOver) {
  for (const ShapeReadCase& c : shape_read_cases()) {
    SCOPED_TRACE(c.name);
    SheetFile f;
    f.sheet("s", "S");
    f.sheet("o", "O");
    c.build(f);
    // A fatal assertion inside a helper returns from that helper alone. Without this check the
    // reads would go on over a half-built sheet.
    if (::testing::Test::HasFatalFailure()) return;

    const RowIdsRead ordered = read_row_ids_on_road(f, "s", true);
    // Shows that the switch took effect; otherwise the fast read might be compared with itself.
    EXPECT_EQ(ordered.road, RowIdsRoad::Statement);
    const RowIdsRead fast = read_row_ids_on_road(f, "s", false);
    EXPECT_EQ(fast.road, c.road);
    // Fatal, because the branches below dereference both lists or both errors after looking at
    // ordered alone.
    ASSERT_EQ(fast.ids.has_value(), ordered.ids.has_value());
    if (ordered.ids) {
      EXPECT_EQ(*fast.ids, *ordered.ids);
      if (c.want) {
        // Checking the ordered list is enough, as the fast one was just compared with it.
        EXPECT_EQ(*ordered.ids, *c.want);
      }
    } else {
      EXPECT_EQ(fast.ids.error().code, ordered.ids.error().code);
      EXPECT_EQ(fast.ids.error().message, ordered.ids.error().message);
    }
  }
}

TEST(SheetShapeRead, TheShapesLayoutHoldsTheRowsInPositionOrderOnBothRoads) {
  SheetFile f;
  f.sheet("s", "S");
  f.column("c", "s", "C", 0);
  // Rows are stored as b, a, c while their positions say a, b, c, so storage order would show up
  // as a wrong list.
  f.row("b", "s", 1);
  f.row("a", "s", 0);
  f.row("c", "s", 2);
  for (bool off : {false, true}) {
    SCOPED_TRACE(off ? "statement" : "span");
    ShapeReadOffScope scope(off);
    auto shape = read_sheet_shape(f.conn(), "s");
    ASSERT_TRUE(shape.has_value()) << shape.error().message;
    EXPECT_EQ(shape->layout->rows(), (std::vector<std::string>{"a", "b", "c"}));
  }
}

TEST(SheetShapeRead, AFailedSpanStatementFailsTheReadInsteadOfHandingOver) {
  SheetFile f;
  f.sheet("s", "S");
  f.row("a", "s", 0);
  // The span road must be on, as the injected fault is meant for its statement.
  ShapeReadOffScope scope(false);
  f.conn().inject_fault_at(1);
  RowIdsRoad road = RowIdsRoad::Span;
  auto ids = read_sheet_row_ids(f.conn(), "s", &road);
  ASSERT_FALSE(ids.has_value());
  // The fault's own code has to reach the caller. Handing over to the ordered statement could
  // succeed and hide the failure.
  EXPECT_EQ(ids.error().code, sql::Error::kInjectedFault);
}

}  // namespace
}  // namespace qw::cascade::engine

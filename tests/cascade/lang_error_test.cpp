/*
 * Checks the three written forms of a formula error, its display code, JSON and debug text, and
 * how errors copy and compare. A table of errors with their expected texts drives the main test,
 * and a second table covers the details a lost reference can carry. The display form shows the
 * kind alone, while JSON and debug text also carry the payload.
 */
#include "cascade/lang/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qw::cascade::lang {
namespace {

// The writer puts its output into a string supplied by the caller; a fresh one here keeps each
// comparison to a single error.
std::string json_of(const FormulaError& e) {
  std::string out;
  write_json(out, e);
  return out;
}

// The column form of a lost reference, used by the table and by the display and copy tests. The
// row, sheet and range forms have their own cases further down.
RefDetail column_detail() {
  return RefDetail{RefCode::RefLostColumn, "column deleted",
                   RefSource{RefSource::Column{"sheet-1", "col-9", 3}}};
}

// The views point at string literals, which last for the whole program, so the table can be
// returned by value. A view of a temporary std::string would dangle.
struct ErrorCase {
  FormulaError error;
  std::string_view display;
  std::string_view json;
  std::string_view debug;
};

std::vector<ErrorCase> error_cases() {
  return {
      {FormulaError::ref(), "#REF!", R"({"kind":"Ref","detail":null})", "Ref(None)"},
      {FormulaError::div_zero(), "#DIV/0!", R"({"kind":"DivZero"})", "DivZero"},
      {FormulaError::name("unexpected token ')' at 3"), "#NAME?",
       R"({"kind":"Name","detail":"unexpected token ')' at 3"})", R"(Name("unexpected token ')' at 3"))"},
      {FormulaError::value("say \"hi\"\n"), "#VALUE!", R"({"kind":"Value","detail":"say \"hi\"\n"})",
       R"(Value("say \"hi\"\n"))"},
      {FormulaError::na(), "#N/A", R"({"kind":"NA"})", "NA"},
      {FormulaError::num("overflow"), "#NUM!", R"({"kind":"Num","detail":"overflow"})", R"(Num("overflow"))"},
      {FormulaError::cycle(), "#CYCLE!", R"({"kind":"Cycle"})", "Cycle"},
      {FormulaError::duplicate("\"K-100\" appears in Prices!A2 and Prices!A5"), "#DUPLICATE!",
       R"({"kind":"Duplicate","detail":"\"K-100\" appears in Prices!A2 and Prices!A5"})",
       R"(Duplicate("\"K-100\" appears in Prices!A2 and Prices!A5"))"},
      {FormulaError::solver("é\t\\ / \x01"), "#SOLVER!", "{\"kind\":\"Solver\",\"detail\":\"é\\t\\\\ / \\u0001\"}",
       "Solver(\"é\\t\\\\ / \\u{1}\")"},
      {FormulaError::ref(column_detail()), "#REF!",
       R"({"kind":"Ref","detail":{"code":"REF_LOST_COLUMN","message":"column deleted","source":{"kind":"Column","sheet":"sheet-1","column_id":"col-9","position_at_deletion":3}}})",
       R"(Ref(Some(RefDetail { code: RefLostColumn, message: "column deleted", source: Column { sheet: "sheet-1", column_id: "col-9", position_at_deletion: 3 } })))"},
  };
}

TEST(FormulaErrorTest, DisplayJsonAndDebugOfEveryForm) {
  for (const ErrorCase& c : error_cases()) {
    // Names the failing case, since every row of the table fails at the same source lines.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(json_of(c.error), c.json);
    EXPECT_EQ(debug_string(c.error), c.debug);
  }
}

TEST(FormulaErrorTest, DisplayIgnoresThePayload) {
  EXPECT_EQ(FormulaError::value("").display(), "#VALUE!");
  EXPECT_EQ(FormulaError::value("anything at all").display(), "#VALUE!");
  EXPECT_EQ(FormulaError::ref(column_detail()).display(), "#REF!");
}

// The detail is written on its own here, so the expected texts lack the outer "kind" and the
// Ref(Some(...)) wrapper. The end column 4294967295 is the largest 32-bit unsigned value and would
// show as -1 if printed as signed.
TEST(FormulaErrorTest, EveryRefSourceAndCode) {
  struct Case {
    RefDetail detail;
    std::string_view json;
    std::string_view debug;
  };
  const std::vector<Case> cases = {
      {{RefCode::RefLostRow, "m", RefSource{RefSource::Row{"s", "r-1", 7}}},
       R"({"code":"REF_LOST_ROW","message":"m","source":{"kind":"Row","sheet":"s","row_id":"r-1","position_at_deletion":7}})",
       R"(RefDetail { code: RefLostRow, message: "m", source: Row { sheet: "s", row_id: "r-1", position_at_deletion: 7 } })"},
      {{RefCode::RefLostSheet, "gone", RefSource{RefSource::Sheet{"sh-2", "Prices"}}},
       R"({"code":"REF_LOST_SHEET","message":"gone","source":{"kind":"Sheet","id":"sh-2","name_at_deletion":"Prices"}})",
       R"(RefDetail { code: RefLostSheet, message: "gone", source: Sheet { id: "sh-2", name_at_deletion: "Prices" } })"},
      {{RefCode::RefLostRange, "", RefSource{RefSource::Range{"s", 1, 2, 3, 4294967295u}}},
       R"({"code":"REF_LOST_RANGE","message":"","source":{"kind":"Range","sheet":"s","start_row":1,"start_col":2,"end_row":3,"end_col":4294967295}})",
       R"(RefDetail { code: RefLostRange, message: "", source: Range { sheet: "s", start_row: 1, start_col: 2, end_row: 3, end_col: 4294967295 } })"},
  };
  for (const Case& c : cases) {
    std::string json, debug;
    write_json(json, c.detail);
    append_debug(debug, c.detail);
    EXPECT_EQ(json, c.json);
    EXPECT_EQ(debug, c.debug);
  }
}

// A copy owns a detail of its own: the two pointers differ while the errors compare equal.
TEST(FormulaErrorTest, CopiesAreDeepAndCompareByValue) {
  FormulaError a = FormulaError::ref(column_detail());
  FormulaError b = a;
  // Needed before the pointer comparison, because a copy that lost its detail would hold null,
  // which also differs from the pointer in a.
  ASSERT_NE(b.ref_detail(), nullptr);
  EXPECT_NE(a.ref_detail(), b.ref_detail());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, FormulaError::ref());
  // Equality looks at both kind and text, so two errors that both display as #VALUE! can still be
  // unequal.
  EXPECT_NE(FormulaError::value("x"), FormulaError::num("x"));
  EXPECT_NE(FormulaError::value("x"), FormulaError::value("y"));
  // Assigning a kind without a detail must also drop the old one, or the cycle error would still
  // report a deleted column.
  b = FormulaError::cycle();
  EXPECT_EQ(b.ref_detail(), nullptr);
  EXPECT_EQ(b.kind(), FormulaError::Kind::Cycle);
  // A default-constructed error is a reference error without a detail, not a "no error" state.
  EXPECT_EQ(FormulaError(), FormulaError::ref());
}

}  // namespace
}  // namespace qw::cascade::lang

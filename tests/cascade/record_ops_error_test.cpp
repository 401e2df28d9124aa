#include "cascade/record_ops/record_op_error.hpp"

#include <gtest/gtest.h>

namespace qw::cascade::record_ops {
namespace {

using E = RecordOpError;

TEST(RecordOpErrorTest, MessagesAndDiagnosticForms) {
  struct Case {
    RecordOpError error;
    std::string message;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {E::PositionOutOfRange{"1", "column", 0, 4}, "position 0 out of range (len 4) for column on sheet 1",
       R"(PositionOutOfRange { sheet: "1", axis: "column", position: 0, len: 4 })"},
      {E::SheetNotFound{"9"}, "sheet not found: 9", R"(SheetNotFound("9"))"},
      {E::RowNotFound{"1", 3}, "row not found: sheet 1, position 3", R"(RowNotFound { sheet: "1", position: 3 })"},
      {E::ColumnIdNotFound{"c"}, "column not found: id c", R"(ColumnIdNotFound("c"))"},
      {E::RowIdNotFound{"r"}, "row not found: id r", R"(RowIdNotFound("r"))"},
      {E::InvalidWrapMode{"clip"}, "invalid wrap_mode value in DB: clip", R"(InvalidWrapMode("clip"))"},
      {E::InvalidRowMarkupPair{"x"}, "invalid row source / markup_id pair: x", R"(InvalidRowMarkupPair("x"))"},
      {E::RowAlreadyInLayout{"1", "r"}, "row already in layout: sheet 1, row_id r",
       R"(RowAlreadyInLayout { sheet: "1", row_id: "r" })"},
      {E::ColumnAlreadyInLayout{"1", "c"}, "column already in layout: sheet 1, col_id c",
       R"(ColumnAlreadyInLayout { sheet: "1", col_id: "c" })"},
      {base::sql::Error{19, "UNIQUE \"x\""}, "SQL error: UNIQUE \"x\"", R"(Database("UNIQUE \"x\""))"},
      {E::Json{"bad"}, "JSON encode/decode error: bad", R"(Json("bad"))"},
      {E::Unusable{"invalid row source: x"}, "invalid row source: x", R"(Unusable("invalid row source: x"))"},
  };
  ASSERT_EQ(cases.size(), E::kVariantCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].error.index(), i);
    EXPECT_EQ(cases[i].error.message(), cases[i].message);
    EXPECT_EQ(cases[i].error.debug(), cases[i].debug);
  }
}

}  // namespace
}  // namespace qw::cascade::record_ops

/*
 * Pins the two text forms and the numbering of VerbError, which holds one of a fixed set of error
 * variants. The display form is an upper-case code followed by the details, except that a Cascade
 * error shows the text of the CascadeError inside it. The debug form gives the variant's name with
 * its fields, and its texts are quoted and escaped. Code that matches on these strings or numbers
 * depends on them exactly, so a change to a variant's wording, fields or position shows up here.
 */
#include "cascade/verbs/verb_error.hpp"

#include <gtest/gtest.h>

namespace qw::cascade {
namespace {

using VE = VerbError;

// One row of the table: an error with the exact text expected from display() and from debug().
struct Case {
  VerbError error;
  std::string display;
  std::string debug;
};

TEST(EngineVerbErrorTest, DisplayAndDebugForms) {
  // Rows follow the declaration order of the variants, with the three Cascade rows together. A new
  // variant needs a row here, or the size check after the table fails. Fields get distinct values
  // where a variant has several, so swapped fields would change the text.
  const std::vector<Case> cases = {
      {VE::InsertIntoEngineRegion{}, "INSERT_INTO_ENGINE_REGION", "InsertIntoEngineRegion"},
      {VE::DeleteFromEngineRegion{}, "DELETE_FROM_ENGINE_REGION", "DeleteFromEngineRegion"},
      {VE::SourceMismatch{}, "SOURCE_MISMATCH", "SourceMismatch"},
      {VE::PositionOutOfRange{"row", 12, 7}, "POSITION_OUT_OF_RANGE: position 12, max 7, axis row",
       R"(PositionOutOfRange { axis: "row", position: 12, max: 7 })"},
      {VE::NameCollision{"Qty"}, "NAME_COLLISION: Qty", R"(NameCollision { name: "Qty" })"},
      {VE::NameCollidesFunction{"SUM"}, "NAME_COLLIDES_FUNCTION: SUM", R"(NameCollidesFunction { name: "SUM" })"},
      {VE::AlreadyPromoted{}, "ALREADY_PROMOTED", "AlreadyPromoted"},
      {VE::NotPromoted{}, "NOT_PROMOTED", "NotPromoted"},
      {VE::PromoteRequiresCustom{"live"}, "PROMOTE_REQUIRES_CUSTOM: kind live",
       R"(PromoteRequiresCustom { kind: "live" })"},
      {VE::KeyColumnNotOnSheet{"1", "9"}, "KEY_COLUMN_NOT_ON_SHEET: sheet 1, col_id 9",
       R"(KeyColumnNotOnSheet { sheet: "1", col_id: "9" })"},
      {VE::ColumnNotOnSheet{"1", "9"}, "COLUMN_NOT_ON_SHEET: sheet 1, col_id 9",
       R"(ColumnNotOnSheet { sheet: "1", col_id: "9" })"},
      {VE::RowAlreadyRegistered{"1", "r"}, "ROW_ALREADY_REGISTERED: sheet 1, row_id r",
       R"(RowAlreadyRegistered { sheet: "1", row_id: "r" })"},
      {VE::ColumnAlreadyRegistered{"1", "2"}, "COLUMN_ALREADY_REGISTERED: sheet 1, col_id 2",
       R"(ColumnAlreadyRegistered { sheet: "1", col_id: "2" })"},
      {VE::ColumnAlreadyExists{"2"}, "COLUMN_ALREADY_EXISTS: 2", R"(ColumnAlreadyExists { col_id: "2" })"},
      {VE::IsKeyChangeNotSupported{"2"}, "IS_KEY_CHANGE_NOT_SUPPORTED: 2",
       R"(IsKeyChangeNotSupported { col_id: "2" })"},
      {VE::CellNotInLayout{"1", "r", "c"}, "CELL_NOT_IN_LAYOUT: sheet 1, row r, col c",
       R"(CellNotInLayout { sheet: "1", row_id: "r", col: "c" })"},
      {VE::Cascade{CascadeError::parse_internal("boom")}, "parser internal error: boom",
       R"(Cascade(ParseInternal("boom")))"},
      {VE::Cascade{CascadeError::cold_walk("sql: x")}, "cold-walk failed: sql: x", R"(Cascade(ColdWalk("sql: x")))"},
      {VE::Cascade{CascadeError::database("step: locked")}, "database error: step: locked",
       R"(Cascade(Database("step: locked")))"},
      {VE::ColumnIdNotFound{"5"}, "COLUMN_ID_NOT_FOUND: 5", R"(ColumnIdNotFound { col_id: "5" })"},
      {VE::RowIdNotFound{"r"}, "ROW_ID_NOT_FOUND: r", R"(RowIdNotFound { row_id: "r" })"},
      {VE::DuplicateIdInBatch{"x"}, "DUPLICATE_ID_IN_BATCH: x", R"(DuplicateIdInBatch { id: "x" })"},
      {VE::InvalidWrapMode{"clip"}, "INVALID_WRAP_MODE: clip", R"(InvalidWrapMode { raw: "clip" })"},
      {VE::SheetNotFound{"4"}, "SHEET_NOT_FOUND: 4", R"(SheetNotFound { sheet_id: "4" })"},
      {VE::LiveSheetNotDeletable{"4"}, "LIVE_SHEET_NOT_DELETABLE: 4", R"(LiveSheetNotDeletable { sheet_id: "4" })"},
      {VE::SheetNameTaken{"A"}, "SHEET_NAME_TAKEN: A", R"(SheetNameTaken { name: "A" })"},
      {VE::SheetNameEmpty{}, "SHEET_NAME_EMPTY", "SheetNameEmpty"},
      {VE::SheetAlreadyExists{"4"}, "SHEET_ALREADY_EXISTS: 4", R"(SheetAlreadyExists { sheet_id: "4" })"},
      {VE::InvalidSheetKind{"x"}, "INVALID_SHEET_KIND: x", R"(InvalidSheetKind { kind: "x" })"},
      {VE::ColumnLabelUnwritable{"a]b"},
       "COLUMN_LABEL_UNWRITABLE: column label 'a]b' cannot hold '[' or ']': formulas name a column as [label]",
       R"(ColumnLabelUnwritable { label: "a]b" })"},
  };
  // One case a variant, and two more engine-error kinds inside Cascade.
  ASSERT_EQ(cases.size(), VerbError::kVariantCount + 2);
  // Runs only if the size check passed, since a failed ASSERT leaves the test.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(EngineVerbErrorTest, VariantNumbersFollowDeclarationOrder) {
  EXPECT_EQ(VerbError(VE::InsertIntoEngineRegion{}).index(), 0u);
  // Sixteen variants come before Cascade, so its index, counted from 0, is 16. Inserting a variant
  // ahead of it would shift this number and those after it.
  EXPECT_EQ(VerbError(VE::Cascade{}).index(), 16u);
  // This is row 28 of the table above, counted from 0, but index 26, because the two extra Cascade
  // rows add no variants.
  EXPECT_EQ(VerbError(VE::InvalidSheetKind{}).index(), 26u);
  EXPECT_EQ(VerbError(VE::Cascade{}).name(), "Cascade");
}

TEST(EngineVerbErrorTest, DebugFormQuotesTexts) {
  VerbError e = VE::NameCollision{"a\"b\\c\nd'é"};
  // The display form writes the text raw, including the real line break.
  EXPECT_EQ(e.display(), "NAME_COLLISION: a\"b\\c\nd'é");
  // The quote, the backslash and the line break are escaped here, while the apostrophe and the é
  // stay as they are.
  EXPECT_EQ(e.debug(), "NameCollision { name: \"a\\\"b\\\\c\\nd'é\" }");
  // A CascadeError converts straight to a VerbError and lands in the Cascade variant.
  VerbError c = CascadeError::parse_internal("tab\there");
  // Escaping also reaches the text of the inner error: the tab becomes a backslash and a t.
  EXPECT_EQ(c.debug(), "Cascade(ParseInternal(\"tab\\there\"))");
}

}  // namespace
}  // namespace qw::cascade

// How a change set names a failed verb, on recording and on revert alike: the
// variant by the verb error's kind, the text as the verb's label, ": " and the
// verb error's display text. Every verb error alternative is pinned here once.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "quarrow/spreadsheet/changeset_verb_error.hpp"

namespace qw::app::spreadsheet {
namespace {

using cascade::CascadeError;
using VE = cascade::VerbError;

// The label is an input as well as the start of the expected text, because it can decide the kind.
// The same NameCollision{"S"} gives SheetNameCollision under "rename_sheet" but
// ColumnNameCollision under "rename_column" and "create_column_at".
struct ChangesetVerbCase {
  std::string label;
  // Holds the error as the variant itself, so the loop can ask which alternative a row covers
  // through index().
  VE in;
  ErrorKind kind;
  // The whole detail string, label included. Its fields follow the display order, not the
  // constructor's: PositionOutOfRange{"row", 9, 4} reads "position 9, max 4, axis row".
  std::string text;
};

TEST(ChangesetVerbErrorMap, KindsAndTexts) {
  // Rows labelled "l" expect InvalidArgument, with a label that belongs to no verb in the table.
  // The cold-walk row wraps a CascadeError, and its text has no upper-case code after the label.
  // The bytes \xE2\x80\x94 in the CellNotInLayout row are a UTF-8 dash and must match exactly, as
  // the texts are compared byte by byte.
  const std::vector<ChangesetVerbCase> cases = {
      {"insert_rows", VE::InsertIntoEngineRegion{}, ErrorKind::InvalidArgument,
       "insert_rows: INSERT_INTO_ENGINE_REGION"},
      {"delete_rows", VE::DeleteFromEngineRegion{}, ErrorKind::InvalidArgument,
       "delete_rows: DELETE_FROM_ENGINE_REGION"},
      {"l", VE::SourceMismatch{}, ErrorKind::InvalidArgument, "l: SOURCE_MISMATCH"},
      {"delete_row_at", VE::PositionOutOfRange{"row", 9, 4}, ErrorKind::InvalidArgument,
       "delete_row_at: POSITION_OUT_OF_RANGE: position 9, max 4, axis row"},
      // A name collision is a sheet's only when a sheet is being renamed.
      {"rename_sheet", VE::NameCollision{"S"}, ErrorKind::SheetNameCollision, "rename_sheet: NAME_COLLISION: S"},
      {"rename_column", VE::NameCollision{"S"}, ErrorKind::ColumnNameCollision, "rename_column: NAME_COLLISION: S"},
      {"create_column_at", VE::NameCollision{"S"}, ErrorKind::ColumnNameCollision,
       "create_column_at: NAME_COLLISION: S"},
      {"create_sheet", VE::NameCollidesFunction{"SUM"}, ErrorKind::SheetNameCollidesFunction,
       "create_sheet: NAME_COLLIDES_FUNCTION: SUM"},
      {"set_promoted", VE::AlreadyPromoted{}, ErrorKind::SheetAlreadyPromoted, "set_promoted: ALREADY_PROMOTED"},
      {"set_demoted", VE::NotPromoted{}, ErrorKind::SheetNotPromoted, "set_demoted: NOT_PROMOTED"},
      {"set_promoted", VE::PromoteRequiresCustom{"live"}, ErrorKind::LiveSheetNotPromotable,
       "set_promoted: PROMOTE_REQUIRES_CUSTOM: kind live"},
      {"change_key_column", VE::KeyColumnNotOnSheet{"1", "k"}, ErrorKind::KeyColumnNotOnSheet,
       "change_key_column: KEY_COLUMN_NOT_ON_SHEET: sheet 1, col_id k"},
      {"move_column", VE::ColumnNotOnSheet{"1", "c"}, ErrorKind::ColumnNotFound,
       "move_column: COLUMN_NOT_ON_SHEET: sheet 1, col_id c"},
      {"l", VE::RowAlreadyRegistered{"1", "r"}, ErrorKind::InvalidArgument,
       "l: ROW_ALREADY_REGISTERED: sheet 1, row_id r"},
      {"l", VE::ColumnAlreadyRegistered{"1", "c"}, ErrorKind::InvalidArgument,
       "l: COLUMN_ALREADY_REGISTERED: sheet 1, col_id c"},
      {"l", VE::ColumnAlreadyExists{"c"}, ErrorKind::InvalidArgument, "l: COLUMN_ALREADY_EXISTS: c"},
      {"l", VE::IsKeyChangeNotSupported{"c"}, ErrorKind::InvalidArgument, "l: IS_KEY_CHANGE_NOT_SUPPORTED: c"},
      {"set_cell_raw", VE::CellNotInLayout{"1", "r9", "c9"}, ErrorKind::CellNotInLayout,
       "set_cell_raw: CELL_NOT_IN_LAYOUT: sheet 1, row r9, col c9 \xE2\x80\x94 row/column must exist first: "
       "addColumn/insertRows before setCell, or worksheets.read for valid ids"},
      {"rename_column", VE(CascadeError::cold_walk("x")), ErrorKind::InvalidArgument,
       "rename_column: cold-walk failed: x"},
      {"update_column_metadata", VE::ColumnIdNotFound{"c"}, ErrorKind::ColumnNotFound,
       "update_column_metadata: COLUMN_ID_NOT_FOUND: c"},
      {"delete_row_at", VE::RowIdNotFound{"r"}, ErrorKind::RowNotFound, "delete_row_at: ROW_ID_NOT_FOUND: r"},
      {"l", VE::DuplicateIdInBatch{"d"}, ErrorKind::InvalidArgument, "l: DUPLICATE_ID_IN_BATCH: d"},
      {"l", VE::InvalidWrapMode{"w"}, ErrorKind::InvalidArgument, "l: INVALID_WRAP_MODE: w"},
      {"delete_sheet", VE::SheetNotFound{"9"}, ErrorKind::WorksheetNotFound, "delete_sheet: SHEET_NOT_FOUND: 9"},
      {"delete_sheet", VE::LiveSheetNotDeletable{"9"}, ErrorKind::LiveSheetNotDeletable,
       "delete_sheet: LIVE_SHEET_NOT_DELETABLE: 9"},
      {"create_sheet", VE::SheetNameTaken{"S"}, ErrorKind::SheetNameCollision, "create_sheet: SHEET_NAME_TAKEN: S"},
      {"create_sheet", VE::SheetNameEmpty{}, ErrorKind::InvalidArgument, "create_sheet: SHEET_NAME_EMPTY"},
      {"l", VE::SheetAlreadyExists{"9"}, ErrorKind::InvalidArgument, "l: SHEET_ALREADY_EXISTS: 9"},
      {"l", VE::InvalidSheetKind{"live"}, ErrorKind::InvalidArgument, "l: INVALID_SHEET_KIND: live"},
      {"rename_column", VE::ColumnLabelUnwritable{"a]b"}, ErrorKind::InvalidArgument,
       "rename_column: COLUMN_LABEL_UNWRITABLE: column label 'a]b' cannot hold '[' or ']': formulas name a column "
       "as [label]"},
  };
  // Holds variant indexes, not rows, so an alternative tested under several labels counts once:
  // the three NameCollision rows add a single entry.
  std::set<std::size_t> seen;
  for (const ChangesetVerbCase& c : cases) {
    seen.insert(c.in.index());
    // Label and error go in separately and the mapping joins them, so the table checks the choice
    // of kind and the joined text in one call.
    const QwError out = map_changeset_verb_error(c.label, c.in);
    // The checks do not stop the loop, so one run reports each row that differs. The label is
    // printed with the error because the error alone does not tell the NameCollision rows apart.
    EXPECT_EQ(out.kind(), c.kind) << c.label << " " << c.in.debug();
    EXPECT_EQ(out.detail(), c.text) << c.in.debug();
  }
  // A new alternative gets its row here.
  EXPECT_EQ(seen.size(), VE::kVariantCount);
}

}  // namespace
}  // namespace qw::app::spreadsheet

// How a change set names a failed verb: the variant by the verb error's kind,
// the text as the verb's label, ": " and the verb error's display text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarrow/commands/verb_error_map.hpp"

namespace qw::app::commands {
namespace {

using cascade::CascadeError;
using VE = cascade::VerbError;

struct ChangesetVerbCase {
  std::string label;
  VE in;
  ErrorKind kind;
};

TEST(ChangesetVerbErrorMap, KindsAndTexts) {
  const std::vector<ChangesetVerbCase> cases = {
      {"rename_sheet", VE::NameCollision{"S"}, ErrorKind::SheetNameCollision},
      {"rename_column", VE::NameCollision{"S"}, ErrorKind::ColumnNameCollision},
      {"create_column_at", VE::NameCollision{"S"}, ErrorKind::ColumnNameCollision},
      {"create_sheet", VE::NameCollidesFunction{"SUM"}, ErrorKind::SheetNameCollidesFunction},
      {"set_promoted", VE::AlreadyPromoted{}, ErrorKind::SheetAlreadyPromoted},
      {"set_demoted", VE::NotPromoted{}, ErrorKind::SheetNotPromoted},
      {"set_promoted", VE::PromoteRequiresCustom{"live"}, ErrorKind::LiveSheetNotPromotable},
      {"change_key_column", VE::KeyColumnNotOnSheet{"1", "k"}, ErrorKind::KeyColumnNotOnSheet},
      {"move_column", VE::ColumnNotOnSheet{"1", "c"}, ErrorKind::ColumnNotFound},
      {"update_column_metadata", VE::ColumnIdNotFound{"c"}, ErrorKind::ColumnNotFound},
      {"delete_row_at", VE::RowIdNotFound{"r"}, ErrorKind::RowNotFound},
      {"delete_sheet", VE::SheetNotFound{"9"}, ErrorKind::WorksheetNotFound},
      {"delete_sheet", VE::LiveSheetNotDeletable{"9"}, ErrorKind::LiveSheetNotDeletable},
      {"create_sheet", VE::SheetNameTaken{"S"}, ErrorKind::SheetNameCollision},
      {"delete_row_at", VE::PositionOutOfRange{"row", 9, 4}, ErrorKind::InvalidArgument},
      {"create_sheet", VE::SheetNameEmpty{}, ErrorKind::InvalidArgument},
      {"rename_column", VE(CascadeError::cold_walk("x")), ErrorKind::InvalidArgument},
  };
  for (const ChangesetVerbCase& c : cases) {
    QwError out = map_changeset_verb_error(c.label, c.in);
    EXPECT_EQ(out.kind(), c.kind) << c.label << " " << c.in.debug();
    EXPECT_EQ(out.detail(), c.label + ": " + c.in.display()) << c.in.debug();
  }
}

TEST(ChangesetVerbErrorMap, CellOutsideTheLayoutSaysHowToMakeItExist) {
  const VE e = VE::CellNotInLayout{"1", "r9", "c9"};
  QwError out = map_changeset_verb_error("set_cell_raw", e);
  EXPECT_EQ(out.kind(), ErrorKind::CellNotInLayout);
  EXPECT_EQ(out.detail(), "set_cell_raw: " + e.display() +
                              " \xE2\x80\x94 row/column must exist first: addColumn/insertRows before setCell, or "
                              "worksheets.read for valid ids");
}

}  // namespace
}  // namespace qw::app::commands

// The mappers from the verbs' errors to the application's errors.
#include "quarrow/commands/verb_error_map.hpp"

#include <gtest/gtest.h>

namespace qw::app::commands {
namespace {

using cascade::CascadeError;
using cascade::VerbError;
using VE = VerbError;

struct Case {
  VerbError in;
  std::string code;
  std::string detail;
};

void expect_cases(const std::vector<Case>& cases, QwError (*map)(const VerbError&)) {
  for (const Case& c : cases) {
    QwError out = map(c.in);
    EXPECT_EQ(out.code(), c.code) << c.in.debug();
    EXPECT_EQ(out.detail(), c.detail) << c.in.debug();
  }
}

TEST(VerbErrorMapTest, ColumnCommands) {
  expect_cases(
      {
          {VE::NameCollision{"Qty"}, "COLUMN_NAME_COLLISION", "Qty"},
          {VE::ColumnNotOnSheet{"1", "c7"}, "COLUMN_NOT_FOUND", "c7"},
          {VE::ColumnIdNotFound{"c8"}, "COLUMN_NOT_FOUND", "c8"},
          {VE::IsKeyChangeNotSupported{"c7"}, "INVALID_ARGUMENT",
           "column verb error: IS_KEY_CHANGE_NOT_SUPPORTED: c7"},
          {VE::SheetNameEmpty{}, "INVALID_ARGUMENT", "column verb error: SHEET_NAME_EMPTY"},
      },
      map_column_verb_error);
}

TEST(VerbErrorMapTest, CreateSheet) {
  expect_cases(
      {
          {VE::NameCollidesFunction{"sum"}, "SHEET_NAME_COLLIDES_FUNCTION", "sum"},
          {VE::SheetNameTaken{"Prices"}, "SHEET_NAME_COLLISION", "Prices"},
          {VE::SheetNameEmpty{}, "INVALID_ARGUMENT", "Worksheet name cannot be empty or whitespace-only"},
          {VE::InvalidSheetKind{"live"}, "INVALID_ARGUMENT", "create_sheet verb error: INVALID_SHEET_KIND: live"},
      },
      map_create_sheet_verb_error);
}

TEST(VerbErrorMapTest, Sizing) {
  expect_cases(
      {
          {VE::ColumnIdNotFound{"c7"}, "INVALID_ARGUMENT", "column not found: c7"},
          {VE::RowIdNotFound{"r1"}, "INVALID_ARGUMENT", "row not found: r1"},
          {VE::DuplicateIdInBatch{"x"}, "INVALID_ARGUMENT", "duplicate id in batch: x"},
          {VE::InvalidWrapMode{"clip"}, "INVALID_ARGUMENT", "invalid wrap_mode in DB: clip"},
          {VE::Cascade{CascadeError::parse_internal("layer A SQL: locked")}, "INVALID_ARGUMENT",
           "sizing verb error: parser internal error: layer A SQL: locked"},
      },
      map_sizing_error);
}

TEST(VerbErrorMapTest, Promotion) {
  const std::vector<Case> cases = {
      {VE::NameCollidesFunction{"MAX"}, "PROMOTE_NAME_COLLISION", "MAX"},
      {VE::AlreadyPromoted{}, "SHEET_ALREADY_PROMOTED", "s1"},
      {VE::NotPromoted{}, "SHEET_NOT_PROMOTED", "s1"},
      {VE::PromoteRequiresCustom{"live"}, "LIVE_SHEET_NOT_PROMOTABLE", "s1"},
      {VE::KeyColumnNotOnSheet{"S", "C"}, "KEY_COLUMN_NOT_ON_SHEET", "S/C"},
      {VE::SheetNotFound{"s1"}, "INVALID_ARGUMENT", R"(promotion verb error: SheetNotFound { sheet_id: "s1" })"},
  };
  for (const Case& c : cases) {
    QwError out = map_promotion_verb_error(c.in, "s1");
    EXPECT_EQ(out.code(), c.code) << c.in.debug();
    EXPECT_EQ(out.detail(), c.detail) << c.in.debug();
  }
}

}  // namespace
}  // namespace qw::app::commands

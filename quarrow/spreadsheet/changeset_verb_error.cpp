/*
 * Translates a failed verb into the application's error by testing which alternative the verb
 * error holds, and builds the message from the caller's label and the error's own display text.
 */
#include "quarrow/spreadsheet/changeset_verb_error.hpp"

#include <string>
#include <utility>

namespace qw::app::spreadsheet {

using cascade::VerbError;

QwError map_changeset_verb_error(std::string_view label, const VerbError& e) {
  std::string text = std::string(label) + ": " + e.display();
  using K = ErrorKind;
  // Stays in force when no branch below matches, so an alternative added later surfaces as an
  // invalid argument until it gets a branch here.
  K kind = K::InvalidArgument;
  if (e.is<VerbError::NameCollision>()) {
    // One alternative serves sheets and columns alike, so the label decides. The match is exact:
    // any label other than "rename_sheet" yields the column kind.
    kind = label == "rename_sheet" ? K::SheetNameCollision : K::ColumnNameCollision;
  } else if (e.is<VerbError::NameCollidesFunction>()) {
    kind = K::SheetNameCollidesFunction;
  } else if (e.is<VerbError::AlreadyPromoted>()) {
    kind = K::SheetAlreadyPromoted;
  } else if (e.is<VerbError::NotPromoted>()) {
    kind = K::SheetNotPromoted;
  } else if (e.is<VerbError::PromoteRequiresCustom>()) {
    kind = K::LiveSheetNotPromotable;
  } else if (e.is<VerbError::KeyColumnNotOnSheet>()) {
    kind = K::KeyColumnNotOnSheet;
  } else if (e.is<VerbError::ColumnNotOnSheet>() || e.is<VerbError::ColumnIdNotFound>()) {
    kind = K::ColumnNotFound;
  } else if (e.is<VerbError::CellNotInLayout>()) {
    kind = K::CellNotInLayout;
    text += " \xE2\x80\x94 row/column must exist first: addColumn/insertRows before setCell, or worksheets.read for "
            "valid ids";
  } else if (e.is<VerbError::RowIdNotFound>()) {
    kind = K::RowNotFound;
  } else if (e.is<VerbError::SheetNotFound>()) {
    kind = K::WorksheetNotFound;
  } else if (e.is<VerbError::LiveSheetNotDeletable>()) {
    kind = K::LiveSheetNotDeletable;
  } else if (e.is<VerbError::SheetNameTaken>()) {
    kind = K::SheetNameCollision;
  }
  return QwError(kind, std::move(text));
}

}  // namespace qw::app::spreadsheet

#include "quarrow/commands/verb_error_map.hpp"

#include <string>

namespace qw::app::commands {

using cascade::VerbError;

QwError map_column_verb_error(const VerbError& e) {
  if (const auto* n = e.get_if<VerbError::NameCollision>()) return QwError::ColumnNameCollision(n->name);
  if (const auto* c = e.get_if<VerbError::ColumnNotOnSheet>()) return QwError::ColumnNotFound(c->col_id);
  if (const auto* c = e.get_if<VerbError::ColumnIdNotFound>()) return QwError::ColumnNotFound(c->col_id);
  if (const auto* c = e.get_if<VerbError::ColumnLabelUnwritable>()) return QwError::InvalidArgument(c->why());
  return QwError::InvalidArgument("column verb error: " + e.display());
}

QwError map_create_sheet_verb_error(const VerbError& e) {
  if (const auto* n = e.get_if<VerbError::NameCollidesFunction>()) return QwError::SheetNameCollidesFunction(n->name);
  if (const auto* n = e.get_if<VerbError::SheetNameTaken>()) return QwError::SheetNameCollision(n->name);
  if (e.is<VerbError::SheetNameEmpty>()) {
    return QwError::InvalidArgument("Worksheet name cannot be empty or whitespace-only");
  }
  return QwError::InvalidArgument("create_sheet verb error: " + e.display());
}

QwError map_sizing_error(const VerbError& e) {
  if (const auto* c = e.get_if<VerbError::ColumnIdNotFound>()) return QwError::InvalidArgument("column not found: " + c->col_id);
  if (const auto* r = e.get_if<VerbError::RowIdNotFound>()) return QwError::InvalidArgument("row not found: " + r->row_id);
  if (const auto* d = e.get_if<VerbError::DuplicateIdInBatch>()) {
    return QwError::InvalidArgument("duplicate id in batch: " + d->id);
  }
  if (const auto* w = e.get_if<VerbError::InvalidWrapMode>()) {
    return QwError::InvalidArgument("invalid wrap_mode in DB: " + w->raw);
  }
  return QwError::InvalidArgument("sizing verb error: " + e.display());
}

QwError map_promotion_verb_error(const VerbError& e, std::string_view sheet_id) {
  if (const auto* n = e.get_if<VerbError::NameCollidesFunction>()) return QwError::PromoteNameCollision(n->name);
  if (e.is<VerbError::AlreadyPromoted>()) return QwError::SheetAlreadyPromoted(std::string(sheet_id));
  if (e.is<VerbError::NotPromoted>()) return QwError::SheetNotPromoted(std::string(sheet_id));
  if (e.is<VerbError::PromoteRequiresCustom>()) return QwError::LiveSheetNotPromotable(std::string(sheet_id));
  if (const auto* k = e.get_if<VerbError::KeyColumnNotOnSheet>()) {
    return QwError::KeyColumnNotOnSheet(k->sheet + "/" + k->col_id);
  }
  return QwError::InvalidArgument("promotion verb error: " + e.debug());
}

QwError map_changeset_verb_error(std::string_view label, const VerbError& e) {
  std::string text = std::string(label) + ": " + e.display();
  using K = ErrorKind;
  K kind = K::InvalidArgument;
  if (e.is<VerbError::NameCollision>()) {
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

}  // namespace qw::app::commands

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

}  // namespace qw::app::commands

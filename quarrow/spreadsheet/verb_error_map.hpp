// The one boundary where a structural verb's `VerbError` becomes the
// application's `QwError`.
//
// Each command that runs verbs names itself with a `VerbCommand`; one table
// gives, per command, the variants it maps to an error of their own and the
// fallback for every other one. Pure function of its arguments.
#pragma once

#include <cstdint>
#include <string_view>

#include "cascade/verbs/verb_error.hpp"
#include "quarrow/error.hpp"

namespace qw::app::spreadsheet {

// The commands whose verb failures are mapped, each by its own rows.
enum class VerbCommand : std::uint8_t {
  ChangeSet,     // an agent change set's verb step, recorded or reverted; label: the verb's name
  ColumnEdit,    // column upserts, presets, default formulas, metadata
  CreateSheet,   // creating a custom sheet
  DeleteSheet,   // deleting a sheet
  RenameSheet,   // renaming a sheet from the tree
  RenameColumn,  // renaming a column
  Sizing,        // column widths, wrap modes, row heights
  Promotion,     // promote, demote, key column; sheet_id: the command's sheet
  Markup,        // the markup verbs
  MarkupDelta,   // a markup delta applied to live sheets; label: the failing step's text
  UndoReplay,    // undo and redo
  RowsAdd,       // adding a user row
  RowsDelete,    // deleting a user row
  CsvImport,     // committing a CSV import
  ScopeShift,    // the formula fan-out after a field change; label: the field key
};

// What a mapping needs beyond the command.
struct VerbErrorContext {
  std::string_view label;
  std::string_view sheet_id;
};

QwError map_verb_error(VerbCommand command, const cascade::VerbError& e, const VerbErrorContext& context = {});

}  // namespace qw::app::spreadsheet

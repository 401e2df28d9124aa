// The one boundary where a structural verb's `VerbError` becomes the
// application's `QwError`.
//
// Each command that runs verbs names itself with a `VerbCommand`; one table
// gives, per command, the variants it maps to an error of their own and the
// fallback for every other one.
//
// A user-facing text shows no internal form: where a command used to answer
// with the verb error's debug form, or where the verb failed inside (its
// `Cascade` variant, whose text is the engine's own), the text says what
// failed in the user's words, naming sheets and columns by label and rows by
// position. Only an inner failure, whose answer says "details in the log",
// writes the verb error's debug form to the log (error level, under
// kErrorLogTarget); the others log nothing here. An inner failure that was the
// file's refusal (AppState::operation_refused_by_file) logs nothing either:
// the runner answers it busy, or runs the write again, and its answer's
// record is the one the refusal writes; the debug form rides on the error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cascade/verbs/verb_error.hpp"
#include "quarrow/error.hpp"

namespace qw::base {
class FatalError;
}
namespace qw::base::sql {
class Connection;
}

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
  Unregister,    // silently taking an imported sheet back out
  ScopeShift,    // the formula fan-out after a field change; label: the field key
};

// How a user-facing text names the sheets, columns and rows a verb error
// names by id; nullopt where the name is unknown (the text gives the id).
class VerbErrorNames {
 public:
  virtual std::optional<std::string> sheet_name(std::string_view sheet_id) const = 0;
  virtual std::optional<std::string> column_label(std::string_view sheet_id, std::string_view column_id) const = 0;
  // 1-based, as the sheet shows it.
  virtual std::optional<std::uint32_t> row_position(std::string_view sheet_id, std::string_view row_id) const = 0;

 protected:
  ~VerbErrorNames() = default;
};

// The names as the project file holds them; a failed read leaves the id.
class StoredNames final : public VerbErrorNames {
 public:
  explicit StoredNames(base::sql::Connection& conn) : conn_(conn) {}
  std::optional<std::string> sheet_name(std::string_view sheet_id) const override;
  std::optional<std::string> column_label(std::string_view sheet_id, std::string_view column_id) const override;
  std::optional<std::uint32_t> row_position(std::string_view sheet_id, std::string_view row_id) const override;

 private:
  base::sql::Connection& conn_;
};

// What a mapping needs beyond the command.
struct VerbErrorContext {
  std::string_view label;
  std::string_view sheet_id;
  const VerbErrorNames* names = nullptr;  // none: the texts give ids
};

QwError map_verb_error(VerbCommand command, const cascade::VerbError& e, const VerbErrorContext& context = {});

// A verb that broke an invariant inside its bracket, as a change set answers
// it: Database, in the user's words; the fatal text goes to the log.
QwError map_fatal_verb_error(const base::FatalError& e);

}  // namespace qw::app::spreadsheet

// The mappers through which worksheet and formula commands turn the engine
// verbs' `VerbError` into the application's `QwError`. Pure functions; the
// fallback texts embed the verb error's debug form.
#pragma once

#include <string_view>

#include "cascade/verbs/verb_error.hpp"
#include "quarrow/error.hpp"
#include "quarrow/spreadsheet/changeset_verb_error.hpp"
#include "quarrow/spreadsheet/markup_verbs.hpp"

namespace qw::app::commands {

// Column commands: name collision, missing column, else "column verb error: ...".
QwError map_column_verb_error(const cascade::VerbError& e);
// Creating a custom sheet: function-name and name clashes, blank names.
QwError map_create_sheet_verb_error(const cascade::VerbError& e);
// Column widths, wrap modes and row heights.
QwError map_sizing_error(const cascade::VerbError& e);
// Promote, demote and key-column changes of lookup tables.
QwError map_promotion_verb_error(const cascade::VerbError& e, std::string_view sheet_id);
// The markup verbs and the markup delta: MarkupVerb "markup verb: " + the
// display text. It lives with the verbs, which sit below the commands.
using spreadsheet::markup_verb_error;

// An agent change set's verb steps: the one mapping the change set's revert
// uses too, so a verb names its failure alike either way.
using spreadsheet::map_changeset_verb_error;

}  // namespace qw::app::commands

// How an agent's change set names a verb that failed, whether the verb ran
// while the change set was recorded or while it is being reverted.
#pragma once

#include <string_view>

#include "cascade/verbs/verb_error.hpp"
#include "quarrow/error.hpp"

namespace qw::app::spreadsheet {

// The text is `label` + ": " + the verb error's display text; the variant
// follows the verb error's kind (a name collision is a sheet's only under
// "rename_sheet"). A cell outside the layout gets a hint on how to make the
// row and column exist first.
QwError map_changeset_verb_error(std::string_view label, const cascade::VerbError& e);

}  // namespace qw::app::spreadsheet

// Sheet verbs: create, rename and delete worksheets, and turn a custom sheet
// into a lookup table and back, on the engine and the worksheet tables
// together, inside an open bracket.
//
// Each verb makes every test and read first, then appends the inverse that
// undoes it, then calls one record operation. A failed test leaves bracket,
// engine and tables as they were. A rename also rewrites every stored formula
// of the project that names the sheet; when that rewrite fails, the rename is
// rolled back too (tables, engine and the recorded inverse), so a failed verb
// never leaves half its work behind.
//
// Sheet names are compared as the tables do (SQL upper case) and also with
// the engine's full Unicode folding, so "Größe" and "GRÖSSE" cannot both exist.
#pragma once

#include <atomic>

#include <optional>
#include <string_view>

#include "cascade/verbs/bracket.hpp"
#include "cascade/verbs/default_formula_shift.hpp"
#include "cascade/verbs/verb_common.hpp"

namespace qw::cascade::verbs {

[[nodiscard]] VerbResult create_sheet(Bracket& b, std::string_view sheet_id, std::string_view name,
                                      std::string_view kind);
// `cells`: whether the undo entry also keeps the cells the rename rewrites
// (see RenameCellTexts).
[[nodiscard]] VerbResult rename_sheet(Bracket& b, std::string_view sheet_id, std::string_view new_name,
                                      RenameCellTexts cells = RenameCellTexts::Reprinted);
// With `stop` set (at the end of the program) the delete's reads and its
// removal of the sheet with its cells, the long part on a large sheet, are
// interrupted: the delete refuses with `Cascade` ("layer A _unregister_sheet:
// stopped"), nothing changed.
[[nodiscard]] VerbResult delete_sheet(Bracket& b, std::string_view sheet_id, const std::atomic<bool>* stop = nullptr);
[[nodiscard]] VerbResult set_promoted(Bracket& b, std::string_view sheet_id, std::string_view key_col);
[[nodiscard]] VerbResult set_demoted(Bracket& b, std::string_view sheet_id);
[[nodiscard]] VerbResult change_key_column(Bracket& b, std::string_view sheet_id, std::string_view new_key_col);

// Removes a sheet at once: no test, no inverse, no bracket (the roll-back of
// a half-made import or duplicate).
[[nodiscard]] VerbResult silent_unregister_sheet(BracketContext ctx, std::string_view sheet_id);

// The hook called after a field-definition write and after a change-set
// revert; it records, writes and reads nothing.
[[nodiscard]] VerbResult fire_scope_membership_shift(Bracket& b, std::string_view field_key,
                                                     std::optional<std::string_view> value);

}  // namespace qw::cascade::verbs

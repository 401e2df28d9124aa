// The keys under which sheet and column names are looked up, compared and
// shown. Every fold of a name goes through one of these functions, and each
// says which lookups it serves: two names meet in a lookup when their keys are
// equal, so whatever fills an index and whatever probes it take the same key.
//
// Every key that folds case maps it with the full Unicode mapping of the root
// locale ("ß" -> "SS", "i" -> "I" and "ı" -> "I" whatever the user's locale);
// none normalises, so a composed "é" and "e" + U+0301 stay apart. The keys
// differ in what they do with Unicode White_Space and in what a blank name
// gives:
//
//   key            white space                          blank    serves
//   sheet_key      kept                                 ""       sheets by name, sheet-name clashes
//   written_key    kept (the lexer trims brackets)      ""       names as formulas hold them
//   label_key      trimmed at both ends                 none     the column label index
//   dot_key        runs become "_", then "_" trimmed    ""       Sheet.col(...) lookups
//   preflight_key  trimmed at both ends, lower case     none     the cell-edit preflight's index
//   display_label  trimmed at both ends, case kept      none     a label as shown
//
// A new label must be free under two of them (`collision_keys`).
//
// Pure functions, safe from any thread; ill-formed UTF-8 folds as U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qw::cascade::lang {

// The key of a stored sheet name: its full Unicode upper case, nothing
// trimmed. Keys the engine's sheets by name and its promoted sheets, the
// parse context's sheet ids, and every check that two sheets may not share a
// name (the project's, and the sheet names of an exported workbook). SQL's
// UPPER folds ASCII only, so these checks fold here, not in a statement.
std::string sheet_key(std::string_view name);

// The key of a name as a formula holds it: the full Unicode upper case of
// the text, nothing trimmed. The lexer gives every name token this key
// (function names, sheet names before "." or "!", column names in brackets,
// which it has trimmed first), and a name taken back out of a parsed formula
// (a sheet, a column's written form, a function) is keyed with it again
// before a lookup. It is the same fold as `sheet_key` so that a written sheet
// name meets its sheet, and on trimmed text the same as `label_key` so that a
// bracket reference meets its column's label; it is its own function because
// it keys formula text, which the others never see.
std::string written_key(std::string_view text);
// `written_key(text)` written into `out`, reusing its storage (the lexer's
// token buffers).
void assign_written_key(std::string& out, std::string_view text);
// Whether `written_key(name) == key`, without building the key for ASCII
// names (the parser tries every label of a sheet against one reference).
bool has_written_key(std::string_view name, std::string_view key);

// The key of a column label in the label index that bracket references bind
// through: the label trimmed of White_Space and upper-cased; none for a blank
// label. When two columns share a key the first in position order keeps it.
// A column without a label is indexed under the key of its id.
std::optional<std::string> label_key(std::string_view label);

// The key a dot call names a column by (`Sheet.unit_price(...)`, or
// `Sheet["Unit price"](...)`), and under which a promoted sheet's labels are
// kept: each run of White_Space becomes one "_", every other character its
// full upper case, then "_" is removed at both ends. A name after a dot can
// hold no blanks, so "Unit price" must be reachable as UNIT_PRICE:
// "  Unit   price " -> "UNIT_PRICE", "_a_" -> "A", "Größe" -> "GRÖSSE".
std::string dot_key(std::string_view name);

// The key of the cell-edit preflight's label index: trimmed and lower-cased;
// none for a blank label. A second rule that exists for that index alone
// (it folds to lower case, where every other key folds to upper: "İ" lowers
// to "i" + U+0307 and "ı" stays itself, so the two rules part there).
std::optional<std::string> preflight_key(std::string_view label);

// A label as shown: trimmed, case kept; none for a blank label.
std::optional<std::string> display_label(std::string_view label);

// The keys a column label may not share with another label of its sheet:
// the bracket side (`written_key` of the label as stored, untrimmed) and the
// dot side (`dot_key`). Both, because a reference of either form must reach
// one column; two labels collide when either key is equal.
struct CollisionKeys {
  std::string written;
  std::string dot;

  bool collides_with(const CollisionKeys& other) const { return written == other.written || dot == other.dot; }
};
CollisionKeys collision_keys(std::string_view label);

// The forms under which formulas hold one column name, as a column rename
// finds and rewrites them: what a bracket reference holds (`written_key`),
// what a dot call holds (`dot_key`), and the name as the user gave it, which
// a bracket reference then prints.
struct LabelForms {
  std::string written;
  std::string dot;
  std::string supplied;
};
// The forms of `name`, a label already trimmed (or a column id standing for a
// blank label).
LabelForms label_forms(std::string_view name);

}  // namespace qw::cascade::lang

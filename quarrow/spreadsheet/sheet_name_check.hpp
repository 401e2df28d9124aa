// The one rule every road that names a sheet (the desktop's create and
// rename, an agent's change set) applies before anything is written: a name
// holding a control character, U+FFFE or U+FFFF is refused. A workbook
// cannot hold one in a sheet's name, and a C string or a file name cuts the
// name at a NUL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quarrow/error.hpp"

namespace qw::app::spreadsheet {

// "sheet name \"bell\\u{7}\" cannot hold control characters" (the name in its
// quoted debug form) for a name holding a C0 control character, DEL or a C1
// control character, NUL among them; "sheet name \"x\u{fffe}\" cannot hold
// characters a workbook cannot carry" for one holding U+FFFE or U+FFFF;
// nothing for any other name.
[[nodiscard]] std::optional<std::string> sheet_name_refusal(std::string_view name);

// InvalidArgument with that text.
[[nodiscard]] QwResult<void> check_sheet_name(std::string_view name);

}  // namespace qw::app::spreadsheet

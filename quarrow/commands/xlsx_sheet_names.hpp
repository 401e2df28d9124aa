// The names a workbook gives the exported worksheets: what a workbook
// refuses in a sheet name replaced, and every name unique.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "cascade/lang/parse_context.hpp"
#include "quarrow/db/worksheets/records.hpp"

namespace qw::app::commands {

inline constexpr std::size_t kXlsxSheetNameMax = 31;

// Each of * / : ? [ \ ], DEL, each character XML cannot carry (the control
// characters, U+FFFE, U+FFFF) and each ill-formed UTF-8 sequence becomes "_".
std::string replace_xlsx_forbidden_chars(std::string_view text);
// Forbidden characters replaced, edge apostrophes removed, "" -> "Sheet",
// "history" in any ASCII case -> "History_", cut to 31 characters (edge
// apostrophes removed again after the cut).
std::string sanitize_xlsx_sheet_name(std::string_view name);
// Every worksheet's name in the workbook. Requested sheets, in request order,
// get unique names compared in Unicode upper case: a name already given,
// suffixed ones included, gets "_n" with n raised until the name is free, the
// base cut so the whole stays within 31 characters. Sheets not requested,
// after them in project order, get their sanitized name, suffixed the same
// way when it is one already given: a formula's reference into a sheet left
// out never names a sheet of the workbook.
cascade::lang::NameMap assign_unique_sheet_names(std::span<const db::Worksheet> sheets,
                                                       std::span<const std::string> requested_ids);

}  // namespace qw::app::commands

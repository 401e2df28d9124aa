/*
 * Scans a sheet name one code point at a time and stops at the first refused one; the checked form
 * wraps that message as an error.
 */
#include "quarrow/spreadsheet/sheet_name_check.hpp"

#include "base/debug_text.hpp"
#include "base/unicode.hpp"
#include "base/xml_char.hpp"

namespace qw::app::spreadsheet {

std::optional<std::string> sheet_name_refusal(std::string_view name) {
  for (std::size_t at = 0; at < name.size();) {
    // The decoder moves `at` forward itself, so the loop has no step of its own.
    const char32_t c = base::unicode::next_code_point(name, at);
    // Tested before the XML rule, which alone would let a tab (0x09) through.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      return "sheet name " + base::debug_quote(name) + " cannot hold control characters";
    }
    // U+FFFE and U+FFFF: a workbook's XML cannot carry them in a name.
    if (!base::xml::xml_char_allowed(c)) {
      return "sheet name " + base::debug_quote(name) + " cannot hold characters a workbook cannot carry";
    }
  }
  return std::nullopt;
}

QwResult<void> check_sheet_name(std::string_view name) {
  if (auto refusal = sheet_name_refusal(name)) return std::unexpected(QwError::InvalidArgument(std::move(*refusal)));
  return {};
}

}  // namespace qw::app::spreadsheet

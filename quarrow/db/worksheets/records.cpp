/*
 * Converts between the stored texts of the worksheet tables and their typed values, and holds the
 * single build of the records' JSON writers. Only the row source can fail to parse; the other two
 * parsers fall back to a default.
 */
#include "quarrow/db/worksheets/records.hpp"

#include "base/json/codec.hpp"
#include "base/json/write.hpp"

namespace qw::app::db {

ColumnSource parse_column_source(std::string_view text) {
  auto parsed = cascade::lang::column_source_from_text(text);
  return parsed ? std::move(*parsed) : ColumnSource::user();
}

QwResult<RowSource> parse_row_source(std::string_view text, std::string_view row_id) {
  if (auto s = cascade::lang::row_source_from_stored(text)) return *s;
  std::string message = "worksheet_rows.source has invalid value ";
  // Appends the text in JSON form, so quotes or control characters in a bad value stay readable
  // within the message.
  base::json::write_string(message, text);
  message += " for row ";
  message += row_id;
  return std::unexpected(QwError::Database(std::move(message)));
}

WrapMode parse_wrap_mode(std::string_view text) { return text == "wrap" ? WrapMode::Wrap : WrapMode::NoWrap; }

std::string column_source_json(const ColumnSource& source) { return cascade::lang::column_source_to_text(source); }

}  // namespace qw::app::db

// The writers that records.hpp leaves to this file.
namespace qw::base::json {
// Each line here pairs with an extern template declaration in the header; a record declared there
// without its line here would fail to link where its writer is used.
template void write(std::string&, const app::db::ColumnPreset&);
template void write(std::string&, const app::db::Worksheet&);
template void write(std::string&, const app::db::WorksheetColumn&);
template void write(std::string&, const app::db::WorksheetColumnSizing&);
template void write(std::string&, const app::db::WorksheetRow&);
template void write(std::string&, const app::db::WorksheetRowSizing&);
}  // namespace qw::base::json

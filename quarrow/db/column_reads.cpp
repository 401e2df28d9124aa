#include "quarrow/db/column_reads.hpp"

#include <string>
#include <utility>

#include "base/unicode.hpp"

namespace qw::app::db::rows {

namespace {

sql::Error not_utf8(const sql::Statement& s, int i) {
  return sql::Error{sql::Error::kColumnType,
                    "Invalid UTF-8 text at index: " + std::to_string(i) + ", name: " + std::string(s.column_name(i))};
}

}  // namespace

sql::Result<std::string> text(const sql::Statement& s, int i) {
  auto v = s.get<std::string>(i);
  if (v && !base::unicode::is_valid_utf8(*v)) return std::unexpected(not_utf8(s, i));
  return v;
}

sql::Result<std::optional<std::string>> optional_text(const sql::Statement& s, int i) {
  auto v = s.get<std::optional<std::string>>(i);
  if (v && *v && !base::unicode::is_valid_utf8(**v)) return std::unexpected(not_utf8(s, i));
  return v;
}

sql::Result<std::int32_t> int32(const sql::Statement& s, int i) { return s.get<int>(i); }

sql::Result<std::optional<std::int32_t>> optional_int32(const sql::Statement& s, int i) {
  return s.get<std::optional<int>>(i);
}

sql::Result<bool> flag(const sql::Statement& s, int i) {
  auto v = s.get<int>(i);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

sql::Result<std::int64_t> int64(const sql::Statement& s, int i) { return s.get<std::int64_t>(i); }

sql::Result<bool> boolean(const sql::Statement& s, int i) {
  auto v = s.get<std::int64_t>(i);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

// `text` and `optional_text` without the copy. A wrong storage class is
// reported by the copying read itself, so the error text is the same.
sql::Result<std::string_view> text_view(const sql::Statement& s, int i) {
  if (s.column_type(i) != sql::Type::Text) return std::unexpected(s.get<std::string>(i).error());
  const std::string_view v = s.text_at(i);
  if (!base::unicode::is_valid_utf8(v)) return std::unexpected(not_utf8(s, i));
  return v;
}

sql::Result<std::optional<std::string_view>> optional_text_view(const sql::Statement& s, int i) {
  if (s.is_null(i)) return std::optional<std::string_view>();
  auto v = text_view(s, i);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::string_view>(*v);
}

}  // namespace qw::app::db::rows

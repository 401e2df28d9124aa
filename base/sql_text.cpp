#include "base/sql_text.hpp"

#include <utility>

#include "base/try.hpp"
#include "base/unicode.hpp"

namespace qw::base::sql::checked {

namespace {

Error not_utf8(const Statement& s, int i) {
  return Error{Error::kColumnType,
               "Invalid UTF-8 text at index: " + std::to_string(i) + ", name: " + std::string(s.column_name(i))};
}

}  // namespace

Result<std::string> text(const Statement& s, int i) {
  auto v = s.get<std::string>(i);
  if (v && !unicode::is_valid_utf8(*v)) return std::unexpected(not_utf8(s, i));
  return v;
}

Result<std::optional<std::string>> optional_text(const Statement& s, int i) {
  auto v = s.get<std::optional<std::string>>(i);
  if (v && *v && !unicode::is_valid_utf8(**v)) return std::unexpected(not_utf8(s, i));
  return v;
}

// A wrong storage class is reported by the copying read itself, so the error
// text is the same.
Result<std::string_view> text_view(const Statement& s, int i) {
  if (s.column_type(i) != Type::Text) return std::unexpected(s.get<std::string>(i).error());
  const std::string_view v = s.text_at(i);
  if (!unicode::is_valid_utf8(v)) return std::unexpected(not_utf8(s, i));
  return v;
}

// SQLite reports a column outside the row as NULL, so the range comes first:
// a wrong index is misuse, never an absent value.
Result<std::optional<std::string_view>> optional_text_view(const Statement& s, int i) {
  if (i >= 0 && i < s.column_count() && s.is_null(i)) return std::optional<std::string_view>();
  QW_ASSIGN_OR_RETURN(auto v, text_view(s, i));
  return std::optional<std::string_view>(v);
}

}  // namespace qw::base::sql::checked

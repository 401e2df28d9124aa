/*
 * Finds the ids of the worksheets whose document or version holds a given value for a field. The
 * field key is first resolved to its definition, whose type decides how the value is compared and
 * whose scope decides which owner's fields are searched. The search itself is done by
 * `ids_where_field`, and its result is returned as a set.
 */
#include "quarrow/db/fields/field_scope.hpp"

#include <optional>
#include <variant>

#include "base/decimal.hpp"
#include "base/sql_text.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/sheet_table.hpp"

namespace qw::app::db {

namespace sql = base::sql;

namespace {

struct FieldDef {
  std::string id;
  std::string type;
  std::string scope;
};

FieldScopeError scope_query_error(const sql::Error& e) { return FieldScopeError::resolver(e.message); }

}  // namespace

std::expected<std::set<std::string>, FieldScopeError> worksheets_matching_field(sql::Connection& conn,
                                                                                std::string_view field_key,
                                                                                std::string_view value) {
  QW_ASSIGN_OR_RETURN(auto def, conn.query_optional<FieldDef>(
      "SELECT id, type, scope FROM field_definitions WHERE key = ?1",
      [](const sql::Statement& s) -> sql::Result<FieldDef> {
        FieldDef d;
        // The index ties SELECT order to members: 0 is id, 1 is type, anything else scope. A new
        // column needs its own case here.
        for (int i = 0; i < 3; ++i) {
          QW_ASSIGN_OR_RETURN(auto v, sql::checked::text(s, i));
          (i == 0 ? d.id : i == 1 ? d.type : d.scope) = std::move(v);
        }
        return d;
      },
      field_key), scope_query_error(_));
  if (!def) return std::unexpected(FieldScopeError::unknown_field(std::string(field_key)));
  const FieldDef& field = *def;

  const bool number = field.type == "number";
  using cascade::record_ops::sheet_table::FieldOwner;
  FieldOwner owner = FieldOwner::Document;
  if (field.scope == "document") {
    owner = FieldOwner::Document;
  } else if (field.scope == "version") {
    owner = FieldOwner::Version;
  } else {
    return std::unexpected(FieldScopeError::resolver("unexpected field_definitions.scope value: " + field.scope));
  }
  // Starts as text, a view into the caller's `value`; only a number field replaces it with a
  // double, and the alternative held tells the search which kind was given.
  std::variant<double, std::string_view> bound = value;
  if (number) {
    // The strict literal grammar: no surrounding spaces, no thousands marks.
    const auto parsed = base::parse_decimal(value);
    if (!parsed) {
      return std::unexpected(
          FieldScopeError::not_assignable(std::string(field_key), field.type, std::string(value)));
    }
    bound = *parsed;
  }
  // Members are keyed by the definition's id, not by its key. Id f1 gives $."f1"; the quotes keep
  // a dot or dash in an id from being read as path syntax.
  const std::string path = "$.\"" + field.id + "\"";

  QW_ASSIGN_OR_RETURN(auto ids, cascade::record_ops::sheet_table::ids_where_field(conn, owner, path, bound),
                      scope_query_error(_));
  // The strings are moved out of `ids`, and the set folds repeated ids into one.
  return std::set<std::string>(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
}

}  // namespace qw::app::db

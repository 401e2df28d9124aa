/*
 * Builds one new field definition and inserts it as a row of field_definitions over a plain
 * connection. The arguments are checked before the database is touched, so a refused call runs no
 * statement. The position is read by one statement and stored by a second, and no transaction is
 * opened here. The definition handed back is the one whose members are bound to the insert, so the
 * row is not read again.
 */
#include "quarrow/db/field_definitions.hpp"

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/json/write.hpp"
#include "base/sqlite.hpp"

namespace qw::app::db {

namespace sql = base::sql;

namespace {

// Compact JSON array of strings ("[]" when empty).
std::string options_json(std::span<const std::string> options) {
  // The comma goes in front of each element but the first, so two options a and b give ["a","b"]
  // with no trailing comma.
  std::string out = "[";
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i > 0) out += ',';
    base::json::write_string(out, options[i]);
  }
  out += ']';
  return out;
}

}  // namespace

QwResult<void> validate_scope(std::string_view scope) {
  if (scope == "document" || scope == "version") return {};
  return std::unexpected(QwError::InvalidArgument(fmt::format("invalid field scope: {}", scope)));
}

QwResult<void> validate_field_type(std::string_view type) {
  if (type == "text" || type == "select" || type == "date" || type == "number") return {};
  return std::unexpected(QwError::InvalidArgument(fmt::format("invalid field type: {}", type)));
}

QwResult<FieldDefinition> create_field_definition(sql::Connection& conn, std::string_view key,
                                                  std::string_view label, std::string_view type,
                                                  std::span<const std::string> options, std::string_view scope) {
  if (key.empty()) return std::unexpected(QwError::InvalidArgument("key must not be empty"));
  if (label.empty()) return std::unexpected(QwError::InvalidArgument("label must not be empty"));
  if (auto r = validate_field_type(type); !r) return std::unexpected(r.error());
  if (auto r = validate_scope(scope); !r) return std::unexpected(r.error());

  FieldDefinition def;
  def.id = base::uuid_v4();
  // MAX over an empty table is NULL, which COALESCE turns into -1, so the first definition gets 0.
  // Gaps are not filled: with positions 0, 1 and 5 the next is 6.
  auto position = conn.query_scalar<int>("SELECT COALESCE(MAX(position), -1) + 1 FROM field_definitions");
  if (!position) return std::unexpected(QwError(position.error()));
  def.position = *position;
  def.key = std::string(key);
  def.label = std::string(label);
  def.type = std::string(type);
  def.options.assign(options.begin(), options.end());
  def.scope = std::string(scope);

  auto inserted = conn.execute(
      "INSERT INTO field_definitions (id, key, label, type, options, position, scope)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      def.id, def.key, def.label, def.type, options_json(options), def.position, def.scope);
  if (!inserted) return std::unexpected(QwError(inserted.error()));
  return def;
}

}  // namespace qw::app::db

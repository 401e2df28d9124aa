#include "quarrow/db/property_schemas.hpp"

#include "quarrow/db/field_rows.hpp"
#include "quarrow/db/worksheet_rows.hpp"

namespace qw::app::db {

namespace sql = base::sql;

sql::Result<PropertySchema> property_schema_from_row(const sql::Statement& s) {
  PropertySchema p;
  auto id = rows::text(s, 0);
  if (!id) return std::unexpected(id.error());
  p.id = std::move(*id);
  auto label = rows::text(s, 1);
  if (!label) return std::unexpected(label.error());
  p.label = std::move(*label);
  auto type = rows::text(s, 2);
  if (!type) return std::unexpected(type.error());
  p.type = std::move(*type);
  auto options = rows::text(s, 3);
  if (!options) return std::unexpected(options.error());
  p.options = parse_options_lenient(*options);
  auto position = rows::int32(s, 4);
  if (!position) return std::unexpected(position.error());
  p.position = *position;
  return p;
}

QwResult<PropertySchema> get_property_schema(sql::Connection& conn, std::string_view id) {
  auto r = read_property_schema_by_id(conn, id);
  if (!r && r.error().is_no_rows()) return std::unexpected(QwError::SchemaNotFound(std::string(id)));
  if (!r) return std::unexpected(QwError(r.error()));
  return std::move(*r);
}

}  // namespace qw::app::db

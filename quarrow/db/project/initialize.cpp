#include "quarrow/db/project/initialize.hpp"

#include <expected>

#include "base/try.hpp"
#include "quarrow/db/fields/field_definitions.hpp"
#include "quarrow/db/schema.hpp"

namespace qw::app::db {

namespace sql = base::sql;

QwResult<void> initialize_project(sql::Connection& conn, std::string_view name) {
  QW_ASSIGN_OR_RETURN(auto tx, sql::TransactionScope::begin(conn, sql::Behavior::Immediate));
  QW_TRY(ensure_schema(conn));
  QW_TRY(insert_project_rows(conn, name));
  QW_TRY(upsert_default_column_preset(conn));
  QW_TRY(seed_default_field_definitions(conn));
  QW_TRY(tx.commit());
  return {};
}

}  // namespace qw::app::db

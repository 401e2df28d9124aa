#include "quarrow/db/project/initialize.hpp"

#include <expected>

#include "base/try.hpp"
#include "quarrow/db/fields/field_definitions.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/write_tx.hpp"

namespace qw::app::db {

QwResult<void> initialize_project(WriteTx& tx, std::string_view name) {
  return in_savepoint(tx, [&]() -> QwResult<void> {
    QW_TRY(ensure_schema(tx));
    QW_TRY(insert_project_rows(tx, name));
    QW_TRY(upsert_default_column_preset(tx));
    return seed_default_field_definitions(tx);
  });
}

}  // namespace qw::app::db

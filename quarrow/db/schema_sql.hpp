// The project database's table layout as SQL text.
//
// `kSchemaSql` is one batch of 41 statements (27 tables, 13 indexes, 1 trigger),
// each a create with IF NOT EXISTS, so running it on any file adds what the file
// lacks and changes nothing else. Tables come in dependency order: a table is
// created after every table it references.
#pragma once

#include <string_view>

namespace qw::app::db {

extern const std::string_view kSchemaSql;

// The name of the trigger that keeps custom sheets from taking a live sheet's
// name, and the database error text it raises.
inline constexpr std::string_view kCustomNameTrigger = "trg_worksheets_custom_name_global_unique";
inline constexpr std::string_view kCustomNameTriggerMessage =
    "UNIQUE constraint failed: trg_worksheets_custom_name_global_unique";

}  // namespace qw::app::db

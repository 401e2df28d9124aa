// The project database's table layout as SQL text.
//
// The schema is one batch that creates every table, index and trigger of a
// project file, each with IF NOT EXISTS, so running it on any file adds what the file
// lacks and changes nothing else. Tables come in dependency order: a table is
// created after every table it references. The worksheet tables and their
// indexes and trigger are owned by the record operations that write them
// (cascade/record_ops/worksheet_schema.hpp); this batch places them in order.
#pragma once

#include <string>

namespace qw::app::db {

// The whole batch, composed once.
const std::string& schema_sql();

}  // namespace qw::app::db

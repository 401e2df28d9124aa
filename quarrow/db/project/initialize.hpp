// Creating a project: everything a brand-new project file needs, written in
// one unit of the caller's write so that a file holds a whole project or none
// of one.
//
// It sits above the stores because it seeds their rows: the schema and the
// `project` rows (db/schema.hpp), the default column preset and the default
// field definitions (db/fields).
#pragma once

#include <string_view>

#include "quarrow/error.hpp"

namespace qw::app::db {

class WriteTx;  // quarrow/db/write_tx.hpp

// Schema, the four `project` rows (name, schema_version "1", created_at,
// unit_system "metric"), the default column preset and the default field
// definitions, in one savepoint of `tx`: a failure at any step takes back
// all of them, whatever the write does next. Fails on a file that already
// holds a project (primary key of `project`), leaving the file as it was.
[[nodiscard]] QwResult<void> initialize_project(WriteTx& tx, std::string_view name);

}  // namespace qw::app::db

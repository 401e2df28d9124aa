// The project file's creation and upkeep on a bare connection, each in a
// write of its own as the program's create and open run them (free of gtest,
// so that the benchmarks share it).
#pragma once

#include <string_view>

#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "quarrow/db/project/initialize.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/error.hpp"

namespace qw::test_support {

inline app::QwResult<void> write_schema(base::sql::Connection& conn) {
  return app::db::in_own_write(conn, [](app::db::WriteTx& tx) { return app::db::ensure_schema(tx); });
}

// The schema and the built-in column preset, which the worksheet stores expect.
inline app::QwResult<void> write_schema_and_preset(base::sql::Connection& conn) {
  return app::db::in_own_write(conn, [](app::db::WriteTx& tx) -> app::QwResult<void> {
    QW_TRY(app::db::ensure_schema(tx));
    return app::db::upsert_default_column_preset(tx);
  });
}

inline app::QwResult<void> write_new_project(base::sql::Connection& conn, std::string_view name) {
  return app::db::in_own_write(conn, [&](app::db::WriteTx& tx) { return app::db::initialize_project(tx, name); });
}

}  // namespace qw::test_support

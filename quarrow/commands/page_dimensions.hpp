// Page dimension commands: the bodies of `page_dimensions_set` and
// `page_dimensions_list`, for the runners to call (`with_db_write` and
// `with_db`). Neither bumps an epoch or clears a cache:
// page sizes are metadata that no measure or sheet depends on.
//
// The scale reads `page_scales_list` and `page_scale_get` need no body of
// their own: they are `db::list_page_scales` and `db::get_page_scale`.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quarrow/db/documents/page_dimensions.hpp"
#include "quarrow/error.hpp"

namespace qw::base::sql {
class Connection;
}
namespace qw::app::db {
class WriteTx;  // quarrow/db/write_tx.hpp
}
namespace qw::app::state {
class AppState;
}

namespace qw::app::commands {

// Validates the payload (db::validate_page_dims), then in one savepoint of
// the write inserts the sizes of pages not yet stored and sets the version's
// `page_count`; any failure rolls the savepoint back. The runner calls
// db::validate_page_dims before it takes the connection too, so a malformed
// payload never waits for the lock.
[[nodiscard]] QwResult<void> page_dimensions_set(db::WriteTx& tx, std::string_view content_hash,
                                                 std::int64_t page_count, std::span<const db::PageDimInput> dims);

// The version's page sizes by page; a blank hash is InvalidArgument.
[[nodiscard]] QwResult<std::vector<db::PageDim>> page_dimensions_list(base::sql::Connection& conn,
                                                                      std::string_view content_hash);

// The same through the state's runners (`with_db_write`, `with_db`); a payload
// or hash refused by validation never waits for the connection.
[[nodiscard]] QwResult<void> page_dimensions_set(state::AppState& app, std::string_view content_hash,
                                                 std::int64_t page_count, std::span<const db::PageDimInput> dims);
[[nodiscard]] QwResult<std::vector<db::PageDim>> page_dimensions_list(state::AppState& app,
                                                                      std::string_view content_hash);

}  // namespace qw::app::commands

// A store write on a bare connection, in a write of its own as the
// program's runners give it: committed when the body succeeds, rolled back
// when it fails.
#pragma once

#include <type_traits>
#include <utility>

#include "base/sqlite.hpp"
#include "quarrow/db/write_tx.hpp"

namespace qw::test_support {

template <class F>
auto written(base::sql::Connection& conn, F&& body) -> std::invoke_result_t<F&, app::db::WriteTx&> {
  return app::db::in_own_write(conn, std::forward<F>(body));
}

}  // namespace qw::test_support

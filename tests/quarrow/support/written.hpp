// A store write on a bare connection, in a write of its own as the
// program's runners give it: committed when the body succeeds, rolled back
// when it fails.
#pragma once

#include <expected>
#include <type_traits>

#include "base/sqlite.hpp"
#include "quarrow/db/write_tx.hpp"

namespace qw::test_support {

template <class F>
auto written(base::sql::Connection& conn, F&& body) -> std::invoke_result_t<F&, app::db::WriteTx&> {
  auto tx = app::db::WriteTx::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  auto r = body(**tx);
  if (r) {
    if (auto committed = (*tx)->commit(); !committed) return std::unexpected(committed.error());
  }
  return r;
}

}  // namespace qw::test_support

// A store write on a bare connection, in a write of its own as the
// program's runners give it: committed when the body succeeds, rolled back
// when it fails.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "base/sqlite.hpp"
#include "quarrow/db/write_tx.hpp"

namespace qw::test_support {

template <class F>
auto written(base::sql::Connection& conn, F&& body) -> std::invoke_result_t<F&, app::db::WriteTx&> {
  return app::db::in_own_write(conn, std::forward<F>(body));
}

// The same, but committed also when the body fails, as a desktop write
// commits what its operation left standing: whatever a failed store write
// leaves behind reaches the file, so its own units must have undone it.
// The body's result, or the write's own failure.
template <class F>
auto written_even_if_failed(base::sql::Connection& conn, F&& body) -> std::invoke_result_t<F&, app::db::WriteTx&> {
  std::optional<std::invoke_result_t<F&, app::db::WriteTx&>> r;
  auto committed = app::db::in_own_write(conn, [&](app::db::WriteTx& tx) -> app::QwResult<void> {
    r.emplace(body(tx));
    return {};
  });
  if (!committed) return std::unexpected(std::move(committed.error()));
  return std::move(*r);
}

}  // namespace qw::test_support

// Small statement helpers shared by the record operations and the verbs' reads,
// over the connection's cached statements.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/sqlite.hpp"

namespace qw::cascade::record_ops::detail {

namespace sql = base::sql;

// Runs one statement with bound arguments; the number of changed rows.
template <typename... Args>
sql::Result<std::int64_t> exec(sql::Connection& c, std::string_view text, const Args&... args) {
  return c.execute(text, args...);
}

// The first row of a query mapped by f, or none when there is no row.
template <typename T, typename F, typename... Args>
sql::Result<std::optional<T>> query_opt(sql::Connection& c, std::string_view text, F&& f, const Args&... args) {
  return c.query_optional<T>(text, std::forward<F>(f), args...);
}

// COUNT(*) of one row.
template <typename... Args>
sql::Result<std::int64_t> count(sql::Connection& c, std::string_view text, const Args&... args) {
  auto v = query_opt<std::int64_t>(c, text, [](const sql::Statement& s) { return s.get<std::int64_t>(0); }, args...);
  if (!v) return std::unexpected(v.error());
  return v->value_or(0);
}

// Every row mapped by f.
template <typename T, typename F, typename... Args>
sql::Result<std::vector<T>> query_list(sql::Connection& c, std::string_view text, F&& f, const Args&... args) {
  return c.query_all<T>(text, std::forward<F>(f), args...);
}

}  // namespace qw::cascade::record_ops::detail

// Small statement helpers shared by the record operations and the verbs' reads.
// Statements here are prepared for the call and finalised after it, outside
// the connection's statement cache, unless a caller asks for the cache.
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
  auto st = c.prepare(text);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(args...); !b) return std::unexpected(b.error());
  return st->execute();
}

// The first row of a query mapped by f, or none when there is no row.
template <typename T, typename F, typename... Args>
sql::Result<std::optional<T>> query_opt(sql::Connection& c, std::string_view text, F&& f, const Args&... args) {
  auto st = c.prepare(text);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(args...); !b) return std::unexpected(b.error());
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::optional<T>();
  auto v = f(*st);
  if (!v) return std::unexpected(v.error());
  return std::optional<T>(std::move(*v));
}

// COUNT(*) of one row.
template <typename... Args>
sql::Result<std::int64_t> count(sql::Connection& c, std::string_view text, const Args&... args) {
  auto v = query_opt<std::int64_t>(c, text, [](const sql::Statement& s) { return s.get<std::int64_t>(0); }, args...);
  if (!v) return std::unexpected(v.error());
  return v->value_or(0);
}

// Every row mapped by f (prepared per call).
template <typename T, typename F, typename... Args>
sql::Result<std::vector<T>> query_list(sql::Connection& c, std::string_view text, F&& f, const Args&... args) {
  auto st = c.prepare(text);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(args...); !b) return std::unexpected(b.error());
  std::vector<T> out;
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    auto v = f(*st);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace qw::cascade::record_ops::detail

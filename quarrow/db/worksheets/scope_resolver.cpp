/*
 * Turns a scope into a sorted list of worksheet and column pairs for one column name.
 * resolve_scope_columns first settles the two short cases, contradictory flags and the home sheet
 * alone. Otherwise it narrows the worksheets by field predicates, then by kind, and asks
 * find_column_by_label about each one left. Database errors are turned into FieldScopeError on the
 * way out, and a failure at any step discards the pairs gathered so far.
 */
#include "quarrow/db/worksheets/scope_resolver.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "base/json/write.hpp"
#include "base/sql_text.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/sheet_shape.hpp"
#include "cascade/record_ops/sheet_table.hpp"

namespace qw::app::db {

namespace sql = base::sql;
using cascade::lang::ScopeFlag;
using cascade::lang::ScopeSet;

namespace {

// Keeps only the message; the rest of the database error does not reach the formula engine.
FieldScopeError query_error(const sql::Error& e) { return FieldScopeError::resolver(e.message); }

// The members of the larger set that the smaller one holds.
std::set<std::string> intersect(const std::set<std::string>& a, const std::set<std::string>& b) {
  // Both lines test the same condition, so small and large are never the same set, even at equal
  // sizes. Walking the smaller one keeps the lookups few: 3 ids against 1000 take 3 lookups.
  const auto& small = a.size() <= b.size() ? a : b;
  const auto& large = a.size() <= b.size() ? b : a;
  std::set<std::string> out;
  for (const std::string& id : small) {
    if (large.contains(id)) out.insert(id);
  }
  return out;
}

// A JSON array of the ids, bound as one parameter so any number of ids fits
// into one statement.
std::string json_array(const std::set<std::string>& ids) {
  // The ids a and b give ["a","b"], and an empty set gives []. write_string does the quoting, so
  // an id is not pasted in raw.
  std::string out = "[";
  bool first = true;
  for (const std::string& id : ids) {
    if (!first) out += ',';
    first = false;
    base::json::write_string(out, id);
  }
  out += ']';
  return out;
}

}  // namespace

std::expected<std::optional<std::string>, FieldScopeError> find_column_by_label(sql::Connection& conn,
                                                                                std::string_view worksheet_id,
                                                                                std::string_view upper_name) {
  QW_ASSIGN_OR_RETURN(
      auto shape, cascade::engine::read_sheet_shape(conn, worksheet_id, cascade::engine::ShapeParts::columns_only()),
      query_error(_));
  // The name is looked up as given. The caller must pass it already in label key form, since no
  // trimming or upper-casing happens here.
  auto it = shape.column_by_label.find(upper_name);
  if (it == shape.column_by_label.end()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(it->second));
}

namespace {

std::expected<std::set<std::string>, FieldScopeError> list_all_worksheet_ids(sql::Connection& conn) {
  QW_ASSIGN_OR_RETURN(auto ids, cascade::record_ops::sheet_table::ids(conn), query_error(_));
  return std::set<std::string>(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
}

}  // namespace

std::expected<std::vector<ScopedColumn>, FieldScopeError> resolve_scope_columns(sql::Connection& conn,
                                                                                std::string_view home_sheet,
                                                                                const ScopeSet& scope,
                                                                                std::string_view name) {
  std::vector<ScopedColumn> out;
  // Contradictory flags are an empty answer, not an error. Testing them first also means that at
  // most one of the two can be set when kind is chosen below.
  if (scope.has_live_and_orphan()) return out;
  if (scope.is_this_scope()) {
    QW_ASSIGN_OR_RETURN(auto col, find_column_by_label(conn, home_sheet, name));
    if (col) out.push_back(ScopedColumn{std::string(home_sheet), std::move(*col)});
    return out;
  }

  // Absent means that no predicate has been applied, so nothing is restricted yet; an empty set
  // would mean that no worksheet matches. The branches below depend on this difference.
  std::optional<std::set<std::string>> running;
  for (const auto& [key, value] : scope.predicates) {  // ascending key order
    QW_ASSIGN_OR_RETURN(auto matching, worksheets_matching_field(conn, key, value));
    // The first predicate supplies the set and later ones shrink it: {a, b, c} followed by {b, c,
    // d} leaves {b, c}.
    running = running ? intersect(*running, matching) : std::move(matching);
    if (running->empty()) return out;
  }

  std::optional<std::string_view> kind;
  if (scope.flags.contains(ScopeFlag::Live)) {
    kind = "live";
  } else if (scope.flags.contains(ScopeFlag::Orphan)) {
    kind = "custom";
  }

  std::vector<std::string> candidates;
  if (kind && running) {
    // The kinds are fetched in one statement for the whole set rather than one query per
    // worksheet.
    QW_ASSIGN_OR_RETURN(auto rows, cascade::record_ops::sheet_table::kinds_of_listed(conn, json_array(*running)),
                        query_error(_));
    std::unordered_map<std::string, std::string> kinds;
    for (auto& [id, k] : rows) kinds.insert_or_assign(std::move(id), std::move(k));
    for (const std::string& id : *running) {
      auto it = kinds.find(id);
      // An id for which no kind came back is dropped, just like one of the wrong kind.
      if (it != kinds.end() && it->second == *kind) candidates.push_back(id);
    }
  } else if (kind) {
    QW_ASSIGN_OR_RETURN(auto ids, cascade::record_ops::sheet_table::ids_of_kind(conn, *kind), query_error(_));
    candidates = std::move(ids);
  } else if (running) {
    candidates.assign(running->begin(), running->end());
  } else {
    // Neither a predicate nor a kind restricts the scope here, so every worksheet is considered.
    QW_ASSIGN_OR_RETURN(auto all, list_all_worksheet_ids(conn));
    candidates.assign(all.begin(), all.end());
  }

  // Byte order: std::string compares as unsigned char, a prefix first.
  std::sort(candidates.begin(), candidates.end());
  for (std::string& id : candidates) {
    // Each candidate costs one shape read. A worksheet without such a column is skipped, while a
    // failed read ends the whole resolution.
    QW_ASSIGN_OR_RETURN(auto col, find_column_by_label(conn, id, name));
    if (col) out.push_back(ScopedColumn{std::move(id), std::move(*col)});
  }
  return out;
}

cascade::engine::ScopeResolution DbScopeResolver::resolve(std::string_view home_sheet, const ScopeSet& scope,
                                                          std::string_view label) const {
  return resolve_scope_columns(*conn_, home_sheet, scope, label);
}

}  // namespace qw::app::db

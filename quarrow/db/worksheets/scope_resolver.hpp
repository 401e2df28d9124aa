// The worksheet scope resolver: the application's answer, from the project
// database, to "which (worksheet, column) pairs does this scope give for this
// column name". The formula engine asks it for scoped calls
// (SUM.project([:Qty]), SUM.live.discipline=Electrical([:Qty])).
//
// Which worksheets a scope considers:
// - flags live and orphan together: none;
// - no predicates, and no flag or only `this`: the home sheet alone;
// - field predicates: the worksheets every predicate selects (looked up in
//   ascending key order, stopping at the first failure or once the running
//   intersection is empty), kept to kind "live" with `live` and to kind
//   "custom" with `orphan`;
// - no predicates: every "live" worksheet (`live`), every "custom" one
//   (`orphan`), or every worksheet (`project`).
// The answer holds one pair per considered worksheet that has a column of the
// name, in ascending byte order of the worksheet ids. Column labels are found
// under the one label rule (record_ops/sheet_shape.hpp): trimmed and upper-cased
// with the full Unicode mapping, so " Fläche" is found as "FLÄCHE".
//
// The resolver keeps no state besides the connection it was lent for one
// solve, and takes no lock: the caller's hold on that connection covers it.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cascade/engine/scope_resolver.hpp"
#include "quarrow/db/fields/field_scope.hpp"

namespace qw::base::sql {
class Connection;
}

namespace qw::app::db {

using cascade::engine::ScopedColumn;

// The id of the column of `worksheet_id` whose label key (the one label rule)
// equals `upper_name`; the first in position order wins. A column without a
// label, or with a blank one, never matches.
[[nodiscard]] std::expected<std::optional<std::string>, FieldScopeError> find_column_by_label(
    base::sql::Connection& conn, std::string_view worksheet_id, std::string_view upper_name);

[[nodiscard]] std::expected<std::vector<ScopedColumn>, FieldScopeError> resolve_scope_columns(
    base::sql::Connection& conn, std::string_view home_sheet, const cascade::lang::ScopeSet& scope,
    std::string_view name);

class DbScopeResolver final : public cascade::engine::ScopeResolver {
 public:
  explicit DbScopeResolver(base::sql::Connection& conn) : conn_(&conn) {}

  [[nodiscard]] cascade::engine::ScopeResolution resolve(std::string_view home_sheet,
                                                         const cascade::lang::ScopeSet& scope,
                                                         std::string_view label) const override;

 private:
  base::sql::Connection* conn_;
};

}  // namespace qw::app::db

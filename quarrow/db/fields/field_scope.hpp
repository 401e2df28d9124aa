// Field-scope lookup: the worksheets whose drawing document or drawing version
// carries a given value for a given field. The worksheet scope resolver
// intersects these sets for the field predicates of a scoped formula call
// (SUM.discipline=Electrical([:Qty])).
//
// Only worksheets whose `content_hash` names a version can match: a field of
// document scope selects the worksheets of every version of a document that
// carries the value, a field of version scope the worksheets of the versions
// that carry it. Text values compare exactly (case and spaces count); a number
// field compares the stored member cast to REAL with the value read as a
// number, so 12.5, "12.50" and 12.50 all match 12.5. A missing member never
// matches.
//
// Failures: an unknown field key (UnknownField), a number field's value that is
// not a number (NotAssignable), and any database failure or unexpected scope
// (the third kind, with the database's text). The field's JSON path is bound
// as a parameter, so a field id can never change the statement.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "cascade/engine/scope_resolver.hpp"

namespace qw::base::sql {
class Connection;
}

namespace qw::app::db {

// One error type with the engine's scope errors, so the resolver hands it on
// unchanged; its third kind (`Resolver`) carries the database's text.
using FieldScopeError = cascade::engine::ScopeResolveError;

[[nodiscard]] std::expected<std::set<std::string>, FieldScopeError> worksheets_matching_field(
    base::sql::Connection& conn, std::string_view field_key, std::string_view value);

}  // namespace qw::app::db

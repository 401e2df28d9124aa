// Scope resolution for scoped calls (SUM.project([:Qty]), SUM.live([:Qty]*[:Price])).
//
// The engine does not know which sheets a scope covers. For one column label
// at a time it asks a ScopeResolver, which the application implements over the
// project database, for the (sheet id, column id) pairs the scope gives. The
// solver asks ahead of evaluation and keeps the answers in a ScopeCache; an
// evaluation then reads the cache and never reaches the database.
//
// A per-row expression over several labels (a kernel) runs on the sheets that
// have every label: `join_kernel_rows` keeps those sheets, in ascending byte
// order of their ids, with each label's column id.
//
// Everything here is a plain value or a pure function; the resolver is called
// on the caller's thread, and whether it may be called from several threads is
// the implementation's affair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cascade/engine/engine.hpp"
#include "cascade/lang/expr.hpp"

namespace qw::cascade::engine {

// One answer pair: the column of `sheet_id` that the label names.
struct ScopedColumn {
  std::string sheet_id;
  std::string column_id;
  bool operator==(const ScopedColumn&) const = default;
};

// Why a scope could not be resolved. The same error serves the application's
// field-scope lookup, so the third kind carries database failures as well.
struct ScopeResolveError {
  enum class Kind : std::uint8_t {
    UnknownField,   // no field definition has `key`
    NotAssignable,  // `value` cannot be compared with a field of type `field_type`
    Resolver,       // any other failure, described by `message`
  };
  Kind kind = Kind::Resolver;
  std::string key;
  std::string field_type;
  std::string value;
  std::string message;

  static ScopeResolveError unknown_field(std::string key);
  static ScopeResolveError not_assignable(std::string key, std::string field_type, std::string value);
  static ScopeResolveError resolver(std::string message);

  // "Unknown field 'k'", "field 'k' is number; 'abc' is not assignable",
  // "scope resolver: <message>".
  std::string text() const;

  bool operator==(const ScopeResolveError&) const = default;
};

using ScopeResolution = std::expected<std::vector<ScopedColumn>, ScopeResolveError>;

// The application's answer to "which columns does this scope give for this
// label, seen from this home sheet".
class ScopeResolver {
 public:
  [[nodiscard]] virtual ScopeResolution resolve(std::string_view home_sheet, const lang::ScopeSet& scope,
                                                std::string_view label) const = 0;

 protected:
  ~ScopeResolver() = default;
};

// The key of the scope cache: home sheet, scope and label, all compared exactly.
struct ScopeKey {
  std::string home_sheet;
  lang::ScopeSet scope;
  std::string label;

  static ScopeKey make(std::string_view home_sheet, const lang::ScopeSet& scope, std::string_view label);
  bool operator==(const ScopeKey&) const = default;
};

struct ScopeKeyHash {
  std::size_t operator()(const ScopeKey& k) const noexcept;
};

// Filled before evaluation, only read while evaluations run. A failed
// resolution is kept as its error, so the call shows the error instead of
// aggregating an empty column.
using ScopeCache = std::unordered_map<ScopeKey, ScopeResolution, ScopeKeyHash>;

// One sheet on which a kernel is evaluated: its id and, for each label the
// kernel names, that sheet's column id.
struct KernelRow {
  std::string sheet_id;
  lang::NameMap columns;  // label -> column id
  bool operator==(const KernelRow&) const = default;
};

// One map per label (sheet id -> column id), in label order.
using LabelColumns = IdMap<std::string>;

// The sheets present in every map, each with every label's column id, sorted
// by sheet id byte by byte (a prefix first).
std::vector<KernelRow> join_kernel_rows(std::span<const std::string> labels, std::span<const LabelColumns> maps);

// Asks the resolver once per label, in order; the first failure is the
// result. No labels or no resolver: no rows. A sheet named twice in one answer
// keeps its last pair.
[[nodiscard]] std::expected<std::vector<KernelRow>, ScopeResolveError> resolve_kernel_rows(
    const ScopeResolver* resolver, std::string_view home_sheet, const lang::ScopeSet& scope,
    std::span<const std::string> labels);

// The same join over the cache; a label the cache lacks gives no sheets, and
// the first cached error (in label order) is the result.
[[nodiscard]] std::expected<std::vector<KernelRow>, ScopeResolveError> cached_kernel_rows(
    std::span<const std::string> labels, const ScopeCache& cache, std::string_view home_sheet,
    const lang::ScopeSet& scope);

}  // namespace qw::cascade::engine

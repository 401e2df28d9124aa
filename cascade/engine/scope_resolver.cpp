/*
 * Works out on which sheets a group of column labels can be evaluated together. Two entry points
 * gather one sheet-to-column map per label, one by asking a resolver and the other by reading a
 * cache filled earlier, and both hand the maps to join_kernel_rows, which intersects them. The
 * maps stay in label order, because the join pairs labels and maps by index. A failed resolution
 * ends either path and is returned in place of rows.
 */
#include "cascade/engine/scope_resolver.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "base/try.hpp"

namespace qw::cascade::engine {

// Each factory fills just the fields that text() reads for its kind; the others stay empty, so
// errors built from the same arguments compare equal.
ScopeResolveError ScopeResolveError::unknown_field(std::string key) {
  ScopeResolveError e;
  e.kind = Kind::UnknownField;
  e.key = std::move(key);
  return e;
}

ScopeResolveError ScopeResolveError::not_assignable(std::string key, std::string field_type, std::string value) {
  ScopeResolveError e;
  e.kind = Kind::NotAssignable;
  e.key = std::move(key);
  e.field_type = std::move(field_type);
  e.value = std::move(value);
  return e;
}

ScopeResolveError ScopeResolveError::resolver(std::string message) {
  ScopeResolveError e;
  e.kind = Kind::Resolver;
  e.message = std::move(message);
  return e;
}

std::string ScopeResolveError::text() const {
  switch (kind) {
    case Kind::UnknownField:
      return "Unknown field '" + key + "'";
    case Kind::NotAssignable:
      return "field '" + key + "' is " + field_type + "; '" + value + "' is not assignable";
    // Leaves the switch for the return below it, which also gives the function a result if kind
    // holds an unlisted value.
    case Kind::Resolver:
      break;
  }
  return "scope resolver: " + message;
}

// Copies all three parts, so a key does not depend on the caller's strings; each cache lookup pays
// for these copies too.
ScopeKey ScopeKey::make(std::string_view home_sheet, const lang::ScopeSet& scope, std::string_view label) {
  return ScopeKey{std::string(home_sheet), scope, std::string(label)};
}

std::size_t ScopeKeyHash::operator()(const ScopeKey& k) const noexcept {
  const std::hash<std::string_view> h;
  std::size_t x = h(k.home_sheet);
  // Mixing depends on order, so swapping home sheet and label normally changes the hash. Scopes
  // that compare equal must therefore yield their flags and predicates in the same order, or a
  // cached entry would not be found.
  auto mix = [&x](std::size_t v) { x ^= v + 0x9E3779B97F4A7C15ull + (x << 6) + (x >> 2); };
  mix(h(k.label));
  for (lang::ScopeFlag f : k.scope.flags) mix(static_cast<std::size_t>(f) + 1);
  for (const auto& [key, value] : k.scope.predicates) {
    mix(h(key));
    mix(h(value));
  }
  return x;
}

std::vector<KernelRow> join_kernel_rows(std::span<const std::string> labels, std::span<const LabelColumns> maps) {
  std::vector<KernelRow> rows;
  if (maps.empty() || labels.size() != maps.size()) return rows;
  // A sheet present in every map is also in the first, so its entries are the only candidates. If
  // Qty gives A:c1, B:c2 and Price gives B:c3, C:c4, only B remains, with Qty as c2 and Price as
  // c3.
  for (const auto& [sheet, first_col] : maps.front()) {
    KernelRow row;
    row.sheet_id = sheet;
    bool everywhere = true;
    for (std::size_t i = 0; i < maps.size(); ++i) {
      auto it = maps[i].find(sheet);
      if (it == maps[i].end()) {
        everywhere = false;
        break;
      }
      row.columns.insert_or_assign(labels[i], it->second);
    }
    // A row left half filled by the break is dropped here.
    if (everywhere) rows.push_back(std::move(row));
  }
  // std::string's operator< compares bytes as unsigned char, a prefix first.
  std::sort(rows.begin(), rows.end(), [](const KernelRow& a, const KernelRow& b) { return a.sheet_id < b.sheet_id; });
  return rows;
}

namespace {

LabelColumns to_map(const std::vector<ScopedColumn>& pairs) {
  LabelColumns m;
  for (const ScopedColumn& p : pairs) m.insert_or_assign(p.sheet_id, p.column_id);  // the last pair counts
  return m;
}

}  // namespace

std::expected<std::vector<KernelRow>, ScopeResolveError> resolve_kernel_rows(const ScopeResolver* resolver,
                                                                             std::string_view home_sheet,
                                                                             const lang::ScopeSet& scope,
                                                                             std::span<const std::string> labels) {
  // Having nothing to ask, or nobody to ask, counts as success with no rows, not as an error.
  if (labels.empty() || resolver == nullptr) return std::vector<KernelRow>{};
  std::vector<LabelColumns> maps;
  maps.reserve(labels.size());
  for (const std::string& label : labels) {
    QW_ASSIGN_OR_RETURN(auto answer, resolver->resolve(home_sheet, scope, label));
    maps.push_back(to_map(answer));
  }
  return join_kernel_rows(labels, maps);
}

std::expected<std::vector<KernelRow>, ScopeResolveError> cached_kernel_rows(std::span<const std::string> labels,
                                                                            const ScopeCache& cache,
                                                                            std::string_view home_sheet,
                                                                            const lang::ScopeSet& scope) {
  if (labels.empty()) return std::vector<KernelRow>{};
  std::vector<LabelColumns> maps;
  maps.reserve(labels.size());
  for (const std::string& label : labels) {
    auto it = cache.find(ScopeKey::make(home_sheet, scope, label));
    if (it == cache.end()) {
      // The empty map keeps maps as long as labels and makes the join return no rows. The loop
      // goes on instead of returning, so an error cached for a later label still comes out.
      maps.emplace_back();
      continue;
    }
    // The error is copied, since the cache is shared and later evaluations must find it again.
    if (!it->second) return std::unexpected(it->second.error());
    maps.push_back(to_map(*it->second));
  }
  return join_kernel_rows(labels, maps);
}

}  // namespace qw::cascade::engine

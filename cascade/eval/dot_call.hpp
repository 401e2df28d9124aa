// Keyed lookups into promoted sheets: Rates.Price(key) returns the Price of
// the row of the promoted sheet Rates whose key cell equals the key;
// Rates.Price() returns the whole Price column; a range of keys gives a range
// of lookups of the same shape.
//
// Keys match as duplicate detection compares values: texts without regard to
// ASCII case, numbers by value with -0 as 0, an empty key cell as 0, all
// errors alike. No match is #N/A; several matches are #DUPLICATE! naming the
// rows ("\"A-12\" appears in RATES!B3 and RATES!B7"). NaN keys (which hash
// unequal to themselves) switch the lookup to a linear comparison.
//
// The index over a promoted sheet's key column is built in one pass over its
// rows. With a KeyIndexCache in the context, a solve builds it once per sheet
// and key column, so N lookups into M rows cost N + M, not N x M. The solver
// attaches its cache to every evaluation until a reference cycle is met.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cascade/eval/context.hpp"
#include "cascade/eval/eval_value.hpp"
#include "cascade/eval/operators.hpp"
#include "cascade/lang/expr.hpp"

namespace qw::cascade::eval {

struct ValueKeyHash {
  std::size_t operator()(const ValueKey& k) const noexcept;
};

// The key column of one promoted sheet, indexed.
struct KeyIndex {
  struct Entry {
    CellValue key;
    std::uint32_t row = 0;  // position in the sheet's layout
  };
  // value_key of each key cell -> the row positions holding it, ascending.
  // NaN keys are only in `entries`.
  std::unordered_map<ValueKey, std::vector<std::uint32_t>, ValueKeyHash> buckets;
  std::vector<Entry> entries;  // every row with a key cell, in row order
  bool has_nan_key = false;
};

// Indexes the key cells of `key_col` on `sheet` that the view holds; rows
// without a key cell are left out.
KeyIndex build_key_index(std::string_view sheet, std::string_view key_col, const Context& ctx);

// The indexes of one solve, one per (sheet, key column). An index reflects the
// key cells the view held when it was built: a solve sees one state of its
// sheets, and the next solve has a cache of its own. Safe to share between the
// solve's threads (one short lock per lookup; building runs outside it and the
// first insert wins).
class KeyIndexCache {
 public:
  std::shared_ptr<const KeyIndex> get_or_build(std::string_view sheet, std::string_view key_col,
                                               const std::function<KeyIndex()>& build);
  // Indexes held (all sheets).
  std::size_t size() const;
  // Indexes built through this cache so far, kept or not.
  std::size_t builds() const { return builds_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex mu_;
  // sheet -> key column -> index
  engine::IdMap<engine::IdMap<std::shared_ptr<const KeyIndex>>> sheets_;
  std::atomic<std::size_t> builds_{0};
};

// Reads the looked-up column's value at a row position (Empty when absent).
using RowValueReader = std::function<CellValue(std::uint32_t row)>;

// One key looked up: #N/A, the single match's value, or #DUPLICATE! naming the
// matches as `sheet_upper`!<A1 of (row, key_col_pos)> in row order.
CellValue lookup_in_index(const KeyIndex& index, std::string_view sheet_upper, std::uint32_t key_col_pos,
                          const CellValue& key, const RowValueReader& value_at);

// A DotCall node: `sheet` as written (canonical), `col` in canonical form.
EvalValue evaluate_dot_call(std::string_view sheet, std::string_view col, std::span<const lang::Expr> args,
                            const Context& ctx);

}  // namespace qw::cascade::eval

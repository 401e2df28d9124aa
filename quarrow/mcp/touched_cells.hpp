// The cells a change set's steps set, one entry per set-cell step, in step
// order.
//
// A change set of many rows sets hundreds of thousands of cells of a few
// sheets and columns, and the list is held until the call answers, through
// the change set's largest allocations. Each text is kept once and an entry
// is three places in the list of texts.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cascade/lang/types.hpp"

namespace qw::app::mcp {

class TouchedCells {
 public:
  void reserve(std::size_t cells) { entries_.reserve(cells); }
  void add(std::string_view sheet, std::string_view row, std::string_view col);
  void add(const cascade::lang::CellKey& key) { add(key.sheet_id, key.row_id, key.col); }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // Calls `f(sheet, row, col)` for each entry, in order.
  template <class F>
  void for_each(F&& f) const {
    for (const Entry& e : entries_) f(texts_[e.sheet], texts_[e.row], texts_[e.col]);
  }

  // The entries as keys, in order; the list is left empty.
  std::vector<cascade::lang::CellKey> take_keys();

 private:
  struct Entry {
    std::uint32_t sheet, row, col;
  };
  std::uint32_t place(std::string_view text);

  std::deque<std::string> texts_;  // stable: the index's keys view them
  std::unordered_map<std::string_view, std::uint32_t> index_;
  std::vector<Entry> entries_;
};

}  // namespace qw::app::mcp

// Memo: the solver's memo of computed values, a map from CellId to CellValue.
//
// Framed ids number the cells of one column consecutively (slot in the upper
// half, row position in the lower), so each column slot keeps its values in a
// vector indexed by row position: a read is two array indexings, and reading
// rows in order walks memory in order. Exotic ids, and rows far past what a
// column holds so far, go to a spill hash map instead, so a stray large row
// number cannot make a vector huge. An id lives in exactly one of the two; a
// value once spilled stays in the spill map, so growing a vector never has to
// move values.
//
// Semantics are those of a map: a value is present or absent (absent is not
// Empty), operator[] inserts Empty, and pointers returned by find stay valid
// only until the memo is next changed.
//
// Threads: a memo is not shared. Each solver worker computes into a memo of
// its own; the const functions may run concurrently only while nobody writes.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "cascade/engine/identity.hpp"
#include "cascade/lang/types.hpp"

namespace qw::cascade::eval {

class Memo {
 public:
  // The value for `id`, or nullptr when absent.
  const lang::CellValue* find(engine::CellId id) const noexcept {
    if (!id.is_exotic() && id.slot() < columns_.size()) {
      const Column& col = columns_[id.slot()];
      if (id.row() < col.cells.size() && col.holds(id.row())) return &col.cells[id.row()];
    }
    if (spill_.empty()) return nullptr;
    auto it = spill_.find(id);
    return it == spill_.end() ? nullptr : &it->second;
  }
  lang::CellValue* find(engine::CellId id) noexcept {
    return const_cast<lang::CellValue*>(static_cast<const Memo&>(*this).find(id));
  }
  bool contains(engine::CellId id) const noexcept { return find(id) != nullptr; }

  // The value for `id`, inserted as Empty when absent.
  lang::CellValue& operator[](engine::CellId id);
  // Sets the value for `id`; true when it was absent before.
  bool insert_or_assign(engine::CellId id, lang::CellValue v);
  // Removes `id`; true when it was present.
  bool erase(engine::CellId id);

  // Gives column `slot` dense places for rows 0 .. rows-1 before any value
  // arrives, so values computed in any row order stay out of the spill map.
  // Values held keep their place; a column already longer stays as it is.
  void reserve_column(std::uint32_t slot, std::uint32_t rows);

  // Values computed ahead by several threads at once, before anyone reads the
  // memo otherwise. stage() puts `v` in the place reserve_column gave `id`
  // and marks it held, uncounted; threads staging at once must keep to
  // disjoint runs of 64 rows (aligned) of a column. unstage_column() then
  // hides every such value of the column again (it must hold no counted
  // one), leaving it in place, and reveal() makes one seen and counted
  // later. Nothing else may write to a place between its staging and its
  // reveal, except a value stored for it in the usual way.
  void stage(engine::CellId id, lang::CellValue v) noexcept {
    Column& col = columns_[id.slot()];
    col.cells[id.row()] = std::move(v);
    col.held[id.row() / 64] |= std::uint64_t{1} << (id.row() % 64);
  }
  void unstage_column(std::uint32_t slot) noexcept;
  // True when the place was not held before.
  bool reveal(engine::CellId id) noexcept {
    Column& col = columns_[id.slot()];
    std::uint64_t& word = col.held[id.row() / 64];
    const std::uint64_t bit = std::uint64_t{1} << (id.row() % 64);
    if ((word & bit) != 0) return false;
    word |= bit;
    ++col.count;
    ++size_;
    return true;
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  void clear() noexcept;

  // Calls f(row, const CellValue&) for every value held in rows 0 .. rows-1
  // of column `slot`, in row order, until f answers false. A column read
  // whole walks its held bits a word at a time instead of finding each row.
  template <typename F>
  void for_each_in_column(std::uint32_t slot, std::uint32_t rows, F&& f) const {
    if (!spill_.empty()) {
      // Spilled values interleave with the dense ones: row by row.
      for (std::uint32_t r = 0; r < rows; ++r) {
        if (const lang::CellValue* v = find(engine::CellId::framed(slot, r)); v != nullptr && !f(r, *v)) return;
      }
      return;
    }
    if (slot >= columns_.size()) return;
    const Column& col = columns_[slot];
    const std::size_t n = std::min<std::size_t>(rows, col.cells.size());
    for (std::size_t w = 0; w * 64 < n; ++w) {
      std::uint64_t bits = col.held[w];
      if (n - w * 64 < 64) bits &= (std::uint64_t{1} << (n - w * 64)) - 1;
      while (bits != 0) {
        const auto r = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
        if (!f(r, col.cells[r])) return;
        bits &= bits - 1;
      }
    }
  }

  // Calls f(CellId, const CellValue&) for every value, in no set order.
  template <typename F>
  void for_each(F&& f) const {
    for (std::uint32_t s = 0; s < columns_.size(); ++s) {
      const Column& col = columns_[s];
      for (std::uint32_t r = 0; r < col.cells.size(); ++r) {
        if (col.holds(r)) f(engine::CellId::framed(s, r), col.cells[r]);
      }
    }
    for (const auto& [id, v] : spill_) f(id, v);
  }

 private:
  // Values by row position, and a bit per position saying whether one is
  // held: a bit instead of an optional's flag keeps every place a word
  // smaller, and a column of a large sheet is touched whole when sized.
  // A place without a value holds Empty.
  struct Column {
    std::vector<lang::CellValue> cells;
    std::vector<std::uint64_t> held;
    std::size_t count = 0;  // values held in `cells`
    bool holds(std::uint32_t r) const noexcept { return (held[r / 64] >> (r % 64)) & 1u; }
    void resize(std::size_t rows) {
      cells.resize(rows);
      held.resize((rows + 63) / 64, 0);
    }
  };
  // The dense place for an absent framed id, growing the column when the row
  // is near what it holds; nullptr when the id belongs in the spill map.
  lang::CellValue* dense_slot(engine::CellId id);

  std::vector<Column> columns_;  // by global column slot
  std::unordered_map<engine::CellId, lang::CellValue, engine::CellIdHash> spill_;
  std::size_t size_ = 0;
};

}  // namespace qw::cascade::eval

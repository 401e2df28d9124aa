// The stored cells a solve has read ahead, and the sets of cells it
// queues, emits and computes, by cell id.
//
// A sheet read whole enters hundreds of thousands of entries, each looked up
// again when its cell is computed: a node-based hash map spends most of a
// solve in those lookups. Framed ids are found instead through a per-column
// array indexed by row position; the entries themselves live in fixed-size
// chunks, so a reference stays valid while others are added. Exotic ids (keys
// outside the frozen layouts) are few and keep a hash index. A chunk filled
// elsewhere (by a reader thread) can be taken over whole; when it is not
// full, the places after its last entry stay unused.
//
// The interface is the subset of std::unordered_map the solver uses;
// iteration is in insertion order. Entries are never erased.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cascade/engine/identity.hpp"

namespace qw::cascade::solver {

template <typename Value>
class DenseCellMap {
 public:
  using key_type = engine::CellId;
  using mapped_type = Value;
  using value_type = std::pair<const engine::CellId, Value>;

  template <bool Const>
  class Iter {
    using Owner = std::conditional_t<Const, const DenseCellMap, DenseCellMap>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = DenseCellMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;

    Iter() = default;
    Iter(Owner* m, std::size_t i) : m_(m), i_(i) {}
    operator Iter<true>() const { return {m_, i_}; }
    reference operator*() const { return m_->entry(i_); }
    pointer operator->() const { return &m_->entry(i_); }
    Iter& operator++() {
      i_ = m_->next_index(i_);
      return *this;
    }
    Iter operator++(int) {
      Iter t = *this;
      ++*this;
      return t;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }

   private:
    Owner* m_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;
  // Entries in order; one taken over by adopt() has room for kChunk entries.
  static constexpr std::size_t kChunk = 4096;
  using Chunk = std::vector<value_type>;

  DenseCellMap() = default;
  DenseCellMap(const DenseCellMap& o) : rows_(o.rows_), exotic_(o.exotic_), size_(o.size_), end_(o.end_) {
    chunks_.reserve(o.chunks_.size());
    for (const auto& c : o.chunks_) {
      auto copy = std::make_unique<Chunk>();
      copy->reserve(kChunk);
      for (const value_type& e : *c) copy->emplace_back(e);
      chunks_.push_back(std::move(copy));
    }
  }
  DenseCellMap(DenseCellMap&&) noexcept = default;
  DenseCellMap& operator=(const DenseCellMap& o) {
    if (this != &o) {
      DenseCellMap t(o);
      *this = std::move(t);
    }
    return *this;
  }
  DenseCellMap& operator=(DenseCellMap&&) noexcept = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Entries are chunked; only the row arrays could be sized ahead, and they
  // grow with the rows actually entered.
  void reserve(std::size_t) {}
  // Sizes the row array of a column slot for `rows` row positions at once,
  // for a caller about to enter most of them: no doubling on the way.
  void reserve_rows(std::uint32_t slot, std::uint32_t rows) {
    if (slot >= rows_.size()) rows_.resize(std::size_t{slot} + 1);
    auto& col = rows_[slot];
    if (col.size() < rows) col.resize(rows);
  }

  iterator begin() { return {this, 0}; }
  iterator end() { return {this, end_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, end_}; }

  iterator find(engine::CellId id) { return {this, index_of(id)}; }
  const_iterator find(engine::CellId id) const { return {this, index_of(id)}; }
  bool contains(engine::CellId id) const { return index_of(id) != end_; }

  template <typename... Args>
  std::pair<iterator, bool> try_emplace(engine::CellId id, Args&&... args) {
    std::uint32_t& slot = index_slot(id);
    if (slot != 0) return {iterator(this, slot - 1), false};
    append(id, std::forward<Args>(args)...);
    slot = static_cast<std::uint32_t>(end_);
    return {iterator(this, end_ - 1), true};
  }

  // Takes over `chunk`'s entries, in order after the ones held, as if each
  // had been emplaced. Nothing is taken, and false is answered, when the
  // chunk is empty, has room for fewer than kChunk entries, or holds an id
  // already in the map or twice.
  bool adopt(std::unique_ptr<Chunk>& chunk) {
    if (!chunk || chunk->empty() || chunk->capacity() < kChunk || chunk->size() > kChunk) return false;
    const std::size_t base = (end_ + kChunk - 1) / kChunk * kChunk;  // the last chunk keeps its free places
    for (std::size_t j = 0; j < chunk->size(); ++j) {
      const engine::CellId id = (*chunk)[j].first;
      if (id.is_exotic() || index_slot(id) != 0) {
        for (std::size_t k = 0; k < j; ++k) index_slot((*chunk)[k].first) = 0;
        return false;
      }
      index_slot(id) = static_cast<std::uint32_t>(base + j + 1);
    }
    size_ += chunk->size();
    end_ = base + chunk->size();
    chunks_.push_back(std::move(chunk));
    return true;
  }

  std::pair<iterator, bool> emplace(engine::CellId id, Value v) { return try_emplace(id, std::move(v)); }
  template <typename V>
  std::pair<iterator, bool> insert_or_assign(engine::CellId id, V&& v) {
    auto r = try_emplace(id, std::forward<V>(v));
    if (!r.second) r.first->second = std::forward<V>(v);
    return r;
  }
  Value& operator[](engine::CellId id) { return try_emplace(id).first->second; }
  const Value& at(engine::CellId id) const {
    const std::size_t i = index_of(id);
    if (i == end_) throw std::out_of_range("DenseCellMap::at");
    return entry(i).second;
  }
  Value& at(engine::CellId id) {
    return const_cast<Value&>(static_cast<const DenseCellMap&>(*this).at(id));
  }

  friend bool operator==(const DenseCellMap& a, const DenseCellMap& b) {
    if (a.size_ != b.size_) return false;
    for (const auto& [id, v] : a) {
      auto it = b.find(id);
      if (it == b.end() || !(it->second == v)) return false;
    }
    return true;
  }

 private:
  value_type& entry(std::size_t i) { return (*chunks_[i / kChunk])[i % kChunk]; }
  const value_type& entry(std::size_t i) const { return (*chunks_[i / kChunk])[i % kChunk]; }

  // The index of the entry after the one at `i`, past the free places of
  // adopted chunks (every chunk holds at least one entry).
  std::size_t next_index(std::size_t i) const {
    ++i;
    while (i < end_ && i % kChunk >= chunks_[i / kChunk]->size()) i = (i / kChunk + 1) * kChunk;
    return std::min(i, end_);
  }

  // The entry's index, or end_ when there is none.
  std::size_t index_of(engine::CellId id) const {
    if (id.is_exotic()) {
      auto it = exotic_.find(id.value);
      return it == exotic_.end() ? end_ : it->second - 1;
    }
    const std::uint32_t slot = id.slot(), row = id.row();
    if (slot >= rows_.size() || row >= rows_[slot].size()) return end_;
    const std::uint32_t at = rows_[slot][row];
    return at == 0 ? end_ : at - 1;
  }
  // Where the id's index is kept (1-based; 0: no entry), made on demand.
  std::uint32_t& index_slot(engine::CellId id) {
    if (id.is_exotic()) return exotic_[id.value];
    const std::uint32_t slot = id.slot(), row = id.row();
    if (slot >= rows_.size()) rows_.resize(std::size_t{slot} + 1);
    auto& col = rows_[slot];
    if (row >= col.size()) col.resize(std::max<std::size_t>(std::size_t{row} + 1, col.size() * 2));
    return col[row];
  }
  template <typename... Args>
  void append(engine::CellId id, Args&&... args) {
    if (end_ % kChunk == 0) {
      chunks_.push_back(std::make_unique<Chunk>());
      chunks_.back()->reserve(kChunk);
    }
    chunks_.back()->emplace_back(std::piecewise_construct, std::forward_as_tuple(id),
                                 std::forward_as_tuple(std::forward<Args>(args)...));
    ++size_;
    ++end_;
  }

  std::vector<std::unique_ptr<Chunk>> chunks_;
  std::vector<std::vector<std::uint32_t>> rows_;  // by column slot, then row position
  std::unordered_map<std::uint64_t, std::uint32_t> exotic_;
  std::size_t size_ = 0;  // entries held
  std::size_t end_ = 0;   // places used, free places of adopted chunks included
};

// A set of cell ids: a bit per row position for framed ids, a hash set for
// the few exotic ones. The subset of std::unordered_set the solver uses.
class DenseCellSet {
 public:
  DenseCellSet() = default;
  DenseCellSet(std::initializer_list<engine::CellId> ids) {
    for (engine::CellId id : ids) insert(id);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void reserve(std::size_t) {}

  bool contains(engine::CellId id) const {
    if (id.is_exotic()) return exotic_.contains(id.value);
    const std::uint32_t slot = id.slot(), word = id.row() / 64;
    if (slot >= bits_.size() || word >= bits_[slot].size()) return false;
    return (bits_[slot][word] >> (id.row() % 64)) & 1u;
  }
  // .second: whether the id was new, as for the standard set.
  std::pair<engine::CellId, bool> insert(engine::CellId id) {
    bool added = false;
    if (id.is_exotic()) {
      added = exotic_.insert(id.value).second;
    } else {
      const std::uint32_t slot = id.slot(), word = id.row() / 64;
      if (slot >= bits_.size()) bits_.resize(std::size_t{slot} + 1);
      auto& col = bits_[slot];
      if (word >= col.size()) col.resize(std::max<std::size_t>(std::size_t{word} + 1, col.size() * 2));
      const std::uint64_t mask = std::uint64_t{1} << (id.row() % 64);
      added = (col[word] & mask) == 0;
      col[word] |= mask;
    }
    size_ += added;
    return {id, added};
  }
  std::size_t erase(engine::CellId id) {
    bool removed = false;
    if (id.is_exotic()) {
      removed = exotic_.erase(id.value) != 0;
    } else if (contains(id)) {
      bits_[id.slot()][id.row() / 64] &= ~(std::uint64_t{1} << (id.row() % 64));
      removed = true;
    }
    size_ -= removed;
    return removed ? 1 : 0;
  }

  friend bool operator==(const DenseCellSet& a, const DenseCellSet& b) {
    if (a.size_ != b.size_ || a.exotic_ != b.exotic_) return false;
    const std::size_t slots = std::max(a.bits_.size(), b.bits_.size());
    for (std::size_t s = 0; s < slots; ++s) {
      const std::vector<std::uint64_t> none;
      const auto& x = s < a.bits_.size() ? a.bits_[s] : none;
      const auto& y = s < b.bits_.size() ? b.bits_[s] : none;
      for (std::size_t w = 0; w < std::max(x.size(), y.size()); ++w) {
        if ((w < x.size() ? x[w] : 0) != (w < y.size() ? y[w] : 0)) return false;
      }
    }
    return true;
  }

 private:
  std::vector<std::vector<std::uint64_t>> bits_;  // by column slot, then row position / 64
  std::unordered_set<std::uint64_t> exotic_;
  std::size_t size_ = 0;
};

}  // namespace qw::cascade::solver

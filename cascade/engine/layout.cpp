/*
 * Keeps ordered id lists and, beside each, a hash table from id to position. The table stores no
 * text, only a hash tag and a position per slot, so it can be read correctly only together with
 * the list it describes. SheetLayout's edits go through insert_at and remove_at, which check first
 * and then change list and table in a fixed order, because several table steps hash texts taken
 * from the list or look for positions as they were before the edit.
 */
#include "cascade/engine/layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "cascade/engine/fatal.hpp"
#include "cascade/engine/id_hash.hpp"

namespace qw::cascade::engine {
namespace {


constexpr std::uint64_t kPosMask = PositionIndex::kPosMask;

// The position is stored plus one so that position 0 cannot look like an empty slot. A hash with
// upper half 0xABCD1234 at position 4 becomes 0xABCD123400000005.
std::uint64_t pack(std::uint64_t hash, std::uint32_t pos) {
  return (hash & ~kPosMask) | (static_cast<std::uint64_t>(pos) + 1);
}

// The result is a power of two, which lets a mask replace the modulo, and it exceeds n, so a probe
// meets an empty slot and ends. 3 ids get 8 slots, 5 ids get 16.
std::size_t capacity_for(std::size_t n) {
  // Load factor at most one half keeps linear probes short.
  return std::max<std::size_t>(8, std::bit_ceil(n * 2 + 1));
}

}  // namespace

// ------------------------------------------------------------ PositionIndex

std::size_t PositionIndex::slot_of(std::string_view id, std::uint32_t pos) const noexcept {
  // Tag and position are compared as one word. Two ids may share a tag but not a position, so a
  // match is the right slot without reading any text.
  const std::uint64_t want = pack(hash_id(id), pos);
  std::uint64_t i = (want >> 32) & mask_;
  for (;;) {
    const std::uint64_t s = slots_[i];
    if (s == want) return i;
    if (s == kEmpty) std::abort();  // an index out of step with its list cannot be repaired
    i = (i + 1) & mask_;
  }
}

// Takes the first free slot from the home slot onward. It does not look for duplicates and needs a
// free slot to stop, so callers check and reserve first.
void PositionIndex::place(std::uint64_t hash, std::uint32_t pos) {
  std::uint64_t i = (hash >> 32) & mask_;
  while (slots_[i] != kEmpty) i = (i + 1) & mask_;
  slots_[i] = pack(hash, pos);
  ++size_;
}

std::optional<std::size_t> PositionIndex::rebuild(List list) {
  slots_.assign(capacity_for(list.size()), kEmpty);
  mask_ = slots_.size() - 1;
  size_ = 0;
  for (std::size_t k = 0; k < list.size(); ++k) {
    // Only the first k ids are in the table so far, hence the shortened list. For a, b, a this
    // returns 2 with a and b indexed.
    if (find(list[k], list.first(k))) return k;
    place(hash_id(list[k]), static_cast<std::uint32_t>(k));
  }
  return std::nullopt;
}

void PositionIndex::reserve(std::size_t n, List list) {
  // 8 slots serve up to 4 ids; a fifth makes the table grow to 16 and places every id of the list
  // anew.
  if (!slots_.empty() && n * 2 <= slots_.size()) return;
  slots_.assign(capacity_for(n), kEmpty);
  mask_ = slots_.size() - 1;
  size_ = 0;
  for (std::size_t k = 0; k < list.size(); ++k) place(hash_id(list[k]), static_cast<std::uint32_t>(k));
}

void PositionIndex::insert(std::string_view id, std::uint32_t pos) {
  place(hash_id(id), pos);
}

void PositionIndex::move(std::string_view id, std::uint32_t old_pos, std::uint32_t new_pos) noexcept {
  const std::size_t i = slot_of(id, old_pos);
  // The home slot depends on the tag alone, so a new position can be written in place.
  slots_[i] = (slots_[i] & ~kPosMask) | (static_cast<std::uint64_t>(new_pos) + 1);
}

void PositionIndex::erase(std::string_view id, std::uint32_t pos) noexcept {
  std::uint64_t i = slot_of(id, pos);
  slots_[i] = kEmpty;
  --size_;
  // Backward-shift deletion: pull later members of the probe run into the hole.
  std::uint64_t j = i;
  for (;;) {
    j = (j + 1) & mask_;
    const std::uint64_t s = slots_[j];
    if (s == kEmpty) return;
    const std::uint64_t home = (s >> 32) & mask_;
    // An entry may fill the hole only if its home does not lie after the hole, or a probe from its
    // home would miss it. With 8 slots, hole 6 and an entry at 1: home 6 gives 3 >= 3 and it
    // moves; home 7 gives 2 >= 3 and it stays.
    if (((j - home) & mask_) >= ((j - i) & mask_)) {
      slots_[i] = s;
      slots_[j] = kEmpty;
      i = j;
    }
  }
}

void PositionIndex::shift_from(std::uint32_t first, std::int32_t delta) noexcept {
  for (std::uint64_t& s : slots_) {
    if (s == kEmpty) continue;
    const std::uint64_t pos = (s & kPosMask) - 1;
    // A negative delta works through unsigned wraparound: position 5 with delta -1 stores 5, which
    // reads as position 4. The tag is untouched as long as no position drops below zero.
    if (pos >= first) s = (s & ~kPosMask) + (pos + static_cast<std::uint64_t>(static_cast<std::int64_t>(delta)) + 1);
  }
}

void PositionIndex::clear() {
  slots_.clear();
  mask_ = 0;
  size_ = 0;
}

// -------------------------------------------------------------- SheetLayout

namespace {

// Index for `list`, or fatal naming the first repeated id.
PositionIndex build_index(const std::vector<std::string>& list, std::string_view what) {
  PositionIndex index;
  if (auto dup = index.rebuild(list)) fatal(fmt::format("duplicate {} id {}", what, list[*dup]));
  return index;
}

// Renumbering a tail id by id costs a hash and a random probe each; a sweep
// over the slot array costs a sequential pass. Prefer the sweep for long tails.
bool sweep_is_cheaper(std::size_t tail, const PositionIndex& index) { return tail * 16 > index.capacity(); }

void insert_at(std::vector<std::string>& list, PositionIndex& index, std::uint32_t idx, std::string id,
               std::string_view op, std::string_view what) {
  const std::size_t n = list.size();
  if (idx > n) fatal(fmt::format("{}: idx {} out of range (len {})", op, idx, n));
  if (index.find(id, list)) fatal(fmt::format("duplicate {} id {}", what, id));
  // Must run before the list changes, since growing rebuilds the table from the list and its
  // current positions.
  index.reserve(n + 1, list);
  // Renumber the tail from the back so that each slot's old position is unique
  // at the moment it is looked up.
  list.insert(list.begin() + idx, std::move(id));
  // With 2048 slots, a tail of 129 ids or more is swept and a shorter one is moved id by id.
  if (sweep_is_cheaper(n - idx, index)) {
    index.shift_from(idx, 1);
  } else {
    for (std::size_t p = n; p > idx; --p) {
      index.move(list[p], static_cast<std::uint32_t>(p - 1), static_cast<std::uint32_t>(p));
    }
  }
  // Added last; placed before the sweep, the new id would be shifted along with the tail.
  index.insert(list[idx], idx);
}

std::string remove_at(std::vector<std::string>& list, PositionIndex& index, std::uint32_t idx, std::string_view op) {
  const std::size_t n = list.size();
  if (idx >= n) fatal(fmt::format("{}: idx {} out of range (len {})", op, idx, n));
  // The id's text is needed to find its slot, so this comes before the string is moved out.
  index.erase(list[idx], idx);
  std::string id = std::move(list[idx]);
  list.erase(list.begin() + idx);
  if (sweep_is_cheaper(n - 1 - idx, index)) {
    index.shift_from(idx + 1, -1);
  } else {
    // Runs front to back so that each position is already vacated: after removing 1 of 4 ids, 2
    // becomes 1, then 3 becomes 2.
    for (std::size_t p = idx; p + 1 < n; ++p) {
      index.move(list[p], static_cast<std::uint32_t>(p + 1), static_cast<std::uint32_t>(p));
    }
  }
  return id;
}

std::span<const std::string> between(const std::vector<std::string>& list, std::uint32_t a, std::uint32_t b) {
  const std::uint64_t n = list.size();
  const std::uint64_t start = std::min<std::uint64_t>(a, n);
  // Computed in 64 bits so that b = 0xFFFFFFFF does not wrap to 0. With 5 ids, 3 to 9 gives
  // positions 3 and 4; 4 to 1 gives end 4 and so nothing.
  const std::uint64_t end = std::min<std::uint64_t>(std::max<std::uint64_t>(a, std::uint64_t{b} + 1), n);
  if (start >= end) return {};
  return std::span<const std::string>(list.data() + start, end - start);
}

}  // namespace

SheetLayout::SheetLayout(std::vector<std::string> rows, std::vector<std::string> cols)
    : rows_(std::move(rows)), cols_(std::move(cols)) {
  row_positions_ = build_index(rows_, "row");
  col_positions_ = build_index(cols_, "column");
}

void SheetLayout::set_rows(std::vector<std::string> rows) {
  // The index is built before the members change, so a repeated id is reported while the old rows
  // and their index are still in place.
  PositionIndex index = build_index(rows, "row");
  rows_ = std::move(rows);
  row_positions_ = std::move(index);
}

void SheetLayout::set_columns(std::vector<std::string> cols) {
  PositionIndex index = build_index(cols, "column");
  cols_ = std::move(cols);
  col_positions_ = std::move(index);
}

void SheetLayout::insert_row_at(std::uint32_t idx, std::string id) {
  insert_at(rows_, row_positions_, idx, std::move(id), "insert_row_at", "row");
}

std::string SheetLayout::remove_row_at(std::uint32_t idx) {
  return remove_at(rows_, row_positions_, idx, "remove_row_at");
}

void SheetLayout::insert_column_at(std::uint32_t idx, std::string id) {
  insert_at(cols_, col_positions_, idx, std::move(id), "insert_column_at", "column");
}

std::string SheetLayout::remove_column_at(std::uint32_t idx) {
  return remove_at(cols_, col_positions_, idx, "remove_column_at");
}

std::span<const std::string> SheetLayout::rows_between(std::uint32_t a, std::uint32_t b) const noexcept {
  // The span points into rows_, so a row edit can invalidate it.
  return between(rows_, a, b);
}

std::span<const std::string> SheetLayout::columns_between(std::uint32_t a, std::uint32_t b) const noexcept {
  return between(cols_, a, b);
}

}  // namespace qw::cascade::engine

// SheetLayout: one worksheet's shape as the engine sees it, the ordered row ids
// and column ids, each with a reverse index from id to 0-based position.
//
// Guarantees:
// - Neither list holds an id twice; each position index maps exactly the ids
//   of its list to their current index. Breaking this is fatal (FatalError with
//   the texts "duplicate row id <id>", "insert_row_at: idx <i> out of range
//   (len <n>)" ...), and every edit checks before it changes anything.
// - Position lookups are one probe of an open-addressing table keyed by the id
//   text; they never allocate.
// - Edits at a position shift the list and renumber only the tail.
// - `rows_between` / `columns_between` hand out views into the lists.
//
// A layout is a plain value; the engine shares it under reference-counted
// handles and copies before it changes a shared one.
//
// Threads: the const functions only read, so any number of threads may use
// one layout at once (the solver's workers share frozen layouts); an edit
// needs the layout to itself.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cascade/engine/id_hash.hpp"
#include "cascade/lang/parse_context.hpp"

namespace qw::cascade::engine {

// Reverse index of an id list: id -> position. The ids themselves stay in the
// list; a slot holds the position and a tag of the id's hash.
class PositionIndex {
 public:
  using List = std::span<const std::string>;

  static constexpr std::uint64_t kPosMask = 0xFFFFFFFFull;

  // Inline: the evaluator and the binder call it per cell.
  std::optional<std::uint32_t> find(std::string_view id, List list) const noexcept {
    if (slots_.empty()) return std::nullopt;
    const std::uint64_t tag = hash_id(id) >> 32;
    std::uint64_t i = tag & mask_;
    for (;;) {
      const std::uint64_t s = slots_[i];
      if (s == kEmpty) return std::nullopt;
      if ((s >> 32) == tag) {
        const auto pos = static_cast<std::uint32_t>((s & kPosMask) - 1);
        if (pos < list.size() && same_id(list[pos], id)) return pos;
      }
      i = (i + 1) & mask_;
    }
  }
  std::size_t size() const { return size_; }

  // Rebuilds from `list`; returns the index in `list` of the first id that
  // repeats an earlier one (the index stays consistent for the ids before it),
  // or none.
  std::optional<std::size_t> rebuild(List list);
  // Makes room for `n` ids; `list` is the list the slots describe now.
  void reserve(std::size_t n, List list);
  // Adds `id` at `pos`; the caller checked it is absent and reserved room.
  void insert(std::string_view id, std::uint32_t pos);
  // Changes the recorded position of `id` from `old_pos` to `new_pos`; no
  // string comparison, since positions are unique.
  void move(std::string_view id, std::uint32_t old_pos, std::uint32_t new_pos) noexcept;
  void erase(std::string_view id, std::uint32_t pos) noexcept;
  // Adds delta to every recorded position >= first, in one pass over the
  // slots; cheaper than `move` per id when the tail is long.
  void shift_from(std::uint32_t first, std::int32_t delta) noexcept;
  std::size_t capacity() const { return slots_.size(); }
  void clear();

 private:
  static constexpr std::uint64_t kEmpty = 0;
  // Callers often probe with the list's own strings (ids handed out by
  // rows_between): ids_equal needs no byte comparison for those.
  static bool same_id(const std::string& candidate, std::string_view id) noexcept {
    return ids_equal(candidate, id);
  }
  std::size_t slot_of(std::string_view id, std::uint32_t pos) const noexcept;
  void place(std::uint64_t hash, std::uint32_t pos);

  std::vector<std::uint64_t> slots_;  // (tag << 32) | (pos + 1); 0 = empty
  std::uint64_t mask_ = 0;
  std::size_t size_ = 0;
};

// Implements the parser's LayoutView, so parse contexts borrow engine layouts
// without a copy.
class SheetLayout final : public lang::LayoutView {
 public:
  SheetLayout() = default;
  // Takes both lists; fatal on a repeated id (rows are checked first).
  SheetLayout(std::vector<std::string> rows, std::vector<std::string> cols);
  static SheetLayout empty() { return SheetLayout(); }

  void set_rows(std::vector<std::string> rows);
  void set_columns(std::vector<std::string> cols);

  // 0-based positions; idx may equal the count for an append.
  void insert_row_at(std::uint32_t idx, std::string id);
  std::string remove_row_at(std::uint32_t idx);
  void insert_column_at(std::uint32_t idx, std::string id);
  std::string remove_column_at(std::uint32_t idx);

  std::optional<std::uint32_t> row_index(std::string_view id) const noexcept override {
    return row_positions_.find(id, rows_);
  }
  std::optional<std::uint32_t> column_index(std::string_view id) const noexcept override {
    return col_positions_.find(id, cols_);
  }
  bool contains_row(std::string_view id) const noexcept { return row_index(id).has_value(); }
  bool contains_column(std::string_view id) const noexcept { return column_index(id).has_value(); }

  // Ids from position a through b inclusive, clipped to the list; empty when
  // a > b or a >= length.
  std::span<const std::string> rows_between(std::uint32_t a, std::uint32_t b) const noexcept;
  std::span<const std::string> columns_between(std::uint32_t a, std::uint32_t b) const noexcept;

  const std::vector<std::string>& rows() const { return rows_; }
  const std::vector<std::string>& cols() const { return cols_; }
  std::uint32_t row_count() const noexcept override { return static_cast<std::uint32_t>(rows_.size()); }
  std::uint32_t column_count() const noexcept override { return static_cast<std::uint32_t>(cols_.size()); }
  const std::string& row_id(std::uint32_t index) const override { return rows_[index]; }
  const std::string& column_id(std::uint32_t index) const override { return cols_[index]; }

 private:
  std::vector<std::string> rows_;
  std::vector<std::string> cols_;
  PositionIndex row_positions_;
  PositionIndex col_positions_;
};

}  // namespace qw::cascade::engine

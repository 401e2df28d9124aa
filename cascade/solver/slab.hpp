// Column slabs: a whole column's literal cells held as typed lanes, and the
// readers through which the evaluator takes a column's values from a slab
// without computing its cells one by one.
//
// A slab holds, per literal cell, a kind code (0 Number, 1 Bool, 2 Text,
// 3 Empty, 4 Error), a number, a text span into one byte buffer and the row
// position (ascending); formula cells (and unreadable ones) are listed as
// exceptions (row position, CellId), whose values come from the computing
// thread's memo.
//
// A scanned slab's formula cells also carry their stored raw text and AST
// blob until the slab is applied to a solve, which moves them into the
// prefetch map and empties `exceptions`. A slab answers "what lies at row
// position p" through a position index built on its first lookup.
//
// Guarantees: the readers never fail; a missing exception value gives none.
// A lane index outside a lane, or a span that leaves the byte buffer or splits
// a UTF-8 character, breaks the slab's invariants and is fatal.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/engine/identity.hpp"
#include "cascade/eval/context.hpp"
#include "cascade/lang/types.hpp"

namespace qw::cascade::solver {

enum class SlabKind : std::uint8_t { Number = 0, Bool = 1, Text = 2, Empty = 3, Error = 4 };

// A formula cell's stored raw text and AST blob (none when not stored). A
// cell whose stored raw could not be read is listed here too, with the reason
// in `unreadable` and no raw or blob.
struct SlabException {
  engine::CellId id;
  std::string raw;
  std::optional<base::sql::Blob> ast_blob;
  std::optional<std::string> unreadable;
  bool operator==(const SlabException&) const = default;
};

// (row position, lane index or -1 for a formula cell), sorted by row position.
using SlabPositions = std::vector<std::pair<std::uint32_t, std::int32_t>>;

// Computed once, on first use, whichever thread asks first; the others wait.
// A copy starts uncomputed, since the copy's lanes may be changed before use.
// Moves take the index along (and stay cheap for lists of slabs); a
// moved-from slab is not looked up again.
class LazySlabPositions {
 public:
  LazySlabPositions() = default;
  LazySlabPositions(const LazySlabPositions&) {}
  LazySlabPositions& operator=(const LazySlabPositions&) {
    once_ = std::make_unique<std::once_flag>();
    entries_.clear();
    return *this;
  }
  LazySlabPositions(LazySlabPositions&&) noexcept = default;
  LazySlabPositions& operator=(LazySlabPositions&&) noexcept = default;

  template <typename Build>
  const SlabPositions& get(Build&& build) const {
    std::call_once(*once_, [&] { entries_ = build(); });
    return entries_;
  }

 private:
  std::unique_ptr<std::once_flag> once_ = std::make_unique<std::once_flag>();
  mutable SlabPositions entries_;
};

struct ColumnSlab {
  std::vector<std::uint8_t> kinds;  // SlabKind per literal cell
  std::vector<double> numbers;
  std::string text_bytes;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> text_spans;  // offset, length
  std::vector<std::uint32_t> rows;                                   // row position per literal cell
  std::vector<std::pair<std::uint32_t, engine::CellId>> exception_positions;
  LazySlabPositions position_index;
  LazySlabPositions value_order;
  std::vector<SlabException> exceptions;  // one per exception position, same order, until applied
};

// By global column slot.
using SlabMap = std::unordered_map<std::uint32_t, ColumnSlab>;

// The slab's position index: lanes (row, lane) then exceptions (row, -1),
// stably sorted by row position; built on the first call.
const SlabPositions& slab_position_index(const ColumnSlab& slab);
// Lanes and exceptions in row order, lane entries first among equal rows: a
// lane index, or -(k + 1) for exception position k. Built on the first call,
// so that a column read whole by several formulas is ordered once.
const SlabPositions& slab_value_order(const ColumnSlab& slab);
// What lies at row position `row`: a lane index, -1 for a formula cell, or
// none when the column stores no cell there.
std::optional<std::int32_t> slab_lookup_position(const ColumnSlab& slab, std::uint32_t row);

// The value of literal cell `i`.
lang::CellValue slab_value_at(const ColumnSlab& slab, std::size_t i);
// Literal and exception values in row order (lane entries first among equal
// rows); none when an exception value is not in the memo.
std::optional<std::vector<lang::CellValue>> slab_values_in_row_order(const ColumnSlab& slab,
                                                                     const eval::Context& ctx);
// Exactly `n` values by row position, Empty where nothing is stored; none when
// an entry lies at or past `n` or an exception value is not in the memo.
std::optional<std::vector<lang::CellValue>> slab_dense_values(const ColumnSlab& slab, std::uint32_t n,
                                                              const eval::Context& ctx);
// Numeric cells of the column; none when an exception value is not in the memo.
std::optional<std::uint64_t> slab_count_numbers(const ColumnSlab& slab, const eval::Context& ctx);

// The evaluator's view of a solve's slab map.
class SlabReader final : public eval::ColumnSlabs {
 public:
  explicit SlabReader(const SlabMap& slabs) : slabs_(&slabs) {}
  std::optional<std::vector<lang::CellValue>> column_from_slab(std::uint32_t slot, std::uint32_t rows,
                                                               const eval::Context& ctx) const override;
  std::optional<std::vector<lang::CellValue>> slab_values(std::uint32_t slot,
                                                          const eval::Context& ctx) const override;
  std::optional<std::uint64_t> slab_number_count(std::uint32_t slot, const eval::Context& ctx) const override;
  bool empty() const { return slabs_->empty(); }

 private:
  const ColumnSlab* find(std::uint32_t slot) const;
  const SlabMap* slabs_;
};

}  // namespace qw::cascade::solver

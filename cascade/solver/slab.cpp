/*
 * Gives a slab's cells back as values: one literal cell, the whole column in row order, the column
 * spread over a fixed number of rows, or just its count of numbers. Literals are decoded from the
 * lanes, and exceptions are looked up in the context by CellId; one missing exception value makes
 * a whole-column reader give none. Two sorted orders are built on first use and kept in the slab,
 * so its rows and exception positions must be final before then. SlabReader finds the slab by
 * column slot and hands over to these functions.
 */
#include "cascade/solver/slab.hpp"

#include <algorithm>
#include <string_view>

#include "cascade/engine/fatal.hpp"

namespace qw::cascade::solver {

using lang::CellValue;

namespace {

// UTF-8 continuation bytes have the bit form 10xxxxxx, so the top two bits decide: 0xA9 is one,
// 0xC3 is not.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

const SlabPositions& slab_position_index(const ColumnSlab& slab) {
  return slab.position_index.get([&] {
    SlabPositions out;
    out.reserve(slab.rows.size() + slab.exception_positions.size());
    for (std::size_t i = 0; i < slab.rows.size(); ++i) out.emplace_back(slab.rows[i], static_cast<std::int32_t>(i));
    for (const auto& e : slab.exception_positions) out.emplace_back(e.first, -1);
    // Lanes were added first and the sort is stable, so on a shared row the lane stays ahead of
    // the exception and a lookup finds the lane. Rows {0, 2} with an exception at 1 give (0, 0),
    // (1, -1), (2, 1).
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  });
}

std::optional<std::int32_t> slab_lookup_position(const ColumnSlab& slab, std::uint32_t row) {
  const auto& index = slab_position_index(slab);
  // The search stops at the first entry whose row is not below the one asked for. That may be a
  // later row or the end, hence the check that follows.
  auto it = std::lower_bound(index.begin(), index.end(), row, [](const auto& e, std::uint32_t r) { return e.first < r; });
  if (it == index.end() || it->first != row) return std::nullopt;
  return it->second;
}

CellValue slab_value_at(const ColumnSlab& slab, std::size_t i) {
  if (i >= slab.kinds.size()) engine::fatal("slab: lane index past the kinds lane");
  switch (static_cast<SlabKind>(slab.kinds[i])) {
    case SlabKind::Number:
      if (i >= slab.numbers.size()) engine::fatal("slab: lane index past the numbers lane");
      return CellValue::number(slab.numbers[i]);
    case SlabKind::Bool:
      if (i >= slab.numbers.size()) engine::fatal("slab: lane index past the numbers lane");
      // A NaN is not 0.0, so it reads as true.
      return CellValue::boolean(slab.numbers[i] != 0.0);
    case SlabKind::Text: {
      if (i >= slab.text_spans.size()) engine::fatal("slab: lane index past the text spans");
      const auto [off, len] = slab.text_spans[i];
      // The sum is made in 64 bits because in 32 bits a large offset plus length could wrap to a
      // small number and pass the check.
      const std::uint64_t end = std::uint64_t{off} + len;
      if (end > slab.text_bytes.size()) engine::fatal("slab: text span leaves the byte buffer");
      const auto& b = slab.text_bytes;
      // A span is cut cleanly when neither its first byte nor the byte just after it is a
      // continuation. In a buffer holding only C3 A9, a span starting or ending at 1 is fatal,
      // while {0, 2} passes; its end has no byte to test.
      if ((off < b.size() && is_continuation(static_cast<unsigned char>(b[off]))) ||
          (end < b.size() && is_continuation(static_cast<unsigned char>(b[end])))) {
        engine::fatal("slab: text span splits a UTF-8 character");
      }
      return CellValue::text(b.substr(off, len));
    }
    case SlabKind::Empty: return CellValue::empty();
    case SlabKind::Error: return CellValue::error(lang::FormulaError::value("scan-lane error"));
  }
  // Kinds are stored as plain bytes, so the cast can yield a value outside the enum; such a value
  // matches no case and ends here.
  engine::fatal("slab: unknown kind code");
}

const SlabPositions& slab_value_order(const ColumnSlab& slab) {
  return slab.value_order.get([&] {
    SlabPositions out;
    out.reserve(slab.kinds.size() + slab.exception_positions.size());
    for (std::size_t i = 0; i < slab.kinds.size(); ++i) {
      if (i >= slab.rows.size()) engine::fatal("slab: lane index past the rows lane");
      out.emplace_back(slab.rows[i], static_cast<std::int32_t>(i));
    }
    for (std::size_t k = 0; k < slab.exception_positions.size(); ++k) {
      // Exception k is stored as -k - 1, so that exception 0 becomes -1 and is not mistaken for
      // lane 0. Unlike the position index, this order keeps which exception it is.
      out.emplace_back(slab.exception_positions[k].first, -static_cast<std::int32_t>(k) - 1);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  });
}

std::optional<std::vector<CellValue>> slab_values_in_row_order(const ColumnSlab& slab, const eval::Context& ctx) {
  const SlabPositions& order = slab_value_order(slab);
  std::vector<CellValue> out;
  out.reserve(order.size());
  // Every lane is read even after a missing exception value, so that a slab
  // breaking its invariants is found whatever the memo holds.
  bool missing = false;
  for (const auto& [row, at] : order) {
    if (at >= 0) {
      out.push_back(slab_value_at(slab, static_cast<std::size_t>(at)));
    } else if (!missing) {
      // Undoes the coding of slab_value_order: -3 gives -(-3 + 1) = 2, the third exception.
      const CellValue* v = ctx.find_cell_by_id(slab.exception_positions[static_cast<std::size_t>(-(at + 1))].second);
      if (v) {
        out.push_back(*v);
      } else {
        missing = true;
      }
    }
  }
  if (missing) return std::nullopt;
  return out;
}

std::optional<std::vector<CellValue>> slab_dense_values(const ColumnSlab& slab, std::uint32_t n,
                                                        const eval::Context& ctx) {
  std::vector<CellValue> out(n);
  for (std::size_t i = 0; i < slab.kinds.size(); ++i) {
    if (i >= slab.rows.size()) engine::fatal("slab: lane index past the rows lane");
    // The row is used as an index into `out`, so an entry past the end has to be refused before
    // the write; it is not silently left out.
    if (slab.rows[i] >= n) return std::nullopt;
    out[slab.rows[i]] = slab_value_at(slab, i);
  }
  for (const auto& [row, id] : slab.exception_positions) {
    if (row >= n) return std::nullopt;
    const CellValue* v = ctx.find_cell_by_id(id);
    if (!v) return std::nullopt;
    // Exceptions are written after the lanes, so on a shared row the exception's value is the one
    // that stays.
    out[row] = *v;
  }
  return out;
}

std::optional<std::uint64_t> slab_count_numbers(const ColumnSlab& slab, const eval::Context& ctx) {
  // The kind codes are compared, not the numbers lane, so a Bool held as 1.0 is not counted.
  std::uint64_t count = static_cast<std::uint64_t>(
      std::count(slab.kinds.begin(), slab.kinds.end(), static_cast<std::uint8_t>(SlabKind::Number)));
  for (const auto& entry : slab.exception_positions) {
    const CellValue* v = ctx.find_cell_by_id(entry.second);
    // A value that is missing might be a number, so no count is given instead of one that could be
    // too low.
    if (!v) return std::nullopt;
    if (v->is_number()) ++count;
  }
  return count;
}

// The pointer leads into the map the reader was built on, which the reader does not own; that map
// must outlive both.
const ColumnSlab* SlabReader::find(std::uint32_t slot) const {
  auto it = slabs_->find(slot);
  return it == slabs_->end() ? nullptr : &it->second;
}

// None may mean no slab for the slot, an entry at or past `rows`, or an exception value not yet
// known; the result does not tell which.
std::optional<std::vector<CellValue>> SlabReader::column_from_slab(std::uint32_t slot, std::uint32_t rows,
                                                                   const eval::Context& ctx) const {
  const ColumnSlab* s = find(slot);
  if (!s) return std::nullopt;
  return slab_dense_values(*s, rows, ctx);
}

// Rows without a stored cell are left out here, so the list can be shorter than the column and its
// index is not a row position.
std::optional<std::vector<CellValue>> SlabReader::slab_values(std::uint32_t slot, const eval::Context& ctx) const {
  const ColumnSlab* s = find(slot);
  if (!s) return std::nullopt;
  return slab_values_in_row_order(*s, ctx);
}

// A slab without numbers gives 0, while a slot without a slab gives none, so the two must not be
// treated alike.
std::optional<std::uint64_t> SlabReader::slab_number_count(std::uint32_t slot, const eval::Context& ctx) const {
  const ColumnSlab* s = find(slot);
  if (!s) return std::nullopt;
  return slab_count_numbers(*s, ctx);
}

}  // namespace qw::cascade::solver

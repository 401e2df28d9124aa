#include "cascade/eval/memo.hpp"

#include <algorithm>
#include <utility>

namespace qw::cascade::eval {
namespace {

// A column grows to cover a row when the row is below twice the values it
// holds plus a start allowance; slots grow the same way. Vectors so stay
// proportional to the values held: a few stray ids cost a hash entry each,
// not a run of empty places.
constexpr std::size_t kRowAllowance = 256;
constexpr std::size_t kSlotAllowance = 4096;

}  // namespace

lang::CellValue* Memo::dense_slot(engine::CellId id) {
  if (id.is_exotic()) return nullptr;
  const std::uint32_t s = id.slot();
  const std::uint32_t r = id.row();
  if (s >= columns_.size()) {
    if (s >= 2 * columns_.size() + kSlotAllowance) return nullptr;
    columns_.resize(std::max<std::size_t>(std::size_t{s} + 1, 2 * columns_.size()));
  }
  Column& col = columns_[s];
  if (r >= col.cells.size()) {
    if (r >= 2 * col.count + kRowAllowance) return nullptr;
    col.resize(std::size_t{r} + 1);
  }
  return &col.cells[r];
}

lang::CellValue& Memo::operator[](engine::CellId id) {
  if (lang::CellValue* v = find(id)) return *v;
  ++size_;
  if (lang::CellValue* d = dense_slot(id)) {
    Column& col = columns_[id.slot()];
    ++col.count;
    col.held[id.row() / 64] |= std::uint64_t{1} << (id.row() % 64);
    *d = lang::CellValue();
    return *d;
  }
  return spill_[id];
}

bool Memo::insert_or_assign(engine::CellId id, lang::CellValue v) {
  if (lang::CellValue* old = find(id)) {
    *old = std::move(v);
    return false;
  }
  // Absent: placed directly, without operator[]'s second search.
  ++size_;
  if (lang::CellValue* d = dense_slot(id)) {
    Column& col = columns_[id.slot()];
    ++col.count;
    col.held[id.row() / 64] |= std::uint64_t{1} << (id.row() % 64);
    *d = std::move(v);
    return true;
  }
  spill_.insert_or_assign(id, std::move(v));
  return true;
}

bool Memo::erase(engine::CellId id) {
  if (!id.is_exotic() && id.slot() < columns_.size()) {
    Column& col = columns_[id.slot()];
    if (id.row() < col.cells.size() && col.holds(id.row())) {
      col.cells[id.row()] = lang::CellValue();  // drops a text or error it held
      col.held[id.row() / 64] &= ~(std::uint64_t{1} << (id.row() % 64));
      --col.count;
      --size_;
      return true;
    }
  }
  if (spill_.erase(id) == 0) return false;
  --size_;
  return true;
}

void Memo::reserve_column(std::uint32_t slot, std::uint32_t rows) {
  if (slot >= columns_.size()) columns_.resize(std::size_t{slot} + 1);
  Column& col = columns_[slot];
  if (col.cells.size() < rows) col.resize(rows);
}

void Memo::unstage_column(std::uint32_t slot) noexcept {
  if (slot >= columns_.size()) return;
  Column& col = columns_[slot];
  std::fill(col.held.begin(), col.held.end(), std::uint64_t{0});
}

void Memo::clear() noexcept {
  columns_.clear();
  spill_.clear();
  size_ = 0;
}

}  // namespace qw::cascade::eval

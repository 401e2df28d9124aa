#include "cascade/eval/memo.hpp"

#include <algorithm>
#include <utility>

namespace qw::cascade::eval {
namespace {

// A column grows to cover a row when the row is within twice what the column
// holds (plus a start allowance); beyond that the id is spilled. Slots grow
// the same way. Either way the vectors stay proportional to the values held.
constexpr std::size_t kRowAllowance = 1024;
constexpr std::size_t kSlotAllowance = 4096;

}  // namespace

std::optional<lang::CellValue>* Memo::dense_slot(engine::CellId id) {
  if (id.is_exotic()) return nullptr;
  const std::uint32_t s = id.slot();
  const std::uint32_t r = id.row();
  if (s >= columns_.size()) {
    if (s >= 2 * columns_.size() + kSlotAllowance) return nullptr;
    const std::size_t before = columns_.size();
    columns_.resize(std::max<std::size_t>(std::size_t{s} + 1, 2 * before));
    // Values spilled while their slot had no column now count towards it.
    for (const auto& [k, v] : spill_) {
      if (!k.is_exotic() && k.slot() >= before && k.slot() < columns_.size()) {
        ++columns_[k.slot()].count;
        ++columns_[k.slot()].spilled;
      }
    }
  }
  Column& col = columns_[s];
  if (r >= col.cells.size()) {
    if (r >= 2 * col.count + kRowAllowance) return nullptr;
    col.cells.resize(std::size_t{r} + 1);
    // Spilled values of this column that the vector now covers move into it,
    // so every id has exactly one home.
    if (col.spilled != 0) {
      for (auto it = spill_.begin(); it != spill_.end();) {
        const engine::CellId k = it->first;
        if (!k.is_exotic() && k.slot() == s && k.row() < col.cells.size()) {
          col.cells[k.row()] = std::move(it->second);
          --col.spilled;
          it = spill_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  return &col.cells[r];
}

lang::CellValue& Memo::operator[](engine::CellId id) {
  if (lang::CellValue* v = find(id)) return *v;
  ++size_;
  if (std::optional<lang::CellValue>* d = dense_slot(id)) {
    ++columns_[id.slot()].count;
    return d->emplace();
  }
  if (!id.is_exotic() && id.slot() < columns_.size()) {
    ++columns_[id.slot()].count;
    ++columns_[id.slot()].spilled;
  }
  return spill_[id];
}

bool Memo::insert_or_assign(engine::CellId id, lang::CellValue v) {
  if (lang::CellValue* old = find(id)) {
    *old = std::move(v);
    return false;
  }
  (*this)[id] = std::move(v);
  return true;
}

bool Memo::erase(engine::CellId id) {
  if (!id.is_exotic() && id.slot() < columns_.size()) {
    Column& col = columns_[id.slot()];
    if (id.row() < col.cells.size()) {
      if (!col.cells[id.row()]) return false;
      col.cells[id.row()].reset();
      --col.count;
      --size_;
      return true;
    }
  }
  if (spill_.erase(id) == 0) return false;
  if (!id.is_exotic() && id.slot() < columns_.size()) {
    --columns_[id.slot()].count;
    --columns_[id.slot()].spilled;
  }
  --size_;
  return true;
}

void Memo::clear() noexcept {
  columns_.clear();
  spill_.clear();
  size_ = 0;
}

}  // namespace qw::cascade::eval

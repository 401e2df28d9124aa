/*
 * Keeps a list of cells in which equal texts share one stored copy. Adding a cell looks up or
 * stores its texts and records their positions; taking the keys copies the texts back out and
 * empties all three containers.
 */
#include "quarrow/mcp/touched_cells.hpp"

#include "base/release.hpp"

namespace qw::app::mcp {

std::uint32_t TouchedCells::place(std::string_view text) {
  if (auto it = index_.find(text); it != index_.end()) return it->second;
  const auto at = static_cast<std::uint32_t>(texts_.size());
  // The key must view the deque's copy, since the caller's text may not outlive the call.
  index_.emplace(texts_.emplace_back(text), at);
  return at;
}

void TouchedCells::add(std::string_view sheet, std::string_view row, std::string_view col) {
  // Cells mostly come a sheet's at a time and a row's one after another.
  if (entries_.empty()) {
    entries_.push_back(Entry{place(sheet), place(row), place(col)});
    return;
  }
  const Entry& last = entries_.back();
  // Cells (S,R,A) and (S,R,B) become {0,1,2} and {0,1,3}, the second with one lookup.
  const std::uint32_t s = texts_[last.sheet] == sheet ? last.sheet : place(sheet);
  const std::uint32_t r = texts_[last.row] == row ? last.row : place(row);
  entries_.push_back(Entry{s, r, place(col)});
}

std::vector<cascade::lang::CellKey> TouchedCells::take_keys() {
  std::vector<cascade::lang::CellKey> keys;
  keys.reserve(entries_.size());
  for_each([&](std::string_view sheet, std::string_view row, std::string_view col) {
    keys.emplace_back(sheet, row, col);
  });
  // The index goes before the texts its keys view.
  base::release(entries_);
  base::release(index_);
  base::release(texts_);
  return keys;
}

}  // namespace qw::app::mcp

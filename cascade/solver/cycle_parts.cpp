#include "cascade/solver/cycle_parts.hpp"

#include <algorithm>

namespace qw::cascade::solver {

void CycleParts::enter(engine::CellId id) {
  const auto at = static_cast<std::uint32_t>(open_.size());
  open_.push_back(id);
  frames_.push_back(Frame{id, at, at, false});
}

void CycleParts::link(std::uint32_t at) {
  if (!frames_.empty()) frames_.back().low = std::min(frames_.back().low, at);
}

void CycleParts::read(engine::CellId id, bool under_way) {
  if (auto w = waiting_.find(id); w != waiting_.end()) {
    link(w->second);
    return;
  }
  if (!under_way) return;  // closed: its value is final
  for (auto f = frames_.rbegin(); f != frames_.rend(); ++f) {
    if (f->id == id) {
      link(f->at);
      return;
    }
  }
}

void CycleParts::read_under_way(engine::CellId id) {
  for (auto f = frames_.rbegin(); f != frames_.rend(); ++f) {
    if (f->id != id) continue;
    if (!f->read) {
      f->read = true;
      ++reads_under_way_;
    }
    link(f->at);
    return;
  }
}

CycleParts::Leave CycleParts::leave() {
  const Frame f = frames_.back();
  frames_.pop_back();
  if (f.read) --reads_under_way_;
  if (f.low == f.at && !f.read && open_.size() == std::size_t{f.at} + 1) {
    open_.pop_back();
    return Leave::Alone;
  }
  if (f.low < f.at && !frames_.empty()) {
    waiting_.emplace(f.id, f.at);
    link(f.low);
    return Leave::Waiting;
  }
  const bool cycle = f.read || open_.size() > std::size_t{f.at} + 1;
  close_from(f.at);
  return cycle ? Leave::Cycle : Leave::Alone;
}

void CycleParts::fail() {
  const Frame f = frames_.back();
  frames_.pop_back();
  if (f.read) --reads_under_way_;
  close_from(f.at);
}

void CycleParts::close_from(std::uint32_t at) {
  part_.assign(open_.begin() + at, open_.end());
  if (!waiting_.empty()) {
    for (engine::CellId id : part_) waiting_.erase(id);
  }
  open_.resize(at);
}

}  // namespace qw::cascade::solver

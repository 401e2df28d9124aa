/*
 * Passes a solve context from one viewport solve to the next and shares solved sheet values, each
 * under its own mutex. A take moves the context out, so it must be kept again before another take
 * can find it; sheet values stay and are handed out as shared pointers. Locals that receive
 * dropped objects are declared before the guard, because reverse destruction order then unlocks
 * the mutex before freeing them.
 */
#include "quarrow/state/kept_viewport.hpp"

#include <utility>


namespace qw::app::state {

KeptViewportContext::KeptViewportContext() = default;
KeptViewportContext::~KeptViewportContext() = default;

KeptViewportContext::Taken KeptViewportContext::take(const ReadStamp& stamp) {
  Taken dropped;  // freed after the lock is released
  auto guard = kept_.lock();
  dropped.ctx = std::move(guard->ctx);
  dropped.chain_depth = guard->chain_depth;
  // The emptied slot retains its old stamp, so the null test makes a second take under that stamp
  // a miss.
  if (dropped.ctx && guard->stamp == stamp) {
    served_.fetch_add(1, std::memory_order_relaxed);
    return dropped;
  }
  return Taken{};
}

void KeptViewportContext::keep(std::shared_ptr<spreadsheet::ProjectSolveContext> ctx, const ReadStamp& stamp,
                               std::uint32_t chain_depth) {
  std::shared_ptr<spreadsheet::ProjectSolveContext> dropped;
  auto guard = kept_.lock();
  dropped = std::exchange(guard->ctx, std::move(ctx));
  guard->stamp = stamp;
  guard->chain_depth = chain_depth;
}

void KeptViewportContext::clear() {
  std::shared_ptr<spreadsheet::ProjectSolveContext> dropped;
  std::unordered_map<std::string, std::shared_ptr<const spreadsheet::SolvedSheet>> dropped_sheets;
  {
    auto guard = kept_.lock();
    dropped = std::move(guard->ctx);
  }
  auto sheets = sheets_.lock();
  dropped_sheets.swap(sheets->by_id);
}

void KeptViewportContext::keep_sheet(const ReadStamp& stamp, std::string sheet_id,
                                     std::shared_ptr<const spreadsheet::SolvedSheet> values) {
  std::unordered_map<std::string, std::shared_ptr<const spreadsheet::SolvedSheet>> dropped;  // freed unlocked
  std::shared_ptr<const spreadsheet::SolvedSheet> replaced;
  auto guard = sheets_.lock();
  // One stamp covers the whole map: after sheets kept at data_version 5, a keep at 6 empties it
  // first.
  if (!(guard->stamp == stamp)) {
    dropped.swap(guard->by_id);
    guard->stamp = stamp;
  }
  replaced = std::exchange(guard->by_id[std::move(sheet_id)], std::move(values));
}

std::shared_ptr<const spreadsheet::SolvedSheet> KeptViewportContext::sheet(const ReadStamp& stamp,
                                                                           std::string_view sheet_id) {
  std::unordered_map<std::string, std::shared_ptr<const spreadsheet::SolvedSheet>> dropped;  // freed unlocked
  auto guard = sheets_.lock();
  if (!(guard->stamp == stamp)) {
    // The old stamp remains, harmless over an empty map.
    dropped.swap(guard->by_id);
    return nullptr;
  }
  const auto it = guard->by_id.find(std::string(sheet_id));
  return it == guard->by_id.end() ? nullptr : it->second;
}

bool KeptViewportContext::holds_context() { return kept_.lock()->ctx != nullptr; }

}  // namespace qw::app::state

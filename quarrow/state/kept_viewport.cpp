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
  auto guard = kept_.lock();
  dropped = std::move(guard->ctx);
}

bool KeptViewportContext::holds_context() { return kept_.lock()->ctx != nullptr; }

}  // namespace qw::app::state

#include "cascade/solver/fanout.hpp"

#include <algorithm>
#include <iterator>

#include "base/threads.hpp"

namespace qw::cascade::solver {

std::size_t loaded_size(const SolveContext& ctx) {
  std::size_t lanes = 0;
  for (const auto& [slot, slab] : ctx.slabs) lanes += slab.kinds.size();
  return lanes + ctx.prefetch.size();
}

bool should_fan_out(std::size_t threads, std::size_t loaded) {
  return threads >= 2 && loaded > kFanOutMaxSerialSize;
}

void fan_out_compute_cell(SolveContext& ctx, const CellReadConnection& conn, ComputeState& state, CellId id,
                          std::uint32_t ordinal, CellIdSet& emitted, std::vector<FanOutEntry>& out) {
  if (!emitted.insert(id).second) return;
  ComputeResult r = compute_cell(ctx, conn, state, id);
  CellValue value = r ? std::move(*r) : CellValue::error(std::move(r.error()));
  out.push_back(FanOutEntry{
      id, ordinal,
      lang::ExportedChange{ctx.binder.cell_key(id), std::move(value), lang::ChangeCause::Propagation, std::nullopt}});
}

WorkerResult solver_worker(FanOutShared& shared) {
  SolveContext& ctx = *shared.ctx;
  WorkerResult result;
  // Declared before the reader: the reader's cached statement must be
  // finalised before the connection it was prepared on closes.
  std::optional<base::sql::Connection> slot;
  {
    const CellReadConnection conn = CellReadConnection::worker(slot, shared.read_failed);
    ComputeState state;
    CellIdSet emitted;
    const std::size_t count = shared.targets->size();
    for (;;) {
      const std::size_t i = shared.next_target.fetch_add(1);
      if (i >= count) break;
      if (ctx.cancelled() || shared.abort.load()) break;
      const auto [id, ordinal] = (*shared.targets)[i];
      fan_out_compute_cell(ctx, conn, state, id, ordinal, emitted, result.entries);
    }
    result.per_cell_sql_reads = state.per_cell_sql_reads;
  }
  return result;
}

FanOutResult fan_out_targets(std::size_t threads, FanOutShared& shared) {
  FanOutResult out;
  out.workers.resize(threads);
  // Big stacks: the dependency depth bound holds on workers as on the serial path.
  auto joined = base::fork_join(threads,
                                base::ForkJoinOptions{
                                    .stack_bytes = base::kBigStackBytes, .name = "qw-fanout", .stop = &shared.abort},
                                [&](std::size_t t) { out.workers[t] = solver_worker(shared); });
  if (!joined) out.fault = std::move(joined.error().message);
  return out;
}

std::vector<FanOutEntry> merge_by_ordinal(std::vector<WorkerResult> workers) {
  std::vector<FanOutEntry> all;
  std::size_t total = 0;
  for (const WorkerResult& w : workers) total += w.entries.size();
  all.reserve(total);
  for (WorkerResult& w : workers) std::move(w.entries.begin(), w.entries.end(), std::back_inserter(all));
  std::stable_sort(all.begin(), all.end(),
                   [](const FanOutEntry& a, const FanOutEntry& b) { return a.ordinal < b.ordinal; });
  CellIdSet emitted;
  std::vector<FanOutEntry> merged;
  merged.reserve(all.size());
  for (FanOutEntry& e : all) {
    if (emitted.insert(e.id).second) merged.push_back(std::move(e));
  }
  return merged;
}

}  // namespace qw::cascade::solver

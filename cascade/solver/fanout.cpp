#include "cascade/solver/fanout.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <system_error>
#include <thread>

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
  std::vector<std::optional<std::string>> faults(threads);
  std::vector<std::thread> started;
  started.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    try {
      // The thread only waits: the work runs on a thread with a big stack,
      // and an exception there comes back as a value instead of terminating.
      started.emplace_back([&shared, &out, &faults, t] {
        auto ran = base::run_with_stack(base::kBigStackBytes, "qw-fanout",
                                        [&] { out.workers[t] = solver_worker(shared); });
        if (!ran) {
          faults[t] = std::move(ran.error().message);
          shared.abort.store(true);
        }
      });
    } catch (const std::system_error& e) {
      faults[t] = std::string("cannot start thread: ") + e.what();
      shared.abort.store(true);
      break;
    }
  }
  for (std::thread& w : started) w.join();
  for (auto& f : faults) {
    if (f) {
      out.fault = std::move(f);
      break;
    }
  }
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

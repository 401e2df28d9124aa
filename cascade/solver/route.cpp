/*
 * Turns the columns one pre-walk round wants into slabs and feeds their formula cells back to that
 * walk. Columns already covered by stored entries are built from the prefetch; the others are
 * planned into jobs and scanned by parallel workers or serially. Parallel output is put back in
 * job order, shards of a column are joined, and a missing slab or a raised abort flag sends all
 * scanned columns through the serial path. The solve's slabs, prefetch map and queue change only
 * in apply_slab, which runs after the last step that can return a database error.
 */
#include "cascade/solver/route.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "base/log.hpp"
#include "base/release.hpp"
#include "base/try.hpp"
#include "cascade/solver/budget.hpp"
#include "cascade/solver/covered_read.hpp"
#include "cascade/solver/elapsed.hpp"

namespace qw::cascade::solver {

namespace {

constexpr std::uint64_t kParallelMinRows = 10000;
constexpr std::size_t kParallelMinThreads = 2;
constexpr std::size_t kLongestWholeColumnJob = 32767;
// With the target of 16384 rows per shard, the cap is reached at 1048576 rows; beyond that the
// shards grow instead of multiplying.
constexpr std::size_t kMaxShardsPerColumn = 64;
constexpr std::size_t kSamplesPerShard = 4;

// std::string compares through char_traits<char>, i.e. as unsigned bytes with
// a prefix first: the order SQLite gives TEXT under BINARY collation, which is
// what the shards' row_id bounds are compared with.
void sort_and_dedupe(std::vector<std::string>& v) {
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Appends one column's jobs next to each other, which merge_worker_lists relies on to find the
// shards of a column.
void plan_column(std::span<const std::string> row_ids, std::size_t candidate, std::vector<ScanJob>& jobs) {
  const std::size_t rows = row_ids.size();
  if (rows <= kLongestWholeColumnJob) {
    jobs.push_back({std::nullopt, std::nullopt, candidate});
    return;
  }
  // Rounds up: 40000 rows give 3 shards, and so at most 12 samples to choose the boundaries from.
  const std::size_t shards =
      std::min(kMaxShardsPerColumn, (rows + kScanShardTargetRows - 1) / kScanShardTargetRows);
  auto samples = sample_row_ids(row_ids, std::min(rows, kSamplesPerShard * shards));
  if (samples.size() >= 2) sort_and_dedupe(samples);
  auto bounds = pick_shard_boundaries(samples, shards);
  // Repeated boundaries would make empty ranges.
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  std::optional<std::string> lower;
  // Each boundary closes one range and opens the next. With boundaries b1 and b2 the jobs are
  // (none, b1), (b1, b2) and (b2, none), so the outer ranges stay open and no row id falls outside
  // the plan. The boundary is copied into the job before it is moved into `lower`.
  for (auto& b : bounds) {
    jobs.push_back({lower, b, candidate});
    lower = std::move(b);
  }
  jobs.push_back({std::move(lower), std::nullopt, candidate});
}

using ScanResults = std::vector<std::pair<ColumnSlab, std::uint32_t>>;

// Shard slabs of one column joined in job order: lanes and exceptions
// appended, text spans moved past the bytes already joined. The position
// index is left for the first lookup.
ColumnSlab join_shards(std::vector<ColumnSlab>& parts) {
  ColumnSlab out;
  for (ColumnSlab& s : parts) {
    // Taken before this shard's text is appended. If 10 bytes are already joined, a text span (3,
    // 4) of this shard becomes (13, 4).
    const auto shift = static_cast<std::uint32_t>(out.text_bytes.size());
    out.kinds.insert(out.kinds.end(), s.kinds.begin(), s.kinds.end());
    out.numbers.insert(out.numbers.end(), s.numbers.begin(), s.numbers.end());
    out.rows.insert(out.rows.end(), s.rows.begin(), s.rows.end());
    for (std::size_t lane = 0; lane < s.text_spans.size(); ++lane) {
      // Only text lanes point into the bytes; the others keep their (0, 0).
      const auto [offset, length] = s.text_spans[lane];
      const bool text = s.kinds[lane] == static_cast<std::uint8_t>(SlabKind::Text);
      out.text_spans.emplace_back(text ? offset + shift : offset, length);
    }
    out.text_bytes += s.text_bytes;
    // Positions and stored texts are appended in the same shard order, because apply_slab pairs
    // them by index.
    out.exception_positions.insert(out.exception_positions.end(), s.exception_positions.begin(),
                                   s.exception_positions.end());
    std::move(s.exceptions.begin(), s.exceptions.end(), std::back_inserter(out.exceptions));
  }
  return out;
}

// The workers' slabs as one slab per candidate in (sheet id, column id) byte
// order, or none when a job has no slab.
std::optional<ScanResults> merge_worker_lists(std::vector<WorkerScanList>& lists, const std::vector<ScanJob>& jobs,
                                              const std::vector<ScanCandidate>& candidates) {
  // Workers may finish jobs in any order; filing the slabs by job number restores the order of the
  // plan.
  std::vector<std::optional<ColumnSlab>> by_job(jobs.size());
  for (auto& list : lists) {
    for (auto& [slab, job] : list) by_job[job] = std::move(slab);
  }
  std::vector<std::pair<ColumnSlab, std::size_t>> merged;  // slab, candidate index
  for (std::size_t i = 0; i < jobs.size();) {
    // Finds the run of jobs for one column. Candidates 0, 0, 0, 1 give the runs [0, 3) and [3, 4).
    std::size_t end = i;
    while (end < jobs.size() && jobs[end].candidate == jobs[i].candidate) ++end;
    std::vector<ColumnSlab> parts;
    parts.reserve(end - i);
    for (std::size_t j = i; j < end; ++j) {
      // One missing shard voids the whole result, not just its column, and the caller then rescans
      // all candidates.
      if (!by_job[j]) return std::nullopt;
      parts.push_back(std::move(*by_job[j]));
    }
    merged.emplace_back(parts.size() == 1 ? std::move(parts.front()) : join_shards(parts), jobs[i].candidate);
    i = end;
  }
  std::stable_sort(merged.begin(), merged.end(), [&](const auto& a, const auto& b) {
    const ScanCandidate& ca = candidates[a.second];
    const ScanCandidate& cb = candidates[b.second];
    if (ca.sheet_id != cb.sheet_id) return ca.sheet_id < cb.sheet_id;
    return ca.col_id < cb.col_id;
  });
  ScanResults out;
  out.reserve(merged.size());
  for (auto& [slab, c] : merged) out.emplace_back(std::move(slab), candidates[c].column_slot);
  return out;
}

// Hands one slab over to the solve. It cannot report an error, so callers must have finished all
// reads that may fail.
void apply_slab(SolveContext& ctx, ColumnSlab slab, std::uint32_t slot, CellIdSet& closure, KeyQueue& remaining) {
  ++ctx.columns_scanned;
  ctx.rows_scanned += slab.kinds.size() + slab.exception_positions.size();
  ctx.scan_exceptions += slab.exception_positions.size();
  for (std::size_t i = 0; i < slab.exception_positions.size(); ++i) {
    const CellId id = slab.exception_positions[i].second;
    // The closure set decides whether a cell is new, so a formula cell met earlier in the walk is
    // not queued again.
    if (closure.insert(id).second) remaining.push_back(id);
    // A slab built from prefetched entries lists no stored texts; an entry
    // already prefetched stays, and the slab's copy is dropped.
    if (i >= slab.exceptions.size() || ctx.prefetch.contains(id)) continue;
    SlabException& e = slab.exceptions[i];
    // An unreadable entry keeps only its error, with neither text nor tree, so later readers can
    // tell it from a cell that holds nothing.
    ctx.prefetch.emplace(id, e.unreadable ? StoredCell{std::nullopt, std::nullopt, std::move(e.unreadable)}
                                          : StoredCell{std::move(e.raw), std::move(e.ast_blob)});
  }
  // The stored texts now live in the prefetch map alone; the evaluator reads
  // the slab's lanes and exception positions only.
  base::release(slab.exceptions);
  ctx.slabs.insert_or_assign(slot, std::move(slab));
  ctx.visited_columns.insert(slot);
}

}  // namespace

ScanRoutePlan plan_scan_route(std::span<const std::span<const std::string>> columns, const ScanRouteGate& gate) {
  ScanRoutePlan plan;
  for (const auto& rows : columns) plan.est_rows += static_cast<std::uint32_t>(rows.size());
  // Set before the gate is tested, so the plan reports the thread budget even when it has no jobs.
  plan.threads = thread_budget_for(gate.available, gate.max_threads);
  const bool open = !gate.parallel_scan_off && gate.has_factory && plan.threads >= kParallelMinThreads &&
                    plan.est_rows >= kParallelMinRows;
  if (!open) return plan;
  for (std::size_t i = 0; i < columns.size(); ++i) plan_column(columns[i], i, plan.jobs);
  // Enough rows alone do not suffice. Three columns of 5000 rows pass the row gate but make only 3
  // jobs and go serial, while four such columns make 4 jobs and can run in parallel.
  plan.parallel = plan.jobs.size() >= kParallelScanMinJobs;
  return plan;
}

base::sql::Result<void> route_column_scans(SolveContext& ctx, const std::vector<ScanCandidate>& all_candidates,
                                           CellIdSet& closure, KeyQueue& remaining) {
  // Columns a covered read entered whole are built from those entries; the
  // rest are scanned. Both are applied together in (sheet id, column id) order.
  std::vector<ScanCandidate> candidates;
  ScanResults from_storage;
  {
    // Columns of a sheet that share a layout share its row order too, so the order is worked out
    // once per layout and not once per column.
    std::unordered_map<const engine::SheetLayout*, std::vector<std::uint32_t>> row_orders;
    for (const ScanCandidate& c : all_candidates) {
      // With the fast roads switched off, covered columns are scanned like the rest.
      if (ctx.switches.fast_roads_off || !ctx.covered_columns.contains(c.column_slot)) {
        candidates.push_back(c);
        continue;
      }
      auto [order, added] = row_orders.try_emplace(c.layout.get());
      if (added) order->second = positions_in_row_id_order(*c.layout);
      from_storage.emplace_back(slab_from_covered_cells(ctx, c, order->second), c.column_slot);
    }
  }
  // Everything came from prefetched entries, so no plan is made, no connection is used and the
  // scan time does not grow.
  if (candidates.empty()) {
    for (auto& [slab, slot] : from_storage) apply_slab(ctx, std::move(slab), slot, closure, remaining);
    return {};
  }
  // Kept parallel to `candidates`: a job's candidate number is an index into both.
  std::vector<std::span<const std::string>> columns;
  columns.reserve(candidates.size());
  for (const auto& c : candidates) columns.emplace_back(c.layout->rows());
  const ScanRouteGate gate{.parallel_scan_off = ctx.switches.parallel_scan_off,
                           .has_factory = static_cast<bool>(ctx.worker_connections),
                           .available = available_processors(ctx).value_or(1),
                           .max_threads = ctx.max_threads};
  const ScanRoutePlan plan = plan_scan_route(columns, gate);
  base::log::debug(kLogTarget, "parallel scan: route={} cols={} jobs={} est_rows={} factory={} avail={}",
                   plan.parallel ? "PARALLEL" : "serial", candidates.size(), plan.jobs.size(), plan.est_rows,
                   gate.has_factory, gate.available);

  const auto start = std::chrono::steady_clock::now();
  std::optional<ScanResults> results;
  if (plan.parallel) {
    std::vector<std::string> sheets;
    sheets.reserve(candidates.size());
    for (const ScanCandidate& c : candidates) sheets.push_back(c.sheet_id);
    // Read on the driver's connection before any worker starts, so the workers have a fixed state
    // of the sheets to be held to.
    QW_ASSIGN_OR_RETURN(auto generations, read_sheet_generations(*ctx.connection, sheets));
    ParallelScanShared shared;
    shared.candidates = &candidates;
    shared.jobs = &plan.jobs;
    shared.factory = &ctx.worker_connections;
    shared.cancel = ctx.cancel.get();
    shared.expected_generations = std::move(generations);
    auto lists = parallel_scan_columns(plan.workers(), shared);
    // The abort flag is looked at once the workers' lists are back. A raised flag and an
    // incomplete merge both leave `results` empty, which selects the serial scan below.
    if (!shared.abort.load()) results = merge_worker_lists(lists, plan.jobs, candidates);
    if (results) {
      ++ctx.parallel_scans_applied;
      ctx.scan_shards += plan.jobs.size();
    } else {
      ++ctx.coherence_guard_fires;
      base::log::warn(kLogTarget,
                      "solver: parallel scan coherence guard fired (a write may have interleaved the solve, or a "
                      "worker could not open a read conn); discarding parallel results and re-scanning {} column(s) "
                      "serially on the driver conn",
                      candidates.size());
    }
  }
  // Reached both when the plan was serial and when parallel results were dropped. A failure
  // returns here, before any slab has been applied.
  if (!results) {
    QW_ASSIGN_OR_RETURN(results, scan_columns_serial(*ctx.connection, ctx.cancel.get(), candidates));
  }
  // Covers the generation read, and also a dropped parallel attempt together with its rescan, but
  // not the building of slabs from prefetched entries.
  ctx.scan_wall_ns += elapsed_ns(start);
  if (!from_storage.empty()) {
    // Results carry only a column slot, so the sort needs a way back to the sheet and column ids.
    // The pointers refer to `all_candidates`, since `candidates` lacks the covered columns.
    std::unordered_map<std::uint32_t, const ScanCandidate*> by_slot;
    for (const ScanCandidate& c : all_candidates) by_slot.emplace(c.column_slot, &c);
    std::move(from_storage.begin(), from_storage.end(), std::back_inserter(*results));
    std::stable_sort(results->begin(), results->end(), [&](const auto& a, const auto& b) {
      const ScanCandidate& ca = *by_slot.at(a.second);
      const ScanCandidate& cb = *by_slot.at(b.second);
      if (ca.sheet_id != cb.sheet_id) return ca.sheet_id < cb.sheet_id;
      return ca.col_id < cb.col_id;
    });
  }
  for (auto& [slab, slot] : *results) apply_slab(ctx, std::move(slab), slot, closure, remaining);
  return {};
}

}  // namespace qw::cascade::solver

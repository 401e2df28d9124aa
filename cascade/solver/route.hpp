// Scan routing: turns one pre-walk round's scan candidates into slabs, on the
// driver's connection or, for large work, on parallel read-only siblings
// guarded by the data generations of the sheets scanned, and applies them to
// the solve: the slab is stored for its column, its formula cells are queued
// for the pre-walk and prefetched, and the scan counters grow.
//
// Guarantees:
// - The parallel route is taken only with the switch off, a worker-connection
//   factory, a thread budget of at least 2, at least 10000 estimated rows and
//   at least 4 planned jobs. Planning reads no database.
// - Parallel results are used only when every job has its slab and no worker
//   raised the abort flag; otherwise they are dropped and every candidate is
//   rescanned serially on the driver's connection, with a warning.
// - Slabs are applied in (sheet id, column id) byte order, whichever route
//   produced them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/solver/context.hpp"
#include "cascade/solver/parallel_scan.hpp"
#include "cascade/solver/scan.hpp"

namespace qw::cascade::solver {

// Rows per keyspace shard, as a target.
inline constexpr std::size_t kScanShardTargetRows = 16384;
// A plan with fewer jobs is scanned serially.
inline constexpr std::size_t kParallelScanMinJobs = 4;

// What the gate looks at besides the candidates.
struct ScanRouteGate {
  bool parallel_scan_off = false;
  bool has_factory = false;
  std::size_t available = 1;               // logical processors the platform reports
  std::optional<std::size_t> max_threads;  // the caller's cap; 0 counts as 1
};

// One round's plan. `jobs` is empty when the gate failed; a column of more
// than 32767 rows is split into row-id ranges, any other column is one job.
struct ScanRoutePlan {
  std::uint64_t est_rows = 0;
  std::size_t threads = 1;  // the solve's thread budget
  std::vector<ScanJob> jobs;
  bool parallel = false;  // at least kParallelScanMinJobs jobs
  std::size_t workers() const { return jobs.size() < threads ? jobs.size() : threads; }
};

// Plans the scans of columns whose rows (in position order) are `columns[i]`;
// each job's `candidate` is the column's index. Pure: no database, no clock.
ScanRoutePlan plan_scan_route(std::span<const std::span<const std::string>> columns, const ScanRouteGate& gate);

// On success every candidate has a slab in ctx.slabs and every formula cell
// of those slabs is in ctx.prefetch and queued (closure + remaining). On a
// database error nothing is applied: slabs, prefetch, the queue and the scan
// counters stay as they were (a fired guard is still counted).
[[nodiscard]] base::sql::Result<void> route_column_scans(SolveContext& ctx, const std::vector<ScanCandidate>& candidates,
                                                         CellIdSet& closure, KeyQueue& remaining);

}  // namespace qw::cascade::solver

// The fan-out of target cells over worker threads, for solves whose loaded
// data is large: each worker takes target indices from one shared counter and
// computes each with compute_cell on a private state (memo, in-progress set,
// depth, emitted set), reading stored cells from the prefetch map and slabs
// and, only when a cell was not loaded, through a connection of its own that
// it opens on first need. The caller merges the workers' lists back into walk
// order.
//
// Guarantees:
// - Workers write nothing of the context but the column-values cache (under
//   its mutex), the kernel counters and the cycle flag (atomics). Everything
//   else they share is the target list, the next-target counter and the
//   read-failed flag, which is only ever set.
// - Every worker is joined before fan_out_targets returns. A worker that
//   throws, or a thread that cannot be started, does not end the process: the
//   fan-out reports a fault and its results must not be used.
// - Workers run on big-stack threads, so the 5,000-deep dependency bound holds
//   on them as it does on the serial path.
// - The results cannot be trusted (the caller recomputes serially) when the
//   read-failed flag or the context's cycle flag is set afterwards.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cascade/lang/types.hpp"
#include "cascade/solver/compute.hpp"
#include "cascade/solver/context.hpp"

namespace qw::cascade::solver {

// Target cells with their places in the serial walk (expand_targets).
using TargetList = std::vector<std::pair<CellId, std::uint32_t>>;

// One target a worker computed.
struct FanOutEntry {
  CellId id;
  std::uint32_t ordinal = 0;
  lang::ExportedChange change;
};

// A worker's entries in the order it computed them, and its count of stored
// cells the prefetch did not answer.
struct WorkerResult {
  std::vector<FanOutEntry> entries;
  std::uint64_t per_cell_sql_reads = 0;
};

// What the workers of one fan-out share; made fresh for each fan-out.
struct FanOutShared {
  SolveContext* ctx = nullptr;
  const TargetList* targets = nullptr;
  std::atomic<std::size_t> next_target{0};
  // Set when a worker needed a stored cell and could get no connection.
  std::atomic<bool> read_failed{false};
  // Set when a worker faulted: the others stop at their next target.
  std::atomic<bool> abort{false};
};

struct FanOutResult {
  std::vector<WorkerResult> workers;  // in start order
  std::optional<std::string> fault;   // why the results are unusable, if a worker faulted
};

// Solves with more loaded cells and lanes than this compute serially.
inline constexpr std::size_t kFanOutMaxSerialSize = 2999;

// Prefetched cells plus the literal lanes of every slab.
std::size_t loaded_size(const SolveContext& ctx);
// At least two threads and more than kFanOutMaxSerialSize loaded.
bool should_fan_out(std::size_t threads, std::size_t loaded);

// Runs `threads` workers over `shared` (all of them, even with fewer targets)
// and returns once every one has been joined.
FanOutResult fan_out_targets(std::size_t threads, FanOutShared& shared);

// The body of one worker.
WorkerResult solver_worker(FanOutShared& shared);

// Computes target (`id`, `ordinal`) into `out` unless `emitted` already holds it.
void fan_out_compute_cell(SolveContext& ctx, const CellReadConnection& conn, ComputeState& state, CellId id,
                          std::uint32_t ordinal, CellIdSet& emitted, std::vector<FanOutEntry>& out);

// Every worker's entries in ordinal order, each cell once (its first ordinal).
std::vector<FanOutEntry> merge_by_ordinal(std::vector<WorkerResult> workers);

}  // namespace qw::cascade::solver

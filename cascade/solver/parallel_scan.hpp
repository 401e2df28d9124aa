// The parallel column scan: worker threads that each open a read-only
// sibling connection, prove that its snapshot shows the driver's data
// generations of the sheets scanned, and take scan jobs (whole columns or
// row-id ranges) one at a time from a shared counter. Also the sibling
// connection itself, the generation read, the choice of shard boundaries for
// a big column, and the process-wide switch that keeps every scan serial.
//
// A worker that cannot do its part raises the shared abort flag and stops;
// the caller then drops the parallel results and scans serially. A broken
// invariant met by a worker (engine::FatalError) is rethrown by
// parallel_scan_columns once every worker has been joined.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/solver/context.hpp"
#include "cascade/solver/scan.hpp"

namespace qw::cascade::solver {

// QW_PARALLEL_SCAN_OFF: on when the variable is present in the environment,
// whatever its value (the empty one included). Read once per process
// (base/switches).
bool parallel_scan_off() noexcept;

// The pragma batch of a read-only sibling of the project connection: writes
// refused, write-ahead log, the project connection's cache and memory map.
inline constexpr std::string_view kSiblingReadPragmas =
    "PRAGMA query_only = ON; PRAGMA journal_mode = WAL; PRAGMA mmap_size = 1073741824; PRAGMA cache_size = -65536;";

// Opens the project file at `path` for reading only: never created, the path
// taken as a plain file name (never a URI), writes refused, and a deferred
// transaction begun so that the first read pins one snapshot for every later
// read. None when the file cannot be opened or set up. A failed BEGIN only
// logs a warning: the connection then reads the latest committed state.
std::optional<base::sql::Connection> open_sibling_read_connection(const std::string& path);
// The same connection without the transaction, and with the database error
// kept: callers that pin their own snapshot (or none) begin it themselves.
[[nodiscard]] base::sql::Result<base::sql::Connection> open_sibling_read_connection_unpinned(const std::string& path);

// The data generation of one sheet a read covers; none when the sheet has no
// row.
struct SheetGeneration {
  std::string sheet_id;
  std::optional<std::int64_t> generation;
  friend bool operator==(const SheetGeneration&, const SheetGeneration&) = default;
};
using SheetGenerations = std::vector<SheetGeneration>;

// The generations of `sheet_ids` (any order, repeats allowed), in ascending
// id order. Every committed write of a sheet's cells raises that sheet's
// generation, so two connections that read equal lists for the sheets a read
// covers read the same cells of them. The highest generation alone would not
// do: it stays put when a sheet below it is written.
[[nodiscard]] base::sql::Result<SheetGenerations> read_sheet_generations(base::sql::Connection& conn,
                                                                         std::span<const std::string> sheet_ids);
// Whether `conn` reads the generations `expected` holds for the same sheets.
[[nodiscard]] base::sql::Result<bool> same_sheet_generations(base::sql::Connection& conn,
                                                             const SheetGenerations& expected);

// `count` row ids spread evenly over the positions of `row_ids` (the first is
// the first row's id): position i * rows / count for i in 0 .. count-1.
// Empty when there are no rows.
std::vector<std::string> sample_row_ids(std::span<const std::string> row_ids, std::size_t count);

// From samples sorted in byte order, `shards` - 1 boundaries that split the
// samples evenly: the sample at min(len-1, i * len / shards) for i in
// 1 .. shards-1. Empty when there are no samples or fewer than two shards.
std::vector<std::string> pick_shard_boundaries(std::span<const std::string> sorted_samples, std::size_t shards);

// One unit of parallel work: rows of candidate `candidate` with row_id >=
// lower_bound (when given) and < upper_bound (when given).
struct ScanJob {
  std::optional<std::string> lower_bound;
  std::optional<std::string> upper_bound;
  std::size_t candidate = 0;
};

// What every worker of one parallel scan shares; made fresh for each call.
struct ParallelScanShared {
  std::atomic<std::size_t> next_job{0};
  std::atomic<bool> abort{false};  // only ever set during a call
  const std::vector<ScanCandidate>* candidates = nullptr;
  const std::vector<ScanJob>* jobs = nullptr;
  const WorkerConnectionFactory* factory = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  // read_sheet_generations of the candidates' sheets on the driver's connection
  SheetGenerations expected_generations;
};

// A worker's slabs with their job indices, in the order it scanned them.
using WorkerScanList = std::vector<std::pair<ColumnSlab, std::size_t>>;

// The body of one worker thread.
WorkerScanList scan_worker(ParallelScanShared& shared);

// Runs `threads` workers and returns their lists in start order; the abort
// flag tells whether they can be used. A thread the system cannot start
// raises the abort flag.
std::vector<WorkerScanList> parallel_scan_columns(std::size_t threads, ParallelScanShared& shared);

}  // namespace qw::cascade::solver

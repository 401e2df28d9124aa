// Pieces of the parallel column scan: the read-only sibling connection each
// worker scans on, the data-generation read that proves a worker's snapshot
// matches the driver's, the choice of shard boundaries for a big column, and
// the process-wide switch that keeps every scan serial.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/sqlite.hpp"

namespace qw::cascade::solver {

// QW_PARALLEL_SCAN_OFF: on when the variable is present in the environment,
// whatever its value (the empty one included). Read once per process.
bool parallel_scan_off() noexcept;
// Reads the environment now, uncached; the rule parallel_scan_off() applies.
bool read_parallel_scan_off_env() noexcept;

// Opens the project file at `path` for reading only: never created, the path
// taken as a plain file name (never a URI), writes refused, and a deferred
// transaction begun so that the first read pins one snapshot for every later
// read. None when the file cannot be opened or set up. A failed BEGIN only
// logs a warning: the connection then reads the latest committed state.
std::optional<base::sql::Connection> open_sibling_read_connection(const std::string& path);

// The highest data generation of any worksheet, 0 without worksheets.
[[nodiscard]] base::sql::Result<std::int64_t> read_max_generation(base::sql::Connection& conn);

// `count` row ids spread evenly over the positions of `row_ids` (the first is
// the first row's id): position i * rows / count for i in 0 .. count-1.
// Empty when there are no rows.
std::vector<std::string> sample_row_ids(std::span<const std::string> row_ids, std::size_t count);

// From samples sorted in byte order, `shards` - 1 boundaries that split the
// samples evenly: the sample at min(len-1, i * len / shards) for i in
// 1 .. shards-1. Empty when there are no samples or fewer than two shards.
std::vector<std::string> pick_shard_boundaries(std::span<const std::string> sorted_samples, std::size_t shards);

}  // namespace qw::cascade::solver

/*
 * Splits column scans over worker threads, each reading through its own read-only connection. The
 * driver's sheet generations and the job list go into one shared struct; parallel_scan_columns
 * starts the workers, and scan_worker claims jobs from that struct's atomic counter. Before its
 * first scan a worker compares the generations its connection sees with the expected ones, so the
 * struct must be filled before the threads start. A failed open, comparison or scan raises the
 * shared abort flag, which the other workers check before claiming another job. The sampling
 * helpers work on row ids alone and touch no database.
 */
#include "cascade/solver/parallel_scan.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "base/log.hpp"
#include "base/switches.hpp"
#include "base/threads.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "cascade/solver/context.hpp"

namespace qw::cascade::solver {

namespace sql = base::sql;

bool parallel_scan_off() noexcept { return base::switches::on(base::switches::Switch::ParallelScanOff); }

sql::Result<sql::Connection> open_sibling_read_connection_unpinned(const std::string& path) {
  QW_ASSIGN_OR_RETURN(auto conn, sql::Connection::open(path, sql::OpenMode::ReadOnly));
  auto setup = conn.execute_batch(kSiblingReadPragmas);
  QW_TRY(setup); // the connection closes as it goes out of scope
  return conn;
}

std::optional<sql::Connection> open_sibling_read_connection(const std::string& path) {
  auto conn = open_sibling_read_connection_unpinned(path);
  if (!conn) return std::nullopt;
  if (auto begin = sql::pin_read_snapshot(*conn); !begin) {
    base::log::warn(kLogTarget,
                    "solver: worker snapshot pin (BEGIN DEFERRED) failed on read-only sibling conn: {}; proceeding "
                    "with autocommit reads",
                    begin.error().message);
  }
  return std::move(*conn);
}

// Sorting and dropping repeats gives equal sets of sheets the same list, so two results can be
// compared element by element: b, a, b is read as a, b. The first failed read discards what was
// gathered.
sql::Result<SheetGenerations> read_sheet_generations(sql::Connection& conn, std::span<const std::string> sheet_ids) {
  std::vector<std::string> ids(sheet_ids.begin(), sheet_ids.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  SheetGenerations out;
  out.reserve(ids.size());
  for (std::string& id : ids) {
    auto gen = record_ops::sheet_table::generation(conn, id);
    QW_TRY(gen);
    out.push_back({std::move(id), *gen});
  }
  return out;
}

// A sheet without a row matches only if it had none in `expected` either, since two empty
// optionals compare equal.
sql::Result<bool> same_sheet_generations(sql::Connection& conn, const SheetGenerations& expected) {
  std::vector<std::string> ids;
  ids.reserve(expected.size());
  for (const SheetGeneration& g : expected) ids.push_back(g.sheet_id);
  QW_ASSIGN_OR_RETURN(auto seen, read_sheet_generations(conn, ids));
  return seen == expected;
}

std::vector<std::string> sample_row_ids(std::span<const std::string> row_ids, std::size_t count) {
  std::vector<std::string> out;
  const std::uint64_t rows = row_ids.size();
  if (rows == 0) return out;
  out.reserve(count);
  // With 10 rows and a count of 4 this takes positions 0, 2, 5 and 7. A count above the row number
  // repeats ids: 2 rows and a count of 4 give 0, 0, 1, 1.
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(row_ids[static_cast<std::size_t>(i * rows / count)]);
  return out;
}

std::vector<std::string> pick_shard_boundaries(std::span<const std::string> sorted_samples, std::size_t shards) {
  std::vector<std::string> out;
  const std::uint64_t len = sorted_samples.size();
  if (len == 0 || shards < 2) return out;
  out.reserve(shards - 1);
  for (std::uint64_t i = 1; i < shards; ++i) {
    // Ten samples and 4 shards give the samples at 2, 5 and 7. Fewer samples than shards can
    // repeat a boundary, and the range between two equal boundaries is empty because the upper
    // bound is exclusive.
    out.push_back(sorted_samples[static_cast<std::size_t>(std::min(len - 1, i * len / shards))]);
  }
  return out;
}

WorkerScanList scan_worker(ParallelScanShared& shared) {
  WorkerScanList out;
  std::optional<sql::Connection> conn;
  const std::size_t job_count = shared.jobs->size();
  for (;;) {
    if (shared.abort.load()) break;
    // Cancelling ends the loop without raising abort here, so the lists may lack jobs even though
    // that flag is still clear.
    if (shared.cancel && shared.cancel->load(std::memory_order_relaxed)) break;
    // The atomic increment hands each index to one worker only; the counter may run past the job
    // count, hence the check below.
    const std::size_t i = shared.next_job.fetch_add(1);
    if (i >= job_count) break;
    if (!conn) {
      // Opened only on the first job: a worker that finds none opens nothing.
      if (shared.factory && *shared.factory) conn = (*shared.factory)();
      if (!conn) {
        shared.abort.store(true);
        break;
      }
      // This first read fixes the worker's snapshot.
      auto same = same_sheet_generations(*conn, shared.expected_generations);
      if (!same || !*same) {
        shared.abort.store(true);
        break;
      }
    }
    const ScanJob& job = (*shared.jobs)[i];
    const ScanCandidate& c = (*shared.candidates)[job.candidate];
    // The views point into the strings of the shared job list, which must therefore stay unchanged
    // while workers run.
    auto lower = job.lower_bound ? std::optional<std::string_view>(*job.lower_bound) : std::nullopt;
    auto upper = job.upper_bound ? std::optional<std::string_view>(*job.upper_bound) : std::nullopt;
    auto slab = scan_column_range_to_slab(*conn, shared.cancel, c.sheet_id, c.col_id, c.column_slot, *c.layout,
                                          lower, upper);
    if (!slab) {
      shared.abort.store(true);
      break;
    }
    // Workers finish in no fixed order, so the job index travels with the slab to tell which job
    // it answers.
    out.emplace_back(std::move(*slab), i);
  }
  return out;  // the connection closes here, ending its read transaction
}

std::vector<WorkerScanList> parallel_scan_columns(std::size_t threads, ParallelScanShared& shared) {
  // Sized before the threads start, so each worker assigns its own element without a lock or a
  // reallocation.
  std::vector<WorkerScanList> lists(threads);
  auto joined = base::fork_join(threads, base::ForkJoinOptions{.name = "qw-scan", .stop = &shared.abort},
                                [&](std::size_t t) { lists[t] = scan_worker(shared); });
  // A thread that could not start leaves only the abort flag; a worker's
  // broken invariant is passed on.
  if (!joined && joined.error().exception) std::rethrow_exception(joined.error().exception);
  return lists;
}

}  // namespace qw::cascade::solver

// The bulk write road for many new rows at once: every row goes through one
// prepared statement, reused, inside the caller's one savepoint, with the
// checks done once for the whole batch instead of once per row. Each row
// binds the same values the one-row road binds, so what is stored is the same;
// only the number and kind of statements differ.
//
// One row per statement on purpose: an INSERT of many VALUES tuples into the
// worksheet tables needs a statement journal (their foreign keys may abort it
// half-way), and measured slower than the reused one-row statement.
//
// QW_BULK_WRITE_OFF: the writers that have a bulk road take their
// one-statement-set-per-row road instead. On when the variable is present in
// the environment, whatever its value (the empty one included); read once per
// process. `BulkWriteOffScope` overrides it for the life of the scope (tests
// that run both roads in one process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/sqlite.hpp"
#include "base/try.hpp"

namespace qw::cascade::record_ops {

[[nodiscard]] bool bulk_write_off() noexcept;

class BulkWriteOffScope {
 public:
  explicit BulkWriteOffScope(bool off) noexcept;
  ~BulkWriteOffScope();
  BulkWriteOffScope(const BulkWriteOffScope&) = delete;
  BulkWriteOffScope& operator=(const BulkWriteOffScope&) = delete;

 private:
  int previous_;
};

// A write of many rows runs with memory-mapped reads off, and the setting
// comes back at the end of the scope. Once a transaction has spilled pages to
// the write-ahead log, every page a read-only cursor fetches through the
// mapping is first looked up among all the frames the log holds, even a page
// the cache has; without the mapping only the cache's misses are. For a whole
// sheet that costs more than the mapping saves. Only on the bulk road, and
// only for a batch of `kMappedReadsPauseRows` rows or more.
inline constexpr std::size_t kMappedReadsPauseRows = 1024;
class MappedReadsPause {
 public:
  MappedReadsPause(base::sql::Connection& conn, std::size_t rows);
  ~MappedReadsPause();
  MappedReadsPause(const MappedReadsPause&) = delete;
  MappedReadsPause& operator=(const MappedReadsPause&) = delete;

 private:
  base::sql::Connection& conn_;
  std::int64_t kept_ = 0;  // 0: nothing to give back
};

// "<head> (?1, ..., ?width)<tail>".
[[nodiscard]] std::string values_sql(std::string_view head, int width, std::string_view tail);

// Writes `count` rows of `width` values through one cached statement,
// binding row i through `bind_row(statement, 1, i)` (parameters 1 ... width).
// Opens no savepoint: a failure part-way leaves the earlier rows written, for
// the caller's savepoint to take back.
template <typename BindRow>
[[nodiscard]] base::sql::Result<void> write_each_row(base::sql::Connection& conn, std::string_view head, int width,
                                                     std::string_view tail, std::size_t count, BindRow&& bind_row) {
  if (count == 0) return {};
  QW_ASSIGN_OR_RETURN(auto st, conn.prepare_cached(values_sql(head, width, tail)));
  for (std::size_t i = 0; i < count; ++i) {
    st.reset();
    if (auto b = bind_row(st, 1, i); !b) {
      st.reset();
      return std::unexpected(b.error());
    }
    auto r = st.execute();
    st.reset();
    QW_TRY(r);
  }
  return {};
}

}  // namespace qw::cascade::record_ops

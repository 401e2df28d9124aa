#include "cascade/record_ops/bulk.hpp"

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "base/switches.hpp"

namespace qw::cascade::record_ops {

namespace {
// -1: no override; 0: bulk road on; 1: off.
std::atomic<int> g_bulk_write_override{-1};
}  // namespace

bool bulk_write_off() noexcept {
  const int o = g_bulk_write_override.load(std::memory_order_relaxed);
  if (o >= 0) return o == 1;
  return base::switches::on(base::switches::Switch::BulkWriteOff);
}

BulkWriteOffScope::BulkWriteOffScope(bool off) noexcept
    : previous_(g_bulk_write_override.exchange(off ? 1 : 0, std::memory_order_relaxed)) {}

BulkWriteOffScope::~BulkWriteOffScope() { g_bulk_write_override.store(previous_, std::memory_order_relaxed); }

MappedReadsPause::MappedReadsPause(base::sql::Connection& conn, std::size_t rows) : conn_(conn) {
  if (rows < kMappedReadsPauseRows || bulk_write_off()) return;
  auto size = conn_.query_scalar<std::int64_t>("PRAGMA mmap_size");
  if (!size || *size <= 0) return;
  if (conn_.execute_batch("PRAGMA mmap_size = 0")) kept_ = *size;
}

MappedReadsPause::~MappedReadsPause() {
  // A size SQLite itself reported; a pragma's value cannot be bound. A
  // failure leaves the reads unmapped, which only costs speed.
  if (kept_ > 0) (void)conn_.execute_batch(fmt::format("PRAGMA mmap_size = {}", kept_));
}

std::string values_sql(std::string_view head, int width, std::string_view tail) {
  std::string out(head);
  out += " (";
  for (int c = 1; c <= width; ++c) fmt::format_to(std::back_inserter(out), "{}?{}", c == 1 ? "" : ", ", c);
  out += ')';
  out += tail;
  return out;
}

}  // namespace qw::cascade::record_ops

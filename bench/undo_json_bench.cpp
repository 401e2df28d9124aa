// Stored undo JSON at scale: the inverse step of deleting a 100,000-row x
// 10-column sheet (every cell stored, one formula column with its AST blobs),
// written to text and read back. Reports MB/s each way and the peak of heap
// bytes live during the operation compared with the size of the JSON text.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "base/json/codec.hpp"
#include "cascade/record_ops/inverse.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void count_alloc(std::size_t n) {
  const std::size_t now = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

// Heap bytes above the live level at the start of a measured operation.
class PeakScope {
 public:
  PeakScope() : base_(g_live.load()) { g_peak.store(base_); }
  std::size_t peak_above_start() const { return g_peak.load() - base_; }

 private:
  std::size_t base_;
};

}  // namespace

// Every allocation of the process is counted through these (the array and
// nothrow forms forward here by default).
constexpr std::size_t kHeader = alignof(std::max_align_t);
void* operator new(std::size_t n) {
  void* p = std::malloc(n + kHeader);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  count_alloc(n);
  return static_cast<char*>(p) + kHeader;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - kHeader;
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(block), std::memory_order_relaxed);
  std::free(block);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace ro = qw::cascade::record_ops;

constexpr int kRows = 100'000;
constexpr int kCols = 10;

std::string id_of(char kind, int i) {
  // Shaped like the stored UUID text.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%c%07d-4a1b-4c2d-8e3f-%012d", kind, i, i * 7919);
  return buf;
}

ro::InverseOp big_sheet_delete() {
  ro::SheetSnapshot s;
  s.name = "Takeoff";
  s.kind = "custom";
  for (int c = 0; c < kCols; ++c) {
    ro::SheetSnapshotColumn col;
    col.id = id_of('c', c);
    col.position = static_cast<std::uint32_t>(c);
    col.label = "Column " + std::to_string(c);
    col.source = c == 0 ? qw::cascade::lang::ColumnSource::engine("Length") : qw::cascade::lang::ColumnSource::user();
    col.width_px = c % 3 == 0 ? std::optional<std::uint32_t>(120) : std::nullopt;
    col.wrap_mode = qw::cascade::lang::WrapMode::NoWrap;
    s.columns.push_back(std::move(col));
  }
  const std::vector<std::uint8_t> blob = {81, 87, 65, 1, 123, 34, 66, 105, 110, 97, 114, 121, 34, 58, 123, 125, 125};
  s.rows.reserve(kRows);
  for (int r = 0; r < kRows; ++r) {
    ro::SheetSnapshotRow row;
    row.id = id_of('r', r);
    row.position = static_cast<std::uint32_t>(r);
    row.height_px = r % 50 == 0 ? std::optional<std::uint32_t>(32) : std::nullopt;
    for (int c = 0; c < kCols; ++c) {
      const std::string& col = s.columns[static_cast<std::size_t>(c)].id;
      if (c == kCols - 1) {
        row.cells.emplace(col, "=[Column 1]*[Column 2]");
        row.ast_blobs.emplace(col, blob);
      } else {
        row.cells.emplace(col, std::to_string(r * 13 + c) + ".25");
      }
    }
    s.rows.push_back(std::move(row));
  }
  return ro::inverse::DeleteSheet{"sheet-0001", std::move(s)};
}

const ro::InverseOp& fixture() {
  static const ro::InverseOp op = big_sheet_delete();
  return op;
}

void report(benchmark::State& state, std::size_t json_bytes, std::size_t peak) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(json_bytes));
  state.counters["json_MB"] = static_cast<double>(json_bytes) / 1e6;
  if (peak == 0) return;
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["peak_per_json_byte"] = static_cast<double>(peak) / static_cast<double>(json_bytes);
}

void BM_WriteSheetSnapshot(benchmark::State& state) {
  const auto& op = fixture();
  std::size_t bytes = 0;
  std::size_t peak = 0;
  for (auto _ : state) {
    PeakScope scope;
    std::string text = ro::inverse_op_to_json(op);
    bytes = text.size();
    peak = scope.peak_above_start();
    benchmark::DoNotOptimize(text.data());
  }
  report(state, bytes, peak);
}
BENCHMARK(BM_WriteSheetSnapshot)->Unit(benchmark::kMillisecond);

// The same into a buffer kept from the previous write: the writer's own cost,
// without growing (and faulting in) a fresh string of the text's size.
void BM_WriteSheetSnapshotReusedBuffer(benchmark::State& state) {
  const auto& op = fixture();
  std::string text;
  for (auto _ : state) {
    text.clear();
    qw::base::json::write(text, op);
    benchmark::DoNotOptimize(text.data());
  }
  report(state, text.size(), 0);
}
BENCHMARK(BM_WriteSheetSnapshotReusedBuffer)->Unit(benchmark::kMillisecond);

void BM_ReadSheetSnapshot(benchmark::State& state) {
  const std::string text = ro::inverse_op_to_json(fixture());
  if (auto once = ro::inverse_op_from_json(text); !once || *once != fixture()) {
    state.SkipWithError("read back differs");
    return;
  }
  std::size_t peak = 0;
  for (auto _ : state) {
    PeakScope scope;
    auto op = ro::inverse_op_from_json(text);
    peak = scope.peak_above_start();
    benchmark::DoNotOptimize(op);
  }
  report(state, text.size(), peak);
}
BENCHMARK(BM_ReadSheetSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace

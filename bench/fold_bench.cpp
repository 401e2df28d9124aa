// Fold kernels over 10 million doubles, against two references that show what
// the memory system gives: a plain left-to-right double sum (one dependent add
// per element) and a vectorisable integer sum over the same bytes (the
// sequential-read bandwidth of this machine).
#include "cascade/eval/fold_kernel.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr std::size_t kCount = 10'000'000;

const std::vector<double>& data() {
  static const std::vector<double> v = [] {
    std::vector<double> out(kCount);
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> d(-1000.0, 1000.0);
    for (auto& x : out) x = d(rng);
    return out;
  }();
  return v;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCount * sizeof(double));
}

void BM_fold_sum(benchmark::State& state) {
  const auto& v = data();
  for (auto _ : state) benchmark::DoNotOptimize(qw::cascade::eval::fold_sum(v));
  set_bytes(state);
}

void BM_fold_min(benchmark::State& state) {
  const auto& v = data();
  for (auto _ : state) benchmark::DoNotOptimize(qw::cascade::eval::fold_min(v));
  set_bytes(state);
}

void BM_fold_max(benchmark::State& state) {
  const auto& v = data();
  for (auto _ : state) benchmark::DoNotOptimize(qw::cascade::eval::fold_max(v));
  set_bytes(state);
}

void BM_plain_sum_loop(benchmark::State& state) {
  const auto& v = data();
  for (auto _ : state) {
    double s = 0;
    for (double x : v) s += x;
    benchmark::DoNotOptimize(s);
  }
  set_bytes(state);
}

// Reads the same 80 MB as integers; free to vectorise, so it runs at the
// speed the memory delivers.
void BM_bandwidth_reference(benchmark::State& state) {
  const auto& v = data();
  const auto* p = reinterpret_cast<const unsigned char*>(v.data());
  for (auto _ : state) {
    std::uint64_t s = 0;
    for (std::size_t i = 0; i < kCount; ++i) {
      std::uint64_t w;
      std::memcpy(&w, p + i * 8, 8);
      s += w;
    }
    benchmark::DoNotOptimize(s);
  }
  set_bytes(state);
}

BENCHMARK(BM_bandwidth_reference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_sum_loop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fold_sum)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fold_min)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fold_max)->Unit(benchmark::kMillisecond);

}  // namespace

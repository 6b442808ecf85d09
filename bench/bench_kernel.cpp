// The scoring pass alone: cosine of every row of a 100,000 x 1024 matrix against a query and
// the best 3, on 1 and 2 threads, in GB/s of matrix read; beside a plain read of the same bytes.
// Run: build/bench/bench_kernel

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "read_bandwidth.hpp"
#include "retrieval/ranking.hpp"

namespace {

constexpr std::size_t ROWS = 100'000, WIDTH = 1024;

const Matrix& matrix() {
  static const Matrix m = [] {
    auto data = std::make_shared<std::vector<double>>(ROWS * WIDTH);
    for (std::size_t i = 0; i < data->size(); ++i) (*data)[i] = std::sin(static_cast<double>(i));
    Matrix made = rows_in_memory(ROWS, WIDTH, data->data(), data);
    // Fresh memory reads several times slower on its first passes on these machines.
    read_seconds({made}, 2, 3);
    return made;
  }();
  return m;
}

void BM_TopRows(benchmark::State& state) {
  const Matrix& m = matrix();
  const std::vector<double> q(m.row(7), m.row(7) + WIDTH);
  for (auto _ : state) {
    benchmark::DoNotOptimize(top_rows(m, m.rows, q, 3, static_cast<std::size_t>(state.range(0))));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ROWS * WIDTH * 8));
}

void BM_PlainRead(benchmark::State& state) {
  const std::vector<Matrix> ms = {matrix()};
  for (auto _ : state)
    benchmark::DoNotOptimize(read_seconds(ms, static_cast<std::size_t>(state.range(0)), 1));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ROWS * WIDTH * 8));
}

BENCHMARK(BM_TopRows)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainRead)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

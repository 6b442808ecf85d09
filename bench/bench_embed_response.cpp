// Parsing one answer of the service: 96 vectors of 1024 numbers (about 1.3 MB of JSON), in
// both forms, beside nlohmann's DOM parser on the same text.
// Run: build/bench/bench_embed_response

#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "embedding/embed_messages.hpp"

namespace {

// Builds the answer body with a fixed seed, so both forms carry the same numbers; by_type only
// decides whether the list stands alone or inside an object under "float".
std::string answer(bool by_type) {
  std::mt19937 g(1);
  std::uniform_real_distribution<float> d(-0.1f, 0.1f);
  std::string list = "[";
  for (int i = 0; i < 96; ++i) {
    list += i ? ",[" : "[";
    for (int j = 0; j < 1024; ++j) {
      char b[32];
      // Nine significant digits are enough to bring back any float exactly, and the longest number
      // with its comma fits well within 32 bytes.
      std::snprintf(b, sizeof b, "%s%.9g", j ? "," : "", d(g));
      list += b;
    }
    list += "]";
  }
  list += "]";
  return std::string("{\"id\":\"x\",\"texts\":[],\"embeddings\":") +
         (by_type ? "{\"float\":" + list + "}" : list) +
         ",\"response_type\":\"embeddings_floats\"}";
}

void BM_ParseEmbedResponse(benchmark::State& state) {
  const std::string body = answer(state.range(0) == 1);
  std::vector<double> out;
  for (auto _ : state) {
    // A fresh copy keeps each pass independent of what the parser does to its text. Copying is
    // inside the timed loop, a cost the DOM benchmark does not have.
    std::string copy = body;
    out.clear();
    std::size_t width = 0;
    parse_embed_response(copy, 96, width, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_NlohmannDom(benchmark::State& state) {
  const std::string body = answer(false);
  // The parsed tree is a temporary, so freeing it is timed too.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// Arg 0 parses the bare list, Arg 1 the list under "float".
BENCHMARK(BM_ParseEmbedResponse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDom)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

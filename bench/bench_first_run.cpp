// First run of a book: 20,000 passages embedded against a local stand-in that answers each
// request after 150 ms, compared with sending the requests one after another.
// Run: build/bench/bench_first_run

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "embedding/cohere_client.hpp"
#include "support/embed_book.hpp"
#include "support/embed_stand_in.hpp"

int main() {
  using namespace std::chrono_literals;
  constexpr std::size_t passages = 20'000;
  constexpr auto latency = 150ms;
  EmbedStandIn service;
  service.delay = latency;
  service.width = 1024;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < passages; ++i) {
    // The number makes each passage different from the others.
    texts.push_back("קטע " + std::to_string(i) + " ומה שנאמר בו על ברכות ותפילה");
  }
  // The views point into texts, which must stay alive and unchanged until embed_documents returns.
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  EmbeddingSettings settings;
  settings.base_url = service.base_url();
  settings.api_key = service.key;
  const EmbeddingClient client = create_embedding_client(std::move(settings));

  // The clock starts after the texts and the client are made, so only the embedding call is timed.
  const auto started = std::chrono::steady_clock::now();
  const Matrix m = embed_documents(client, "bench", views);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::size_t requests = batch_count(passages);
  // The sequential time is worked out, not measured, and counts nothing but the delay: at 96
  // passages a request, 20,000 make 209 requests, and 209 x 0.15 s is 31.35 s. The goal of 0.25
  // then means about 7.8 s.
  const double sequential =
      static_cast<double>(requests) * std::chrono::duration<double>(latency).count();
  std::printf("first run: %zu passages (%zu requests of <= 96, %lld ms each) in %.2f s\n", m.rows,
              requests, static_cast<long long>(latency.count()), took);
  std::printf("sequential would take %.1f s; ratio %.3f (goal <= 0.25); most in flight %d\n",
              sequential, took / sequential, service.most_in_flight.load());
  // The exit status reflects only the number of rows; a missed time goal is printed but does not
  // fail the run.
  return m.rows == passages ? 0 : 1;
}

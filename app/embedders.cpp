#include "app/embedders.hpp"

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "embedding/document_batches.hpp"
#include "embedding/offline_embedder.hpp"
#include "embedding/offline_text_score.hpp"
#include "retrieval/word_sequence.hpp"

namespace {

// A passage that holds this many of the question's words one after another (a quote of the
// text) ranks before those that do not, and one that holds more of them before one that holds
// fewer.
constexpr std::size_t PHRASE_WORDS = 3;
constexpr double PHRASE_RANK = 1e9;  // above any score of words

struct OfflineQuestion {
  std::vector<std::uint64_t> features, word_forms;
  WordSequence words;
};

TextScore offline_text_score_for(std::string_view question) {
  auto q = std::make_shared<const OfflineQuestion>(OfflineQuestion{
      question_features(question), question_word_forms(question), word_sequence(question)});
  return [q](std::span<const std::string_view> passages, std::span<const double> ratios) {
    std::vector<double> scores = offline_text_scores(q->features, q->word_forms, passages, ratios);
    const std::size_t words = q->words.words.size();
    if (words < PHRASE_WORDS) return scores;
    for (std::size_t i = 0; i < passages.size(); ++i) {
      if (!std::isfinite(scores[i])) continue;
      const std::size_t run = longest_run(passages[i], q->words, words);
      if (run >= PHRASE_WORDS) scores[i] += PHRASE_RANK * static_cast<double>(run);
    }
    return scores;
  };
}

}  // namespace

QueryEmbedder offline_query_embedder() { return {offline_embed_query, offline_text_score_for}; }

Embedders choose_embedders() {
  const char* key = std::getenv("COHERE_API_KEY");
  if (!key || !*key) {
    std::cerr << "מצב לא מקוון: COHERE_API_KEY אינו מוגדר, ולכן ההתאמה היא לפי מילים וחלקי מילים "
                 "משותפים, לא לפי משמעות."
              << std::endl;
    return {nullptr, DocumentEmbedder{OFFLINE_CACHE_SUFFIX, offline_embed_documents, OFFLINE_WIDTH},
            offline_query_embedder()};
  }
  auto client = std::make_unique<EmbeddingClient>(
      create_embedding_client(embedding_settings_from_environment()));
  const EmbeddingClient* c = client.get();
  return {std::move(client),
          DocumentEmbedder{".npy", [c](DocumentJob& job) { embed_documents(*c, job); }},
          {[c](std::string_view question) { return embed_query(*c, question); }, {}}};
}

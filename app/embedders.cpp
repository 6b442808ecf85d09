#include "app/embedders.hpp"

#include <cstdlib>
#include <iostream>
#include <memory>

#include "embedding/document_batches.hpp"
#include "embedding/offline_text_score.hpp"

namespace {

TextScore offline_text_score_for(std::string_view question) {
  auto q = std::make_shared<const OfflineQuestion>(offline_question(question));
  return [q](std::span<const std::string_view> passages, std::span<const double> ratios) {
    return offline_text_scores(*q, passages, ratios);
  };
}

}  // namespace

QueryEmbedder offline_query_embedder() { return {{}, offline_text_score_for}; }

Embedders choose_embedders() {
  const char* key = std::getenv("COHERE_API_KEY");
  if (!key || !*key) {
    std::cerr << "מצב לא מקוון: COHERE_API_KEY אינו מוגדר, ולכן ההתאמה היא לפי מילים וחלקי מילים "
                 "משותפים, לא לפי משמעות."
              << std::endl;
    return {nullptr, std::nullopt, offline_query_embedder()};
  }
  auto client = std::make_unique<EmbeddingClient>(
      create_embedding_client(embedding_settings_from_environment()));
  const EmbeddingClient* c = client.get();
  return {std::move(client),
          DocumentEmbedder{".npy", [c](DocumentJob& job) { embed_documents(*c, job); }},
          {[c](std::string_view question) { return embed_query(*c, question); }, {}}};
}

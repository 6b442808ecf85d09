/*
 * Picks vector search through the service or the offline word index, by whether COHERE_API_KEY is
 * set; an empty value counts as unset.
 */
#include "app/embedders.hpp"

#include <cstdlib>
#include <iostream>
#include <memory>

#include "embedding/document_batches.hpp"

QueryEmbedder offline_query_embedder() { return {{}, {}}; }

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
  // Both lambdas keep this raw pointer: moving the unique_ptr does not move the client, so they
  // work only while its owner lives.
  const EmbeddingClient* c = client.get();
  return {std::move(client),
          DocumentEmbedder{".npy", [c](DocumentJob& job) { embed_documents(*c, job); }},
          {[c](std::string_view question) { return embed_query(*c, question); }, {}}};
}

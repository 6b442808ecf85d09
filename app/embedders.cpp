#include "app/embedders.hpp"

#include <cstdlib>
#include <iostream>

#include "embedding/document_batches.hpp"
#include "embedding/offline_embedder.hpp"

Embedders choose_embedders() {
  const char* key = std::getenv("COHERE_API_KEY");
  if (!key || !*key) {
    std::cerr << "מצב לא מקוון: COHERE_API_KEY אינו מוגדר, ולכן ההתאמה היא לפי מילים וחלקי מילים "
                 "משותפים, לא לפי משמעות."
              << std::endl;
    return {nullptr, DocumentEmbedder{OFFLINE_CACHE_SUFFIX, offline_embed_documents, OFFLINE_WIDTH},
            offline_embed_query};
  }
  auto client = std::make_unique<EmbeddingClient>(
      create_embedding_client(embedding_settings_from_environment()));
  const EmbeddingClient* c = client.get();
  return {std::move(client),
          DocumentEmbedder{".npy", [c](DocumentJob& job) { embed_documents(*c, job); }},
          [c](std::string_view question) { return embed_query(*c, question); }};
}

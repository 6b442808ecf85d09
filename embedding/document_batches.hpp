#pragma once

#include "embedding/cohere_client.hpp"
#include "embedding/document_job.hpp"

// Embeds the texts of every batch not yet done, several requests in flight, and hands each
// batch to the sink. Throws, naming the book, when the service refuses or gives up.
void embed_documents(const EmbeddingClient& client, DocumentJob& job);

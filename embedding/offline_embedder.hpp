#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "embedding/document_job.hpp"
#include "embedding/offline_features.hpp"

// A built-in embedder for when there is no key or no network: it matches by shared words and
// word parts (offline_features.hpp), not by meaning. Deterministic: the same text gives the same
// vector on every machine.

// Twice the service's width: a whole chapter has thousands of features, and at 1024 dimensions
// their collisions bury the words a question shares with it.
inline constexpr std::size_t OFFLINE_WIDTH = 2048;
inline constexpr const char* OFFLINE_CACHE_SUFFIX = ".local.npy";

// Document vectors for a whole book, with term-frequency weights shaped like BM25's (saturating,
// normalised by passage length), feature-hashed into OFFLINE_WIDTH signed dimensions and padded
// to unit length.
void offline_embed_documents(DocumentJob& job);

// The query vector: the same features, unweighted, so one vector serves every book, of every word
// but the question words ("האם", "למה", "מותר", …).
std::vector<double> offline_embed_query(std::string_view question);

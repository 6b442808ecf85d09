#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "embedding/document_job.hpp"

// A built-in embedder for when there is no key or no network: it matches by shared words and
// word parts, not by meaning. Designed for Hebrew and Aramaic: it ignores niqqud and
// cantillation, final letters, geresh and gershayim, one or two prefix letters, and full against
// defective spelling. Deterministic: the same text gives the same vector on every machine.

inline constexpr std::size_t OFFLINE_WIDTH = 1024;
inline constexpr const char* OFFLINE_CACHE_SUFFIX = ".local.npy";

// The normalised words of text, as the embedder sees them (for tests and the benchmark).
std::vector<std::u32string> offline_words(std::string_view text);

// The features of one normalised word: the word, its prefix-stripped and defective forms, and
// the character 3-grams of the word with boundary marks. Each is a 64-bit hash whose low two bits
// tell its kind.
void word_features(const std::u32string& word, std::vector<std::uint64_t>& out);

// Document vectors for a whole book, with weights shaped like BM25's (term frequency
// saturating, normalised by passage length, times the inverse document frequency over the
// book), feature-hashed into OFFLINE_WIDTH signed dimensions and L2-normalised.
void offline_embed_documents(DocumentJob& job);

// The query vector: the same features, unweighted, so one vector serves every book.
std::vector<double> offline_embed_query(std::string_view question);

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

// Twice the service's width: a whole chapter has thousands of features, and at 1024 dimensions
// their collisions bury the words a question shares with it.
inline constexpr std::size_t OFFLINE_WIDTH = 2048;
inline constexpr const char* OFFLINE_CACHE_SUFFIX = ".local.npy";

// The normalised words of text, as the embedder sees them (for tests and the benchmark).
std::vector<std::u32string> offline_words(std::string_view text);

// The features of one normalised word: its defective form, that of its stems with one or two
// prefix letters off, and the character 3-grams of the word with boundary marks. Each is a 64-bit
// hash whose low two bits tell its kind.
void word_features(const std::u32string& word, std::vector<std::uint64_t>& out);

// Document vectors for a whole book, with term-frequency weights shaped like BM25's (saturating,
// normalised by passage length), feature-hashed into OFFLINE_WIDTH signed dimensions and padded
// to unit length.
void offline_embed_documents(DocumentJob& job);

// The query vector: the same features, unweighted, so one vector serves every book, of every word
// but the question words ("האם", "למה", "מותר", …).
std::vector<double> offline_embed_query(std::string_view question);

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

// The spellings under which two normalised words are the same word: its defective form (no ו or
// י inside it), and that of its stems with one or two prefix letters off while three letters stay.
// Two words match when they share one (the page marks words by the same rule).
std::vector<std::u32string> spelling_forms(const std::u32string& word);

// Words that ask, or speak of the one asking: a passage that has them is no closer to the
// question for it, and "מותר" or "צריך" in a question asks whether, not about the word. The page
// holds the same list.
inline constexpr const char* OFFLINE_QUESTION_WORDS[] = {
    "האם", "מה",  "מהו", "מהי",  "מהם",  "למה",    "מדוע", "איך",  "כיצד",
    "מי",  "מתי", "כמה", "איזה", "איזו", "אילו",   "היכן", "איפה", "אני",
    "אתה", "לי",  "שלי", "מותר", "צריך", "צריכים", "אפשר", "יכול", "יכולים"};

// Whether a normalised word only asks ("האם", "למה", "מותר", …): the question vector leaves it out,
// and the page marks nothing for it.
bool is_question_word(const std::u32string& word);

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

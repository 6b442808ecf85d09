#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* EMBED_MODEL = "embed-multilingual-v3.0";
inline constexpr const char* INPUT_TYPE_DOCUMENT = "search_document";
inline constexpr const char* INPUT_TYPE_QUERY = "search_query";

// The JSON body of one Embed request. truncate=END is the service's default, sent so that an
// over-long passage is cut at its end rather than refused.
std::string embed_request_body(std::span<const std::string_view> texts, const char* input_type);

// Reads the vectors of a 200 answer, in either form the service has (`embeddings` as a list of
// vectors, or `embeddings.float`), into out (appended, row-major). Requires exactly `count`
// vectors, all of one non-zero width (equal to width when width is not 0 on entry), all finite.
// Sets width. body gets padding for the parser. Throws std::runtime_error saying what is wrong.
void parse_embed_response(std::string& body, std::size_t count, std::size_t& width,
                          std::vector<double>& out);

// The service's own `message` from an error body, with every occurrence of the key masked and
// then cut to a sensible length (masked first, so that no piece of it is left); empty if none.
std::string service_message(std::string_view body, const std::string& key = "");

// message with every occurrence of the key replaced, so that no error can show it.
std::string without_key(std::string message, const std::string& key);

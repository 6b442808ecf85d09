#pragma once

#include <string>

#include "retrieval/book_library.hpp"
#include "web/http_message.hpp"

inline constexpr std::size_t MAX_AROUND = 100;  // passages before or after a place
inline constexpr std::size_t MAX_PAGE = 200;    // passages read on from a position

// What the page needs to know of the library: how it matches questions ("words" offline,
// "meaning" with the service), the folder it reads, and for each book in table order its key,
// Hebrew name, passage count, whether it has places, and its titles with their row ranges.
void api_books(HttpResponse& response, const BookLibrary& library, bool matches_words,
               const std::string& folder);

// GET /passages?book=B&ref=R&before=N&after=N, or ?book=B&from=I&count=N: whole passages with
// their positions and places; a Gemara passage with comments says how many of each commentator
// ("comments"), and a passage with links of links.tsv how many of each other book ("links").
// With q, a question (not empty, at most MAX_QUESTION_CHARACTERS), each passage also has the spans
// to mark for it ("marks", "related": add_marks). Throws HttpRefusal (400) naming a missing or
// malformed parameter, or a book, place or range that is not there.
void api_passages(const HttpRequest& request, HttpResponse& response, const BookLibrary& library);

// GET /links?book=B&ref=R, or ?book=B&at=I (by position: two passages may share a place, and a
// book without places has links too): the passages linked to one, each once with its type: a Gemara
// passage's Rashi and Tosafot comments, then its Rambam and Shulchan Aruch halachot; a halacha's
// Gemara passages, then those of the other code; a comment's Gemara passage. By book in that
// order, then by position. With q, each marked as /passages marks; refused as /passages refuses.
void api_links(const HttpRequest& request, HttpResponse& response, const BookLibrary& library);

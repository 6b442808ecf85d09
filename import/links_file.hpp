#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "import/link_filter.hpp"

// links.tsv as mekorot reads it: "#mekorot-links 1", then "#text {book} {digest}" for each book
// with a link (the digest of its passages, as its places file names it), then a line per link,
// "{book_a}\t{at_a}\t{book_b}\t{at_b}\t{type}", in the order of the links. digests is by
// BOOK_FILES order; a book with links must have one.
std::string links_file_text(const FilteredLinks& links,
                            const std::array<std::optional<std::uint64_t>, 5>& digests);

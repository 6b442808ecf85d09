#pragma once

#include "app/vector_cache.hpp"
#include "retrieval/book_library.hpp"

// Loads every book of BOOK_FILES in table order from the working directory, each with its
// term index, its vectors (with an embedder; none offline) and, when its {book}.refs is there, the
// place of each passage, its titles and the links between the Gemara and its commentaries; one book
// finished (its cache written) before the next begins. Then the links among the books that
// links.tsv keeps, when it is there.
BookLibrary build_library(const DocumentEmbedder* embedder);

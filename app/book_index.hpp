#pragma once

#include <string>

#include "corpus/passages.hpp"
#include "retrieval/term_index.hpp"

// The book's term index: read from `{book}.index` when it was made from these passages; else
// made (from the stored index of an earlier version of the text, reading only the passages that
// changed, or from the text) and saved there in one rename. A damaged file, or one larger than an
// index of these passages can be, is named and made again, before more than its header is read;
// so is the index of another text (most of its passages not among these). A folder, FIFO or
// device in its place throws, naming it, as one in the place of a text does. A folder that cannot
// be written keeps the index in memory for this run, saying so. An
// empty book gets no file and no line. With status_lines, standard output says what was read,
// made and saved (the offline mode's lines; with a key, those of the vectors are the only ones).
TermIndex load_or_create_index(const std::string& book, const PassageList& passages,
                               bool status_lines);

// Removes the vector files the offline mode made before it had an index ({book}.local.npy and
// its side files), with a line when there were any.
void remove_offline_vector_files(const std::string& book);

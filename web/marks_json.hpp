#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

// Gives an entry that carries a text shown for a question the spans the page marks in it:
// "marks" and "related", each a list of [start, end] offsets in code points into the text
// (text_marks; with quote, the runs of a quote's words). The page marks these and nothing else,
// so that what it shows is what the search read.
void add_marks(nlohmann::json& entry, std::string_view question, std::string_view text,
               bool quote = false);

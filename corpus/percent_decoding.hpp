#pragma once

#include <string>
#include <string_view>

// text with each %HH turned into its byte, and with plus_is_space (a query as browsers write
// it) each + into a space. A % without two hex digits after it stays as it is.
std::string percent_decoded(std::string_view text, bool plus_is_space);

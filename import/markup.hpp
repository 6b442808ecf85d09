#pragma once

#include <string>
#include <string_view>

// The plain text of one unit of the export (valid UTF-8): tags removed, footnotes (<sup> markers
// and <i class="footnote"> bodies) dropped with their content, entities decoded, <br> and line
// feeds kept as line breaks, white space collapsed to one space, and lines trimmed, with no empty
// line left (it would split the passage in two).
std::string plain_text(std::string_view html);

// A unit of the export as it comes (valid UTF-8, any markup): its plain text must be valid UTF-8
// and stay one passage of the corpus format, with trimmed lines and no blank line inside.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corpus/passages.hpp"
#include "text/utf8.hpp"
#include "import/markup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  if (find_invalid_utf8(html)) return 0;  // strings of parsed JSON are valid
  const std::string text = plain_text(html);
  if (find_invalid_utf8(text)) std::abort();
  const auto passages = split_passages(text);
  if (text.empty() ? !passages.empty() : passages.size() != 1 || passages[0] != text) std::abort();
  return 0;
}

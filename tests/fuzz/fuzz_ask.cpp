// An ask: the first line is the Content-Type header, the rest the body. The answer is 200 with
// the notice and sources, or a refusal with its status; nothing else may escape.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/library.hpp"
#include "corpus/books.hpp"
#include "web/ask.hpp"
#include "web/http_refusal.hpp"

namespace {

const char* const TEXTS[] = {"בראשית ברא אלהים\nאת השמים ואת הארץ", "ויאמר אלהים יהי אור",
                             "ממתי קורין את שמע בערבין"};
// Three rows of two numbers, row i belonging to TEXTS[i]: (1, 0), (0, 1) and (0.5, 0.5).
const double VECTORS[] = {1, 0, 0, 1, 0.5, 0.5};

// Gives every book the same passages and vectors, so whichever known book an input names has
// something to search. Chunks and embeddings are added in the same order, under the same key.
BookLibrary make_library() {
  BookLibrary library;
  for (const auto& [key, file, he_name] : BOOK_FILES) {
    PassageList passages;
    for (const char* t : TEXTS) passages.items.emplace_back(t);
    library.all_chunks.emplace_back(std::string(key), std::move(passages));
    library.all_embeddings.emplace_back(std::string(key),
                                        BookVectors(rows_in_memory(3, 2, VECTORS)));
  }
  return library;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const BookLibrary library = make_library();
  // Stands in for the service: the question's length in bytes picks one of three directions, so 4
  // bytes give (1, 1) and 6 give (0, 1). The fixed 1.0 keeps the vector from being all zeros.
  static const QueryEmbedder embed{
      [](std::string_view q) {
        return std::vector<double>{static_cast<double>(q.size() % 3), 1.0};
      },
      {}};
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto line_end = input.find('\n');
  if (line_end == std::string_view::npos) return 0;
  HttpRequest request{"POST",
                      "/ask",
                      {{"Content-Type", std::string(input.substr(0, line_end))}},
                      std::string(input.substr(line_end + 1)),
                      {}};
  HttpResponse response;
  try {
    api_ask(request, response, library, embed);
  } catch (const HttpRefusal& e) {
    // Only these two refusals are allowed; an exception of another type is not caught and ends the
    // run as a crash, as does a body that fails to parse below.
    if (e.status != 400 && e.status != 415) std::abort();
    return 0;
  }
  const auto answer = nlohmann::json::parse(response.body);
  if (response.status != 200 || answer["answer"] != NOTICE || answer["sources"].size() > 10) {
    std::abort();
  }
  return 0;
}

// Quality of the offline embedder on the real texts of the shared corpus: queries made from
// passages (four words in a row, or four from anywhere in the passage; some with a prefix letter
// added or removed, some with an inner ו or י added or removed), searched in that passage's book;
// recall@1 and recall@3 beside BM25 (k1 = 1.2, b = 0.75) over plain word tokens on the same
// queries. Then the questions of bench/data/natural_questions.tsv, written by reading the texts:
// recall@1 and @3 by kind of question, beside BM25. Then quotes asked of the Gemara: 2-8 words in
// a row from its segments, and the opening words of Rashi's and Tosafot's comments (found in their
// segment through the places), by the quote search and by the plain offline ask, beside BM25.
// Then Rashi's and Tosafot's comments whole (opening words and explanation) asked of the Gemara,
// which should find the segment each sits under. Then, by the program's all-books search, what
// its marks and listings do with the false friends of text/false_friends.tsv, asked both ways;
// prefixed and otherwise spelt words that must still find their forms; questions on modern
// life (bench/data/off_topic_questions.txt) that should list nothing; and a rare word beside a
// common one in a made-up book. Also times the indexing of each book. Skips when the shared
// corpus is absent.
//
// Run: build/bench/bench_offline_quality

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/embedders.hpp"
#include "corpus/books.hpp"
#include "corpus/commentary_links.hpp"
#include "corpus/passage_refs.hpp"
#include "corpus/passages.hpp"
#include "corpus/whitespace.hpp"
#include "retrieval/line_filter.hpp"
#include "retrieval/offline_ask.hpp"
#include "retrieval/quote_search.hpp"
#include "retrieval/ranking.hpp"
#include "retrieval/term_index.hpp"
#include "text/marks.hpp"
#include "text/question.hpp"
#include "text/utf8.hpp"
#include "text/word_forms.hpp"
#include "text/word_sequence.hpp"
#include "text/word_tables.hpp"
#include "text/words.hpp"

namespace {

constexpr int QUERIES_PER_BOOK = 1000;
constexpr std::size_t QUERY_WORDS = 4;

std::string shared_dir() {
  const char* env = std::getenv("MEKOROT_SHARED_DIR");
  return env ? env : MEKOROT_SHARED_DIR;
}

// Hebrew letters are two bytes each in UTF-8.
std::vector<std::string> letters(const std::string& w) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < w.size();) {
    const std::size_t n = (static_cast<unsigned char>(w[i]) & 0x80) ? 2 : 1;
    out.push_back(w.substr(i, n));
    i += n;
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += p;
  return s;
}

// One of the spelling changes a person's query may have against the text.
std::string perturbed(const std::string& word, std::mt19937& rng) {
  auto l = letters(word);
  if (l.size() < 3) return word;
  const bool hebrew = l[0].size() == 2;
  if (!hebrew) return word;
  const std::string prefixes[] = {"ו", "ה", "ב", "ל", "ש"};
  switch (rng() % 4) {
    case 0:
      return prefixes[rng() % 5] + word;
    case 1:
      for (const auto& p : prefixes) {
        if (l[0] == p && l.size() >= 4) return joined({l.begin() + 1, l.end()});
      }
      return prefixes[rng() % 5] + word;
    case 2:
      l.insert(l.begin() + 1 + static_cast<std::ptrdiff_t>(rng() % (l.size() - 1)),
               rng() % 2 ? "ו" : "י");
      return joined(l);
    default:
      for (std::size_t i = 1; i + 1 < l.size(); ++i) {
        if (l[i] == "ו" || l[i] == "י") {
          l.erase(l.begin() + static_cast<std::ptrdiff_t>(i));
          return joined(l);
        }
      }
      l.insert(l.begin() + 1, "ו");
      return joined(l);
  }
}

std::vector<std::string> plain_tokens(std::string_view text) {
  std::vector<std::string> out;
  for (auto w : split_at_white_space(text)) {
    while (!w.empty() && std::ispunct(static_cast<unsigned char>(w.front()))) w.remove_prefix(1);
    while (!w.empty() && std::ispunct(static_cast<unsigned char>(w.back()))) w.remove_suffix(1);
    if (!w.empty()) out.emplace_back(w);
  }
  return out;
}

struct Bm25 {
  std::vector<std::unordered_map<std::string, int>> tf;
  std::vector<double> length;
  std::unordered_map<std::string, int> df;
  double average = 0;

  explicit Bm25(const PassageList& passages) {
    for (const auto p : passages) {
      std::unordered_map<std::string, int> counts;
      const auto tokens = plain_tokens(p);
      for (const auto& t : tokens) ++counts[t];
      for (const auto& [t, c] : counts) ++df[t];
      length.push_back(static_cast<double>(tokens.size()));
      average += static_cast<double>(tokens.size());
      tf.push_back(std::move(counts));
    }
    average /= std::max<std::size_t>(1, passages.size());
  }

  std::vector<std::size_t> top3(const std::string& query) const {
    const auto q = plain_tokens(query);
    const double n = static_cast<double>(tf.size());
    std::vector<std::pair<double, std::size_t>> scores;
    for (std::size_t i = 0; i < tf.size(); ++i) {
      double s = 0;
      for (const auto& t : q) {
        const auto it = tf[i].find(t);
        if (it == tf[i].end()) continue;
        const double d = df.at(t), f = it->second;
        s += std::log(1 + (n - d + 0.5) / (d + 0.5)) * f * 2.2 /
             (f + 1.2 * (0.25 + 0.75 * length[i] / average));
      }
      scores.push_back({-s, i});
    }
    std::partial_sort(scores.begin(), scores.begin() + std::min<std::size_t>(3, scores.size()),
                      scores.end());
    std::vector<std::size_t> top;
    for (std::size_t i = 0; i < 3 && i < scores.size(); ++i) top.push_back(scores[i].second);
    return top;
  }
};

struct Recall {
  int at1 = 0, at3 = 0, total = 0;
  double rate1() const { return at1 / double(total); }
  double rate3() const { return at3 / double(total); }
  void add(const Recall& r) {
    at1 += r.at1;
    at3 += r.at3;
    total += r.total;
  }
  void add(const std::vector<std::size_t>& top, const PassageList& p, std::size_t target) {
    add(top, p, std::vector<std::size_t>{target});
  }
  // Any of the targets is a find.
  void add(const std::vector<std::size_t>& top, const PassageList& p,
           const std::vector<std::size_t>& targets) {
    ++total;
    for (std::size_t r = 0; r < top.size(); ++r) {
      const bool found = std::any_of(targets.begin(), targets.end(), [&](std::size_t t) {
        return p[top[r]] == p[t];  // a duplicate passage is as good a find
      });
      if (found) {
        at3 += r < 3;
        at1 += r == 0;
        break;
      }
    }
  }
};

// A phrase: words in a row, as a person quotes a passage. Keywords: words from anywhere in it.
enum QueryKind { PHRASE, KEYWORDS, QUERY_KINDS };

// A query from a passage's words (at least QUERY_WORDS of them); about one word in three spelt
// otherwise.
std::string make_query(const std::vector<std::string_view>& words, QueryKind kind,
                       std::mt19937& rng) {
  const std::size_t start = kind == PHRASE ? rng() % (words.size() - QUERY_WORDS + 1) : 0;
  std::string query;
  for (std::size_t w = 0; w < QUERY_WORDS; ++w) {
    std::string word(words[kind == PHRASE ? start + w : rng() % words.size()]);
    if (rng() % 3 == 0) word = perturbed(word, rng);
    query += (w ? " " : "") + word;
  }
  return query;
}

struct Scores {
  Recall offline, bm25;
};

// A book as both searches see it.
struct BookIndex {
  std::string key;
  PassageList passages;
  std::shared_ptr<const TermIndex> index;
  Bm25 bm25;
};

// The indexes of every book loaded, as the program's search sees them all.
std::vector<const TermIndex*> all_indexes;

std::vector<std::size_t> offline_top3(const BookIndex& book, const std::string& query,
                                      const QuestionOptions& options = {}) {
  OfflineAsk ask = offline_ask(query, options);
  find_foreign_words(ask, all_indexes);
  return best_offline_passages(*book.index, book.passages, ask, 3);
}

struct NaturalQuestion {
  std::string book, kind, question, answer;
};

std::vector<NaturalQuestion> natural_questions() {
  std::ifstream in(std::string(MEKOROT_SOURCE_DIR) + "/bench/data/natural_questions.tsv");
  std::vector<NaturalQuestion> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    NaturalQuestion q;
    std::size_t at = 0;
    for (std::string* field : {&q.book, &q.kind, &q.question, &q.answer}) {
      const std::size_t end = std::min(line.find('\t', at), line.size());
      *field = line.substr(at, end - at);
      at = end + 1;
    }
    out.push_back(std::move(q));
  }
  return out;
}

// The passages that answer: for each piece of the answer (pieces joined by " | "), the one passage
// that holds it. Empty when a piece is in none or in several.
std::vector<std::size_t> answering_passages(const PassageList& passages,
                                            const std::string& answer) {
  std::vector<std::size_t> targets;
  for (std::size_t at = 0; at <= answer.size();) {
    const std::size_t end = std::min(answer.find(" | ", at), answer.size());
    const std::string piece = answer.substr(at, end - at);
    std::vector<std::size_t> holding;
    for (std::size_t i = 0; i < passages.size(); ++i) {
      if (passages[i].find(piece) != std::string_view::npos) holding.push_back(i);
    }
    if (holding.size() != 1) return {};
    targets.push_back(holding[0]);
    at = end + 3;
  }
  return targets;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What a question costs: its reading, and the index's ranking and the second look at its best
// passages in each of the five books (an all-books ask, on 2 passages a book).
void report_question_costs(const std::vector<BookIndex>& books,
                           const std::vector<NaturalQuestion>& questions) {
  std::vector<double> reading, ranking, scanning;
  for (const auto& q : questions) {
    const auto t0 = std::chrono::steady_clock::now();
    const OfflineAsk ask = offline_ask(q.question);
    const auto t1 = std::chrono::steady_clock::now();
    for (const auto& b : books) best_offline_passages(*b.index, b.passages, ask, 2);
    const auto t2 = std::chrono::steady_clock::now();
    for (const auto& b : books) top_passages(*b.index, ask.terms, RowRange{}, 2);
    scanning.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t2).count());
    reading.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    ranking.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::printf(
      "per question: features %.3f ms median, %.3f max (goal <= 5 ms); the index's ranking and "
      "rescoring of %zu passages in each of the five books %.2f ms median, %.2f max (the index "
      "alone: %.2f ms median)\n",
      median(reading), *std::max_element(reading.begin(), reading.end()), RESCORED_ROWS,
      median(ranking), *std::max_element(ranking.begin(), ranking.end()), median(scanning));
}

// A natural question with its book and the passages that answer it.
struct AskedQuestion {
  const NaturalQuestion* question;
  const BookIndex* book;
  std::vector<std::size_t> targets;
};

// The offline search's and BM25's recall by kind of question, by book and in all, with the word
// tables as options say.
std::map<std::string, Scores> natural_scores(const std::vector<AskedQuestion>& asked,
                                             const QuestionOptions& options) {
  std::map<std::string, Scores> by_kind;
  for (const auto& [q, book, targets] : asked) {
    const auto offline = offline_top3(*book, q->question, options);
    const auto bm25 = book->bm25.top3(q->question);
    for (const std::string& kind : {q->kind, std::string("all"), q->book}) {
      by_kind[kind].offline.add(offline, book->passages, targets);
      by_kind[kind].bm25.add(bm25, book->passages, targets);
    }
  }
  return by_kind;
}

// The offline search's recall in all and by kind, with the tables of abbreviations and of the
// texts' words for everyday words on and off: what each table brings.
void report_word_tables(const std::vector<AskedQuestion>& asked) {
  std::printf("natural questions by the word tables: off@1 off@3 in all, off@3 by kind\n");
  for (const QuestionOptions options :
       {QuestionOptions{true, true}, QuestionOptions{true, false}, QuestionOptions{false, true},
        QuestionOptions{false, false}}) {
    const auto by_kind = natural_scores(asked, options);
    const Scores& all = by_kind.at("all");
    std::printf("  abbreviations %-3s related %-3s | all %6.3f %6.3f |",
                options.abbreviations ? "on" : "off", options.related ? "on" : "off",
                all.offline.rate1(), all.offline.rate3());
    for (const char* kind : {"concept", "keyword", "paraphrase"}) {
      const auto it = by_kind.find(kind);
      if (it != by_kind.end()) std::printf(" %s %6.3f", kind, it->second.offline.rate3());
    }
    std::printf("\n");
  }
}

// False when a question's answer is not in exactly one passage of its book.
bool report_natural_questions(const std::vector<BookIndex>& books) {
  const auto questions = natural_questions();
  std::vector<AskedQuestion> asked;
  for (const auto& q : questions) {
    const auto book = std::find_if(books.begin(), books.end(),
                                   [&](const BookIndex& b) { return b.key == q.book; });
    const auto targets = book == books.end() ? std::vector<std::size_t>{}
                                             : answering_passages(book->passages, q.answer);
    if (targets.empty()) {
      std::printf(
          "natural questions: a piece of the answer of \"%s\" is not in exactly one passage "
          "of %s\n",
          q.question.c_str(), q.book.c_str());
      return false;
    }
    asked.push_back({&q, &*book, targets});
  }
  std::printf("\nnatural questions (%zu)\n%-14s %5s | %6s %6s %6s %6s\n", questions.size(),
              "kind or book", "n", "off@1", "off@3", "bm25@1", "bm25@3");
  for (const auto& [kind, s] : natural_scores(asked, {})) {
    std::printf("%-14s %5d | %6.3f %6.3f %6.3f %6.3f\n", kind.c_str(), s.offline.total,
                s.offline.rate1(), s.offline.rate3(), s.bm25.rate1(), s.bm25.rate3());
  }
  std::printf(
      "goal: offline recall@3 >= 0.85 overall and >= 0.6 on paraphrases, >= BM25's in every "
      "kind\n");
  report_word_tables(asked);
  std::printf("\n");
  report_question_costs(books, questions);
  return true;
}

// How a set of quotes fares: listed by the quote search (among the sources it answers with),
// first by the plain offline ask, first by BM25.
// Also on the quotes that only their source holds (others are quoted in several segments: the
// Mishnah in the Gemara's discussion of it, a saying told twice).
struct QuoteScores {
  int listed = 0, first = 0, bm25_first = 0, total = 0;
  int only = 0, only_first = 0, only_bm25_first = 0;
  void print(const char* name) const {
    std::printf("%-44s %5d | %6.3f %6.3f %6.3f | %5d %6.3f %6.3f\n", name, total,
                listed / double(total), first / double(total), bm25_first / double(total), only,
                only_first / double(only), only_bm25_first / double(only));
  }
};

void score_quote(const BookIndex& gemara, const BookLibrary& library, const std::string& quote,
                 std::size_t target, QuoteScores& scores) {
  ++scores.total;
  const QuoteAnswer found = search_quote(library, quote, "gemara");
  const std::string_view wanted = gemara.passages[target];
  scores.listed += std::any_of(found.sources.begin(), found.sources.end(), [&](const auto& s) {
    return s.ref == library.all_refs[0].second.canonical[target] || s.text == wanted;
  });
  const auto top = offline_top3(gemara, quote);
  const bool first = !top.empty() && gemara.passages[top[0]] == wanted;
  scores.first += first;
  const auto bm25 = gemara.bm25.top3(quote);
  const bool bm25_first = !bm25.empty() && gemara.passages[bm25[0]] == wanted;
  scores.bm25_first += bm25_first;
  if (found.total == 1 && found.sources[0].text == extract_relevant_sentences(wanted, quote)) {
    ++scores.only;
    scores.only_first += first;
    scores.only_bm25_first += bm25_first;
  }
}

// A comment's opening words (its dibbur hamatchil): up to the dash that ends it, without "וכו'",
// 2 to 8 words; empty when there are fewer than two.
std::string opening_words(std::string_view comment) {
  std::size_t end =
      std::min({comment.find("–"), comment.find(" - "), comment.find('.'), comment.find('\n')});
  const auto words = split_at_white_space(comment.substr(0, std::min(end, comment.size())));
  std::string quote;
  std::size_t n = 0;
  for (const auto w : words) {
    if (w == "וכו'" || w == "וגו'" || n == 8) break;
    quote += (n++ ? " " : "") + std::string(w);
  }
  return n >= 2 ? quote : "";
}

void report_quotes(const std::vector<BookIndex>& books, const std::filesystem::path& corpus) {
  const BookIndex& gemara = books[3];
  BookLibrary library;
  library.all_chunks.emplace_back("gemara", gemara.passages);
  library.all_refs.emplace_back(
      "gemara", load_passage_refs((corpus / "gemara.refs").string(), gemara.passages.items));
  std::mt19937 rng(20261217);
  QuoteScores phrases, standing, all_openings;
  Scores whole_comments;
  for (int n = 0; n < 1000; ++n) {
    const std::size_t target = rng() % gemara.passages.size();
    const auto words = split_at_white_space(gemara.passages[target]);
    const std::size_t length = 2 + rng() % 7;
    if (words.size() < length) {
      --n;
      continue;
    }
    const std::size_t start = rng() % (words.size() - length + 1);
    std::string quote;
    for (std::size_t w = 0; w < length; ++w)
      quote += (w ? " " : "") + std::string(words[start + w]);
    score_quote(gemara, library, quote, target, phrases);
  }
  for (const std::size_t b : {std::size_t{0}, std::size_t{4}}) {
    const PassageRefs refs =
        load_passage_refs((corpus / (books[b].key + ".refs")).string(), books[b].passages.items);
    const CommentaryLinks links = link_commentary(library.all_refs[0].second, refs);
    for (std::size_t c = 0; c < links.line.size(); ++c) {
      if (links.line[c] == CommentaryLinks::NONE) continue;
      const std::string quote = opening_words(books[b].passages[c]);
      if (quote.empty()) continue;
      // The whole comment, its opening words and its explanation, asked as a question.
      const std::string comment(books[b].passages[c]);
      whole_comments.offline.add(offline_top3(gemara, comment), gemara.passages, links.line[c]);
      whole_comments.bm25.add(gemara.bm25.top3(comment), gemara.passages, links.line[c]);
      score_quote(gemara, library, quote, links.line[c], all_openings);
      if (holds_sequence(gemara.passages[links.line[c]], word_sequence(quote))) {
        score_quote(gemara, library, quote, links.line[c], standing);
      }
    }
  }
  std::printf("\nquotes asked of the Gemara %17s %5s | %6s %6s %6s | %5s %6s %6s\n", "", "n",
              "listed", "off@1", "bm25@1", "only", "off@1", "bm25@1");
  phrases.print("2-8 words in a row of a segment");
  standing.print("comments' opening words, as in their segment");
  all_openings.print("comments' opening words, all");
  std::printf("goal: listed >= 0.99 and off@1 >= 0.95 on the first two\n");
  std::printf(
      "Rashi's and Tosafot's comments, whole, asked of the Gemara (%d): off@1 %.3f off@3 %.3f "
      "bm25@1 %.3f bm25@3 %.3f\n",
      whole_comments.offline.total, whole_comments.offline.rate1(), whole_comments.offline.rate3(),
      whole_comments.bm25.rate1(), whole_comments.bm25.rate3());
}

// The five books as the program's all-books search reads them, offline.
BookLibrary offline_library(const std::vector<BookIndex>& books) {
  BookLibrary library;
  for (const auto& b : books) {
    library.all_chunks.emplace_back(b.key, b.passages);
    library.all_indexes.emplace_back(b.key, b.index);
  }
  return library;
}

std::string utf8_of(std::u32string_view word) {
  std::string out;
  for (const char32_t c : word) append_utf8(out, c);
  return out;
}

// A word of a text that a mark covers: as read, and as the text writes it.
struct MarkedWord {
  std::u32string read;
  std::string shown;
};

// The words of text that a mark for question covers.
std::vector<MarkedWord> marked_words(std::string_view question, std::string_view text) {
  const std::vector<TextSpan> marks = text_marks(question, text).marks;
  std::u32string code_points;
  for (const char* p = text.data(); p < text.data() + text.size();) {
    code_points += decode_utf8(p);
  }
  std::vector<MarkedWord> out;
  for_each_word(text, [&](const std::u32string& w, std::size_t begin, std::size_t end) {
    if (std::any_of(marks.begin(), marks.end(),
                    [&](const TextSpan& m) { return m.first < end && begin < m.second; })) {
      out.push_back({w, utf8_of(std::u32string_view(code_points).substr(begin, end - begin))});
    }
  });
  return out;
}

// A word and the words it is behind prefix letters, as the index keeps them.
std::vector<std::u32string> word_and_cuts(std::u32string_view word) {
  std::vector<std::u32string> out{std::u32string(word)};
  for_each_cut(word, MIN_INDEXED_STEM, [&](std::u32string_view cut) { out.emplace_back(cut); });
  return out;
}

// How a word of a text that stands for the false friend of the asked word came to be marked:
// the table lets the asked word's own prefix be cut where the friend's is longer ("להריח" finds
// "הריח" though "ריח" is its friend), and either word may be spelt with an inner ו or י fewer.
enum FriendRoute { BY_CUT, BY_SPELLING, OTHERWISE, FRIEND_ROUTES };

FriendRoute friend_route(const std::u32string& text_word, const std::u32string& asked) {
  const auto text_forms = word_and_cuts(text_word);
  auto in_text = [&](std::u32string_view w) {
    return std::find(text_forms.begin(), text_forms.end(), w) != text_forms.end();
  };
  const auto asked_forms = word_and_cuts(asked);
  if (std::any_of(asked_forms.begin() + 1, asked_forms.end(), in_text)) return BY_CUT;
  bool spelt = false;
  for_each_spelling_variant(asked, [&](std::u32string_view v) { spelt = spelt || in_text(v); });
  for (const auto& form : text_forms) {
    for_each_spelling_variant(form, [&](std::u32string_view v) { spelt = spelt || v == asked; });
  }
  return spelt ? BY_SPELLING : OTHERWISE;
}

// What the marks and listings of the questions do with the false friends of the asked words;
// the marks by a shorter cut or a spelling listed in short (asked → marked, each once) to be
// read by hand, the others in full.
struct FriendCount {
  int marks[FRIEND_ROUTES] = {}, listings = 0;
  std::vector<std::string> in_short[2], in_full;
  void example(int kind, const std::string& in_short_text, std::string full) {
    if (kind == BY_CUT || kind == BY_SPELLING) {
      auto& list = in_short[kind];
      if (std::find(list.begin(), list.end(), in_short_text) == list.end()) {
        list.push_back(in_short_text);
      }
    } else if (in_full.size() < 12) {
      in_full.push_back(std::move(full));
    }
  }
};

// Asks `asked` (whose false friend is `other`) of all books; a word of a source's text for which
// is_friend() holds is the friend's, never the asked word's: marked, or the only reason a source
// without marks is listed.
template <typename IsFriend>
void count_friends(const BookLibrary& library, const std::u32string& asked,
                   const std::u32string& other, IsFriend is_friend, FriendCount& count) {
  const std::string question = utf8_of(asked);
  const std::string pair = question + " (friend " + utf8_of(other) + "), ";
  for (const SourceRecord& source : search_all_books(library, offline_query_embedder(), question)) {
    const auto marked = marked_words(question, source.text);
    for (const auto& m : marked) {
      if (!is_friend(m.read)) continue;
      const FriendRoute route = friend_route(m.read, asked);
      ++count.marks[route];
      count.example(route, question + "→" + m.shown, pair + source.book + " marks " + m.shown);
      break;
    }
    const auto words = words_of(source.text);
    const auto friend_word = std::find_if(words.begin(), words.end(), is_friend);
    if (marked.empty() && friend_word != words.end()) {
      ++count.listings;
      count.example(FRIEND_ROUTES, "",
                    pair + source.book + " listed, unmarked, holding " + utf8_of(*friend_word));
    }
  }
}

void report_false_friends(const std::vector<BookIndex>& books, const BookLibrary& library) {
  std::unordered_set<std::u32string> text_words;
  for (const auto& b : books) {
    for (const auto p : b.passages) {
      for (auto& w : words_of(p)) text_words.insert(std::move(w));
    }
  }
  int pairs = 0;
  FriendCount count;
  for (const auto& [word, cut] : word_tables().false_friends) {
    if (!text_words.count(word) || !text_words.count(cut)) continue;
    ++pairs;
    count_friends(
        library, cut, word, [&](const std::u32string& w) { return stands_for(w, word); }, count);
    count_friends(
        library, word, cut,
        [&](const std::u32string& w) { return stands_for(w, cut) && !stands_for(w, word); }, count);
  }
  const int* m = count.marks;
  std::printf(
      "\nfalse friends, both ways: %d pairs in the texts, each word asked alone of all books\n"
      "sources marking a word that reads as the asked word's friend %d: through the friend "
      "itself %d (goal 0); through a form the asked word is found by too, to read by hand: %d "
      "its own shorter prefix cut, %d a spelling with an inner ו or י fewer\n"
      "sources listed, unmarked, holding the friend %d (the line filter's lines: goal 0)\n",
      pairs, m[BY_CUT] + m[BY_SPELLING] + m[OTHERWISE], m[OTHERWISE], m[BY_CUT], m[BY_SPELLING],
      count.listings);
  for (const int k : {BY_CUT, BY_SPELLING}) {
    std::string list;
    for (const auto& e : count.in_short[k]) list += " " + e;
    std::printf("  %s:%s\n", k == BY_CUT ? "by a shorter cut" : "by spelling", list.c_str());
  }
  for (const auto& e : count.in_full) std::printf("  %s\n", e.c_str());
}

// Whether, for some source found for question, the marks cover each word of target: as the
// target itself (exact), or also behind prefix letters in another form than the question's.
bool marks_cover(const BookLibrary& library, const std::string& question, const std::string& target,
                 bool exact) {
  const auto asked = words_of(question);
  const auto wanted = words_of(target);
  for (const SourceRecord& source : search_all_books(library, offline_query_embedder(), question)) {
    const auto marked = marked_words(question, source.text);
    auto covered = [&](const std::u32string& w) {
      return std::any_of(marked.begin(), marked.end(), [&](const MarkedWord& m) {
        return exact ? m.read == w
                     : stands_for(m.read, w) &&
                           std::find(asked.begin(), asked.end(), m.read) == asked.end();
      });
    };
    if (std::all_of(wanted.begin(), wanted.end(), covered)) return true;
  }
  return false;
}

void report_must_match(const BookLibrary& library) {
  const std::pair<std::string, std::string> table[] = {
      {"בשבת", "שבת"},        {"ושמע", "שמע"},     {"כשמברכים", "מברכים"}, {"והמזון", "מזון"},
      {"ובתפילין", "תפילין"}, {"תפלין", "תפילין"}, {"ק\"ש", "קריאת שמע"},  {"קריאת שמע", "ק\"ש"},
  };
  int exact = 0, prefixed = 0;
  std::string missed;
  for (const auto& [question, target] : table) {
    const bool as_target = marks_cover(library, question, target, true);
    const bool behind_prefix = as_target || marks_cover(library, question, target, false);
    exact += as_target;
    prefixed += behind_prefix;
    if (!as_target) {
      missed += "  " + question + " → " + target +
                (behind_prefix ? ": marked only behind a prefix\n" : ": not marked\n");
    }
  }
  std::printf(
      "\nwords that must still match, asked of all books: %d/%zu find a source marking the "
      "target form, %d/%zu the target or it behind prefix letters (goal all)\n%s",
      exact, std::size(table), prefixed, std::size(table), missed.c_str());
}

std::vector<std::string> off_topic_questions() {
  std::ifstream in(std::string(MEKOROT_SOURCE_DIR) + "/bench/data/off_topic_questions.txt");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

void report_off_topic(const BookLibrary& library) {
  const auto questions = off_topic_questions();
  std::size_t total = 0;
  std::string listing;
  for (const auto& q : questions) {
    const auto sources = search_all_books(library, offline_query_embedder(), q);
    total += sources.size();
    if (sources.empty()) continue;
    listing += "  " + std::to_string(sources.size()) + " " + q + " (";
    for (std::size_t i = 0; i < sources.size(); ++i) {
      std::string marked;
      for (const auto& w : marked_words(q, sources[i].text)) {
        marked += (marked.empty() ? "" : " ") + w.shown;
      }
      listing += (i ? ", " : "") + sources[i].book + ": " +
                 (marked.empty() ? std::string("no word marked") : marked);
    }
    listing += ")\n";
  }
  std::printf(
      "\noff-topic questions (%zu): %zu sources listed in all (goal 0 for every question)\n%s",
      questions.size(), total, listing.c_str());
}

// A made-up book of 200 sayings that share "אמר" and "על", and one passage on the bread's
// blessing: the rare word of the question must outweigh the common ones.
void report_rarity() {
  const char* names[] = {"יהודה", "הונא", "נחמן", "חסדא", "פפא",
                         "אשי",   "זירא", "ששת",  "יוסף", "כהנא"};
  const char* topics[] = {"המים",   "היין",   "התפילה", "הנר",    "הסוכה",  "השופר", "הלולב",
                          "המקווה", "הטלית",  "המזוזה", "הקרבן",  "העומר",  "החמץ",  "המצה",
                          "הנדר",   "השבועה", "הגט",    "הכתובה", "העירוב", "המעשר"};
  auto storage = std::make_shared<std::vector<std::string>>();
  for (const char* name : names) {
    for (const char* topic : topics) {
      storage->push_back(std::string("אמר רב ") + name + " על " + topic + " שהוא כך");
    }
  }
  const std::string bread = "ברכת הפת המוציא לחם מן הארץ";
  storage->insert(storage->begin() + 117, bread);
  PassageList passages;
  passages.items.assign(storage->begin(), storage->end());
  passages.storage = storage;
  BookLibrary library;
  library.all_chunks.emplace_back("made_up", passages);
  library.all_indexes.emplace_back(
      "made_up", std::make_shared<const TermIndex>(build_term_index(passages.items)));
  const auto found = search_single_book(library, offline_query_embedder(), "אמר על הפת", "made_up");
  const bool first = !found.empty() && found[0].text == bread;
  std::printf(
      "\nthe rare word: 200 sayings \"אמר רב ... על ...\" and one \"%s\"; \"אמר על הפת\" gives "
      "that one first: %s (goal yes)%s%s\n",
      bread.c_str(), first ? "yes" : "no", first || found.empty() ? "" : "; first: ",
      first || found.empty() ? "" : found[0].text.c_str());
}

void print_row(const char* name, const std::string& passages, const Scores (&s)[QUERY_KINDS],
               const std::string& ms) {
  std::printf("%-16s %8s", name, passages.c_str());
  for (const auto& k : s) {
    std::printf(" | %6.3f %6.3f %6.3f %6.3f", k.offline.rate1(), k.offline.rate3(), k.bm25.rate1(),
                k.bm25.rate3());
  }
  std::printf(" | %8s\n", ms.c_str());
}

}  // namespace

int main() {
  const std::filesystem::path corpus = std::filesystem::path(shared_dir()) / "corpus";
  if (!std::filesystem::exists(corpus / "rashi.txt")) {
    std::printf("skipped: the shared corpus is not at %s\n", corpus.c_str());
    return 0;
  }
  // One generator per kind of query, so that each kind's queries stay the same when the other
  // changes.
  std::mt19937 rngs[QUERY_KINDS] = {std::mt19937(20261215), std::mt19937(20261216)};
  Scores all[QUERY_KINDS];
  std::printf("%-16s %8s | %-27s | %-27s |\n", "", "", "phrase", "keywords");
  std::printf("%-16s %8s | %6s %6s %6s %6s | %6s %6s %6s %6s | %8s\n", "book", "passages", "off@1",
              "off@3", "bm25@1", "bm25@3", "off@1", "off@3", "bm25@1", "bm25@3", "index ms");
  std::vector<BookIndex> books;
  for (const auto& [key, file, he_name] : BOOK_FILES) {
    PassageList passages = load_corpus((corpus / std::string(file)).string());
    const auto started = std::chrono::steady_clock::now();
    auto term_index = std::make_shared<const TermIndex>(build_term_index(passages.items));
    all_indexes.push_back(term_index.get());  // a query from a passage is never foreign to it
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    const Bm25 bm25(passages);
    const BookIndex& index =
        books.emplace_back(BookIndex{std::string(key), passages, term_index, bm25});
    Scores book[QUERY_KINDS];
    for (int kind = 0; kind < QUERY_KINDS; ++kind) {
      auto& rng = rngs[kind];
      for (int qn = 0; qn < QUERIES_PER_BOOK; ++qn) {
        const std::size_t target = rng() % passages.size();
        const auto words = split_at_white_space(passages[target]);
        if (words.size() < QUERY_WORDS) {
          --qn;
          continue;
        }
        const std::string query = make_query(words, static_cast<QueryKind>(kind), rng);
        book[kind].offline.add(offline_top3(index, query), passages, target);
        book[kind].bm25.add(index.bm25.top3(query), passages, target);
      }
      all[kind].offline.add(book[kind].offline);
      all[kind].bm25.add(book[kind].bm25);
    }
    char ms_text[32];
    std::snprintf(ms_text, sizeof ms_text, "%.1f", ms);
    print_row(std::string(key).c_str(), std::to_string(passages.size()), book, ms_text);
  }
  print_row("all", "", all, "");
  std::printf("goal: offline recall@3 >= BM25's and >= 0.9, for both kinds of query\n");
  if (!report_natural_questions(books)) return 1;
  report_quotes(books, corpus);
  const BookLibrary library = offline_library(books);
  report_false_friends(books, library);
  report_must_match(library);
  report_off_topic(library);
  report_rarity();

  // Speed: 100,000 passages, the real ones over and over.
  std::vector<std::string> many;
  for (std::size_t i = 0; many.size() < 100'000; ++i) {
    for (const auto& [key, file, he_name] : BOOK_FILES) {
      const PassageList p = load_corpus((corpus / std::string(file)).string());
      for (const auto passage : p) {
        if (many.size() < 100'000) many.emplace_back(passage);
      }
    }
  }
  std::size_t bytes = 0;
  for (const auto& p : many) bytes += p.size();
  const std::vector<std::string_view> views(many.begin(), many.end());
  const auto started = std::chrono::steady_clock::now();
  const TermIndex index = build_term_index(views);
  std::printf("indexing 100,000 passages (%.0f MB): %.2f s, %.1f MB stored\n",
              static_cast<double>(bytes) / 1e6,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
              static_cast<double>(term_index_file(index).size()) / 1e6);
  return 0;
}

#pragma once

// The five books at the size of the whole works (374,000 passages, about 145 MB of text, with a
// places file each), written into a folder for the index benchmarks. The words follow the sample
// texts' own word pairs (each next word is the one after a random occurrence of the word before
// it), and one word in twenty-five is a rarer form made from a sample word (another letter, a
// prefix), drawn by Zipf's law from 400,000 of them: the vocabulary of the whole works is large,
// and an index's size follows it.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corpus/file_io.hpp"
#include "support/temp_dir.hpp"

struct FullSizeBook {
  std::string key;
  std::size_t passages;
  std::size_t mean_bytes;
  std::string title;  // of each of its 37 (or 4, or 83) works
};

inline const std::vector<FullSizeBook>& full_size_books() {
  static const std::vector<FullSizeBook> books{
      {"rashi", 160'000, 233, "Rashi on Tractate"},
      {"shulchan_aruch", 14'000, 585, "Shulchan Arukh, Part"},
      {"rambam", 15'000, 830, "Mishneh Torah, Laws"},
      {"gemara", 150'000, 335, "Tractate"},
      {"tosafot", 35'000, 1070, "Tosafot on Tractate"},
  };
  return books;
}

struct WordModel {
  std::vector<std::string> words;              // distinct words of the samples
  std::vector<std::uint32_t> stream;           // the samples as word numbers
  std::vector<std::vector<std::uint32_t>> at;  // where each word stands in stream
  std::vector<std::string> rare;               // made forms, most frequent first
};

inline WordModel sample_word_model(const std::filesystem::path& samples) {
  WordModel m;
  std::unordered_map<std::string, std::uint32_t> number;
  for (const auto& book : full_size_books()) {
    const std::string text = read_file(samples / (book.key + ".txt"));
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
      std::size_t j = i;
      while (j < text.size() && text[j] != ' ' && text[j] != '\n') ++j;
      if (j > i) {
        const auto [it, added] = number.try_emplace(text.substr(i, j - i), m.words.size());
        if (added) m.words.push_back(it->first);
        m.stream.push_back(it->second);
      }
      i = j;
    }
  }
  m.at.resize(m.words.size());
  for (std::size_t i = 0; i + 1 < m.stream.size(); ++i) m.at[m.stream[i]].push_back(i);
  std::mt19937_64 random(5786);
  const std::string_view letters = "אבגדהוזחטיכלמנסעפצקרשת";  // two bytes each
  const std::string_view prefixes[] = {"ו", "ה", "ב", "ל", "ש", "ד", "וה", "וב", "של", "מ"};
  for (std::size_t r = 0; r < 400'000; ++r) {
    std::string w = m.words[random() % m.words.size()];
    bool two_byte_letters = w.size() >= 4 && w.size() % 2 == 0;
    for (std::size_t i = 0; i < w.size() && two_byte_letters; i += 2) {
      two_byte_letters = static_cast<unsigned char>(w[i]) == 0xD7;
    }
    if (two_byte_letters) {
      const std::size_t letter = 2 * (random() % (w.size() / 2));
      w.replace(letter, 2, letters.substr(2 * (random() % (letters.size() / 2)), 2));
    }
    if (random() % 2) w = std::string(prefixes[random() % std::size(prefixes)]) + w;
    m.rare.push_back(std::move(w));
  }
  return m;
}

// Writes {key}.txt and {key}.refs of each book into folder; returns the bytes of text written.
inline std::size_t make_full_size_tree(const std::filesystem::path& folder,
                                       const std::filesystem::path& samples, double scale = 1.0) {
  const WordModel m = sample_word_model(samples);
  std::mt19937_64 random(20261217);
  // Zipf over the made forms by inverse transform of a continuous 1/x law.
  const auto rare_word = [&]() -> const std::string& {
    const double u = std::uniform_real_distribution<double>(0, 1)(random);
    const std::size_t k = static_cast<std::size_t>(std::pow(m.rare.size() + 1.0, u)) - 1;
    return m.rare[std::min(k, m.rare.size() - 1)];
  };
  std::size_t total = 0;
  for (const auto& book : full_size_books()) {
    std::string text, refs;
    const std::size_t passages = static_cast<std::size_t>(book.passages * scale);
    const std::size_t works = book.key == "shulchan_aruch" ? 4 : book.key == "rambam" ? 83 : 37;
    // A passage runs on to the end of its last word, some 47 bytes past its drawn length.
    std::exponential_distribution<double> length(1.0 / static_cast<double>(book.mean_bytes - 47));
    std::uint32_t word = m.stream[random() % m.stream.size()];
    for (std::size_t p = 0; p < passages; ++p) {
      const std::size_t bytes = 40 + static_cast<std::size_t>(length(random));
      const std::size_t start = text.size();
      while (text.size() - start < bytes) {
        if (text.size() > start) text += ' ';
        const auto& next = m.at[word];
        word = next.empty() ? m.stream[random() % m.stream.size()]
                            : m.stream[next[random() % next.size()] + 1];
        text += random() % 25 == 0 ? rare_word() : m.words[word];
      }
      text += "\n\n";
      const std::size_t work = 1 + p * works / passages;
      const std::size_t in_work = p - (work - 1) * passages / works;
      const std::string place = book.title + " " + std::to_string(work) + " " +
                                std::to_string(2 + in_work / 20) + ":" +
                                std::to_string(1 + in_work % 20);
      refs += place + "\t" + place + "\n";
    }
    write_file(folder / (book.key + ".txt"), text);
    write_file(folder / (book.key + ".refs"), refs);
    total += text.size();
  }
  return total;
}

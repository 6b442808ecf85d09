/*
 * Links each comment to the Gemara passage it explains by taking their places apart as text. The
 * Gemara's passages are first indexed by section, the place up to its last colon, with the range
 * of units each one holds. Each comment's place is then reduced to a section and unit and looked
 * up there. The results are laid out as one flat array of comments with an offset per passage,
 * filled by a counting sort.
 */
#include "corpus/commentary_links.hpp"

#include <charconv>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace {

// A place's last level, split off: "Berakhot 2a:3-4" is section "Berakhot 2a", units 3 to 4.
struct Units {
  std::string_view section;
  std::size_t first = 0, last = 0;
};

// The whole text has to be digits: "3a", an empty string or a number too large for size_t gives
// none.
std::optional<std::size_t> number(std::string_view s) {
  std::size_t n = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::optional<Units> units_of(std::string_view place) {
  const std::size_t colon = place.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = place.substr(colon + 1);
  const std::size_t dash = address.find('-');
  const auto first = number(address.substr(0, dash));
  // Without a dash the range is a single unit: "3" gives first and last 3, "3-4" gives 3 and 4. A
  // reversed range such as "4-3" is refused below.
  const auto last = dash == std::string_view::npos ? first : number(address.substr(dash + 1));
  if (!first || !last || *last < *first) return std::nullopt;
  return Units{place.substr(0, colon), *first, *last};
}

// "Rashi on Berakhot 2a:3:1" explains "Berakhot 2a:3".
std::optional<Units> explained_by(std::string_view comment) {
  const std::size_t on = comment.find(" on ");
  if (on == std::string_view::npos) return std::nullopt;
  // Skips the four characters of " on ". For "Rashi on Berakhot 2a:3:1" this leaves "Berakhot
  // 2a:3:1"; cutting at the last colon drops the comment's own number, and units_of turns
  // "Berakhot 2a:3" into section "Berakhot 2a", unit 3.
  const std::string_view place = comment.substr(on + 4);
  const std::size_t colon = place.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return units_of(place.substr(0, colon));
}

struct Holder {
  std::size_t first, last;
  std::uint32_t row;
};

using Sections = std::unordered_map<std::string_view, std::vector<Holder>>;

// The keys are views into the Gemara's places, so the index must not outlive them. A passage whose
// place has no readable units is left out, and no comment can link to it.
Sections sections_of(const PassageRefs& gemara) {
  Sections sections;
  for (std::size_t row = 0; row < gemara.canonical.size(); ++row) {
    if (const auto units = units_of(gemara.canonical[row])) {
      sections[units->section].push_back(
          {units->first, units->last, static_cast<std::uint32_t>(row)});
    }
  }
  return sections;
}

std::uint32_t line_of(const Sections& sections, std::string_view comment) {
  const auto units = explained_by(comment);
  if (!units) return CommentaryLinks::NONE;
  const auto section = sections.find(units->section);
  if (section == sections.end()) return CommentaryLinks::NONE;
  // A daf holds a few dozen segments at most.
  for (const Holder& h : section->second) {
    // Only the comment's first unit is tested, and the first holder in row order wins.
    if (h.first <= units->first && units->first <= h.last) return h.row;
  }
  return CommentaryLinks::NONE;
}

}  // namespace

CommentaryLinks link_commentary(const PassageRefs& gemara, const PassageRefs& commentary) {
  CommentaryLinks links;
  if (gemara.empty() || commentary.empty()) return links;
  const Sections sections = sections_of(gemara);
  links.line.reserve(commentary.canonical.size());
  // One entry more than there are passages, so that passage g's comments always end at first[g +
  // 1], even for the last g.
  links.first.assign(gemara.canonical.size() + 1, 0);
  for (const auto comment : commentary.canonical) {
    links.line.push_back(line_of(sections, comment));
    // Counts are kept one place to the right, so that the running sum below turns them into
    // starting offsets.
    if (links.line.back() != CommentaryLinks::NONE) ++links.first[links.line.back() + 1];
  }
  // A counting sort: each line's comments stay in book order.
  for (std::size_t g = 0; g + 1 < links.first.size(); ++g) links.first[g + 1] += links.first[g];
  links.comments.resize(links.first.back());
  std::vector<std::uint32_t> next(links.first.begin(), links.first.end() - 1);
  for (std::size_t c = 0; c < links.line.size(); ++c) {
    if (links.line[c] != CommentaryLinks::NONE) {
      links.comments[next[links.line[c]]++] = static_cast<std::uint32_t>(c);
    }
  }
  return links;
}

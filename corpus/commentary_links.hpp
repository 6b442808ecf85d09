#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "corpus/passage_refs.hpp"

// Which comments of one commentator explain which passages of the Gemara, found from their
// places: "Rashi on Berakhot 2a:3:1" explains segment 3 of Berakhot 2a, which the Gemara passage
// "Berakhot 2a:3" holds, or "Berakhot 2a:2-4" when segments were joined.
struct CommentaryLinks {
  static constexpr std::uint32_t NONE = UINT32_MAX;
  std::vector<std::uint32_t> line;      // per comment: the Gemara passage it explains, or NONE
  std::vector<std::uint32_t> first;     // per Gemara passage and one more: where its comments begin
  std::vector<std::uint32_t> comments;  // the comments with a line, by line, in book order

  // The comments of one Gemara passage, in book order.
  std::span<const std::uint32_t> of(std::size_t gemara_row) const {
    if (gemara_row + 1 >= first.size()) return {};
    return {comments.data() + first[gemara_row], comments.data() + first[gemara_row + 1]};
  }
};

// The links between a commentary's passages and the Gemara's, in time and memory linear in the
// passages; none when either book has no places.
CommentaryLinks link_commentary(const PassageRefs& gemara, const PassageRefs& commentary);

#include "text/letters.hpp"

#include <unicode/uchar.h>

namespace {

char32_t folded_hebrew(char32_t c) {
  switch (c) {
    case U'ך':
      return U'כ';
    case U'ם':
      return U'מ';
    case U'ן':
      return U'נ';
    case U'ף':
      return U'פ';
    case U'ץ':
      return U'צ';
    default:
      return c;
  }
}

// The Hebrew block's points and cantillation are read as nothing; its punctuation (maqaf, paseq,
// sof pasuq, nun hafukha) stands between words.
ReadChar hebrew_block(char32_t c) {
  if (c >= U'א' && c <= U'ת') return {CharKind::LETTER, folded_hebrew(c)};
  if (c == 0x05F3) return {CharKind::GERESH, GERESH_MARK};
  if (c == 0x05F4) return {CharKind::GERSHAYIM, GERSHAYIM_MARK};
  if (c >= 0x0591 && c <= 0x05C7 && c != 0x05BE && c != 0x05C0 && c != 0x05C3 && c != 0x05C6) {
    return {CharKind::DROPPED, 0};
  }
  if (c >= 0x05F0 && c <= 0x05F2) return {CharKind::LETTER, c};  // Yiddish ligatures
  return {CharKind::BREAK, 0};
}

ReadChar ascii(char32_t c) {
  if (c >= U'a' && c <= U'z') return {CharKind::LETTER, c};
  if (c >= U'0' && c <= U'9') return {CharKind::LETTER, c};
  if (c >= U'A' && c <= U'Z') return {CharKind::LETTER, c - U'A' + U'a'};
  if (c == U'\'') return {CharKind::GERESH, GERESH_MARK};
  if (c == U'"') return {CharKind::GERSHAYIM, GERSHAYIM_MARK};
  return {CharKind::BREAK, 0};
}

// Other scripts by their Unicode category.
ReadChar other(char32_t c) {
  if (c == 0x2019) return {CharKind::GERESH, GERESH_MARK};        // ’ typed for a geresh
  if (c == 0x201D) return {CharKind::GERSHAYIM, GERSHAYIM_MARK};  // ” typed for gershayim
  const auto u = static_cast<UChar32>(c);
  switch (u_charType(u)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
      return {CharKind::LETTER, static_cast<char32_t>(u_tolower(u))};
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_FORMAT_CHAR:  // a direction mark or a joiner inside a word does not split it
      return {CharKind::DROPPED, 0};
    default:
      return {CharKind::BREAK, 0};
  }
}

}  // namespace

ReadChar read_other_char(char32_t c) {
  if (c < 0x80) return ascii(c);
  if (c >= 0x0590 && c <= 0x05FF) return hebrew_block(c);
  return other(c);
}

// SPDX-License-Identifier: MIT
#include "apps/cli/TextColumns.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace nuvrel {
namespace {

// Measures, cuts and pads UTF-8 text by terminal columns instead of bytes, and formats durations.
// Each walk over a text goes through characterAt, which turns a byte position into a length and a
// width, the width coming from two constant range tables. Measuring and cutting therefore agree on
// where a character starts, and a cut falls between characters. Nothing is kept between calls.
struct Range {
  char32_t first;
  char32_t last;
};

// Combining marks and invisible format characters of common scripts.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0900, 0x0902}, {0x093C, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D}, {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1160, 0x11FF}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// East Asian wide and fullwidth characters, and the emoji blocks.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC}, {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653}, {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26D4, 0x26D4}, {0x26EA, 0x26EA},
    {0x26F2, 0x26F5},   {0x26FA, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B}, {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797}, {0x27B0, 0x27B0},
    {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55}, {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF}, {0xA960, 0xA97F},
    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F}, {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A},
    {0x1F200, 0x1F2FF}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F900, 0x1F9FF},
    {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Binary search, so the table must stay sorted with no overlaps. It finds the first range whose
// end is not below `c`, then checks its start: 0x0590 lands on {0x0591, 0x05BD}, which begins
// later, so the answer is false.
bool within(char32_t c, const Range* begin, const Range* end) {
  const Range* found = std::lower_bound(begin, end, c, [](const Range& range, char32_t value) { return range.last < value; });
  return found != end && found->first <= c;
}

int columnsOf(char32_t c) {
  if (within(c, std::begin(kZeroWidth), std::end(kZeroWidth))) return 0;
  if (within(c, std::begin(kWide), std::end(kWide))) return 2;
  return 1;
}

// One character of `text` from `at`: its length in bytes and its columns.
struct Character {
  // At least 1, even for a malformed byte, so loops that advance by it end.
  size_t bytes;
  int columns;
};

// `at` must be below text.size(), as the first byte is read unchecked.
Character characterAt(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) return {1, 1};
  // 0xC0 and 0xC1 could only begin overlong forms, so they count as single bytes and the check
  // after the loop needs no two-byte case.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return {1, 1};
  }
  // A sequence cut off by the end of the text gives up only its lead byte; the bytes after it are
  // measured on their own.
  if (at + length > text.size()) return {1, 1};
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return {1, 1};
    // Each continuation byte adds six bits: E4 B8 AD goes 0x4, 0x138, 0x4E2D, which is in the wide
    // table, giving 3 bytes and 2 columns.
    value = (value << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values past the last code point are no characters.
  if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return {1, 1};
  }
  return {length, columnsOf(value)};
}

std::vector<Character> charactersOf(std::string_view text) {
  std::vector<Character> characters;
  for (size_t at = 0; at < text.size();) {
    characters.push_back(characterAt(text, at));
    at += characters.back().bytes;
  }
  return characters;
}

}  // namespace

int textColumns(std::string_view text) {
  int columns = 0;
  for (size_t at = 0; at < text.size();) {
    Character c = characterAt(text, at);
    columns += c.columns;
    at += c.bytes;
  }
  return columns;
}

std::string fitColumns(std::string_view text, int limit) {
  if (textColumns(text) <= limit) return std::string(text);
  // No room for a character beside the dots: a limit of 2 gives "..", zero or less an empty
  // string.
  if (limit <= 3) return std::string(static_cast<size_t>(std::max(limit, 0)), '.');
  size_t bytes = 0;
  int used = 0;
  for (const Character& c : charactersOf(text)) {
    // A wide character is never split, so the result can be a column short: four wide characters
    // at limit 6 leave room for 3, keep one and give 5 columns. Zero-width marks after the last
    // kept character still fit.
    if (used + c.columns > limit - 3) break;
    used += c.columns;
    bytes += c.bytes;
  }
  return std::string(text.substr(0, bytes)) + "...";
}

std::string fitColumnsMiddle(std::string_view text, int limit) {
  if (textColumns(text) <= limit) return std::string(text);
  if (limit <= 3) return std::string(static_cast<size_t>(std::max(limit, 0)), '.');
  // Kept as a list because the tail is measured backwards, while decoding only goes forwards.
  const std::vector<Character> characters = charactersOf(text);
  // The end gets the smaller half, the start the rest.
  const int tailRoom = (limit - 3) / 2;
  // At limit 10 the tail gets 3 columns and the head 4.
  const int headRoom = limit - 3 - tailRoom;
  size_t headBytes = 0;
  int used = 0;
  size_t headCount = 0;
  for (; headCount < characters.size(); ++headCount) {
    if (used + characters[headCount].columns > headRoom) break;
    used += characters[headCount].columns;
    headBytes += characters[headCount].bytes;
  }
  size_t tailBytes = 0;
  used = 0;
  // Stopping at headCount keeps the two ends from sharing a character.
  for (size_t i = characters.size(); i > headCount; --i) {
    if (used + characters[i - 1].columns > tailRoom) break;
    used += characters[i - 1].columns;
    tailBytes += characters[i - 1].bytes;
  }
  return std::string(text.substr(0, headBytes)) + "..." + std::string(text.substr(text.size() - tailBytes));
}

std::string padRight(std::string_view text, int width) {
  // Negative when the text is already wider; it is clamped before the cast to size_t, and the text
  // comes back uncut.
  const int missing = width - textColumns(text);
  return std::string(text) + std::string(static_cast<size_t>(std::max(missing, 0)), ' ');
}

std::string padLeft(std::string_view text, int width) {
  const int missing = width - textColumns(text);
  return std::string(static_cast<size_t>(std::max(missing, 0)), ' ') + std::string(text);
}

std::string clockText(long long seconds) {
  char text[32];
  if (seconds >= 3600) {
    // 3725 gives "1:02:05".
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
  }
  return text;
}

}  // namespace nuvrel

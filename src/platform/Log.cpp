// SPDX-License-Identifier: MIT
#include "platform/Log.h"

#include "platform/Platform.h"

namespace nuvrel {
namespace {

void appendHexByte(std::string& out, unsigned char byte) {
  static const char* kHex = "0123456789abcdef";
  out += "\\x";
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0F]);
}

// "\uNNNN", as JSON spells a character of the Basic Multilingual Plane (every one escaped here is).
void appendCodePoint(std::string& out, char32_t codePoint) {
  static const char* kHex = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(codePoint >> shift) & 0x0F]);
}

// The length of the valid UTF-8 sequence that starts `text` (no overlong form, no surrogate,
// nothing past U+10FFFF); 0 when it is not one.
size_t validSequenceLength(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  auto continuation = [&](size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return i < text.size() && byte(i) >= low && byte(i) <= high;
  };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return continuation(1, low, high) && continuation(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

// The code point of a valid sequence of `length` bytes.
char32_t codePointOf(std::string_view sequence, size_t length) {
  static const unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t value = static_cast<unsigned char>(sequence[0]) & kLeadBits[length];
  for (size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3F);
  return value;
}

// How an escaped character is written: as the log and terminal text spells it, or as JSON does
// (for JSON text, whose C0 controls are escaped already or are the layout's line breaks).
enum class Spelling { text, json };

std::string escaped(std::string_view text, Spelling spelling) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (spelling == Spelling::json) {
        if (c == 0x7F) {
          appendCodePoint(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7F) {
        appendHexByte(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const size_t length = validSequenceLength(text.substr(i));
    if (length == 0) {
      // JSON text is valid UTF-8: such a byte is only met in the text spelling.
      if (spelling == Spelling::json) {
        out.push_back(static_cast<char>(c));
      } else {
        appendHexByte(out, c);
      }
      ++i;
      continue;
    }
    const char32_t codePoint = codePointOf(text.substr(i), length);
    // U+0080..U+009F are the C1 controls.
    if (codePoint <= 0x9F || isSteeringCharacter(codePoint)) {
      appendCodePoint(out, codePoint);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace

bool isSteeringCharacter(char32_t codePoint) {
  return codePoint == 0x061C || codePoint == 0x200E || codePoint == 0x200F || codePoint == 0x2028 ||
         codePoint == 0x2029 || (codePoint >= 0x202A && codePoint <= 0x202E) || (codePoint >= 0x2066 && codePoint <= 0x2069);
}

std::string escapeControlCharacters(std::string_view text) { return escaped(text, Spelling::text); }

std::string escapeControlCharactersInJSON(std::string_view json) { return escaped(json, Spelling::json); }

void logLine(std::string_view line) {
  // While the platform is stopped there is no sink: the line is dropped.
  if (auto platform = Platform::current()) platform->log->writeLine(escapeControlCharacters(line));
}

}  // namespace nuvrel

// SPDX-License-Identifier: MIT
#include "apps/shell/ShellText.h"

#include <glib.h>

namespace nuvrel {
namespace {

constexpr const char* kHex = "0123456789abcdef";

// Two digits, high half first: 0x1B becomes \x1b.
void appendHexByte(std::string& out, unsigned char byte) {
  out += "\\x";
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0F]);
}

// Every character escaped here is in the Basic Multilingual Plane: four digits.
void appendCodePoint(std::string& out, gunichar codePoint) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(codePoint >> shift) & 0x0F]);
}

bool isSteering(gunichar c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

// Walks the text by byte offset: one byte for ASCII, a whole character for valid UTF-8.
std::string ShellText::escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\n') {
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
    // GLib refuses overlong forms, surrogates and anything past U+10FFFF.
    const gchar* at = text.data() + i;
    gunichar codePoint = g_utf8_get_char_validated(at, static_cast<gssize>(text.size() - i));
    // GLib gives -1 for an invalid sequence and -2 for one cut off by the end. Only one byte is
    // consumed, so decoding resumes right after it: the bytes FF 41 become \xffA.
    if (codePoint == static_cast<gunichar>(-1) || codePoint == static_cast<gunichar>(-2)) {
      appendHexByte(out, c);
      ++i;
      continue;
    }
    const size_t length = static_cast<size_t>(g_utf8_next_char(at) - at);
    if (codePoint <= 0x9F || isSteering(codePoint)) {
      appendCodePoint(out, codePoint);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

// A std::string can hold a NUL, at which a C path would end early.
bool ShellText::namesFolder(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace nuvrel

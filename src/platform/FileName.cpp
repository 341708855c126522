// SPDX-License-Identifier: MIT
#include "platform/FileName.h"

namespace nuvrel {

// Checks that a name can stand for an entry in a folder, and makes numbered variants that keep
// within the byte limit. variantName splits off the extension, has shortenedUTF8 trim the stem to
// the room left, then joins the parts around the number.
bool isStorableFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool isStorableFileNameWithinLimit(const std::string& name) {
  return name.size() <= kMaxFileNameBytes && isStorableFileName(name);
}

std::string shortenedUTF8(std::string text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // text[cut] is the first byte dropped; a continuation byte there means the cut splits a
  // character.
  size_t cut = maxBytes;
  // Back to the start of a UTF-8 sequence that the cut would split (at most three bytes).
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
  text.resize(cut);
  return text;
}

std::string variantName(const std::string& filename, int64_t number) {
  const std::string suffix = " (" + std::to_string(number) + ")";
  const size_t dot = filename.rfind('.');
  // The strict comparison leaves the stem at least one byte, so `room` cannot wrap below zero. A
  // leading dot starts no extension: ".env" becomes ".env (2)".
  const bool hasExtension =
      dot != std::string::npos && dot != 0 && filename.size() - dot + suffix.size() < kMaxFileNameBytes;
  std::string stem = hasExtension ? filename.substr(0, dot) : filename;
  const std::string extension = hasExtension ? filename.substr(dot) : std::string();
  // For "clip.mp4" and 2: 255 - 4 - 4 = 247 bytes for the stem.
  const size_t room = kMaxFileNameBytes - suffix.size() - extension.size();
  return shortenedUTF8(stem, room) + suffix + extension;
}

}  // namespace nuvrel

// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nuvrel {

// The longest file name, in bytes, that the file systems take.
constexpr size_t kMaxFileNameBytes = 255;

// True when `name` names an entry inside a folder: not empty, "." or "..", and without "/" or
// NUL. Any other name would land outside the folder, or on the folder itself.
bool isStorableFileName(const std::string& name);

// True when `name` is storable and no longer than kMaxFileNameBytes: a name every file system
// can hold.
bool isStorableFileNameWithinLimit(const std::string& name);

// `text` cut to at most `maxBytes` bytes, never in the middle of a UTF-8 sequence.
std::string shortenedUTF8(std::string text, size_t maxBytes);

// Variant `number` of a file name: "clip.mp4" -> "clip (n).mp4"; a name without extension (or a
// dot file) gets the number last. The stem is shortened so that the name keeps within
// kMaxFileNameBytes, never in the middle of a UTF-8 sequence; an extension too long to keep
// counts as part of the stem.
std::string variantName(const std::string& filename, int64_t number);

}  // namespace nuvrel

// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace nuvrel {

// JSON text as the system writes it: the one place that decides how a value becomes text, so
// that every message, event and record reads the same whoever writes it.
namespace JSONText {

// `value` as one line of JSON text. Text that is not UTF-8 (a file system's error text, say) is
// written with U+FFFD in its place instead of failing.
std::string serialize(const nlohmann::json& value);
// The same, with every character beyond ASCII written as a \u escape: text that can sit inside a
// script whatever line separators it holds.
std::string serializeASCII(const nlohmann::json& value);
// The same as serialize, laid out over lines with `indent` spaces a level, for people to read.
std::string serializeIndented(const nlohmann::json& value, int indent);

// Writing JSON text straight into a string, for values too large to build as a tree first (a
// progress event of thousands of downloads). What these write is what serialize writes for the
// same value.
void appendString(std::string& out, std::string_view text);
void appendInteger(std::string& out, int64_t value);

}  // namespace JSONText
}  // namespace nuvrel

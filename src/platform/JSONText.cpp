// SPDX-License-Identifier: MIT
#include "platform/JSONText.h"

#include <charconv>

#include <nlohmann/json.hpp>

namespace nuvrel {
namespace JSONText {
namespace {

std::string dumped(const nlohmann::json& value, int indent, bool asciiOnly) {
  return value.dump(indent, ' ', asciiOnly, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string serialize(const nlohmann::json& value) { return dumped(value, -1, false); }

std::string serializeASCII(const nlohmann::json& value) { return dumped(value, -1, true); }

std::string serializeIndented(const nlohmann::json& value, int indent) { return dumped(value, indent, false); }

void appendString(std::string& out, std::string_view text) {
  // Printable ASCII other than the quote and the backslash stands for itself; anything else
  // (escapes, multi-byte characters, bytes that are not UTF-8) is left to the library.
  bool plain = true;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (!plain) {
    out += serialize(nlohmann::json(std::string(text)));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

void appendInteger(std::string& out, int64_t value) {
  char digits[24];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

}  // namespace JSONText
}  // namespace nuvrel

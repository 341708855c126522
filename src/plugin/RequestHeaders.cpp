// SPDX-License-Identifier: MIT
#include "plugin/RequestHeaders.h"

#include <array>
#include <cctype>
#include <set>

namespace nuvrel {
namespace {

// Turns a script's JSON object of headers into a list of fields, or into a reason for refusing it.
// Checks run field by field, and the first broken rule ends the parse and drops the fields
// gathered so far, so a caller gets the whole set or none. Lowered names serve only for comparing;
// accepted fields keep the spelling they came with.
std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Entries must be in lower case, because isOwnedByService compares them with a lowered name.
constexpr std::array<std::string_view, 18> kOwnedNames{
    "host",          "content-length",    "transfer-encoding", "connection",          "keep-alive",
    "te",            "trailer",           "upgrade",           "expect",              "range",
    "if-range",      "if-match",          "if-none-match",     "if-modified-since",   "if-unmodified-since",
    "accept-encoding", "content-encoding", "proxy-connection",
};

// A name shown in a refusal: as given when it is a short token, else described.
std::string shownName(std::string_view name) {
  // A token holds no quote, space or control character, so it can stand between quotes unescaped.
  if (RequestHeaders::isToken(name) && name.size() <= 64) return "\"" + std::string(name) + "\"";
  return "of " + std::to_string(name.size()) + " bytes";
}

}  // namespace

bool RequestHeaders::isToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // isalnum follows the locale; the bound keeps bytes of 0x80 and above out whatever it says.
    if (std::isalnum(u) != 0 && u < 0x80) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

bool RequestHeaders::isOwnedByService(std::string_view name) {
  const std::string lower = lowerCase(name);
  if (lower.rfind("proxy-", 0) == 0) return true;
  for (auto owned : kOwnedNames) {
    if (lower == owned) return true;
  }
  return false;
}

RequestHeaders::Parsed RequestHeaders::fromJSON(const JSON& value) {
  auto refuse = [](std::string why) { return Parsed{{}, std::move(why)}; };
  if (!value.is_object()) return refuse("The headers must be an object of strings");
  if (value.size() > kMaxFields) {
    return refuse("Too many headers: at most " + std::to_string(kMaxFields));
  }
  Parsed parsed;
  std::set<std::string> seen;
  size_t total = 0;
  for (const auto& [name, field] : value.items()) {
    // Comes first, so that the refusals below can quote the name as it is.
    if (!isToken(name) || name.size() > kMaxNameBytes) return refuse("Invalid header name " + shownName(name));
    if (isOwnedByService(name)) return refuse("The header \"" + name + "\" is set by the download itself");
    // JSON keys differ by case, so "Cookie" and "cookie" both get here; the second insert fails.
    if (!seen.insert(lowerCase(name)).second) return refuse("The header \"" + name + "\" is given twice");
    if (!field.is_string()) return refuse("The value of the header \"" + name + "\" must be a string");
    const auto& text = field.get_ref<const std::string&>();
    // The explicit length 3 keeps the NUL in the set; without it the view would end before it.
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return refuse("The value of the header \"" + name + "\" holds a line break or NUL");
    }
    if (text.size() > kMaxValueBytes) {
      return refuse("The value of the header \"" + name + "\" is longer than " + std::to_string(kMaxValueBytes) +
                    " bytes");
    }
    // Names count too: two values of 8192 bytes reach 16384 alone, so their names push the total
    // over.
    total += name.size() + text.size();
    if (total > kMaxTotalBytes) {
      return refuse("The headers are longer than " + std::to_string(kMaxTotalBytes) + " bytes in all");
    }
    parsed.fields.emplace_back(name, text);
  }
  return parsed;
}

}  // namespace nuvrel

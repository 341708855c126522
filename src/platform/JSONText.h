#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nuvrel {

// Writing JSON text straight into a string, for values too large to build as a tree first (a
// progress event of thousands of downloads). What these write is what nlohmann::json's
// dump(-1, ' ', false, replace) writes for the same value: text that is not UTF-8 gets U+FFFD.
namespace JSONText {

void appendString(std::string& out, std::string_view text);
void appendInteger(std::string& out, int64_t value);

}  // namespace JSONText
}  // namespace nuvrel

// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

namespace nuvrel {

// The width of text on a terminal, in columns, for UTF-8 text: most characters take one,
// East Asian wide and fullwidth characters and emoji take two, combining marks and other
// zero-width characters none. A byte that is no part of a valid sequence counts as one column
// (the terminal shows it as a replacement character).
int textColumns(std::string_view text);

// `text` cut to at most `limit` columns, "..." at the end when cut.
std::string fitColumns(std::string_view text, int limit);
// `text` cut to at most `limit` columns by taking out its middle ("..." in its place), so that
// both its start and its end (an extension, the part of a URL that differs) stay.
std::string fitColumnsMiddle(std::string_view text, int limit);
// `text` followed (padRight) or preceded (padLeft) by blanks up to `width` columns.
std::string padRight(std::string_view text, int width);
std::string padLeft(std::string_view text, int width);

// A count of seconds as a clock shows it: "m:ss", or "h:mm:ss" from an hour up.
std::string clockText(long long seconds);

}  // namespace nuvrel

// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

#include "platform/LogSink.h"

namespace nuvrel {

// Writes `line` to the current platform's log sink (LogSink), its control characters shown
// escaped (see escapeControlCharacters), so that no name or text inside a line can break it or
// forge another.
void logLine(std::string_view line);

// `text` fit to be shown on one line of a log or a terminal: a line break, carriage return or tab
// as "\n", "\r", "\t", any other C0 control character or DEL as "\xNN", a C1 control
// character as "\u00NN", each character that steers the text around it (see
// isSteeringCharacter) as "\uNNNN", and each byte that is not part of valid UTF-8 as "\xNN".
// Everything else, backslashes included, is kept as it is: text without control characters
// comes out unchanged, so escaping twice changes nothing.
std::string escapeControlCharacters(std::string_view text);

// The same rule for JSON text as JSONText writes it (valid UTF-8, every C0 control inside a
// string already escaped): DEL, the C1 controls and the steering characters are written as JSON
// "\uNNNN" escapes, so that the text reads as the same JSON value and a terminal shows it
// without being steered. The line breaks and blanks of an indented layout stay.
std::string escapeControlCharactersInJSON(std::string_view json);

// The characters that change how a terminal lays out the text around them rather than showing
// themselves: the bidirectional formatting characters (U+061C, U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069), which can reorder the rest of a line, and the line and paragraph separators
// (U+2028, U+2029).
bool isSteeringCharacter(char32_t codePoint);

}  // namespace nuvrel

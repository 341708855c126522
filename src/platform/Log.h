#pragma once

#include <string>
#include <string_view>

namespace nuvrel {

// Where the system's diagnostic lines go: one line per call, no level, time stamp or prefix.
// Implementations are safe to call from any thread.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void writeLine(std::string_view line) = 0;
};

// Writes `line` to the current platform's log sink, its control characters shown escaped (see
// escapeControlCharacters), so that no name or text inside a line can break it or forge another.
void logLine(std::string_view line);

// `text` fit to be shown on one line of a log or a terminal: a line break, carriage return or tab
// as "\n", "\r", "\t", any other C0 control character or DEL as "\xNN", a C1 control
// character as "\u00NN", and each byte that is not part of valid UTF-8 as "\xNN". Everything
// else, backslashes included, is kept as it is: text without control characters comes out
// unchanged, so escaping twice changes nothing.
std::string escapeControlCharacters(std::string_view text);

}  // namespace nuvrel

// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

namespace nuvrel {

// Text the shell shows: its own rules, the ones the SDK's log lines follow.
class ShellText {
 public:
  // `text` fit to be shown on one line of a terminal: a line break, carriage return or tab as
  // "\n", "\r", "\t", any other C0 control character or DEL as "\xNN", a C1 control character
  // as "\u00NN", each character that steers the text around it (bidirectional formatting,
  // U+2028, U+2029) as "\uNNNN", and each byte that is not part of valid UTF-8 as "\xNN".
  // Everything else is kept: escaping twice changes nothing.
  static std::string escaped(std::string_view text);
  // Whether `name` can name one folder: not empty, not "." or "..", no "/" and no NUL.
  static bool namesFolder(const std::string& name);
};

}  // namespace nuvrel

// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nuvrel {

// The rows a command keeps redrawing at the bottom of a terminal (its progress bars), below the
// lines it writes for good. Each redraw yields the text that takes the terminal from the rows as
// last drawn to new ones:
// - only a row whose text changed is written, over its old text, and erased to its end;
// - the area holds at most the screen's rows less one (the row below it keeps the cursor), so
//   that none of its rows ever scrolls into the scrollback: only the lines written for good do,
//   each once, written above the area where they stay;
// - the cursor never moves above the screen's top, and nothing erases the screen as a whole
//   (some terminals keep an erased screen in their scrollback).
// The cursor is left at the start of the row below the area.
class LiveArea {
 public:
  // Writes `finished` once, above the area, then shows `rows` in it, on a screen of
  // `screenRows` rows and `columns` columns. No line holds a line break or more than
  // `columns` - 1 columns; rows past what the screen holds are left out (the caller sums them
  // up in a row of its own).
  std::string redraw(const std::vector<std::string>& finished, std::vector<std::string> rows, int screenRows,
                     int columns);

  // The rows the area takes now.
  size_t rows() const { return shown_.size(); }

 private:
  // The rows as drawn, top to bottom; nothing for a row whose text is not known any more (a
  // window of another width may have cut or wrapped it).
  std::vector<std::optional<std::string>> shown_;
  int columns_ = 0;
};

}  // namespace nuvrel

// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nuvrel {

// Just enough of a terminal to see what a program's output leaves on a screen and in the
// scrollback: text with wrapping at the last column, carriage return, line feed (scrolling the
// top row into the scrollback), backspace, and the sequences a command draws with: cursor up,
// down, forward and back (CSI A, B, C, D), erase in line (CSI K) and erase in display (CSI J).
// An erase of the whole screen (CSI 2 J, or CSI J from the top-left corner) first moves the
// screen's rows, down to the last that holds anything, into the scrollback, as terminals that
// keep a cleared screen do. Other escape sequences are skipped. Text is taken a character a
// column, which does for ASCII.
class TerminalScreen {
 public:
  TerminalScreen(int rows, int columns);

  void feed(std::string_view output);
  // A window made shorter pushes the rows above the cursor's into the scrollback, as most
  // terminals do; a taller one gains empty rows below.
  void resize(int rows);

  // The rows on the screen, trailing blanks cut.
  std::vector<std::string> screen() const;
  // The scrollback, then the screen down to its last row that holds anything.
  std::vector<std::string> transcript() const;
  // How many cursor moves asked to go above the screen's top row (and stopped there).
  int movesAboveTheTop() const { return movesAboveTheTop_; }

 private:
  void put(std::string character);
  void lineFeed();
  void escape(char final, int count, int parameter);

  int rows_;
  int columns_;
  std::vector<std::vector<std::string>> cells_;
  std::vector<std::string> scrollback_;
  int row_ = 0;
  int column_ = 0;
  bool pendingWrap_ = false;
  int movesAboveTheTop_ = 0;
  // Bytes of an escape sequence or a character split across feeds.
  std::string partial_;
};

}  // namespace nuvrel

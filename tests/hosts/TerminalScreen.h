#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nuvrel {

// Just enough of a terminal to see what a program's output leaves on a screen and in the
// scrollback: text with wrapping at the last column, carriage return, line feed (scrolling the
// top row into the scrollback), backspace, and the sequences the command draws with: cursor up,
// down, forward and back (CSI A, B, C, D), erase in line (CSI K) and erase below (CSI J). Other
// escape sequences are skipped. Text is taken a character a column, which does for ASCII.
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
  // Bytes of an escape sequence or a character split across feeds.
  std::string partial_;
};

}  // namespace nuvrel

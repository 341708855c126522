// SPDX-License-Identifier: MIT
#include "hosts/TerminalScreen.h"

#include <algorithm>

namespace nuvrel {
namespace {

// A row holding nothing but blanks comes out as an empty string, which is how escape and
// transcript recognise rows with nothing on them.
std::string joined(const std::vector<std::string>& cells) {
  std::string line;
  for (const auto& cell : cells) line += cell;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

}  // namespace

TerminalScreen::TerminalScreen(int rows, int columns)
    : rows_(rows), columns_(columns), cells_(static_cast<size_t>(rows), std::vector<std::string>(static_cast<size_t>(columns), " ")) {}

void TerminalScreen::feed(std::string_view output) {
  // Bytes held back by the last feed go in front, so a sequence cut in two, such as ESC [ in one
  // feed and 2K in the next, is parsed whole.
  std::string text = partial_ + std::string(output);
  partial_.clear();
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\x1b') {
      if (i + 1 >= text.size()) {
        partial_ = text.substr(i);
        return;
      }
      if (text[i + 1] != '[') {  // a two-byte sequence, or the start of an OSC: skipped
        i += 2;
        continue;
      }
      // The sequence ends at its first byte from 0x40 to 0x7E: in ESC [ 12 A that is the A, and
      // the parameters are "12".
      size_t end = i + 2;
      while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7E)) ++end;
      if (end >= text.size()) {
        partial_ = text.substr(i);
        return;
      }
      const std::string parameters = text.substr(i + 2, end - i - 2);
      int value = -1;
      // Only one plain number is read. Parameters such as "1;31" or "?25" leave -1, the same as
      // none at all.
      if (!parameters.empty() && std::all_of(parameters.begin(), parameters.end(), [](char d) { return d >= '0' && d <= '9'; })) value = std::stoi(parameters);
      // Moves count at least 1, while an erase without a number means 0, so the two defaults are
      // passed separately.
      escape(text[end], value < 1 ? 1 : value, value < 0 ? 0 : value);
      i = end + 1;
    } else if (c == '\r') {
      column_ = 0;
      pendingWrap_ = false;
      ++i;
    } else if (c == '\n') {
      // The column stays where it is; text starts at the left again only after a carriage return.
      lineFeed();
      pendingWrap_ = false;
      ++i;
    } else if (c == '\b') {
      if (column_ > 0) --column_;
      pendingWrap_ = false;
      ++i;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      ++i;
    } else {
      size_t length = 1;
      const auto lead = static_cast<unsigned char>(c);
      if (lead >= 0xF0) length = 4;
      else if (lead >= 0xE0) length = 3;
      else if (lead >= 0xC0) length = 2;
      if (i + length > text.size()) {
        partial_ = text.substr(i);
        return;
      }
      put(text.substr(i, length));
      i += length;
    }
  }
}

void TerminalScreen::put(std::string character) {
  if (pendingWrap_) {
    column_ = 0;
    lineFeed();
    pendingWrap_ = false;
  }
  cells_[static_cast<size_t>(row_)][static_cast<size_t>(column_)] = std::move(character);
  // The cursor waits on the last column and wraps only when another character comes, so a line
  // that exactly fills the row and ends in "\r\n" moves down one row, not two.
  if (column_ == columns_ - 1) {
    pendingWrap_ = true;
  } else {
    ++column_;
  }
}

void TerminalScreen::lineFeed() {
  if (row_ < rows_ - 1) {
    ++row_;
    return;
  }
  // On the bottom row the cursor stays put and the contents move up: one row leaves and one blank
  // row is added, which keeps cells_ at rows_ rows.
  scrollback_.push_back(joined(cells_.front()));
  cells_.erase(cells_.begin());
  cells_.emplace_back(static_cast<size_t>(columns_), " ");
}

void TerminalScreen::escape(char final, int count, int parameter) {
  pendingWrap_ = false;
  auto blank = [&](int row, int from, int to) {
    for (int column = from; column < to; ++column) cells_[static_cast<size_t>(row)][static_cast<size_t>(column)] = " ";
  };
  switch (final) {
    case 'A':
      // Compared before the clamp below hides the excess: moving up 5 from row 3 adds one to the
      // counter and stops at row 0.
      if (count > row_) ++movesAboveTheTop_;
      row_ = std::max(row_ - count, 0);
      break;
    case 'B':
      row_ = std::min(row_ + count, rows_ - 1);
      break;
    case 'C':
      column_ = std::min(column_ + count, columns_ - 1);
      break;
    case 'D':
      column_ = std::max(column_ - count, 0);
      break;
    case 'K':
      if (parameter == 0) blank(row_, column_, columns_);
      // The end given to blank is exclusive, so + 1 takes in the cell under the cursor.
      if (parameter == 1) blank(row_, 0, column_ + 1);
      if (parameter == 2) blank(row_, 0, columns_);
      break;
    case 'J':
      // Blank rows between filled ones are kept in the scrollback; on an empty screen last ends at
      // -1 and nothing is pushed. The cursor does not move.
      if (parameter == 2 || (parameter == 0 && row_ == 0 && column_ == 0)) {
        int last = rows_ - 1;
        while (last >= 0 && joined(cells_[static_cast<size_t>(last)]).empty()) --last;
        for (int row = 0; row <= last; ++row) scrollback_.push_back(joined(cells_[static_cast<size_t>(row)]));
        for (int row = 0; row < rows_; ++row) blank(row, 0, columns_);
      } else if (parameter == 0) {
        blank(row_, column_, columns_);
        for (int row = row_ + 1; row < rows_; ++row) blank(row, 0, columns_);
      }
      break;
    default:
      break;  // colours and the like change nothing this screen keeps
  }
}

void TerminalScreen::resize(int rows) {
  // With the cursor on row 9 and a new height of 5, five rows go to the scrollback and the cursor
  // ends on row 4, still on the same text. Rows still in excess below it are then cut by the
  // resize of cells_.
  while (row_ >= rows) {
    scrollback_.push_back(joined(cells_.front()));
    cells_.erase(cells_.begin());
    --row_;
  }
  cells_.resize(static_cast<size_t>(rows), std::vector<std::string>(static_cast<size_t>(columns_), " "));
  rows_ = rows;
}

std::vector<std::string> TerminalScreen::screen() const {
  std::vector<std::string> lines;
  for (const auto& row : cells_) lines.push_back(joined(row));
  return lines;
}

std::vector<std::string> TerminalScreen::transcript() const {
  std::vector<std::string> lines = scrollback_;
  std::vector<std::string> shown = screen();
  while (!shown.empty() && shown.back().empty()) shown.pop_back();
  lines.insert(lines.end(), shown.begin(), shown.end());
  return lines;
}

}  // namespace nuvrel

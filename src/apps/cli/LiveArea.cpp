// SPDX-License-Identifier: MIT
#include "apps/cli/LiveArea.h"

#include <algorithm>

namespace nuvrel {

std::string LiveArea::redraw(const std::vector<std::string>& finished, std::vector<std::string> rows, int screenRows,
                             int columns) {
  const size_t room = static_cast<size_t>(std::max(screenRows - 1, 1));
  if (rows.size() > room) rows.resize(room);
  // A window made shorter keeps the cursor's row and the rows just above it: the area's first
  // rows have left the screen, out of reach of the cursor, and are no longer the area's.
  if (shown_.size() > room) shown_.erase(shown_.begin(), shown_.end() - static_cast<std::ptrdiff_t>(room));
  // In a window of another width, the rows drawn may have been cut or wrapped: each is written
  // again.
  if (columns != columns_) {
    for (auto& row : shown_) row.reset();
    columns_ = columns;
  }

  std::vector<std::string> lines = finished;
  lines.insert(lines.end(), rows.begin(), rows.end());

  // Positions count rows from the area's first; the cursor is at the start of the row below the
  // area, and moves only over rows that are on the screen.
  const size_t drawn = shown_.size();
  size_t at = drawn;
  std::string out;
  auto moveTo = [&](size_t position) {
    if (position < at) out += "\x1b[" + std::to_string(at - position) + "A";
    if (position > at) out += "\x1b[" + std::to_string(position - at) + "B";
    at = position;
  };
  for (size_t i = 0; i < lines.size() && i < drawn; ++i) {
    if (shown_[i] == lines[i]) continue;
    moveTo(i);
    out += "\r" + lines[i] + "\x1b[K";
  }
  if (lines.size() > drawn) {
    // Below the area: the cursor's row, then rows that line feeds make, scrolling the screen's
    // top rows (lines written for good, or what was there before) into the scrollback.
    moveTo(drawn);
    for (size_t i = drawn; i < lines.size(); ++i) out += "\r" + lines[i] + "\x1b[K\n";
    at = lines.size();
  } else {
    // The rows the area no longer takes are blanked.
    for (size_t i = lines.size(); i < drawn; ++i) {
      moveTo(i);
      out += "\r\x1b[K";
    }
    moveTo(lines.size());
  }
  if (!out.empty()) out += "\r";

  shown_.assign(rows.begin(), rows.end());
  return out;
}

}  // namespace nuvrel

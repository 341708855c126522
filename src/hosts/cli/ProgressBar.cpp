/*
 * Turns the byte counts of one transfer into a line of text, either a bar fitted to a given width
 * or a plain sentence. Each update replaces the counts and adds a timed sample, and the speed is
 * worked out from those samples when a line is built. Building a line changes nothing, so it can
 * be repeated between updates. Finishing freezes the outcome, which then takes the place of the
 * total and the speed.
 */
#include "hosts/cli/ProgressBar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/Log.h"

namespace nuvrel {
namespace {

constexpr auto kRateWindow = std::chrono::seconds(5);
constexpr int kLabelColumns = 24;
// " 45%  1023.9 MiB / 1023.9 MiB  1023.9 KiB/s"
constexpr int kTailColumns = 46;

// Columns of UTF-8 text, counted as code points (a fair guess for file names).
int columns(const std::string& text) {
  int count = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The text cut to at most `limit` columns, with "..." at the end when cut.
std::string fitColumns(const std::string& text, int limit) {
  if (columns(text) <= limit) return text;
  if (limit <= 3) return std::string(static_cast<size_t>(std::max(limit, 0)), '.');
  std::string out;
  int count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) {
      // Stops only at the first byte of a character, so the one before it is copied whole. A limit
      // of 10 keeps 7 characters and three dots.
      if (count == limit - 3) break;
      ++count;
    }
    out.push_back(text[i]);
  }
  return out + "...";
}

std::string padColumns(const std::string& text, int width) {
  int missing = width - columns(text);
  return missing > 0 ? text + std::string(static_cast<size_t>(missing), ' ') : text;
}

}  // namespace

ProgressBar::ProgressBar(const std::string& label) : label_(escapeControlCharacters(label)) {}

void ProgressBar::update(int64_t bytes, int64_t total, TimePoint now) {
  bytes_ = std::max<int64_t>(bytes, 0);
  // A total of zero or less means unknown and clears an earlier one. A stored total is therefore
  // positive, and the divisions by it rely on that.
  if (total > 0) {
    total_ = total;
  } else {
    total_.reset();
  }
  // Two samples stay however old they are: after a gap of 8 seconds the rate is the average over
  // that gap.
  samples_.push_back(Sample{now, bytes_});
  while (samples_.size() > 2 && now - samples_.front().time > kRateWindow) samples_.pop_front();
}

void ProgressBar::finish(bool succeeded, const std::string& outcome) {
  // A saved video arrived whole, whatever the last report said.
  if (succeeded && total_) bytes_ = *total_;
  finished_ = true;
  succeeded_ = succeeded;
  outcome_ = escapeControlCharacters(outcome);
}

// The average between the oldest and newest samples kept: 1 MiB at 0 s and 5 MiB at 4 s give 1
// MiB/s. A count that fell gives 0, and no time between the samples gives none.
std::optional<double> ProgressBar::rate() const {
  if (samples_.size() < 2) return std::nullopt;
  const Sample& first = samples_.front();
  const Sample& last = samples_.back();
  double seconds = std::chrono::duration<double>(last.time - first.time).count();
  if (seconds <= 0) return std::nullopt;
  return static_cast<double>(std::max<int64_t>(last.bytes - first.bytes, 0)) / seconds;
}

std::string ProgressBar::formatBytes(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string ProgressBar::figures() const {
  if (samples_.empty()) return {};  // nothing reported yet
  std::string text = formatBytes(bytes_);
  if (total_ && !finished_) text += " / " + formatBytes(*total_);
  if (!finished_) {
    if (auto perSecond = rate()) text += "  " + formatBytes(static_cast<int64_t>(std::llround(*perSecond))) + "/s";
  }
  return text;
}

int ProgressBar::labelColumns() const { return std::min(columns(label_), kLabelColumns); }

std::string ProgressBar::render(int width, int labelColumns) const {
  std::string label = padColumns(fitColumns(label_, labelColumns), labelColumns);
  if (finished_ && !succeeded_) return fitColumns(label + "  " + outcome_, width);

  std::optional<double> fraction;
  if (finished_ && succeeded_) {
    // Full even when the total was never known.
    fraction = 1.0;
  } else if (total_) {
    fraction = std::clamp(static_cast<double>(bytes_) / static_cast<double>(*total_), 0.0, 1.0);
  }

  std::string tail = "  ";
  if (fraction) {
    char percent[8];
    // Rounded down, so 99.9% shows as 99% and 100% waits for the last byte.
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(std::floor(*fraction * 100.0)));
    tail += percent;
    tail += "  ";
  }
  if (std::string numbers = figures(); !numbers.empty()) tail += numbers + "  ";
  if (finished_) tail += outcome_;
  while (!tail.empty() && tail.back() == ' ') tail.pop_back();

  // label, two blanks, [bar], then the tail, for which a fixed room is kept so that the bar
  // keeps its length while the figures change
  int barColumns = std::min(40, width - columns(label) - 4 - kTailColumns);
  // With a 24-column label, a width of 80 leaves 6 columns, so the bar is dropped; a width of 100
  // leaves 26.
  if (barColumns < 10) return fitColumns(label + tail, width);

  std::string bar(static_cast<size_t>(barColumns), '-');
  if (fraction) {
    auto filled = static_cast<size_t>(std::floor(*fraction * barColumns));
    std::fill(bar.begin(), bar.begin() + static_cast<std::ptrdiff_t>(filled), '#');
  } else {
    // Unknown size: a marker that moves with the bytes received.
    size_t position = static_cast<size_t>((bytes_ / (256 * 1024)) % barColumns);
    // One step for every 256 KiB, wrapping at the end: in 20 columns, 5 MiB brings it back to the
    // start.
    bar[position] = '#';
  }
  return fitColumns(label + "  [" + bar + "]" + tail, width);
}

std::string ProgressBar::plainLine() const {
  std::string text = label_ + ": ";
  if (finished_) return text + outcome_;
  if (samples_.empty()) return text + "waiting for data";
  text += formatBytes(bytes_);
  if (total_) {
    text += " of " + formatBytes(*total_);
    char percent[16];
    std::snprintf(percent, sizeof percent, " (%d%%)",
                  static_cast<int>(std::floor(100.0 * std::clamp(static_cast<double>(bytes_) / *total_, 0.0, 1.0))));
    text += percent;
  }
  // A stalled transfer shows no speed here, while the bar shows 0 B/s.
  if (auto perSecond = rate(); perSecond && *perSecond > 0) text += ", " + formatBytes(static_cast<int64_t>(std::llround(*perSecond))) + "/s";
  return text;
}

}  // namespace nuvrel

// SPDX-License-Identifier: MIT
#include "apps/cli/ProgressBar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "apps/cli/TextColumns.h"
#include "platform/Log.h"

namespace nuvrel {
namespace {

// Holds what is known of one download and turns it into a line of text. Each report goes through
// update(), which keeps the counts and a short history of samples; rate() and secondsLeft() are
// worked out from that history whenever a line is built. finish() fixes the outcome, after which
// render() and plainLine() give the closing line instead of progress. Callers pass in the time of
// each report.
constexpr auto kRateWindow = std::chrono::seconds(5);
constexpr int kLabelColumns = 32;
// "100%  1023.9 MiB / 1023.9 MiB  1023.9 KiB/s  ETA 59:59", kept free beside the bar so that
// the bar keeps its length while the figures change
constexpr int kTailColumns = 54;
constexpr int kShortestBar = 8;
constexpr int kLongestBar = 30;

std::string rateText(double perSecond) { return ProgressBar::formatBytes(static_cast<int64_t>(std::llround(perSecond))) + "/s"; }

}  // namespace

ProgressBar::ProgressBar(const std::string& label) : label_(escapeControlCharacters(label)) {}

void ProgressBar::relabel(const std::string& label) { label_ = escapeControlCharacters(label); }

void ProgressBar::update(int64_t bytes, int64_t total, TimePoint now) {
  bytes_ = std::max<int64_t>(bytes, 0);
  if (total > 0) {
    total_ = total;
  } else {
    // A report without a size drops a total known before, and the percentage and ETA go with it.
    total_.reset();
  }
  if (!firstSample_) firstSample_ = now;
  // Two samples stay however old they are, so reports 60 seconds apart still give a rate. With
  // samples at 0, 3 and 6 seconds, the first is dropped.
  samples_.push_back(Sample{now, bytes_});
  while (samples_.size() > 2 && now - samples_.front().time > kRateWindow) samples_.pop_front();
}

void ProgressBar::finish(bool succeeded, const std::string& outcome, TimePoint now) {
  // A saved video arrived whole, whatever the last report said.
  if (succeeded && total_) bytes_ = *total_;
  finished_ = true;
  succeeded_ = succeeded;
  finishedAt_ = now;
  outcome_ = escapeControlCharacters(outcome);
}

// The average between the oldest and newest sample kept: 1 MiB growing to 3 MiB over 4 seconds
// gives 512 KiB/s. A count that falls gives 0, not a negative rate.
std::optional<double> ProgressBar::rate() const {
  if (samples_.size() < 2) return std::nullopt;
  const Sample& first = samples_.front();
  const Sample& last = samples_.back();
  double seconds = std::chrono::duration<double>(last.time - first.time).count();
  // Two reports at the same instant would divide by zero.
  if (seconds <= 0) return std::nullopt;
  return static_cast<double>(std::max<int64_t>(last.bytes - first.bytes, 0)) / seconds;
}

std::optional<double> ProgressBar::secondsLeft() const {
  auto perSecond = rate();
  if (finished_ || !total_ || !perSecond || *perSecond <= 0) return std::nullopt;
  return static_cast<double>(std::max<int64_t>(*total_ - bytes_, 0)) / *perSecond;
}

std::string ProgressBar::formatBytes(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // Stops at the last unit, so larger counts stay in PiB.
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

// Rounds up: 6.2 seconds count as 7, and zero is left for when no time remains.
std::string ProgressBar::formatSeconds(double seconds) {
  // Beyond four days an estimate says nothing more.
  return clockText(static_cast<long long>(std::ceil(std::clamp(seconds, 0.0, 99.0 * 3600.0))));
}

std::string ProgressBar::figures() const {
  if (samples_.empty()) return {};  // nothing reported yet
  std::string text = formatBytes(bytes_);
  if (total_) text += " / " + formatBytes(*total_);
  if (auto perSecond = rate()) text += "  " + rateText(*perSecond);
  if (auto left = secondsLeft()) text += "  ETA " + formatSeconds(*left);
  return text;
}

int ProgressBar::labelColumns() const { return std::min(textColumns(label_), kLabelColumns); }

// A failure shows only its outcome. The time runs from the first report, so it is left out when
// none came.
std::string ProgressBar::finalLine(int width, const std::string& label) const {
  std::string line = label + "  " + outcome_;
  if (succeeded_) {
    line += "  " + formatBytes(bytes_);
    if (firstSample_ && finishedAt_) {
      line += " in " + formatSeconds(std::chrono::duration<double>(*finishedAt_ - *firstSample_).count());
    }
  }
  return fitColumns(line, width);
}

std::string ProgressBar::render(int width, int labelColumns) const {
  std::string label = padRight(fitColumnsMiddle(label_, labelColumns), labelColumns);
  if (finished_) return finalLine(width, label);
  if (waiting()) return fitColumns(label + "  waiting", width);

  std::optional<double> fraction;
  // total_ is above 0 whenever it is set, and the clamp covers more bytes arriving than were
  // announced.
  if (total_) fraction = std::clamp(static_cast<double>(bytes_) / static_cast<double>(*total_), 0.0, 1.0);

  std::string tail = "  ";
  if (fraction) {
    char percent[8];
    // Rounded down, so 999 of 1000 bytes read 99% and 100% means all arrived.
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(std::floor(*fraction * 100.0)));
    tail += percent;
    tail += "  ";
  }
  tail += figures();
  while (!tail.empty() && tail.back() == ' ') tail.pop_back();

  // label, two blanks, [bar], then the tail
  int barColumns = std::min(kLongestBar, width - textColumns(label) - 4 - kTailColumns);
  // At width 79, a label of 8 columns leaves 79 - 8 - 4 - 54 = 13 for the bar; one of 14 leaves 7,
  // and the bar is dropped.
  if (barColumns < kShortestBar) return fitColumns(label + tail, width);

  std::string bar(static_cast<size_t>(barColumns), '-');
  if (fraction) {
    auto filled = static_cast<size_t>(std::floor(*fraction * barColumns));
    std::fill(bar.begin(), bar.begin() + static_cast<std::ptrdiff_t>(filled), '#');
  } else {
    // Unknown size: a marker that moves with the bytes received.
    size_t position = static_cast<size_t>((bytes_ / (256 * 1024)) % barColumns);
    // In a bar of 20, 6 MiB make 24 steps, which wrap round to position 4.
    bar[position] = '#';
  }
  return fitColumns(label + "  [" + bar + "]" + tail, width);
}

// Unlike render(), this neither cuts to a width nor shows the queued state.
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
  // A rate of zero is left out here, while figures() prints it.
  if (auto perSecond = rate(); perSecond && *perSecond > 0) text += ", " + rateText(*perSecond);
  if (auto left = secondsLeft()) text += ", ETA " + formatSeconds(*left);
  return text;
}

}  // namespace nuvrel

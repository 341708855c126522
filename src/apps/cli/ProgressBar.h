// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace nuvrel {

// The state of one download as the terminal shows it: bytes so far, the total when known, the
// rate over the last few seconds, and, once it ended, its outcome. The label and the outcome are
// kept with their control characters escaped: a file name or a server's reason cannot steer the
// terminal.
class ProgressBar {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit ProgressBar(const std::string& label);

  const std::string& label() const { return label_; }
  void relabel(const std::string& label);
  int64_t bytes() const { return bytes_; }
  // Nothing while the size is unknown (the server announced none).
  std::optional<int64_t> total() const { return total_; }

  // A progress report: `total` below 1 means unknown.
  void update(int64_t bytes, int64_t total, TimePoint now);
  // Queued, as the plugin says, or no longer.
  void setQueued(bool queued) { queued_ = queued; }
  // Not finished, and nothing came for it yet: queued, behind other transfers, or before the
  // server's answer.
  bool waiting() const { return !finished_ && (queued_ || (bytes_ == 0 && !total_)); }
  void finish(bool succeeded, const std::string& outcome, TimePoint now = std::chrono::steady_clock::now());
  bool finished() const { return finished_; }

  // Bytes per second over the samples of the last few seconds; nothing before two samples.
  std::optional<double> rate() const;
  // The seconds left at the current rate: nothing without a total or while nothing moves.
  std::optional<double> secondsLeft() const;

  // One line of at most `width` columns (no line break), the label cut or padded to
  // `labelColumns`, e.g.
  //   clip.mp4  [#########-----------]  45%  1.2 MiB / 2.6 MiB  512.0 KiB/s  ETA 0:03
  // Once finished, the final line instead, e.g.
  //   clip.mp4  saved to "Trips"  2.6 MiB in 0:05
  std::string render(int width, int labelColumns) const;
  // The columns the label takes, at most the widest label shown (32).
  int labelColumns() const;
  // The line of a terminal without bars, e.g. "clip.mp4: 1.2 MiB of 2.6 MiB (45%), 512.0 KiB/s".
  std::string plainLine() const;

  // "0 B", "1023 B", "1.0 KiB", "2.6 MiB", "1.5 GiB".
  static std::string formatBytes(int64_t bytes);
  // "0:07", "12:34", "1:02:03".
  static std::string formatSeconds(double seconds);

 private:
  struct Sample {
    TimePoint time;
    int64_t bytes;
  };

  std::string figures() const;
  std::string finalLine(int width, const std::string& label) const;

  std::string label_;
  int64_t bytes_ = 0;
  std::optional<int64_t> total_;
  std::deque<Sample> samples_;
  std::optional<TimePoint> firstSample_;
  std::optional<TimePoint> finishedAt_;
  bool queued_ = false;
  bool finished_ = false;
  bool succeeded_ = false;
  std::string outcome_;
};

}  // namespace nuvrel

#pragma once

#include <string_view>

namespace nuvrel {

// Where the system's diagnostic lines go: one line per call, no level, time stamp or prefix.
// Implementations are safe to call from any thread.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void writeLine(std::string_view line) = 0;
};

// Writes each line to a file descriptor (standard output by default) in one write.
class FileDescriptorLogSink final : public LogSink {
 public:
  explicit FileDescriptorLogSink(int fd = 1) : fd_(fd) {}
  void writeLine(std::string_view line) override;

 private:
  int fd_;
};

// Writes `line` to the current platform's log sink.
void logLine(std::string_view line);

}  // namespace nuvrel

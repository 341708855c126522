// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace nuvrel {

// A pseudo-terminal whose far end a test gives a child as its controlling terminal (see
// ChildProcess), so that the test plays the person at that terminal. Its window starts at 24
// rows of 80 columns.
class PseudoTerminal {
 public:
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // The device the child opens.
  const std::filesystem::path& devicePath() const { return devicePath_; }

  // What the child wrote up to and including `text`; throws when `text` does not come within
  // `timeout` or the terminal closes first.
  std::string readUntil(const std::string& text, std::chrono::milliseconds timeout);
  // Types `text` at the terminal.
  void type(const std::string& text);

  // What the child wrote since the last read, waiting up to `timeout` for something: empty when
  // nothing came, nothing at all once no process holds the terminal any more.
  std::optional<std::string> read(std::chrono::milliseconds timeout);
  // Gives the window a new size, which the child hears of by SIGWINCH.
  void resize(int rows, int columns);

 private:
  int controller_ = -1;
  std::filesystem::path devicePath_;
  std::string buffered_;
};

}  // namespace nuvrel

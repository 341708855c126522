// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nuvrel {

// A program run by a test, in a session of its own (no controlling terminal unless given one),
// with its standard input and output on pipes and its standard error in a file. Reads fail (throw) after a fail-safe time without output, so that a hung program
// fails its test instead of stalling the run. Destroying a running child kills it.
class ChildProcess {
 public:
  static constexpr std::chrono::seconds kFailSafe{60};

  // `environment` is added to (and overrides) the test's own. `controllingTerminal`, when given,
  // is the path of a terminal (a pseudo-terminal's device) that becomes the child's
  // controlling terminal, its /dev/tty.
  // With `onTerminal`, the child's standard input and output are that terminal too (the output
  // is then read from the terminal, not from readLine).
  ChildProcess(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
               const std::filesystem::path& errorFile, const std::filesystem::path& controllingTerminal = {},
               bool onTerminal = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of `text` to the child's input (false once the child has closed it).
  bool write(const std::string& text);
  void closeInput();

  // The next line of the output without its line break; nothing at the end of the output.
  std::optional<std::string> readLine();
  // The output up to its end.
  std::string readToEnd();

  void signal(int signalNumber);
  // The exit status, or 128 + the signal number for a child ended by a signal.
  int wait();

  std::string errorOutput() const;

  // Runs a program to its end with no input: its exit status, output and error output.
  struct Outcome {
    int status = -1;
    std::string output;
    std::string errorOutput;
  };
  static Outcome run(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
                     const std::filesystem::path& errorFile);

 private:
  // Reads more output into `buffered_`; false at the end of the output.
  bool fill();

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::filesystem::path errorFile_;
  std::string buffered_;
  std::optional<int> status_;
};

}  // namespace nuvrel

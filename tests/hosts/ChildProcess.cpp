// SPDX-License-Identifier: MIT
#include "hosts/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/posix/FileDescriptorIO.h"

// Starts a program with posix_spawn and talks to it over two pipes, while its error output goes to
// a file that is read back on request. Output passes through one buffer: fill() appends raw bytes,
// and readLine() and readToEnd() take them out. The exit status is stored once the child has been
// reaped, and the destructor uses it to tell whether there is still a child to kill. A caller that
// waits for the exit should drain the output first, as run() does.
extern char** environ;

namespace nuvrel {
namespace {

// Keyed by name, so an override replaces the inherited value instead of adding a second entry. The
// split is at the first '=': "A=b=c" gives the name A and the value "b=c". Entries without '=' are
// dropped.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry; ++entry) {
    std::string text(*entry);
    auto equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : overrides) merged[name] = value;
  std::vector<std::string> list;
  for (const auto& [name, value] : merged) list.push_back(name + "=" + value);
  return list;
}

// The pointers lead into the strings of `texts`, which must stay alive and unchanged while the
// list is in use. The null at the end is how posix_spawn finds the end of argv and envp.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (auto& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment,
                           const std::filesystem::path& errorFile,
                           const std::filesystem::path& controllingTerminal, bool onTerminal)
    : errorFile_(errorFile) {
  // A child that is gone shows as a failed write, not as a signal that ends the test.
  ::signal(SIGPIPE, SIG_IGN);

  int inputPipe[2];
  int outputPipe[2];
  // Close-on-exec leaves the child only the copies made by dup2. If it also inherited the write
  // end of its own input, it would never see that input end after closeInput().
  if (::pipe2(inputPipe, O_CLOEXEC) != 0 || ::pipe2(outputPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inputPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outputPipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The session is made before the file actions run: the first terminal a session leader opens
  // becomes its controlling terminal.
  if (!controllingTerminal.empty() && onTerminal) {
    // File actions run in the order added, so this replaces the pipes already placed on
    // descriptors 0 and 1.
    posix_spawn_file_actions_addopen(&actions, 0, controllingTerminal.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
  } else if (!controllingTerminal.empty()) {
    posix_spawn_file_actions_addopen(&actions, 3, controllingTerminal.c_str(), O_RDWR, 0);
  }

  // Signals the test ignores stay ignored in a child unless set back.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // A session of its own: the child has no controlling terminal, so nothing it runs can stop
  // to ask the person at the test's terminal.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::vector<std::string> argumentTexts = arguments;
  std::vector<std::string> environmentTexts = mergedEnvironment(environment);
  auto argv = pointers(argumentTexts);
  auto envp = pointers(environmentTexts);
  // The program is taken as a path, with no search of PATH. The error comes back as the return
  // value, not in errno.
  int failure = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);

  ::close(inputPipe[0]);
  ::close(outputPipe[1]);
  input_ = inputPipe[1];
  output_ = outputPipe[0];
  // A constructor that throws gets no destructor call, so the pipe ends are closed here.
  if (failure != 0) {
    ::close(input_);
    ::close(output_);
    throw std::runtime_error("cannot start " + arguments.front() + ": " + std::strerror(failure));
  }
}

ChildProcess::~ChildProcess() {
  // No stored status means wait() has not reaped the child, so it is killed and then reaped to
  // leave no zombie.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int ignored;
    ::waitpid(pid_, &ignored, 0);
  }
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
}

bool ChildProcess::write(const std::string& text) { return FileDescriptorIO::writeAll(input_, text); }

void ChildProcess::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

// The time limit covers one silence, not the whole run: each call waits up to 60 s anew. A closed
// pipe also wakes poll, and read then returns 0.
bool ChildProcess::fill() {
  pollfd entry{output_, POLLIN, 0};
  int ready = ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kFailSafe).count()));
  if (ready < 0 && errno == EINTR) return fill();
  if (ready == 0) throw std::runtime_error("no output from the child for " + std::to_string(kFailSafe.count()) + " s");
  char buffer[65536];
  ssize_t got = ::read(output_, buffer, sizeof buffer);
  if (got < 0 && errno == EINTR) return fill();
  if (got <= 0) return false;
  buffered_.append(buffer, static_cast<size_t>(got));
  return true;
}

// Output "a\nb" gives "a", then "b" although it has no line break, then nothing.
std::optional<std::string> ChildProcess::readLine() {
  for (;;) {
    auto lineBreak = buffered_.find('\n');
    if (lineBreak != std::string::npos) {
      std::string line = buffered_.substr(0, lineBreak);
      buffered_.erase(0, lineBreak + 1);
      return line;
    }
    if (!fill()) {
      if (buffered_.empty()) return std::nullopt;
      std::string line;
      line.swap(buffered_);
      return line;
    }
  }
}

std::string ChildProcess::readToEnd() {
  while (fill()) {
  }
  std::string all;
  all.swap(buffered_);
  return all;
}

void ChildProcess::signal(int signalNumber) { ::kill(pid_, signalNumber); }

int ChildProcess::wait() {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return *status_;
  auto deadline = std::chrono::steady_clock::now() + kFailSafe;
  int raw = 0;
  for (;;) {
    // WNOHANG returns 0 while the child runs, which lets the loop check the deadline between short
    // sleeps.
    pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the child did not end within " + std::to_string(kFailSafe.count()) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child killed by SIGKILL (9) gives 137.
  status_ = WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
  return *status_;
}

std::string ChildProcess::errorOutput() const {
  std::ifstream file(errorFile_);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

ChildProcess::Outcome ChildProcess::run(const std::vector<std::string>& arguments,
                                        const std::map<std::string, std::string>& environment,
                                        const std::filesystem::path& errorFile) {
  ChildProcess child(arguments, environment, errorFile);
  child.closeInput();
  Outcome outcome;
  // Read before waiting: a child blocked on a full pipe would never exit.
  outcome.output = child.readToEnd();
  outcome.status = child.wait();
  outcome.errorOutput = child.errorOutput();
  return outcome;
}

}  // namespace nuvrel

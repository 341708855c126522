// SPDX-License-Identifier: MIT
#include "apps/cli/SaveCommand.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sdk/runtime/BridgeRouter.h"
#include "sdk/runtime/CommandArguments.h"
#include "sdk/runtime/HostPlatform.h"
#include "apps/cli/LiveArea.h"
#include "apps/cli/ProgressBar.h"
#include "apps/cli/TextColumns.h"
#include "platform/FileName.h"
#include "platform/Log.h"
#include "platform/URL.h"
#include "platform/posix/FileDescriptorLogSink.h"
#include "platform/threads/MainLoopQueue.h"
#include "plugin/Nuvrel.h"
#include "plugin/RequestHeaders.h"

namespace nuvrel {
namespace {

// While downloads run, the bars are also refreshed from "getActiveDownloads" this often, so
// that they move between the "downloadProgress" events.
constexpr auto kRefreshInterval = std::chrono::milliseconds(250);
// Progress events come far more often than a person reads: frames are drawn at most this often
// for them (an end or a refresh draws at once).
constexpr auto kLeastFrameInterval = std::chrono::milliseconds(100);
constexpr const char* kPhotoAccessRefused = "Access to photos not allowed by user";
constexpr const char* kErrorPrefix = "ERROR: ";

class DiscardingLogSink final : public LogSink {
 public:
  void writeLine(std::string_view) override {}
};

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

// What a Ctrl-C or SIGTERM says: made before the signal can come, so that the handler only
// writes (async-signal-safe). The downloads that still run are journaled: the count is kept
// up to date by the main loop.
std::atomic<int> runningDownloads{0};
char interruptedBefore[64];
char interruptedAfter[1024];

// The terminal's settings before `nuvrel save` took its keys one at a time (p pauses and
// resumes); put back at every exit, a signal's included.
struct termios savedTerminal;
std::atomic<bool> terminalTaken{false};

void giveTerminalBack() {
  if (terminalTaken.exchange(false)) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
}

// Keys one at a time, without echo; signals from the keyboard (Ctrl-C) still come. Only when
// standard input is a terminal.
bool takeTerminalKeys() {
  if (terminalTaken.load()) return true;
  if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return false;
  struct termios keys = savedTerminal;
  keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  keys.c_cc[VMIN] = 0;
  keys.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &keys) != 0) return false;
  terminalTaken.store(true);
  static const bool restoredAtExit = std::atexit(giveTerminalBack) == 0;
  (void)restoredAtExit;
  return true;
}

// The keys typed since the last call (none when nothing waits).
std::string typedKeys() {
  std::string keys;
  struct pollfd input = {STDIN_FILENO, POLLIN, 0};
  while (::poll(&input, 1, 0) == 1 && (input.revents & POLLIN) != 0) {
    char buffer[64];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) break;
    keys.append(buffer, static_cast<size_t>(got));
  }
  return keys;
}

void stopAtOnce(int signal) {
  giveTerminalBack();  // tcsetattr is async-signal-safe
  char count[24];
  int length = 0;
  int value = runningDownloads.load();
  char digits[24];
  int used = 0;
  do {
    digits[used++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && used < 20);
  while (used > 0) count[length++] = digits[--used];
  ssize_t ignored = ::write(STDERR_FILENO, interruptedBefore, std::strlen(interruptedBefore));
  ignored = ::write(STDERR_FILENO, count, static_cast<size_t>(length));
  ignored = ::write(STDERR_FILENO, interruptedAfter, std::strlen(interruptedAfter));
  (void)ignored;
  ::_exit(128 + signal);
}

// Shell words for the resume command: quoted when they hold anything but plain characters.
std::string shellWord(const std::string& word) {
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-/=:+@%,")
                           == std::string::npos) {
    return word;
  }
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

void installInterruptMessage(const HostPlatform& platform) {
  std::snprintf(interruptedBefore, sizeof interruptedBefore, "\nnuvrel: stopped; ");
  const std::string command = "nuvrel resume --bundle-id " + shellWord(platform.bundleId()) + " --data-dir " +
                              shellWord(platform.dataDir()) + " --library " + shellWord(platform.libraryDir());
  std::snprintf(interruptedAfter, sizeof interruptedAfter, " download(s) can be resumed with:\n  %s\n",
                escapeControlCharacters(command).c_str());
  struct sigaction action = {};
  action.sa_handler = stopAtOnce;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  sigaction(SIGQUIT, &action, nullptr);
}

// A URL as the command shows it: without the password of its user-info part. From a text that
// is no URL, the same part is cut by hand: from the first ":" after "://" to the last "@"
// before the path.
std::string shownURL(const std::string& text) {
  if (auto url = URL::fromString(text)) return url->redactedString();
  size_t start = text.find("://");
  if (start == std::string::npos) return text;
  start += 3;
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string::npos) end = text.size();
  size_t at = text.rfind('@', end - 1);
  if (at == std::string::npos || at < start) return text;
  size_t colon = text.find(':', start);
  if (colon == std::string::npos || colon > at) return text;
  return text.substr(0, colon) + text.substr(at);
}

struct TerminalSize {
  int rows;
  int columns;
};

// Read at each drawing: a resized window is followed from its next frame on.
TerminalSize terminalSize() {
  winsize size = {};
  const bool known = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0;
  auto fromEnvironment = [](const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int value = text ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
  };
  return {known && size.ws_row > 0 ? size.ws_row : fromEnvironment("LINES", 24),
          known && size.ws_col > 0 ? size.ws_col : fromEnvironment("COLUMNS", 80)};
}

// Set on SIGWINCH: the next refresh draws at once rather than after the answer it asks for.
std::atomic<bool> windowResized{false};

void noteResize(int) { windowResized = true; }

void followWindowSize() {
  struct sigaction action = {};
  action.sa_handler = noteResize;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &action, nullptr);
}

// Where a download comes from, as its label shows it beside its file name to tell two of one
// name apart: the URL without its scheme nor the file name, e.g. "127.0.0.1:8000/a/".
std::string origin(const std::string& url, const std::string& shown) {
  size_t start = shown.find("://");
  std::string text = start == std::string::npos ? shown : shown.substr(start + 3);
  if (auto parsed = URL::fromString(url)) {
    const std::string segment = "/" + parsed->encodedLastPathComponent();
    const size_t end = text.find_first_of("?#");
    const size_t path = end == std::string::npos ? text.size() : end;
    if (segment.size() > 1 && path >= segment.size() && text.compare(path - segment.size(), segment.size(), segment) == 0) {
      text.erase(path - segment.size() + 1, segment.size() - 1);
    }
  }
  return text;
}

// The reason of a "downloadComplete" in plain words.
std::string outcomeReason(const std::string& reason) {
  if (reason.rfind(kErrorPrefix, 0) == 0) return reason.substr(std::char_traits<char>::length(kErrorPrefix));
  if (reason == "CANCELLED") return "cancelled";
  return reason;
}

struct Download {
  std::string url;    // as given: what the plugin downloads
  std::string shown;  // as printed: no password
  std::string filename;
  std::string callId;
  JSON headers = JSON::object();  // the -H fields: sent, never shown
  std::optional<int64_t> id;
  ProgressBar bar;
  enum class State { starting, running, saved, failed } state = State::starting;
  std::string failure;
  bool finalLineShown = false;  // on the terminal, above the bars

  Download(std::string downloadURL, std::string name, std::string call)
      : url(std::move(downloadURL)), shown(shownURL(url)), filename(name), callId(std::move(call)), bar(name) {}
  bool ended() const { return state == State::saved || state == State::failed; }
};

// One run of the command: the platform, the bridge and the downloads, all handled on the main
// loop's thread.
class SaveSession {
 public:
  // With `recover`, the downloads are those "recoverDownloads" takes back.
  SaveSession(HostPlatform::Options platformOptions, std::string album, std::vector<Download> downloads,
              bool recover = false)
      : album_(std::move(album)),
        downloads_(std::move(downloads)),
        terminal_(::isatty(STDOUT_FILENO) == 1),
        recover_(recover) {
    mainLoop_ = std::make_shared<MainLoopQueue>("org.nuvrel.cli.main");
    platformOptions.mainQueue = mainLoop_;
    platform_ = std::make_unique<HostPlatform>(std::move(platformOptions));

    auto loop = mainLoop_;
    router_ = std::make_shared<BridgeRouter>([this, loop](const JSON& message) {
      loop->async([this, message] { handle(message); });
    });
    plugin_ = std::make_shared<Nuvrel>();
    router_->registerPlugin(plugin_);
  }

  const HostPlatform& platform() const { return *platform_; }

  int run() {
    installInterruptMessage(*platform_);
    if (terminal_) followWindowSize();
    mainLoop_->async([this] { start(); });
    mainLoop_->run();
    giveTerminalBack();
    return report();
  }

 private:
  void call(const std::string& callId, const std::string& method, JSON options) {
    router_->handleMessage(JSON{{"type", "call"},
                                {"callId", callId},
                                {"plugin", "Nuvrel"},
                                {"method", method},
                                {"options", std::move(options)}});
  }

  void start() {
    if (recover_) {
      call("recover", "recoverDownloads", JSON::object());
      return;
    }
    labelDownloads();
    for (const auto& download : downloads_) {
      JSON options{{"url", download.url}, {"album", album_}, {"filename", download.filename}};
      if (!download.headers.empty()) options["headers"] = download.headers;
      call(download.callId, "saveVideo", std::move(options));
    }
    draw(true);
    refresh();
  }

  // Downloads of one file name are told apart by their URLs (recovered ones, whose URL the
  // command was not told, by their ids).
  void labelDownloads() {
    std::map<std::string, int> named;
    for (const auto& download : downloads_) ++named[download.filename];
    for (auto& download : downloads_) {
      if (named[download.filename] < 2) continue;
      const std::string from = !download.url.empty() ? origin(download.url, download.shown)
                                                     : "download " + std::to_string(download.id.value_or(0));
      download.bar.relabel(download.filename + " (" + from + ")");
    }
  }

  void refresh() {
    if (finished()) return;
    handleKeys();
    // A resized window gets a frame of its new size now, not at the refresh's answer.
    if (windowResized.exchange(false)) draw(true);
    call("refresh", "getActiveDownloads", JSON::object());
    mainLoop_->asyncAfter(kRefreshInterval, [this] { refresh(); });
  }

  // At a terminal, once every call is answered (a permission question reads the terminal by
  // lines before), the key p pauses the downloads that run, or resumes the paused ones.
  void handleKeys() {
    if (!terminal_ || !started()) return;
    if (!keys_) {
      keys_ = takeTerminalKeys();
      return;
    }
    const std::string typed = typedKeys();
    if (typed.find_first_of("pP") == std::string::npos) return;
    paused_ = !paused_;
    for (const auto& download : downloads_) {
      if (download.ended() || !download.id) continue;
      call(paused_ ? "pause" : "resume", paused_ ? "pause" : "resume", {{"id", *download.id}});
    }
    draw(true);
  }

  bool started() const {
    for (const auto& download : downloads_) {
      if (download.state == Download::State::starting) return false;
    }
    return true;
  }

  Download* byCallId(const std::string& callId) {
    for (auto& download : downloads_) {
      if (download.callId == callId) return &download;
    }
    return nullptr;
  }

  Download* byId(int64_t id) {
    for (auto& download : downloads_) {
      if (download.id == id) return &download;
    }
    return nullptr;
  }

  bool finished() const {
    for (const auto& download : downloads_) {
      if (!download.ended()) return false;
    }
    return true;
  }

  void handle(const JSON& message) {
    const std::string type = message.value("type", "");
    const std::string callId = message.value("callId", "");
    if (recover_ && callId == "recover" && (type == "resolve" || type == "reject")) {
      recovered(type == "resolve", message);
    } else if (type == "resolve" && callId == "refresh") {
      updateBars(message.value("data", JSON::object()));
      draw(true);
    } else if (type == "resolve") {
      if (Download* download = byCallId(callId)) started(*download, message.value("data", JSON::object()));
    } else if (type == "reject") {
      if (Download* download = byCallId(callId)) ended(*download, false, message.value("message", ""));
    } else if (type == "event" && message.value("event", "") == "downloadProgress") {
      updateBars(message.value("data", JSON::object()));
      if (terminal_) {
        draw(false);
      } else {
        for (const auto& download : downloads_) {
          if (download.state == Download::State::running) printLine(download.bar.plainLine());
        }
      }
    } else if (type == "event" && message.value("event", "") == "downloadComplete") {
      completed(message.value("data", JSON::object()));
    } else if (type == "error") {
      std::fprintf(stderr, "nuvrel: the bridge refused a message: %s\n",
                   escapeControlCharacters(message.value("message", "")).c_str());
    }
    countRunning();
    if (finished() && !(recover_ && !recoverAnswered_)) mainLoop_->stop();
  }

  void countRunning() {
    int running = 0;
    for (const auto& download : downloads_) running += download.ended() ? 0 : 1;
    runningDownloads = running;
  }

  // The answer of "recoverDownloads": each download taken back gets its bar.
  void recovered(bool resolved, const JSON& message) {
    recoverAnswered_ = true;
    if (!resolved) {
      recoverRefusal_ = message.value("message", "");
      return;
    }
    const JSON data = message.value("data", JSON::object());
    for (const auto& [key, snapshot] : data.items()) {
      if (!snapshot.is_object()) continue;
      const std::string filename = snapshot.value("filename", key);
      Download download("", filename, "recover");
      download.shown = filename;
      download.id = snapshot.value("id", int64_t{0});
      download.state = Download::State::running;
      downloads_.push_back(std::move(download));
    }
    labelDownloads();
    // Each starts from the bytes it holds, as the answer says: shown at once, whenever the first
    // progress event comes (it may have come before this answer, when nothing was known of it).
    updateBars(data);
    if (!terminal_) {
      for (const auto& download : downloads_) {
        printLine(download.filename + ": resuming");
        printLine(download.bar.plainLine());
      }
    }
    for (const auto& [id, data] : std::map<int64_t, JSON>(earlyEnds_)) {
      earlyEnds_.erase(id);
      completed(data);
    }
    draw(true);
    refresh();
  }

  void started(Download& download, const JSON& snapshot) {
    auto id = snapshot.find("id");
    if (id == snapshot.end() || !id->is_number_integer()) {
      ended(download, false, "the plugin answered without a download id");
      return;
    }
    download.id = id->get<int64_t>();
    download.state = Download::State::running;
    if (!terminal_) printLine(download.filename + ": downloading " + download.shown);
    // The end may have been told before the start was (the permission answer comes from a
    // thread of its own).
    if (auto early = earlyEnds_.find(*download.id); early != earlyEnds_.end()) {
      JSON data = early->second;
      earlyEnds_.erase(early);
      completed(data);
    }
  }

  void updateBars(const JSON& map) {
    if (!map.is_object()) return;
    auto now = std::chrono::steady_clock::now();
    for (const auto& [key, snapshot] : map.items()) {
      if (!snapshot.is_object()) continue;
      Download* download = byId(snapshot.value("id", int64_t{0}));
      if (!download || download->ended()) continue;
      download->bar.update(snapshot.value("bytesDownloaded", int64_t{0}), snapshot.value("totalBytes", int64_t{0}),
                           now);
      download->bar.setQueued(snapshot.value("status", "") == "STATUS_PENDING");
    }
  }

  void completed(const JSON& data) {
    auto id = data.find("id");
    if (id == data.end() || !id->is_number_integer()) return;
    Download* download = byId(id->get<int64_t>());
    if (!download) {
      earlyEnds_[id->get<int64_t>()] = data;
      return;
    }
    if (data.value("status", "") == "STATUS_SUCCESSFUL") {
      ended(*download, true, "");
    } else {
      ended(*download, false, outcomeReason(data.value("reason", "")));
    }
  }

  void ended(Download& download, bool saved, const std::string& failure) {
    if (download.ended()) return;
    download.state = saved ? Download::State::saved : Download::State::failed;
    download.failure = failure;
    download.bar.finish(saved, saved ? (album_.empty() ? std::string("saved") : "saved to " + inQuotes(album_))
                                     : "failed: " + failure);
    if (terminal_) {
      draw(true);
    } else {
      printLine(download.bar.plainLine());
    }
  }

  // Names and reasons in the line come from URLs and servers: shown escaped.
  void printLine(const std::string& line) {
    std::fputs(escapeControlCharacters(line).c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  // Terminal only. Below the lines already written, the live area (see LiveArea): a bar per
  // running download, as many as the window has rows for (one row kept for the cursor, so that
  // nothing of the area scrolls out of reach), and a line that sums up the others. A download
  // that ends leaves its final line, written once above the area, so that the scrollback keeps
  // one line per download and no frame. Nothing is drawn before every call is answered, so that
  // a permission question on the terminal stays readable. Without `now`, a frame comes at most
  // every kLeastFrameInterval.
  void draw(bool now) {
    if (!terminal_) return;
    for (const auto& download : downloads_) {
      if (download.state == Download::State::starting) return;
    }
    const auto time = std::chrono::steady_clock::now();
    if (!now && time - lastFrame_ < kLeastFrameInterval) return;
    lastFrame_ = time;

    const TerminalSize size = terminalSize();
    const int width = std::max(size.columns - 1, 1);
    int labelColumns = 0;
    for (const auto& download : downloads_) labelColumns = std::max(labelColumns, download.bar.labelColumns());

    std::vector<std::string> finalLines;
    std::vector<const Download*> live;
    for (auto& download : downloads_) {
      if (download.ended()) {
        if (!download.finalLineShown) finalLines.push_back(download.bar.render(width, labelColumns));
        download.finalLineShown = true;
      } else {
        live.push_back(&download);
      }
    }
    // Those that move come first; the waiting ones keep their order behind.
    std::stable_partition(live.begin(), live.end(), [](const Download* d) { return !d->bar.waiting(); });
    // One row less while paused, for the line that says so.
    const size_t room = static_cast<size_t>(std::max(size.rows - (paused_ ? 2 : 1), 1));
    const size_t bars = live.size() <= room ? live.size() : room - 1;
    std::vector<std::string> rows;
    for (size_t i = 0; i < bars; ++i) rows.push_back(live[i]->bar.render(width, labelColumns));
    if (bars < live.size()) {
      size_t waiting = 0;
      for (size_t i = bars; i < live.size(); ++i) waiting += live[i]->bar.waiting() ? 1 : 0;
      const size_t others = live.size() - bars;
      std::string summary = bars == 0 ? std::to_string(others) + " downloads: "
                                      : "... and " + std::to_string(others) + " more: ";
      summary += std::to_string(others - waiting) + " downloading, " + std::to_string(waiting) + " waiting";
      rows.push_back(fitColumns(summary, width));
    }
    if (paused_) rows.push_back(fitColumns("Paused: press p to resume", width));
    const std::string text = liveArea_.redraw(finalLines, std::move(rows), size.rows, size.columns);
    if (text.empty()) return;
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  }

  int report() {
    if (recover_ && !recoverRefusal_.empty()) {
      std::fprintf(stderr, "nuvrel: nothing was resumed: %s\n", escapeControlCharacters(recoverRefusal_).c_str());
      return 1;
    }
    if (recover_ && downloads_.empty()) {
      std::printf("nuvrel: no download of %s is waiting to be resumed\n",
                  escapeControlCharacters(platform_->bundleId()).c_str());
      return 0;
    }
    size_t failed = 0;
    bool refused = false;
    for (const auto& download : downloads_) {
      if (download.state == Download::State::saved) continue;
      ++failed;
      refused = refused || download.failure == kPhotoAccessRefused;
      std::fprintf(stderr, "nuvrel: %s was not saved: %s\n", escapeControlCharacters(download.shown).c_str(),
                   escapeControlCharacters(download.failure).c_str());
    }
    if (refused) {
      const std::string& bundleId = platform_->bundleId();
      std::fprintf(stderr,
                   "nuvrel: the photo library does not let %s add videos; allow it with:\n"
                   "  nuvrel permission %s authorized --library %s\n",
                   escapeControlCharacters(bundleId).c_str(), escapeControlCharacters(bundleId).c_str(),
                   escapeControlCharacters(platform_->libraryDir()).c_str());
    }
    if (failed == 0) return 0;
    if (downloads_.size() > 1) {
      std::fprintf(stderr, "nuvrel: %zu of %zu videos were not saved\n", failed, downloads_.size());
    }
    return 1;
  }

  std::string album_;
  std::vector<Download> downloads_;
  bool terminal_;
  LiveArea liveArea_;
  std::chrono::steady_clock::time_point lastFrame_;
  std::map<int64_t, JSON> earlyEnds_;
  bool recover_ = false;
  bool keys_ = false;    // the terminal's keys are read (p)
  bool paused_ = false;  // p has paused the downloads
  bool recoverAnswered_ = false;
  std::string recoverRefusal_;

  std::shared_ptr<MainLoopQueue> mainLoop_;
  std::unique_ptr<HostPlatform> platform_;
  std::shared_ptr<BridgeRouter> router_;
  std::shared_ptr<Nuvrel> plugin_;
};

}  // namespace

const char* SaveCommand::usage() {
  return "Usage: nuvrel save URL... --album TITLE [options]\n"
         "\n"
         "Downloads each video and saves it into the album TITLE of the photo library (the album\n"
         "is made when missing), with a progress bar per download. Exits 0 when every video is in\n"
         "the album.\n"
         "\n"
         "Options:\n"
         "  --album TITLE        the album that receives the videos (required)\n"
         "  -H 'Name: value'     a header field sent with each request to the URL's origin\n"
         "                       (repeatable; never to another origin after a redirect)\n"
         "  --filename NAME      the file name of the video (one URL only; default: the last\n"
         "                       part of the URL's path)\n"
         "  --library DIR        the photo library (default $NUVREL_PHOTO_LIBRARY, else\n"
         "                       $XDG_DATA_HOME/nuvrel/PhotoLibrary)\n"
         "  --videos-dir DIR     where the library files its videos, one folder per album\n"
         "                       (default: the one it stores; for a new library DIR/Videos of\n"
         "                       --library, else the user's Videos folder)\n"
         "  --photos-access A    the answer when the library asks for permission: authorized,\n"
         "                       denied, restricted, limited or ask (default: ask on the terminal)\n"
         "  --bundle-id ID       the app the library sees (default org.nuvrel.host)\n"
         "  --data-dir DIR       the app's data folder (default $XDG_DATA_HOME/<bundle id>)\n"
         "  --retries N          further attempts at a download that fails for a while (a lost\n"
         "                       connection, HTTP 503, ...), going on from the bytes already there\n"
         "                       (default 3; 0: the first failure ends the download)\n"
         "  --max-transfers N    the most downloads at once, 1 to 1000 (default 32)\n"
         "  --verbose            the plugin's log lines on standard error\n"
         "  --help               this text\n"
         "\n"
         "At a terminal, the key p pauses the downloads, and p again resumes them.\n";
}

void SaveCommand::checkFilename(const std::string& filename) {
  if (!isStorableFileName(filename)) {
    throw std::invalid_argument("\"" + filename +
                                "\" cannot name a file: give a name without \"/\", other than \".\" and \"..\"");
  }
}

std::string SaveCommand::defaultFilename(const std::string& url) {
  const std::string mend = "; name the file with --filename NAME";
  auto parsed = URL::fromString(url);
  if (!parsed) throw std::invalid_argument("cannot read a file name from " + shownURL(url) + mend);
  const std::string segment = parsed->encodedLastPathComponent();
  const std::string filename = parsed->lastPathComponent();

  if (filename.empty()) throw std::invalid_argument("the path of " + shownURL(url) + " ends without a file name" + mend);
  try {
    checkFilename(filename);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("the path of " + shownURL(url) + " ends in \"" + segment +
                                "\", which cannot name a file" + mend);
  }
  return filename;
}

namespace {

// The options of the app's host that save and resume share, read from the command line.
HostPlatform::Options hostOptionsFrom(const CommandArguments& parsed) {
  HostPlatform::Options options;
  if (auto bundleId = parsed.value("bundle-id")) options.bundleId = *bundleId;
  if (auto dataDir = parsed.value("data-dir")) options.dataDir = *dataDir;
  if (auto library = parsed.value("library")) options.libraryDir = *library;
  if (auto videos = parsed.value("videos-dir")) options.videosDir = *videos;
  if (auto access = parsed.value("photos-access")) options.photosAccess = HostPlatform::photosAccessOption(*access);
  if (auto retries = parsed.value("retries")) options.retries = HostPlatform::retriesOption(*retries);
  if (auto most = parsed.value("max-transfers")) options.maxTransfers = HostPlatform::maxTransfersOption(*most);
  options.prompt = HostPlatform::terminalPrompt();
  if (parsed.flag("verbose")) {
    options.log = std::make_shared<FileDescriptorLogSink>(STDERR_FILENO);
  } else {
    options.log = std::make_shared<DiscardingLogSink>();
  }
  return options;
}

const std::set<std::string> kHostOptions = {"library",       "videos-dir", "data-dir",     "bundle-id",
                                            "photos-access", "retries",    "max-transfers"};

}  // namespace

const char* SaveCommand::resumeUsage() {
  return "Usage: nuvrel resume [options]\n"
         "\n"
         "Takes back the downloads of the app that an earlier run left unfinished (stopped, or\n"
         "ended in any other way), continues each from what it had received, and saves it into\n"
         "its album, with a progress bar per download. Exits 0 when every one is in its album.\n"
         "\n"
         "Options:\n"
         "  --bundle-id ID       the app (default org.nuvrel.host)\n"
         "  --data-dir DIR       the app's data folder (default $XDG_DATA_HOME/<bundle id>)\n"
         "  --library DIR        the photo library (default $NUVREL_PHOTO_LIBRARY, else\n"
         "                       $XDG_DATA_HOME/nuvrel/PhotoLibrary)\n"
         "  --videos-dir DIR     where the library files its videos, one folder per album\n"
         "  --photos-access A    the answer when the library asks for permission (default: ask)\n"
         "  --retries N          further attempts at a download that fails for a while (default 3)\n"
         "  --max-transfers N    the most downloads at once, 1 to 1000 (default 32)\n"
         "  --verbose            the plugin's log lines on standard error\n"
         "  --help               this text\n";
}

int SaveCommand::resume(const std::vector<std::string>& arguments) {
  CommandArguments parsed(arguments, {kHostOptions, {"help", "verbose"}});
  if (parsed.flag("help")) {
    std::fputs(resumeUsage(), stdout);
    return 0;
  }
  if (!parsed.positionals().empty()) {
    throw std::invalid_argument("unexpected argument \"" + parsed.positionals().front() + "\"");
  }
  HostPlatform::Options options = hostOptionsFrom(parsed);
  std::unique_ptr<SaveSession> session;
  try {
    session = std::make_unique<SaveSession>(std::move(options), "", std::vector<Download>{}, true);
  } catch (const std::runtime_error& error) {
    std::fprintf(stderr, "nuvrel: %s\n", escapeControlCharacters(error.what()).c_str());
    return 1;
  }
  int status = session->run();
  session.release();  // as for save: the process ends right after
  return status;
}

JSON SaveCommand::takeHeaders(std::vector<std::string>& arguments) {
  JSON headers = JSON::object();
  std::vector<std::string> rest;
  auto add = [&headers](const std::string& field) {
    const size_t colon = field.find(':');
    if (colon == std::string::npos || colon == 0) {
      throw std::invalid_argument("-H takes a header as 'Name: value'");
    }
    const std::string name = field.substr(0, colon);
    const size_t start = field.find_first_not_of(" \t", colon + 1);
    if (headers.contains(name)) throw std::invalid_argument("the header \"" + name + "\" is given twice");
    headers[name] = start == std::string::npos ? std::string() : field.substr(start);
  };
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--") {
      rest.insert(rest.end(), arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
      break;
    }
    if (argument == "-H" || argument == "--header") {
      if (i + 1 == arguments.size()) throw std::invalid_argument(argument + " needs a value: 'Name: value'");
      add(arguments[++i]);
    } else if (argument.rfind("-H", 0) == 0) {
      add(argument.substr(2));
    } else if (argument.rfind("--header=", 0) == 0) {
      add(argument.substr(9));
    } else {
      rest.push_back(argument);
    }
  }
  arguments = std::move(rest);
  // Refused here as the plugin would refuse them, before anything starts.
  if (auto parsed = RequestHeaders::fromJSON(headers); parsed.problem) throw std::invalid_argument(*parsed.problem);
  return headers;
}

int SaveCommand::run(const std::vector<std::string>& givenArguments) {
  std::vector<std::string> arguments = givenArguments;
  const JSON headers = takeHeaders(arguments);
  std::set<std::string> valued = kHostOptions;
  valued.insert({"album", "filename"});
  CommandArguments parsed(arguments, {valued, {"help", "verbose"}});
  if (parsed.flag("help")) {
    std::fputs(usage(), stdout);
    return 0;
  }
  const auto& urls = parsed.positionals();
  if (urls.empty()) throw std::invalid_argument("give the URL of at least one video");
  auto album = parsed.value("album");
  if (!album) throw std::invalid_argument("--album TITLE is missing: name the album that receives the videos");
  auto filename = parsed.value("filename");
  if (filename && urls.size() > 1) {
    throw std::invalid_argument("--filename names one video; give one URL with it, or leave it out");
  }
  if (filename) checkFilename(*filename);

  std::vector<Download> downloads;
  for (const auto& url : urls) {
    auto parsedURL = URL::fromString(url);
    if (!parsedURL || !parsedURL->isHTTPFamily()) {
      throw std::invalid_argument(inQuotes(shownURL(url)) + " is not an http or https URL");
    }
    downloads.emplace_back(url, filename ? *filename : defaultFilename(url), "save-" + std::to_string(downloads.size() + 1));
    downloads.back().headers = headers;
  }

  HostPlatform::Options options = hostOptionsFrom(parsed);

  std::unique_ptr<SaveSession> session;
  try {
    session = std::make_unique<SaveSession>(std::move(options), *album, std::move(downloads));
  } catch (const std::runtime_error& error) {
    std::fprintf(stderr, "nuvrel: %s\n", escapeControlCharacters(error.what()).c_str());
    return 1;
  }
  int status = session->run();
  // The platform's threads may still hold on to the session's services: it stays for the rest
  // of the process, which ends right after.
  session.release();
  return status;
}

}  // namespace nuvrel

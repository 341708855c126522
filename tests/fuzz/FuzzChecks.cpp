// SPDX-License-Identifier: MIT
#include "fuzz/FuzzChecks.h"

#include <curl/curl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "engine/DownloadManager.h"
#include "engine/DownloadReason.h"
#include "engine/stream/HLSPlaylist.h"
#include "plugin/TaskSnapshot.h"
#include "fuzz/PluginOnFakes.h"
#include "platform/URL.h"
#include "platform/media/Mp4Headers.h"

namespace nuvrel {
namespace {

// Runs fuzz input through parts of the plugin and tests rules that must hold whatever the bytes
// are. Each public check returns an empty string when they hold, or a text naming the broken rule.
// routerLines feeds whole message lines to a plugin on fakes, callOptions goes straight to one
// method, and the others exercise URL handling, snapshot writing and the two media parsers. The
// helpers before them judge outgoing messages, files and URLs independently of the code under
// test, several by asking libcurl directly.
constexpr size_t kMaxLines = 32;
// Has to match the router's own limit: with another depth here, a deep message would be judged by
// a different parse than the one that was answered.
constexpr int kMaxNesting = 64;
const std::string kBody = "not a video, but the fake library takes any file";

// Quotes input for a failure text. JSON escaping makes control bytes visible, and the replace
// handler copes with invalid UTF-8, including a character split by the cut at 200 bytes.
std::string shown(std::string_view text) {
  std::string out = JSON(std::string(text.substr(0, 200))).dump(-1, ' ', false, JSON::error_handler_t::replace);
  return text.size() > 200 ? out + "..." : out;
}

// The message as a host would parse it, with nesting cut where the router cuts it, so that a
// deep input cannot overflow this check's own stack.
JSON parseLikeTheRouter(std::string_view text) {
  // The outermost container is reported at depth 0, so 64 nested levels are kept and the 65th is
  // dropped.
  auto guard = [](int depth, JSON::parse_event_t event, JSON&) {
    bool opens = event == JSON::parse_event_t::object_start || event == JSON::parse_event_t::array_start;
    return !(opens && depth >= kMaxNesting);
  };
  try {
    return JSON::parse(text.begin(), text.end(), guard, /*allow_exceptions=*/true);
  } catch (const std::exception&) {
    // A discarded value is not an object, so callers testing is_object() treat unparsable text
    // like any other unusable message.
    return JSON(JSON::value_t::discarded);
  }
}

// A missing, empty or non-string callId counts as none, since the answer could not be matched to a
// call by it.
std::optional<std::string> usableCallId(const JSON& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("callId");
  if (it == message.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// A snapshot is flat, with only strings and integers: {"id": 3} passes, {"id": 3.5} and {"id":
// null} do not. An empty object passes too, so callers that need a certain field test for it
// themselves.
bool isSnapshot(const JSON& value) {
  if (!value.is_object()) return false;
  for (const auto& [key, field] : value.items()) {
    if (!field.is_string() && !field.is_number_integer()) return false;
  }
  return true;
}

// What a message must look like on its way out, whatever came in.
std::string badMessage(const JSON& message) {
  // The serialized line is judged rather than the JSON value, because it is the line that the host
  // receives. A line break inside a string has to arrive escaped, or it would split the message in
  // two.
  std::string line = BridgeRouter::serialize(message);
  if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) {
    return "a message is not one line: " + shown(line);
  }
  // With exceptions off, bad text gives a discarded value, which fails the is_object() test below.
  JSON back = JSON::parse(line, nullptr, false);
  if (!back.is_object() || !back.contains("type") || !back["type"].is_string()) {
    return "a message does not read back as a typed object: " + shown(line);
  }
  const std::string type = back["type"];
  if (type == "error" || type == "reject") {
    if (!back.contains("message") || !back["message"].is_string() || back["message"].get<std::string>().empty()) {
      return "a " + type + " without a message: " + shown(line);
    }
    // The complete list of accepted codes: one added to the plugin must be added here too, or its
    // messages are reported as broken.
    static const std::set<std::string> codes = {"INVALID_MESSAGE", "INVALID_ARGUMENT", "INVALID_URL",
                                                "NOT_FOUND",       "PERMISSION_DENIED", "INTERNAL"};
    if (!back.contains("code") || !back["code"].is_string() || codes.count(back["code"].get<std::string>()) == 0) {
      return "a " + type + " without a known code: " + shown(line);
    }
  } else if (type == "resolve") {
    // A resolve may come without data, but data that is present must be an object.
    if (back.contains("data") && !back["data"].is_object()) return "resolved with data that is no object: " + shown(line);
  } else if (type == "event") {
    if (back.value("plugin", "") != "Nuvrel") return "an event of another plugin: " + shown(line);
    const std::string name = back.value("event", "");
    if (name == "downloadComplete") {
      // On this non-const copy, operator[] inserts null for a missing key, so an event without
      // data fails the test as well.
      if (!isSnapshot(back["data"])) return "a downloadComplete that is no snapshot: " + shown(line);
    } else if (name == "downloadProgress") {
      if (!back["data"].is_object()) return "a downloadProgress without its map: " + shown(line);
      for (const auto& [id, snapshot] : back["data"].items()) {
        if (!isSnapshot(snapshot)) return "a downloadProgress entry that is no snapshot: " + shown(line);
      }
    } else {
      return "an unknown event: " + shown(line);
    }
  } else {
    return "an unknown message type: " + shown(line);
  }
  return "";
}

// Tells answers from events. An "error" counts although it names no call, because a line that
// cannot be tied to a call must still get one answer.
bool isAnswer(const JSON& message) {
  const std::string type = message.value("type", "");
  return type == "resolve" || type == "reject" || type == "error";
}

std::string documentsOnly(const PluginOnFakes& host) {
  for (const auto& file : host.filesBelowRoot()) {
    // rfind with position 0 is a starts-with test. The slash belongs to the prefix, so
    // "Documents2/a" is reported.
    if (file.rfind("Documents/", 0) != 0 && file.rfind("transfers/", 0) != 0) {
      return "a file outside the documents and transfer folders: " + shown(file);
    }
  }
  return "";
}

// The password of a URL text as libcurl reads it; nothing when there is none.
std::optional<std::string> passwordOf(const std::string& text) {
  CURLU* handle = curl_url();
  if (!handle) return std::nullopt;
  std::optional<std::string> password;
  // The flag lets libcurl parse schemes it has no support for, so a password in such a URL is
  // found too.
  if (curl_url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* value = nullptr;
    if (curl_url_get(handle, CURLUPART_PASSWORD, &value, 0) == CURLUE_OK && value != nullptr) {
      password = std::string(value);
      curl_free(value);
    }
  }
  curl_url_cleanup(handle);
  return password;
}

// The path of a URL text as written (still percent-encoded), and a percent-decoded text.
std::string encodedPathOf(const std::string& text) {
  std::string path;
  if (CURLU* handle = curl_url()) {
    char* value = nullptr;
    // No decoding flag is passed to curl_url_get, so "%2F" in a segment stays distinct from a
    // separating "/". On failure the path stays empty.
    if (curl_url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_PATH, &value, 0) == CURLUE_OK && value != nullptr) {
      path = value;
      curl_free(value);
    }
    curl_url_cleanup(handle);
  }
  return path;
}

std::string decoded(const std::string& text) {
  int length = 0;
  // The length comes from libcurl because "%00" decodes to a NUL byte, where a plain C string
  // would end.
  char* value = curl_easy_unescape(nullptr, text.c_str(), static_cast<int>(text.size()), &length);
  if (value == nullptr) return {};
  std::string result(value, static_cast<size_t>(length));
  curl_free(value);
  return result;
}

bool isHttpScheme(const std::optional<URL>& url) {
  return url && (url->scheme() == "http" || url->scheme() == "https");
}

// The limit counts bytes, not characters: 128 two-byte characters make 256 bytes and are too long.
// checkSaveVideo uses this both ways, reporting a usable name that was refused and an unusable one
// that was taken.
bool isUsableFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 255 && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The call's settlements, counted.
struct Settlements {
  int count = 0;
  CallSettlement last;
};

// The handler shares ownership of the record, so a settlement that comes after the check has
// returned still writes to live memory.
BridgeCallRef recordedCall(const std::string& method, JSON options, const std::shared_ptr<Settlements>& settled) {
  return std::make_shared<BridgeCall>("f1", method, std::move(options), [settled](const CallSettlement& s) {
    ++settled->count;
    settled->last = s;
  });
}

// Makes one saveVideo call and holds its outcome against the options. A rejection needs a known
// message with its matching code and must have started nothing. A resolved call must have started
// one transfer, which is then finished so that the file can be followed through the documents
// folder into the library.
std::string checkSaveVideo(PluginOnFakes& host, const JSON& options) {
  auto settled = std::make_shared<Settlements>();
  const size_t tasksBefore = host.fake.sessions->tasks().size();
  host.plugin->invokeMethod("saveVideo", recordedCall("saveVideo", options, settled));
  // No queue has been drained yet, so the call must settle before invokeMethod returns. A late
  // settlement counts as 0 here, a repeated one as 2.
  if (settled->count != 1) return "saveVideo settled " + std::to_string(settled->count) + " times";

  // Reads an option only if it is a string; {"url": 5} is treated like a missing url.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = options.find(key);
    if (it == options.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto url = text("url");
  const auto album = text("album");
  const auto filename = text("filename");
  const auto& outcome = settled->last;
  const bool resolved = outcome.kind == CallSettlement::Kind::resolve;
  const size_t tasksMade = host.fake.sessions->tasks().size() - tasksBefore;
  // A copy of the list, so the task examined further down stays alive even if the manager drops it
  // when the transfer ends.
  const auto registered = host.plugin->downloadManager()->getDownloads();

  if (!resolved) {
    // Ties each rejection text to its code. A reworded or new message in the plugin needs a
    // matching entry here.
    static const std::map<std::string, RejectCode> known = {
        {"Must provide the data path", RejectCode::invalidArgument},
        {"Must provide the album", RejectCode::invalidArgument},
        {"Must provide filename", RejectCode::invalidArgument},
        {"Invalid file name", RejectCode::invalidArgument},
        {"Invalid download URL.", RejectCode::invalidUrl}};
    auto expected = known.find(outcome.message);
    if (expected == known.end()) return "saveVideo rejected with an unknown message: " + shown(outcome.message);
    if (outcome.code != expected->second) {
      return "saveVideo rejected " + shown(outcome.message) + " with the code " + rejectCodeName(outcome.code);
    }
    if (tasksMade != 0 || !registered.empty()) return "a rejected saveVideo started a download";
    // The opposite direction: this message is right only for a name that really is unusable, so
    // refusing "clip.mp4" is reported.
    if (outcome.message == "Invalid file name" && filename && isUsableFileName(*filename)) {
      return "a usable file name was refused: " + shown(*filename);
    }
    if (outcome.message == "Invalid download URL." && url && isHttpScheme(URL::fromString(*url))) {
      return "an http(s) URL was refused: " + shown(*url);
    }
    return "";
  }

  // Resolved: the download runs with the very strings it was given.
  if (!url || !album || !filename) return "saveVideo resolved without its three strings";
  if (!isUsableFileName(*filename)) return "saveVideo took the file name " + shown(*filename);
  if (tasksMade != 1 || registered.size() != 1) return "a resolved saveVideo did not start exactly one download";
  auto transfer = host.fake.sessions->lastTask();
  auto request = transfer->originalRequest();
  if (!request || !request->url || (request->url->scheme() != "http" && request->url->scheme() != "https")) {
    return "a transfer was made for a URL that is not http(s): " + shown(*url);
  }
  const auto& task = registered.front();
  if (task->url() != *url || task->snapshot().album != album || task->snapshot().filename != filename) {
    return "the download does not carry the strings of the call";
  }
  // Absent data becomes null, which isSnapshot refuses. That test has to come first, because
  // value() throws on anything but an object.
  const JSON& data = outcome.data.value_or(JSON());
  if (!isSnapshot(data) || data.value("filename", "") != *filename || data.value("status", "") != "STATUS_RUNNING") {
    return "saveVideo resolved with " + shown(data.dump());
  }

  // The transfer ends: the file must land in the documents folder, under its name.
  host.fake.sessions->succeed(transfer, kBody);
  // Only the delegate queue is drained, so the file's place can be examined before the full drain
  // below, after which no file may be left under the root.
  host.fake.dispatcher->drain(transfer->session()->delegateQueue());
  auto location = task->snapshot().location;
  if (!location) return "a finished download has no location";
  std::filesystem::path placed(location->path());
  // The comparison is textual, so the configured folder is first made absolute and rid of "." and
  // ".." parts.
  if (placed.parent_path() != std::filesystem::absolute(host.fake.documentsDirectory).lexically_normal()) {
    return "a finished download landed outside the documents folder: " + shown(placed.string());
  }
  if (placed.filename().string() != *filename) return "a finished download landed under another name";
  host.drain();
  if (std::string problem = documentsOnly(host); !problem.empty()) return problem;
  if (!host.filesBelowRoot().empty()) return "the saved file was left behind: " + shown(host.filesBelowRoot().front());
  auto assets = host.library->assets();
  if (assets.size() != 1 || assets.front().fileName != *filename || assets.front().contents != kBody) {
    return "the saved asset is not the downloaded file";
  }
  return "";
}

// No download has been started on this host, so a valid id names none; cancel must still resolve
// and repeat that id. Anything but an integer that fits int64_t must be rejected.
std::string checkCancel(PluginOnFakes& host, const JSON& options) {
  auto settled = std::make_shared<Settlements>();
  host.plugin->invokeMethod("cancel", recordedCall("cancel", options, settled));
  if (settled->count != 1) return "cancel settled " + std::to_string(settled->count) + " times";
  std::optional<int64_t> id;
  if (auto it = options.find("id"); it != options.end() && it->is_number_integer()) {
    // The JSON library keeps non-negative integers as unsigned. 9223372036854775807 still fits,
    // while 9223372036854775808 would turn negative when converted, so it counts as no id.
    if (it->is_number_unsigned()) {
      if (it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) id = it->get<int64_t>();
    } else {
      id = it->get<int64_t>();
    }
  }
  const auto& outcome = settled->last;
  if (!id) {
    if (outcome.kind != CallSettlement::Kind::reject || outcome.message != "No such download" ||
        outcome.code != RejectCode::invalidArgument) {
      return "cancel without an integer id was not rejected with INVALID_ARGUMENT \"No such download\"";
    }
    return "";
  }
  if (outcome.kind != CallSettlement::Kind::resolve || !outcome.data || *outcome.data != JSON{{"id", *id}}) {
    return "cancel of " + std::to_string(*id) + " did not resolve with that id";
  }
  return "";
}

}  // namespace

// Sends up to kMaxLines lines to one host, so that later lines meet the state left by earlier
// ones. Each must get exactly one answer. Afterwards the remaining transfers are finished, and
// everything sent and every file left is examined.
std::string FuzzChecks::routerLines(std::string_view input) {
  std::vector<std::string_view> lines;
  while (lines.size() < kMaxLines) {
    size_t end = input.find('\n');
    // Without a line break, end is npos and substr takes the whole rest. "a" followed by a line
    // break gives two lines, "a" and an empty one, and empty input gives one empty line.
    lines.push_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }

  PluginOnFakes host;
  std::map<int64_t, int> completions;
  std::set<int64_t> started;
  for (std::string_view line : lines) {
    const size_t before = host.sentCount();
    host.router->handleMessage(line);
    auto sent = host.sent();
    std::vector<JSON> answers;
    for (size_t i = before; i < sent.size(); ++i) {
      // Events may be sent while a line is handled, so only answers are counted.
      if (isAnswer(sent[i])) answers.push_back(sent[i]);
    }
    // Checked before the queues are drained: the answer has to be sent while handleMessage runs.
    if (answers.size() != 1) {
      return std::to_string(answers.size()) + " answers to the line " + shown(line);
    }
    const JSON& answer = answers.front();
    const JSON parsed = parseLikeTheRouter(line);
    const auto callId = usableCallId(parsed);
    // JSON that holds a value the library cannot hold (a number out of range, a lone surrogate)
    // is refused as the call it names, when the router can still tell which call that is.
    const bool unrepresentable = parsed.is_discarded() && answer["type"] == "reject" &&
                                 answer.value("message", "").rfind("Message holds a value that cannot be represented", 0) == 0;
    // A usable callId must come back in a resolve or reject. "error" is kept for lines that name
    // no call.
    if (callId) {
      if (answer["type"] == "error" || answer.value("callId", "") != *callId) {
        return "the line " + shown(line) + " was answered with " + shown(answer.dump());
      }
    } else if (answer["type"] != "error" && !unrepresentable) {
      return "a line without a usable callId was answered with " + shown(answer.dump());
    }
    // A resolve carrying both id and status is taken as a started download. The resolve of cancel
    // holds only an id, so it adds nothing.
    if (answer["type"] == "resolve" && answer.contains("data") && answer["data"].contains("id") &&
        answer["data"].contains("status")) {
      if (answer["data"]["id"].is_number_integer()) started.insert(answer["data"]["id"].get<int64_t>());
    }
    // Runs the queued work, then what falls due within a second, then what that queued in turn,
    // before the next line arrives.
    host.drain();
    host.fake.dispatcher->advanceBy(std::chrono::seconds(1));
    host.drain();
  }
  // Must come before the messages are examined, so that the events caused by these endings are
  // judged as well.
  host.finishEveryTransfer(kBody);

  for (const auto& message : host.sent()) {
    if (std::string problem = badMessage(message); !problem.empty()) return problem;
    if (message["type"] == "event" && message["event"] == "downloadComplete") {
      const JSON& id = message["data"]["id"];
      if (!id.is_number_integer()) return "a downloadComplete without an integer id";
      if (started.count(id.get<int64_t>()) == 0) return "a downloadComplete for a download never started";
      // The count reaches 2 on a repeated event for the same id. A started download with no such
      // event is not reported.
      if (++completions[id.get<int64_t>()] > 1) return "two downloadComplete events for " + id.dump();
    }
  }
  if (std::string problem = documentsOnly(host); !problem.empty()) return problem;

  // Whatever came before, the plugin still answers and can be emptied.
  const size_t before = host.sentCount();
  host.router->handleMessage(R"({"type":"call","callId":"end1","plugin":"Nuvrel","method":"cancelAllDownloads"})");
  host.router->handleMessage(R"({"type":"call","callId":"end2","plugin":"Nuvrel","method":"getActiveDownloads"})");
  auto sent = host.sent();
  // The size test guards the two indexes. The answers must follow each other directly, the first
  // without data and the second with an empty object, so no event may come between them.
  if (sent.size() < before + 2 || sent[before] != JSON{{"type", "resolve"}, {"callId", "end1"}} ||
      sent[before + 1] != JSON{{"type", "resolve"}, {"callId", "end2"}, {"data", JSON::object()}}) {
    return "after the input, cancelAllDownloads and getActiveDownloads did not answer as they should";
  }
  return "";
}

// The first byte chooses the run: bit 0 picks cancel over saveVideo, bit 1 picks raw fields over
// JSON text, and in raw mode bits 2 to 4 leave out url, album and filename. So 0x12 is a saveVideo
// with raw fields and no filename.
std::string FuzzChecks::callOptions(std::string_view input) {
  if (input.empty()) return "";
  const unsigned char mode = static_cast<unsigned char>(input.front());
  input.remove_prefix(1);
  const bool cancel = (mode & 1) != 0;
  const bool rawFields = (mode & 2) != 0;

  JSON options = JSON::object();
  if (rawFields) {
    // Bytes JSON text cannot carry (NUL, invalid UTF-8) reach the call this way.
    static const char* const keys[] = {"url", "album", "filename"};
    for (size_t field = 0; field < 3; ++field) {
      // Byte 0x01 separates the fields. A field left out by its bit still uses up its part, and
      // fields after the end of the input stay missing: two parts set url and album but no
      // filename.
      size_t end = input.find('\x01');
      if ((mode & (4u << field)) == 0) options[keys[field]] = std::string(input.substr(0, end));
      if (end == std::string_view::npos) break;
      input.remove_prefix(end + 1);
    }
    // Raw fields never include an id, so there is nothing here for cancel to test.
    if (cancel) return "";
  } else {
    options = parseLikeTheRouter(input);
    if (!options.is_object()) return "";
  }

  PluginOnFakes host;
  return cancel ? checkCancel(host, options) : checkSaveVideo(host, options);
}

// The first line is the URL text and the rest is a path component to append, "clip.mp4" if there
// is no line break. The URL's own properties are tested first, then the same text is given to a
// download manager.
std::string FuzzChecks::urlText(std::string_view input) {
  size_t lineBreak = input.find('\n');
  const std::string text(input.substr(0, lineBreak));
  const std::string component =
      lineBreak == std::string_view::npos ? std::string("clip.mp4") : std::string(input.substr(lineBreak + 1));

  auto url = URL::fromString(text);
  if (url) {
    const std::string& absolute = url->absoluteString();
    // The transfer service fetches the normal form of a download's URL: it must name the same URL.
    // (libcurl prints some file: texts in a form it then refuses; no download uses those.)
    auto again = URL::fromString(absolute);
    // Parsing the normal form must give that same form again.
    const bool fixedPoint = again && again->absoluteString() == absolute;
    if (isHttpScheme(url) && !fixedPoint) return "the normal form is no fixed point: " + shown(absolute);
    // From here on such a text counts as no URL, which also means that no download may start for
    // it below.
    if (!fixedPoint) url.reset();
  }
  if (url) {
    const std::string& absolute = url->absoluteString();
    const std::string& scheme = url->scheme();
    if (scheme.empty() || absolute.rfind(scheme + ":", 0) != 0) return "the scheme does not lead the URL: " + shown(absolute);
    for (char c : scheme) {
      if (c >= 'A' && c <= 'Z') return "the scheme is not in lower case: " + shown(absolute);
    }

    const std::string redacted = url->redactedString();
    if (!URL::fromString(redacted)) return "the redacted form is no URL: " + shown(redacted);
    auto password = passwordOf(absolute);
    if (passwordOf(redacted)) return "the redacted form keeps a password: " + shown(redacted);
    // Redaction may alter only URLs that have a password; the others must come back byte for byte.
    if (!password && redacted != absolute) return "a URL without password was changed by redaction: " + shown(absolute);

    // A path with an encoded NUL has no local form (path() gives none), so nothing is appended.
    const bool nulInPath = absolute.find("%00") != std::string::npos;
    if (!nulInPath && !component.empty() && component != "." && component != ".." &&
        component.find('\0') == std::string::npos) {
      URL appended = url->appendingPathComponent(component);
      // The component becomes one more segment of the path as the URL writes it (an encoded
      // "/" at the end of the base is part of its last segment, not a separator).
      std::string base = encodedPathOf(absolute);
      // For a path "/a" the base becomes "/a/", so appending "b c" must give the path "/a/b c".
      // The base is decoded for the comparison because path() is in decoded form.
      if (base.empty() || base.back() != '/') base.push_back('/');
      if (appended.scheme() != scheme || appended.path() != decoded(base) + component) {
        return "appending " + shown(component) + " to " + shown(absolute) + " gave " + shown(appended.absoluteString());
      }
    }
  }

  FakePlatform fake;
  auto manager = std::make_shared<DownloadManager>();
  auto task = manager->startDownloadFileBy(text, "Album", "clip.mp4", nullptr);
  // A download must start exactly when the text is a usable http(s) URL, so both branches can
  // report a failure.
  if (task) {
    if (!isHttpScheme(url)) return "a download was started for " + shown(text);
    auto request = fake.sessions->lastTask()->originalRequest();
    if (!request || !request->url || !isHttpScheme(request->url)) return "the transfer's URL is not http(s)";
  } else if (isHttpScheme(url)) {
    return "no download was started for the http(s) URL " + shown(text);
  }
  const std::string prefix = "starting download ";
  for (const auto& line : fake.log->lines()) {
    // The text after the prefix is read as a URL, and a password found there means that the log
    // line was not redacted.
    if (line.rfind(prefix, 0) == 0 && passwordOf(line.substr(prefix.size()))) {
      return "a log line shows a password: " + shown(line);
    }
  }
  // Work that is still queued runs here, while the manager and the fake platform exist.
  manager->cancelAll();
  fake.dispatcher->drainAll();
  return "";
}

// Builds up to 64 tasks from the input and requires the direct text writer to give the same bytes
// as serializing the JSON built from the same tasks. Each line is a record: a flag byte, eight
// bytes of number, the file name and, after a tab, an error message.
std::string FuzzChecks::snapshotText(std::string_view input) {
  static const DownloadStatus kStatuses[] = {DownloadStatus::unknown,   DownloadStatus::queued,
                                             DownloadStatus::downloading, DownloadStatus::paused,
                                             DownloadStatus::completed, DownloadStatus::failed};
  std::vector<DownloadTaskRef> tasks;
  size_t start = 0;
  // start may equal the size, where substr gives an empty record. After the last record it is size
  // + 1, which ends the loop.
  while (start <= input.size() && tasks.size() < 64) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view record = input.substr(start, end - start);
    start = end + 1;
    // Too short for the flags and the number. A line-break byte among the number bytes also ends a
    // record early.
    if (record.size() < 9) continue;
    const auto flags = static_cast<unsigned char>(record[0]);
    uint64_t raw = 0;
    // Goes from the last byte to the first, so the number is little-endian: bytes 01 02 followed
    // by six zeros give 0x0201, or 513.
    for (int i = 8; i >= 1; --i) raw = (raw << 8) | static_cast<unsigned char>(record[static_cast<size_t>(i)]);
    std::string_view rest = record.substr(9);
    const size_t tab = rest.find('\t');
    std::optional<std::string> filename;
    // Flag 0x80 leaves the name out altogether, which is a different case from an empty name.
    if (!(flags & 0x80)) filename = std::string(rest.substr(0, tab));
    auto task = std::make_shared<DownloadTask>(static_cast<int64_t>(raw), "http://127.0.0.1:9/v.mp4", "A", filename);
    // The status comes from the whole flag byte, so it is tied to the other flags: 0x20 is 32, and
    // 32 % 6 = 2 selects downloading.
    task->update([&](DownloadTask::Fields& fields) { fields.status = kStatuses[flags % 6]; });
    // Subtracting 5 also yields negative counts: raw 8 becomes 1 - 5 = -4.
    task->update([&](DownloadTask::Fields& fields) { fields.bytesDownloaded = static_cast<int64_t>(raw >> 3) - 5; });
    task->update([&](DownloadTask::Fields& fields) { fields.totalBytes = (flags & 0x40) ? -1 : static_cast<int64_t>(raw ^ 0x5555); });
    // A tab takes precedence over flag 0x20, so a record with both gets the error and not the
    // cancellation.
    if (tab != std::string_view::npos) {
      task->update([&](DownloadTask::Fields& fields) { fields.reason = DownloadReason::error(makeError("", 0, std::string(rest.substr(tab + 1)))); });
    } else if (flags & 0x20) {
      task->update([&](DownloadTask::Fields& fields) { fields.reason = DownloadReason::cancelled(); });
    }
    tasks.push_back(std::move(task));
  }

  // Invalid UTF-8 in a name or message is replaced rather than thrown on. The direct writer must
  // replace it the same way, since the texts are compared byte for byte.
  auto serialized = [](const JSON& value) { return value.dump(-1, ' ', false, JSON::error_handler_t::replace); };
  const std::string text = TaskSnapshotMap::text(tasks);
  if (text != serialized(TaskSnapshotMap::make(tasks))) return "the map's text is not the serialized map: " + text;
  if (JSON::parse(text, nullptr, false).is_discarded()) return "the map's text is not JSON: " + text;
  for (const auto& task : tasks) {
    for (auto form : {TaskSnapshotForm::full, TaskSnapshotForm::shortForm, TaskSnapshotForm::minimal}) {
      std::string one;
      TaskSnapshot::write(one, *task, form);
      if (one != serialized(TaskSnapshot::make(*task, form))) return "a snapshot's text is not the serialized one: " + one;
    }
  }
  return "";
}

// Reads the same bytes from memory and through a file descriptor; both readings must agree in
// verdict, size and duration. The range limits apply only to an answer that says video.
std::string FuzzChecks::mp4Headers(std::string_view input) {
  using Verdict = Mp4Headers::Verdict;
  Mp4Headers::Answer answer = Mp4Headers::read(input);
  if (answer.verdict == Verdict::video) {
    if (answer.width < 1 || answer.width > 65535 || answer.height < 1 || answer.height > 65535) {
      return "a video of " + std::to_string(answer.width) + "x" + std::to_string(answer.height);
    }
    if (answer.durationMicroseconds < 0) return "a negative duration";
  }
  // An anonymous in-memory file, so no path has to be chosen or removed. If it cannot be made, the
  // input is not to blame and nothing is reported.
  int fd = memfd_create("mp4", MFD_CLOEXEC);
  if (fd < 0) return "";
  bool written = ::write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
  Mp4Headers::Answer fromFile = Mp4Headers::read(fd, static_cast<int64_t>(input.size()));
  ::close(fd);
  // After a failed or short write the file does not hold the input, so the two answers cannot be
  // compared. The test waits until the descriptor is closed.
  if (!written) return "";
  if (fromFile.verdict != answer.verdict || fromFile.width != answer.width || fromFile.height != answer.height ||
      fromFile.durationMicroseconds != answer.durationMicroseconds) {
    return "the file's answer differs from the memory's";
  }
  return "";
}

// A refusal must give its reason. An accepted playlist must stay within the limits and hold only
// URIs, byte ranges and durations that a download can use.
std::string FuzzChecks::hlsPlaylist(std::string_view input) {
  // Kept small so that short inputs can reach the bounds: 65 segments are already one too many.
  HLSPlaylist::Limits limits;
  limits.maxBytes = 32 * 1024;
  limits.maxLineLength = 2048;
  limits.maxSegments = 64;
  limits.maxVariants = 16;
  // Gives relative URIs something to resolve against: "c.ts" becomes the path /a/b/c.ts, without
  // the query.
  const URL base = *URL::fromString("http://127.0.0.1:8/a/b/index.m3u8?x=1");
  auto result = HLSPlaylist::parse(std::string(input), base, limits);
  if (auto* problem = std::get_if<std::string>(&result)) {
    if (problem->empty()) return "a refusal without a reason";
    return "";
  }
  const auto& playlist = std::get<HLSPlaylist>(result);
  // Being http(s) is not enough: the URL's text must also parse again.
  auto isDownloadURL = [](const URL& url) { return url.isHTTPFamily() && URL::fromString(url.absoluteString()); };
  if (playlist.kind() == HLSPlaylist::Kind::master) {
    if (playlist.variants().empty() || playlist.variants().size() > limits.maxVariants) return "variant count out of bounds";
    for (const auto& variant : playlist.variants()) {
      if (!isDownloadURL(variant.uri)) return "a variant URI is no download URL: " + shown(variant.uri.absoluteString());
    }
    for (const auto& rendition : playlist.audioRenditions()) {
      if (rendition.uri && !isDownloadURL(*rendition.uri)) return "an audio URI is no download URL";
    }
    auto chosen = playlist.chooseVariant(std::nullopt);
    if (!chosen) return "a master playlist with variants chose none";
    for (const auto& variant : playlist.variants()) {
      // The comparison is strict, so any of several variants that share the highest bandwidth may
      // be chosen.
      if (variant.bandwidth > chosen->bandwidth) return "the chosen variant is not of the highest bandwidth";
    }
    // Having no audio for the variant is allowed. A rendition that is returned needs a URI of its
    // own and the variant's group.
    if (auto audio = playlist.audioFor(*chosen); audio && (!audio->uri || audio->groupId != chosen->audioGroup)) {
      return "the chosen audio is not of the variant's group";
    }
    return "";
  }
  if (playlist.segments().empty() || playlist.segments().size() > limits.maxSegments) return "segment count out of bounds";
  if (playlist.map() && !isDownloadURL(playlist.map()->uri)) return "the map URI is no download URL";
  for (const auto& segment : playlist.segments()) {
    if (!isDownloadURL(segment.uri)) return "a segment URI is no download URL: " + shown(segment.uri.absoluteString());
    if (segment.key && !isDownloadURL(segment.key->uri)) return "a key URI is no download URL";
    // Requires that offset + length fits int64_t, without computing a sum that could overflow. The
    // length is tested first, so the subtraction stays in range; an offset of INT64_MAX with
    // length 1 is reported.
    if (segment.range && (segment.range->length <= 0 || segment.range->offset < 0 ||
                          segment.range->offset > INT64_MAX - segment.range->length)) {
      return "a byte range out of bounds";
    }
    // Written as a negation so that NaN is reported too; duration < 0 would be false for it.
    if (!(segment.duration >= 0)) return "a negative duration";
  }
  return "";
}

}  // namespace nuvrel

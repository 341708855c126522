// SPDX-License-Identifier: MIT
// The C API of libnuvrel (include/nuvrel/nuvrel.h) over EmbeddedHost. No exception leaves it.

#include "nuvrel/nuvrel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "sdk/CallbackLogSink.h"
#include "sdk/runtime/EmbeddedHost.h"
#include "sdk/SizedStruct.h"

// The header's version is the project's (CMakeLists.txt): one place to change it.
static_assert(NUVREL_VERSION_MAJOR == NUVREL_PROJECT_VERSION_MAJOR && NUVREL_VERSION_MINOR == NUVREL_PROJECT_VERSION_MINOR &&
                  NUVREL_VERSION_PATCH == NUVREL_PROJECT_VERSION_PATCH,
              "include/nuvrel/nuvrel.h names another version than project() in CMakeLists.txt");

// Keeps the log callback and its user data a second time, beside the copy captured in the host's
// log sink, so that refusedInsideCallback can call on_log directly with the handle alone.
struct NuvrelHost {
  std::unique_ptr<nuvrel::EmbeddedHost> host;
  NuvrelLogCallback onLog = nullptr;
  void* logUserData = nullptr;
};

// One open question, owned by the app from the moment on_permission receives it until
// nuvrel_permission_request_answer deletes it. It must be answered at most once, since the pointer
// dangles afterwards. An answer given after the host has gone only frees the request: the host
// denied its open questions while going down.
struct NuvrelPermissionRequest {
  std::function<void(bool)> answer;
};

namespace {

// The name of the host's callback that runs on this thread, if one does. The host cannot be freed
// inside it: freeing joins the threads and ends the loop that run the callbacks, this one's too.
thread_local const char* runningCallback = nullptr;

// Marks a callback of the host's as running on this thread while it lives.
class InCallback {
 public:
  // Keeps the pointer, not a copy of the text, so `name` must outlive the object; the callers pass
  // literals.
  explicit InCallback(const char* name) : outer_(runningCallback) { runningCallback = name; }
  ~InCallback() { runningCallback = outer_; }
  InCallback(const InCallback&) = delete;
  InCallback& operator=(const InCallback&) = delete;

 private:
  // The mark to put back, so that callbacks can nest. If on_message calls nuvrel_host_free, the
  // mark goes from "on_message" to "on_log" for the refusal line and back to "on_message"
  // afterwards.
  const char* outer_;
};

// nuvrel_host_free(_keeping_downloads) inside a callback: refused, with a line that says why,
// through on_log (unless on_log is the callback) or else on standard error.
bool refusedInsideCallback(const NuvrelHost* host, const char* function) {
  // The mark is per thread: a free from another thread passes this test even while a callback runs
  // elsewhere.
  if (!runningCallback) return false;
  const std::string text = std::string(function) + " was called inside the host's " + runningCallback +
                           " callback and is refused: the host cannot be taken down while it runs one of its callbacks; "
                           "the host stays alive. Free it after the callback has returned (from an idle source, say).";
  // If on_log itself tries to free the host, reporting through on_log would call it again from
  // inside itself, and could do so without end; that refusal goes to standard error.
  if (host->onLog && std::strcmp(runningCallback, "on_log") != 0) {
    InCallback marked("on_log");
    host->onLog(text.c_str(), text.size(), host->logUserData);
  } else {
    std::fprintf(stderr, "nuvrel: %s\n", text.c_str());
  }
  return true;
}

// Allocated with malloc because nuvrel_free_string releases it with free. Null when memory runs
// out, so a caller may see a failed call with no error text.
char* copyText(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void setError(char** error, const std::string& text) {
  if (error) *error = copyText(text);
}

// Building a std::string from a null pointer is undefined, so an unset field becomes an empty
// string here.
std::string optional(const char* text) { return text ? std::string(text) : std::string(); }

// `app`: the app's struct, which may be larger than this library's.
nuvrel::EmbeddedHost::Options hostOptions(const NuvrelHostOptions* app) {
  const NuvrelHostOptions given =
      nuvrel::SizedStruct::read(*app, nuvrel::SizedStruct::kHostOptionsSize_1_0, "NuvrelHostOptions");
  nuvrel::EmbeddedHost::Options options;
  options.platform.names = {"bundle_id", "data_dir", "library_dir"};
  if (given.bundle_id) options.platform.bundleId = given.bundle_id;
  options.platform.dataDir = optional(given.data_dir);
  options.platform.libraryDir = optional(given.library_dir);
  options.platform.videosDir = optional(given.videos_dir);
  // What is thrown here and below is caught in nuvrel_host_new and reaches the app as the text in
  // `error`.
  if (given.max_transfers > nuvrel::HostPlatform::kMostMaxTransfers) {
    throw std::runtime_error("max_transfers takes 0 (the default) or a number up to " +
                             std::to_string(nuvrel::HostPlatform::kMostMaxTransfers) + ", not " +
                             std::to_string(given.max_transfers));
  }
  options.platform.maxTransfers = given.max_transfers;
  if (given.photos_access) {
    auto access = nuvrel::HostPlatform::parsePhotosAccess(given.photos_access);
    if (!access) {
      throw std::runtime_error("photos_access takes \"authorized\", \"denied\", \"restricted\", \"limited\" or \"ask\", not \"" +
                               std::string(given.photos_access) + "\"");
    }
    options.platform.photosAccess = *access;
  }
  // Zero in the app's struct means "not set", so asking for no retries needs a value of its own.
  // NUVREL_RETRIES_NONE stores 0, 1 to kMaximumRetries is stored as given, 0 leaves the platform's
  // default untouched, and anything else throws.
  if (given.retries == NUVREL_RETRIES_NONE) {
    options.platform.retries = 0;
  } else if (given.retries > 0 && given.retries <= nuvrel::HostPlatform::kMaximumRetries) {
    options.platform.retries = given.retries;
  } else if (given.retries != 0) {
    throw std::runtime_error("retries takes 0 (the default, " + std::to_string(nuvrel::HostPlatform::kDefaultRetries) +
                             "), 1 to " + std::to_string(nuvrel::HostPlatform::kMaximumRetries) +
                             " or NUVREL_RETRIES_NONE, not " + std::to_string(given.retries));
  }
  // Null makes EmbeddedHost run a main loop on a thread of its own, where on_message,
  // on_permission and on_downloads_under_way then run; otherwise they run on this context.
  options.glibMainContext = given.glib_main_context;
  if (given.on_permission) {
    // Copied out of `given`, which is a local: the lambda runs long after this function has
    // returned.
    auto callback = given.on_permission;
    void* userData = given.permission_user_data;
    options.prompt = [callback, userData](const std::string& bundleId, std::function<void(bool)> answer) {
      InCallback marked("on_permission");
      // The request passes to the app, which may answer during the callback or later. The bundle
      // id's text is only lent for the call.
      callback(new NuvrelPermissionRequest{std::move(answer)}, bundleId.c_str(), userData);
    };
  }
  if (given.on_downloads_under_way) {
    auto callback = given.on_downloads_under_way;
    void* userData = given.downloads_user_data;
    options.underWay = [callback, userData](size_t underWay) {
      InCallback marked("on_downloads_under_way");
      callback(underWay, userData);
    };
  }
  // Without on_log the sink stays null, and EmbeddedHost writes its log to file descriptor 2.
  if (given.on_log) {
    auto callback = given.on_log;
    void* userData = given.log_user_data;
    options.platform.log = std::make_shared<nuvrel::CallbackLogSink>([callback, userData](std::string_view line) {
      std::string text(line);  // NUL-terminated for the app's convenience
      InCallback marked("on_log");
      callback(text.c_str(), text.size(), userData);
    });
  }
  return options;
}

}  // namespace

extern "C" {

void nuvrel_host_options_init(NuvrelHostOptions* options, size_t struct_size) {
  nuvrel::SizedStruct::init(options, struct_size);
}

NuvrelHost* nuvrel_host_new(const NuvrelHostOptions* options, NuvrelMessageCallback on_message, void* user_data,
                            char** error) {
  // Cleared first, so that after a success `error` holds null rather than whatever the caller left
  // there.
  if (error) *error = nullptr;
  if (!on_message) {
    setError(error, "nuvrel_host_new needs an on_message callback");
    return nullptr;
  }
  try {
    // Declared at this level because `app` may point to it until the options are read the second
    // time.
    NuvrelHostOptions defaults = NUVREL_HOST_OPTIONS_INIT;
    auto deliver = [on_message, user_data](std::string_view message) {
      InCallback marked("on_message");
      on_message(message.data(), message.size(), user_data);
    };
    const NuvrelHostOptions* app = options ? options : &defaults;
    auto handle = std::make_unique<NuvrelHost>();
    // Throws when an option is refused or another host lives in this process; `handle` then frees
    // itself.
    handle->host = std::make_unique<nuvrel::EmbeddedHost>(hostOptions(app), deliver);
    const NuvrelHostOptions given =
        nuvrel::SizedStruct::read(*app, nuvrel::SizedStruct::kHostOptionsSize_1_0, "NuvrelHostOptions");
    handle->onLog = given.on_log;
    handle->logUserData = given.log_user_data;
    return handle.release();
  } catch (const std::exception& failure) {
    setError(error, failure.what());
  } catch (...) {
    setError(error, "the host could not be made");
  }
  return nullptr;
}

void nuvrel_host_post(NuvrelHost* host, const char* message, size_t length) {
  if (!host) return;
  try {
    // Copies the bytes and only queues them, so the caller may reuse its buffer at once. The
    // answer, or an error for malformed text, comes later through on_message.
    host->host->post(message ? std::string(message, length) : std::string());
  } catch (...) {
    // Out of memory: the message is lost, as a line too long for a pipe would be.
  }
}

void nuvrel_host_free(NuvrelHost* host) {
  if (!host || refusedInsideCallback(host, "nuvrel_host_free")) return;
  // Blocks until the host's threads have been joined. Downloads still running are cancelled.
  delete host;
}

void nuvrel_host_free_keeping_downloads(NuvrelHost* host) {
  if (!host || refusedInsideCallback(host, "nuvrel_host_free_keeping_downloads")) return;
  // Must come before the delete, whose destructor reads this flag to choose between cancelling and
  // leaving downloads. It comes after the refusal test, so a refused call does not change how a
  // later plain free behaves.
  host->host->keepDownloads();
  delete host;
}

size_t nuvrel_host_running_downloads(NuvrelHost* host) {
  if (!host) return 0;
  try {
    return host->host->runningDownloads();
  } catch (...) {
    // A failure to count looks the same as no downloads.
    return 0;
  }
}

void nuvrel_permission_request_answer(NuvrelPermissionRequest* request, int allowed) {
  if (!request) return;
  try {
    if (request->answer) request->answer(allowed != 0);
  } catch (...) {
  }
  // Reached even when the answer throws, so the request is freed either way.
  delete request;
}

const char* nuvrel_version(void) { return NUVREL_VERSION_TEXT; }

void nuvrel_free_string(char* text) { std::free(text); }

}  // extern "C"

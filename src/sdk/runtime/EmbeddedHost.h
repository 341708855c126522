// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/runtime/HostPlatform.h"

namespace nuvrel {

// The host inside an app's process, behind libnuvrel: the real platform, the router and the
// plugin, with messages as text in and out. Its main queue is a thread of its own or a GLib main
// context of the app; `deliver` and `prompt` always run there, one at a time, never inside
// `post`. Only one lives in a process at a time (HostPlatform installs process-wide services).
class EmbeddedHost {
 public:
  // One outgoing message as one line of JSON text (no line break).
  using Deliver = std::function<void(std::string_view message)>;
  // Asks whether `bundleId` may add to the photo library; `answer` is called once, from any
  // thread, now or later.
  using Prompt = std::function<void(const std::string& bundleId, std::function<void(bool allowed)> answer)>;
  // The number of downloads under way (DownloadManager::downloadsUnderWay) has changed since it
  // was last told: above 0 once the first starts, 0 once the last has ended.
  using UnderWay = std::function<void(size_t underWay)>;

  struct Options {
    // `mainQueue` and `prompt` are set by the host itself.
    HostPlatform::Options platform;
    // A GMainContext* to run the main queue on; null: a thread of the host's own.
    void* glibMainContext = nullptr;
    // For PhotosAccess::ask; without one each request is refused and nothing is stored.
    Prompt prompt;
    // Optional; called on the main queue, like `deliver`, right after the message that brought
    // the change was delivered (every change of the number is followed by one: the answer to the
    // call that started or cancelled a download, or the download's "downloadComplete").
    UnderWay underWay;
  };

  // Throws std::runtime_error with a message for people when the platform cannot be built or
  // another host lives in this process.
  EmbeddedHost(Options options, Deliver deliver);
  // Cancels what runs (unless keepDownloads was called), refuses open permission questions; no
  // `deliver` once it has returned, and the threads of its platform's dispatch and transfers have
  // ended by then. With a GLib context: on the thread that iterates it.
  ~EmbeddedHost();
  EmbeddedHost(const EmbeddedHost&) = delete;
  EmbeddedHost& operator=(const EmbeddedHost&) = delete;

  // One message as text. Any thread.
  void post(std::string message);

  // The downloads under way (transferring). Any thread.
  size_t runningDownloads() const;
  // The destructor then leaves the downloads under way to a later host of the app, for its
  // `recoverDownloads`: nothing is cancelled, no end of theirs is told (the stopping transfer
  // service's included), their journal entries and partial bodies stay.
  void keepDownloads();

  const HostPlatform& platform() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nuvrel

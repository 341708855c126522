// SPDX-License-Identifier: MIT
#pragma once

#include <glib.h>

#include <memory>
#include <string>

#include "platform/Dispatch.h"

namespace nuvrel {

// The main queue of the shell: a serial queue whose items run on the thread that iterates a GLib
// main context (GTK's main loop), one at a time, in submission order.
//
// Items are kept in a queue of our own and drained by one idle source, because GLib gives no
// order between separate idle sources. `asyncAfter` waits on a timeout source, then joins that
// queue. For the core, any code on the context's owner thread is on the main queue: `isCurrent`
// is true there, and `sync` from there is refused (the loop could not run the item while we wait).
class GLibMainQueue final : public DispatchQueue {
 public:
  // `context` null means the global default context, the one GTK runs.
  explicit GLibMainQueue(GMainContext* context = nullptr, std::string label = "org.nuvrel.shell.main");
  ~GLibMainQueue() override;

  GLibMainQueue(const GLibMainQueue&) = delete;
  GLibMainQueue& operator=(const GLibMainQueue&) = delete;

  const std::string& label() const override { return label_; }
  void async(WorkItem item) override;
  // Waits until the item has run on the context's thread; the context must be iterated meanwhile.
  void sync(WorkItem item) override;
  void asyncAfter(std::chrono::nanoseconds delay, WorkItem item) override;
  bool isCurrent() const override;

  // Runs the items queued so far, and those they queue, here and now, without iterating the
  // context: none of its other sources runs meanwhile. On the context's owner thread only.
  void runQueuedItems();
  // For an owner that is going: the items not yet run, delayed ones included, are destroyed
  // without running, and so is every item submitted afterwards (a sync returns without running
  // its item), so that nothing they hold waits for the context to be iterated again.
  void close();

 private:
  struct State;
  std::string label_;
  std::shared_ptr<State> state_;
};

}  // namespace nuvrel

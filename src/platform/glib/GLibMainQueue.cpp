// SPDX-License-Identifier: MIT
#include "platform/glib/GLibMainQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include "platform/threads/CurrentQueueScope.h"

namespace nuvrel {

struct GLibMainQueue::State {
  GMainContext* context = nullptr;
  std::mutex mutex;
  std::deque<WorkItem> items;
  bool drainScheduled = false;
  bool closed = false;
  // The timeout sources of delayed items not yet due, destroyed by close().
  std::set<GSource*> delayed;

  // Runs the items queued when the drain began; later ones wait for the next dispatch so that
  // a stream of work cannot starve the toolkit's own sources.
  static gboolean drain(gpointer data) {
    auto& state = **static_cast<std::shared_ptr<State>*>(data);
    std::deque<WorkItem> batch;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      batch.swap(state.items);
    }
    for (auto& item : batch) item();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.items.empty()) return G_SOURCE_CONTINUE;
    state.drainScheduled = false;
    return G_SOURCE_REMOVE;
  }

  static void release(gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); }

  static void attach(GSource* source, const std::shared_ptr<State>& state, GSourceFunc function) {
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, function, new std::shared_ptr<State>(state), release);
    g_source_attach(source, state->context);
    g_source_unref(source);
  }

  static void enqueue(const std::shared_ptr<State>& state, WorkItem item) {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->closed) return;  // `item` goes outside the lock
      state->items.push_back(std::move(item));
      if (state->drainScheduled) return;
      state->drainScheduled = true;
    }
    attach(g_idle_source_new(), state, drain);
  }
};

GLibMainQueue::GLibMainQueue(GMainContext* context, std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
  state_->context = g_main_context_ref(context ? context : g_main_context_default());
}

GLibMainQueue::~GLibMainQueue() {
  // Sources still attached hold the state; the context reference goes with the last of them.
  // A context outlives its queue in practice (the default one lives as long as the process).
  g_main_context_unref(state_->context);
}

void GLibMainQueue::async(WorkItem item) { State::enqueue(state_, std::move(item)); }

void GLibMainQueue::sync(WorkItem item) {
  if (isCurrent()) dispatchFailure("sync on the main queue \"" + label_ + "\" from the main thread would deadlock");
  asyncAndWait(*this, std::move(item));
}

void GLibMainQueue::asyncAfter(std::chrono::nanoseconds delay, WorkItem item) {
  if (delay <= std::chrono::nanoseconds::zero()) {
    async(std::move(item));
    return;
  }
  // Round up: GLib counts whole milliseconds and the item must not run early.
  auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  struct Delayed {
    std::shared_ptr<State> state;
    WorkItem item;
    GSource* source;
  };
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed) return;  // `item` goes outside the lock
  }
  GSource* source = g_timeout_source_new(static_cast<guint>(milliseconds));
  auto* delayed = new Delayed{state_, std::move(item), source};
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* d = static_cast<Delayed*>(data);
        State::enqueue(d->state, std::move(d->item));
        return G_SOURCE_REMOVE;
      },
      delayed,
      [](gpointer data) {
        auto* d = static_cast<Delayed*>(data);
        {
          std::lock_guard<std::mutex> lock(d->state->mutex);
          d->state->delayed.erase(d->source);
        }
        delete d;
      });
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Closed meanwhile: never attached, the source's last reference below lets the item go.
    if (!state_->closed) {
      state_->delayed.insert(source);
      g_source_attach(source, state_->context);
    }
  }
  g_source_unref(source);
}

void GLibMainQueue::close() {
  std::deque<WorkItem> items;
  std::set<GSource*> delayed;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closed = true;
    items.swap(state_->items);
    for (GSource* source : state_->delayed) delayed.insert(g_source_ref(source));
  }
  // Each destroyed source's notice lets its item go.
  for (GSource* source : delayed) {
    g_source_destroy(source);
    g_source_unref(source);
  }
}

bool GLibMainQueue::isCurrent() const { return g_main_context_is_owner(state_->context); }

void GLibMainQueue::runQueuedItems() {
  for (;;) {
    std::deque<WorkItem> batch;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      batch.swap(state_->items);
    }
    if (batch.empty()) return;
    // The idle source scheduled for them finds nothing when it comes, and goes.
    for (auto& item : batch) item();
  }
}

}  // namespace nuvrel

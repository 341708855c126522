// SPDX-License-Identifier: MIT
#include "plugin/TaskSnapshot.h"

#include <algorithm>
#include <utility>

#include "engine/DownloadReason.h"
#include "platform/JSONText.h"

namespace nuvrel {

// Describes download tasks to scripts in two parallel ways: make builds a JSON object, while write
// and text append the same content straight to a string. Both work from a copied snapshot of the
// task and share statusCode and the reason's description, so a field added to one way has to be
// added to the other. The map functions use the full form for each task, keyed by its id as text.
std::string TaskSnapshot::statusCode(DownloadStatus status) {
  switch (status) {
    case DownloadStatus::unknown:
      return "STATUS_UNKNOWN";
    case DownloadStatus::queued:
      return "STATUS_PENDING";
    case DownloadStatus::downloading:
      return "STATUS_RUNNING";
    case DownloadStatus::paused:
      return "STATUS_PAUSED";
    case DownloadStatus::completed:
      return "STATUS_SUCCESSFUL";
    case DownloadStatus::failed:
      return "STATUS_FAILED";
  }
  return "STATUS_UNKNOWN";  // not reached: the switch covers every status
}

JSON TaskSnapshot::make(const DownloadTask& task, TaskSnapshotForm form) { return make(task.snapshot(), form); }

JSON TaskSnapshot::make(const DownloadTask::Snapshot& task, TaskSnapshotForm form) {
  JSON snapshot = JSON::object();
  snapshot["status"] = statusCode(task.status);
  snapshot["reason"] = task.reason.description();
  if (form != TaskSnapshotForm::minimal) {
    if (task.filename) snapshot["filename"] = *task.filename;
  }
  snapshot["id"] = task.id;
  if (form == TaskSnapshotForm::full) {
    snapshot["bytesDownloaded"] = task.bytesDownloaded;
    snapshot["totalBytes"] = task.totalBytes;
  }
  return snapshot;
}

void TaskSnapshot::write(std::string& out, const DownloadTask& task, TaskSnapshotForm form) {
  write(out, task.snapshot(), form);
}

void TaskSnapshot::write(std::string& out, const DownloadTask::Snapshot& task, TaskSnapshotForm form) {
  // The keys in the order a JSON object keeps them: sorted.
  const bool full = form == TaskSnapshotForm::full;
  out += '{';
  // "id" is in every form, so optional keys before it end with a comma and optional keys after it
  // begin with one. That keeps the commas right whichever are left out.
  if (full) {
    out += "\"bytesDownloaded\":";
    JSONText::appendInteger(out, task.bytesDownloaded);
    out += ',';
  }
  if (form != TaskSnapshotForm::minimal) {
    if (task.filename) {
      out += "\"filename\":";
      JSONText::appendString(out, *task.filename);
      out += ',';
    }
  }
  out += "\"id\":";
  JSONText::appendInteger(out, task.id);
  out += ",\"reason\":";
  JSONText::appendString(out, task.reason.description());
  out += ",\"status\":";
  JSONText::appendString(out, statusCode(task.status));
  if (full) {
    out += ",\"totalBytes\":";
    JSONText::appendInteger(out, task.totalBytes);
  }
  out += '}';
}

JSON TaskSnapshot::error(int64_t id, const LocalizedError& error) {
  // Only the description is taken from the error; passing it through DownloadReason gives the text
  // its form as a reason.
  DownloadReason reason = DownloadReason::error(makeError("", 0, error.localizedDescription()));
  return JSON{{"status", statusCode(DownloadStatus::failed)}, {"reason", reason.description()}, {"id", id}};
}

JSON TaskSnapshotMap::make(const std::vector<DownloadTaskRef>& tasks) {
  JSON map = JSON::object();
  // Assignment by key means that a later task with the same id replaces an earlier one. Each
  // snapshot is taken in turn, so figures of different tasks may be moments apart.
  for (const auto& task : tasks) map[std::to_string(task->id())] = TaskSnapshot::make(*task, TaskSnapshotForm::full);
  return map;
}

std::string TaskSnapshotMap::text(const std::vector<DownloadTaskRef>& tasks) {
  // An object's keys come sorted as text, and a key given twice keeps its last value.
  std::vector<std::pair<std::string, DownloadTask::Snapshot>> entries;
  entries.reserve(tasks.size());
  for (const auto& task : tasks) entries.emplace_back(std::to_string(task->id()), task->snapshot());
  // Compares the ids as text, as the JSON object does: "10" comes before "9".
  auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
  // The sort must be stable: entries with equal ids keep the order of `tasks`, so the last of a
  // run is the one that make would keep.
  if (!std::is_sorted(entries.begin(), entries.end(), byKey)) std::stable_sort(entries.begin(), entries.end(), byKey);

  std::string out;
  out.reserve(64 + entries.size() * 160);  // with room for the event around it
  out += '{';
  // Tracks whether an entry has been written, which the index can't tell: with ids 4, 4 the entry
  // at index 0 is skipped, and testing i > 0 would put a comma right after the brace.
  bool first = true;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Skips an entry when the next has the same key, so only the last of a run is written: of 4,
    // 4, 5 the entries at 1 and 2 remain.
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    if (!first) out += ',';
    first = false;
    out += '"';
    out += entries[i].first;  // digits and a sign: nothing to escape
    out += "\":";
    TaskSnapshot::write(out, entries[i].second, TaskSnapshotForm::full);
  }
  out += '}';
  return out;
}

}  // namespace nuvrel

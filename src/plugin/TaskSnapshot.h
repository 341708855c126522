// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/DownloadStatus.h"
#include "engine/DownloadTask.h"
#include "platform/Bridge.h"
#include "platform/Error.h"

namespace nuvrel {

// The forms in which a task is described to scripts. Values are integers or strings, never
// null: a value the task lacks is left out.
enum class TaskSnapshotForm {
  full,       // "id", "status", "reason", "filename" (when present), "bytesDownloaded", "totalBytes"
  shortForm,  // "status", "reason", "filename" (when present), "id"
  minimal,    // "status", "reason", "id"
};

// Builds the JSON object that describes one task from one snapshot of its fields (taken at the
// time of the call when given the task), so that its status, reason and figures belong together.
class TaskSnapshot {
 public:
  TaskSnapshot() = delete;

  static JSON make(const DownloadTask& task, TaskSnapshotForm form);
  static JSON make(const DownloadTask::Snapshot& task, TaskSnapshotForm form);
  // Appends the same object as JSON text: what serializing `make(task, form)` gives.
  static void write(std::string& out, const DownloadTask& task, TaskSnapshotForm form);
  static void write(std::string& out, const DownloadTask::Snapshot& task, TaskSnapshotForm form);
  // For a finished download whose save or deletion failed: "STATUS_FAILED" and
  // "ERROR: " + the error's description, whatever the task's own status and reason.
  static JSON error(int64_t id, const LocalizedError& error);
  // "STATUS_UNKNOWN", "STATUS_PENDING", "STATUS_RUNNING", "STATUS_PAUSED", "STATUS_SUCCESSFUL",
  // "STATUS_FAILED".
  static std::string statusCode(DownloadStatus status);
};

// Full snapshots keyed by the decimal text of each task's id; the empty object for no tasks.
class TaskSnapshotMap {
 public:
  TaskSnapshotMap() = delete;

  static JSON make(const std::vector<DownloadTaskRef>& tasks);
  // The same map as JSON text, written without building it first (a progress event of
  // thousands of downloads): what serializing `make(tasks)` gives.
  static std::string text(const std::vector<DownloadTaskRef>& tasks);
};

}  // namespace nuvrel

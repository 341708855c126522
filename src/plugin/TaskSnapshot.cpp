#include "plugin/TaskSnapshot.h"

#include "engine/DownloadReason.h"

namespace nuvrel {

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

JSON TaskSnapshot::make(const DownloadTask& task, TaskSnapshotForm form) {
  JSON snapshot = JSON::object();
  snapshot["status"] = statusCode(task.status());
  snapshot["reason"] = task.reason().description();
  if (form != TaskSnapshotForm::minimal) {
    if (auto filename = task.filename()) snapshot["filename"] = *filename;
  }
  snapshot["id"] = task.id();
  if (form == TaskSnapshotForm::full) {
    snapshot["bytesDownloaded"] = task.bytesDownloaded();
    snapshot["totalBytes"] = task.totalBytes();
  }
  return snapshot;
}

JSON TaskSnapshot::error(int64_t id, const LocalizedError& error) {
  DownloadReason reason = DownloadReason::error(makeError("", 0, error.localizedDescription()));
  return JSON{{"status", statusCode(DownloadStatus::failed)}, {"reason", reason.description()}, {"id", id}};
}

JSON TaskSnapshotMap::make(const std::vector<DownloadTaskRef>& tasks) {
  JSON map = JSON::object();
  for (const auto& task : tasks) map[std::to_string(task->id())] = TaskSnapshot::make(*task, TaskSnapshotForm::full);
  return map;
}

}  // namespace nuvrel

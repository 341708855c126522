// SPDX-License-Identifier: MIT
#include "plugin/TaskSnapshot.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "engine/DownloadTask.h"
#include "media/PhotoLibraryError.h"

namespace nuvrel {
namespace {

// Pins the JSON that tells callers about download tasks. Tests build a DownloadTask, change its
// fields through update(), and compare what TaskSnapshot makes of it in the full, short and
// minimal forms, or as an error. TaskSnapshotMap gathers full snapshots under their ids, and its
// direct text writer is held to the output of serializing that same map, so a change to one path
// has to be made in the other too.
std::set<std::string> keysOf(const JSON& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

DownloadTaskRef makeTask(int64_t id, std::optional<std::string> filename = "clip.mp4") {
  return std::make_shared<DownloadTask>(id, "http://127.0.0.1:9/clip.mp4", "Trips", std::move(filename));
}

TEST(TaskSnapshotTest, EachStatusHasItsOwnCode) {
  const std::pair<DownloadStatus, const char*> codes[] = {
      {DownloadStatus::unknown, "STATUS_UNKNOWN"},   {DownloadStatus::queued, "STATUS_PENDING"},
      {DownloadStatus::downloading, "STATUS_RUNNING"}, {DownloadStatus::paused, "STATUS_PAUSED"},
      {DownloadStatus::completed, "STATUS_SUCCESSFUL"}, {DownloadStatus::failed, "STATUS_FAILED"},
  };
  auto task = makeTask(1);
  for (const auto& [status, code] : codes) {
    // C++17 does not let a lambda capture a structured binding, so the init capture copies status
    // into an ordinary variable.
    task->update([&, given = status](DownloadTask::Fields& fields) { fields.status = given; });
    for (auto form : {TaskSnapshotForm::full, TaskSnapshotForm::shortForm, TaskSnapshotForm::minimal}) {
      EXPECT_EQ(TaskSnapshot::make(*task, form)["status"], code);
    }
  }
}

TEST(TaskSnapshotTest, FormsCarryTheirKeysOnly) {
  auto task = makeTask(-42);
  task->update([&](DownloadTask::Fields& fields) { fields.status = DownloadStatus::downloading; });
  task->update([&](DownloadTask::Fields& fields) { fields.bytesDownloaded = 50; });
  task->update([&](DownloadTask::Fields& fields) { fields.totalBytes = 200; });
  task->update([&](DownloadTask::Fields& fields) { fields.reason = DownloadReason::cancelled(); });

  EXPECT_EQ(TaskSnapshot::make(*task, TaskSnapshotForm::full),
            (JSON{{"id", -42}, {"status", "STATUS_RUNNING"}, {"reason", "CANCELLED"}, {"filename", "clip.mp4"},
                  {"bytesDownloaded", 50}, {"totalBytes", 200}}));
  // The forms shrink step by step: short drops the two byte counts, and minimal drops the file
  // name as well. Comparing whole objects also catches a key that should not be there.
  EXPECT_EQ(TaskSnapshot::make(*task, TaskSnapshotForm::shortForm),
            (JSON{{"id", -42}, {"status", "STATUS_RUNNING"}, {"reason", "CANCELLED"}, {"filename", "clip.mp4"}}));
  EXPECT_EQ(TaskSnapshot::make(*task, TaskSnapshotForm::minimal),
            (JSON{{"id", -42}, {"status", "STATUS_RUNNING"}, {"reason", "CANCELLED"}}));
}

TEST(TaskSnapshotTest, ANewTaskReportsItsInitialValues) {
  EXPECT_EQ(TaskSnapshot::make(*makeTask(7), TaskSnapshotForm::full),
            (JSON{{"id", 7}, {"status", "STATUS_UNKNOWN"}, {"reason", "NONE"}, {"filename", "clip.mp4"},
                  {"bytesDownloaded", 0}, {"totalBytes", 0}}));
}

TEST(TaskSnapshotTest, FileNameKeyIsLeftOutOnlyWhenThereIsNone) {
  for (auto form : {TaskSnapshotForm::full, TaskSnapshotForm::shortForm}) {
    auto none = TaskSnapshot::make(*makeTask(1, std::nullopt), form);
    EXPECT_FALSE(none.contains("filename"));
    // An empty name is still a name: the key stays with "" as its value, whereas std::nullopt
    // removes the key.
    auto empty = TaskSnapshot::make(*makeTask(1, ""), form);
    ASSERT_TRUE(empty.contains("filename"));
    EXPECT_EQ(empty["filename"], "");
  }
  // No value is ever null.
  JSON full = TaskSnapshot::make(*makeTask(1, std::nullopt), TaskSnapshotForm::full);
  for (const auto& [key, value] : full.items()) {
    EXPECT_TRUE(value.is_string() || value.is_number_integer()) << key;
  }
}

TEST(TaskSnapshotTest, ErrorFormSaysFailedWhateverTheTaskSays) {
  auto task = makeTask(9);
  task->update([&](DownloadTask::Fields& fields) { fields.status = DownloadStatus::completed; });
  PlatformError libraryError(makeError(kPhotosErrorDomain, 1, "The library is busy."));
  // The error form takes just the id, so it cannot read the task's status. It says failed while
  // the task itself still says completed, as the check after it confirms.
  EXPECT_EQ(TaskSnapshot::error(task->id(), libraryError),
            (JSON{{"id", 9}, {"status", "STATUS_FAILED"}, {"reason", "ERROR: The library is busy."}}));
  EXPECT_EQ(task->snapshot().status, DownloadStatus::completed);

  PhotoLibraryError own("Failed to create album");
  std::string reason = TaskSnapshot::error(9, own)["reason"];
  // The reason is built from localizedDescription(), so the internal reason of a PhotoLibraryError
  // does not reach the script.
  EXPECT_EQ(reason, "ERROR: " + own.localizedDescription());
  EXPECT_EQ(reason.find("Failed to create album"), std::string::npos);
}

TEST(TaskSnapshotMapTest, KeysAreTheDecimalIds) {
  // No tasks must give {}, which differs from the null that a default-constructed JSON value
  // holds.
  EXPECT_EQ(TaskSnapshotMap::make({}), JSON::object());

  std::vector<DownloadTaskRef> tasks = {makeTask(1700000000), makeTask(-5, std::nullopt),
                                        makeTask(INT64_MAX), makeTask(0)};
  JSON map = TaskSnapshotMap::make(tasks);
  EXPECT_EQ(keysOf(map), (std::set<std::string>{"1700000000", "-5", "9223372036854775807", "0"}));
  for (const auto& task : tasks) {
    EXPECT_EQ(map[std::to_string(task->id())], TaskSnapshot::make(*task, TaskSnapshotForm::full));
  }
}

// Progress events are written as text without building the map first: the text must be what
// serializing the map gives, byte for byte, whatever the names, reasons and ids hold.
TEST(TaskSnapshotMapTest, TextIsTheSerializedMap) {
  // No indent, non-ASCII characters left as they are, and invalid UTF-8 replaced: with the
  // library's default error handler, dump() would throw on the broken names below.
  auto serialized = [](const JSON& value) { return value.dump(-1, ' ', false, JSON::error_handler_t::replace); };
  // Covers quotes, backslashes, control characters, two to four byte UTF-8, bytes that are invalid
  // and a sequence cut short. The NUL case needs an explicit length: the text has 3 + 1 + 6 = 10
  // characters, and 11 takes in the literal's terminator, so that name ends in a NUL too.
  const std::optional<std::string> names[] = {
      "clip.mp4", std::nullopt, "", "quote\"back\\slash.mp4", "line\nbreak\ttab\x01.mp4", "\x7f.mp4",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xac.mp4", "bad\xff\xfe utf-8.mp4", "cut\xe2\x82.mp4",
      std::string("nul\0inside", 11), "</script>.mp4"};
  std::vector<DownloadTaskRef> tasks;
  int64_t id = 1700000000;
  for (const auto& name : names) {
    auto task = makeTask(id--, name);
    task->update([&](DownloadTask::Fields& fields) { fields.status = DownloadStatus::downloading; });
    // makeTask has already lowered id, so the first round computes with 1699999999. Over the
    // eleven rounds one value, 1699999994, divides by 7 and gives 0 bytes; four divide by 3 and
    // give a total of -1.
    task->update([&](DownloadTask::Fields& fields) { fields.bytesDownloaded = id % 7 == 0 ? 0 : id; });
    task->update([&](DownloadTask::Fields& fields) { fields.totalBytes = id % 3 == 0 ? -1 : INT64_MAX; });
    tasks.push_back(task);
  }
  tasks[1]->cancel();
  tasks[2]->update([&](DownloadTask::Fields& fields) { fields.reason = DownloadReason::error(makeError("", 0, "HTTP 404 \"Not\" Found \xff")); });
  // Ids whose text sorts otherwise than their numbers, negative ones, and one id twice (the
  // later task wins, as in the map).
  tasks.push_back(makeTask(-5));
  tasks.push_back(makeTask(9));
  // As text "10" sorts before "9", so a writer that ordered by number would differ from the map.
  tasks.push_back(makeTask(10));
  tasks.push_back(makeTask(INT64_MIN, "first"));
  tasks.push_back(makeTask(INT64_MIN, "second"));

  EXPECT_EQ(TaskSnapshotMap::text({}), "{}");
  EXPECT_EQ(TaskSnapshotMap::text(tasks), serialized(TaskSnapshotMap::make(tasks)));
  for (const auto& task : tasks) {
    for (auto form : {TaskSnapshotForm::full, TaskSnapshotForm::shortForm, TaskSnapshotForm::minimal}) {
      std::string text;
      TaskSnapshot::write(text, *task, form);
      EXPECT_EQ(text, serialized(TaskSnapshot::make(*task, form)));
    }
  }
}

}  // namespace
}  // namespace nuvrel

// SPDX-License-Identifier: MIT
// libnuvrel-glib through its header: a NuvrelClient on the test thread's own main context, real
// transfers from a loopback server, the real photo library in a temporary folder.

#include <gtest/gtest.h>
#include <nuvrel/nuvrel-glib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/LoopbackHttpServer.h"
#include "support/TemporaryDirectory.h"
#include "support/TestVideos.h"

namespace nuvrel {
namespace {

// Drives the GLib client of the library end to end: saving, listing and cancelling downloads,
// permission answers, and releasing the client. A fixture owns a private main context, a loopback
// server and a temporary folder, and each test builds its client through it. Async calls put their
// outcome in a Result and signal handlers write to locals of the test; both are reached only while
// the test itself iterates the context. So a test starts a call, iterates until a condition holds,
// then checks. The context must be the thread default before a client is made, and one client must
// be released before the next is made.
constexpr guint kFailSafeSeconds = 60;

// Carries an async result out of its callback, so that the finish call can be made later in
// straight-line test code. It holds one reference of its own, because the caller's reference may
// be gone once the callback returns. Its address is the callback's user data, so it must stay in
// scope until the callback has run, and each Result serves one call.
struct Result {
  GAsyncResult* result = nullptr;
  static void store(GObject*, GAsyncResult* result, gpointer data) {
    static_cast<Result*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
  }
  ~Result() { g_clear_object(&result); }
};

class GLibClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GIO delivers async callbacks to the context that was the thread default when the call began,
    // so this comes before any client exists. Without it the callbacks would go to the global
    // default context, which these tests do not iterate.
    g_main_context_push_thread_default(context);
    server.serveFile("/clip.mp4", TestVideos::video());
    // Sends 4096 bytes of an announced 1 << 20 = 1048576 and then stalls, so a download of it
    // stays running until it is cancelled or its client goes away.
    server.serveStall("/stall.mp4", std::string(4096, 'x'), 1 << 20);
    server.start();
  }

  void TearDown() override {
    // The client goes first, while its server and context still exist. It is null already if the
    // test released it, which g_clear_object accepts.
    g_clear_object(&client);
    server.stop();
    // Popping must match the push in SetUp, on the same thread, and comes before the fixture gives
    // up its own reference.
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // A client of a library of its own (`library`): an answer of the photo library is kept there.
  NuvrelClient* makeClient(const char* access, const std::string& library = "library") {
    // No error location is passed, so a failure shows only as a null return, which callers assert
    // on. The path temporaries live until the end of this full expression, long enough for the
    // call. The closing nullptr ends the name and value list.
    return nuvrel_client_new(nullptr, nullptr, "bundle-id", "org.nuvrel.glib-test", "data-dir",
                             (folder.path() / "data").c_str(), "library-dir", (folder.path() / library).c_str(),
                             "videos-dir", videos().c_str(), "photos-access", access, nullptr);
  }

  std::filesystem::path videos() const { return folder.path() / "videos"; }

  // Iterates the context until `done` holds; fails the test after the fail-safe.
  void iterateUntil(const std::function<bool()>& done) {
    // Monotonic time in microseconds, so a change of the wall clock cannot move the deadline: 60 *
    // 1000000 is 60 seconds from now.
    const gint64 deadline = g_get_monotonic_time() + kFailSafeSeconds * G_USEC_PER_SEC;
    while (!done()) {
      ASSERT_LT(g_get_monotonic_time(), deadline) << "timed out";
      // FALSE makes this return at once when nothing is ready. A blocking iteration could sleep
      // past the deadline without the check above being reached.
      g_main_context_iteration(context, FALSE);
      // Asks again so that a condition just met returns without delay; otherwise it rests 1 ms
      // rather than spinning.
      if (!done()) g_usleep(1000);
    }
  }

  // The pointer returned is borrowed: the Result keeps the reference and drops it in its
  // destructor.
  GAsyncResult* wait(Result& result) {
    iterateUntil([&] { return result.result != nullptr; });
    return result.result;
  }

  // Runs a whole save as if it were synchronous. It returns when the call is answered, which is
  // while the download is still running, not at its end. The caller owns the returned download.
  NuvrelDownload* save(const std::string& url, const char* album, GError** error) {
    Result result;
    nuvrel_client_save_video_async(client, url.c_str(), album, "clip.mp4", nullptr, Result::store, &result);
    return nuvrel_client_save_video_finish(client, wait(result), error);
  }

  GMainContext* context = g_main_context_new();
  LoopbackHttpServer server;
  TemporaryDirectory folder{"nuvrel-glib-test"};
  // A member rather than a local of each test, so TearDown releases it even when a failed ASSERT
  // leaves the test early.
  NuvrelClient* client = nullptr;
};

// Fits both download-complete and download-progress, which pass the same arguments. The signal
// only lends the download, so a reference is taken for the vector; clear() gives it back.
void collect(NuvrelClient*, NuvrelDownload* download, gpointer data) {
  static_cast<std::vector<NuvrelDownload*>*>(data)->push_back(NUVREL_DOWNLOAD(g_object_ref(download)));
}

void clear(std::vector<NuvrelDownload*>& downloads) {
  for (auto* download : downloads) g_object_unref(download);
  downloads.clear();
}

TEST_F(GLibClientTest, SavesAVideoTellsItsEndAndHowManyRun) {
  client = makeClient("authorized");
  ASSERT_NE(client, nullptr);
  std::vector<NuvrelDownload*> completed;
  std::vector<guint> running;
  g_signal_connect(client, "download-complete", G_CALLBACK(collect), &completed);
  // A notify handler receives the property's description but not its value, so the value is read
  // from the client at that moment. The vector thus records each change in order.
  g_signal_connect(client, "notify::running-downloads",
                   G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
                     static_cast<std::vector<guint>*>(data)->push_back(
                         nuvrel_client_get_running_downloads(NUVREL_CLIENT(object)));
                   }),
                   &running);

  GError* error = nullptr;
  NuvrelDownload* started = save(server.url("/clip.mp4"), "Holiday", &error);
  ASSERT_NE(started, nullptr) << error->message;
  EXPECT_STREQ(nuvrel_download_get_status(started), "STATUS_RUNNING");
  EXPECT_STREQ(nuvrel_download_get_filename(started), "clip.mp4");
  iterateUntil([&] { return !completed.empty(); });
  ASSERT_EQ(completed.size(), 1u);
  // Compared by id, since the signal may hand over another object than the one the save returned.
  EXPECT_EQ(nuvrel_download_get_id(completed[0]), nuvrel_download_get_id(started));
  EXPECT_STREQ(nuvrel_download_get_status(completed[0]), "STATUS_SUCCESSFUL");
  EXPECT_STREQ(nuvrel_download_get_reason(completed[0]), "NONE");
  EXPECT_TRUE(std::filesystem::exists(videos() / "Holiday" / "clip.mp4"));
  // Waited for separately, so the test does not depend on whether the count falls before or after
  // download-complete is emitted.
  iterateUntil([&] { return nuvrel_client_get_running_downloads(client) == 0; });
  // One rise to 1 and one fall to 0: a repeated or missing notification would change the vector
  // and fail here.
  EXPECT_EQ(running, (std::vector<guint>{1, 0}));
  g_object_unref(started);
  clear(completed);
}

TEST_F(GLibClientTest, CancelsARunningDownloadWhichThenGetsNoEnd) {
  client = makeClient("authorized");
  ASSERT_NE(client, nullptr);
  std::vector<NuvrelDownload*> completed;
  std::vector<NuvrelDownload*> progress;
  g_signal_connect(client, "download-complete", G_CALLBACK(collect), &completed);
  g_signal_connect(client, "download-progress", G_CALLBACK(collect), &progress);
  GError* error = nullptr;
  NuvrelDownload* started = save(server.url("/stall.mp4"), "Holiday", &error);
  ASSERT_NE(started, nullptr) << error->message;
  const gint64 id = nuvrel_download_get_id(started);
  // Waits for the latest report to show all 4096 bytes the server sends, so the numbers checked
  // below can no longer move.
  iterateUntil([&] {
    return !progress.empty() && nuvrel_download_get_bytes_downloaded(progress.back()) == 4096;
  });
  EXPECT_EQ(nuvrel_download_get_id(progress.back()), id);
  EXPECT_EQ(nuvrel_download_get_total_bytes(progress.back()), 1 << 20);

  Result active;
  nuvrel_client_get_active_downloads_async(client, nullptr, Result::store, &active);
  GListModel* downloads = nuvrel_client_get_active_downloads_finish(client, wait(active), &error);
  ASSERT_NE(downloads, nullptr);
  ASSERT_EQ(g_list_model_get_n_items(downloads), 1u);
  EXPECT_EQ(g_list_model_get_item_type(downloads), NUVREL_TYPE_DOWNLOAD);
  // g_list_model_get_item returns a new reference, so the item is released apart from the list.
  auto* listed = NUVREL_DOWNLOAD(g_list_model_get_item(downloads, 0));
  EXPECT_EQ(nuvrel_download_get_id(listed), id);
  EXPECT_EQ(nuvrel_download_get_bytes_downloaded(listed), 4096);
  g_object_unref(listed);
  g_object_unref(downloads);

  Result cancelled;
  nuvrel_client_cancel_async(client, id, nullptr, Result::store, &cancelled);
  EXPECT_TRUE(nuvrel_client_cancel_finish(client, wait(cancelled), &error));
  // The count reaching 0 shows that the stalled download has stopped, although no
  // download-complete is expected for it.
  iterateUntil([&] { return nuvrel_client_get_running_downloads(client) == 0; });
  // A save made after the cancel ends first: the cancelled download told no end before it.
  NuvrelDownload* next = save(server.url("/clip.mp4"), "Holiday", &error);
  ASSERT_NE(next, nullptr);
  iterateUntil([&] { return !completed.empty(); });
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(nuvrel_download_get_id(completed[0]), nuvrel_download_get_id(next));
  g_object_unref(next);
  g_object_unref(started);
  clear(completed);
  clear(progress);
}

TEST_F(GLibClientTest, RejectionsAreErrorsWithTheRejectCodeAndMessage) {
  struct Case {
    const char* access;
    std::string url;
    const char* album;
    int code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"authorized", server.url("/clip.mp4"), nullptr, NUVREL_CLIENT_ERROR_INVALID_ARGUMENT, "Must provide the album"},
      {"authorized", "ftp://127.0.0.1/clip.mp4", "Holiday", NUVREL_CLIENT_ERROR_INVALID_URL, "Invalid download URL."},
      {"denied", server.url("/clip.mp4"), "Holiday", NUVREL_CLIENT_ERROR_PERMISSION_DENIED,
       "Access to photos not allowed by user"},
      // Asked with nobody to answer: refused.
      {"ask", server.url("/clip.mp4"), "Holiday", NUVREL_CLIENT_ERROR_PERMISSION_DENIED,
       "Access to photos not allowed by user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.access) + " " + c.url);
    // The pointer difference is the index of the case, giving library-0 to library-3. With a
    // library each, an answer kept by one case cannot decide the next.
    client = makeClient(c.access, "library-" + std::to_string(&c - cases.data()));
    ASSERT_NE(client, nullptr);
    GError* error = nullptr;
    EXPECT_EQ(save(c.url, c.album, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, NUVREL_CLIENT_ERROR, c.code)) << error->message;
    EXPECT_STREQ(error->message, c.message);
    g_clear_error(&error);
    g_clear_object(&client);
  }
}

TEST_F(GLibClientTest, APermissionAnsweredLaterLetsTheSaveGoOn) {
  client = makeClient("ask");
  ASSERT_NE(client, nullptr);
  NuvrelClientPermission* held = nullptr;
  g_signal_connect(client, "permission-requested",
                   G_CALLBACK(+[](NuvrelClient*, NuvrelClientPermission* permission, gpointer data) -> gboolean {
                     *static_cast<NuvrelClientPermission**>(data) = NUVREL_CLIENT_PERMISSION(g_object_ref(permission));
                     // TRUE tells the client that the request is taken and an answer will follow.
                     // With no handler, the "ask" case of the rejection test ends in refusal.
                     return TRUE;
                   }),
                   &held);
  Result result;
  nuvrel_client_save_video_async(client, server.url("/clip.mp4").c_str(), "Holiday", "clip.mp4", nullptr,
                                 Result::store, &result);
  iterateUntil([&] { return held != nullptr; });
  EXPECT_STREQ(nuvrel_client_permission_get_bundle_id(held), "org.nuvrel.glib-test");
  nuvrel_client_permission_answer(held, TRUE);
  // Were this second answer to count, the save would be refused and the finish call below would
  // return null.
  nuvrel_client_permission_answer(held, FALSE);  // only the first answer counts
  g_object_unref(held);
  GError* error = nullptr;
  NuvrelDownload* download = nuvrel_client_save_video_finish(client, wait(result), &error);
  ASSERT_NE(download, nullptr) << error->message;
  g_object_unref(download);
}

TEST_F(GLibClientTest, ACancellableCancelledBeforeTheAnswerFinishesTheCallCancelled) {
  client = makeClient("authorized");
  ASSERT_NE(client, nullptr);
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "cancelled before the call" : "cancelled after the call");
    GCancellable* cancellable = g_cancellable_new();
    if (before) g_cancellable_cancel(cancellable);
    Result result;
    nuvrel_client_get_active_downloads_async(client, cancellable, Result::store, &result);
    // The context has not been iterated since the call began, so the callback cannot have run yet
    // and the cancel still comes ahead of it.
    if (!before) g_cancellable_cancel(cancellable);
    GError* error = nullptr;
    EXPECT_EQ(nuvrel_client_get_active_downloads_finish(client, wait(result), &error), nullptr);
    // g_error_matches is false for a null error, so this also fails when no error was set.
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
    g_clear_error(&error);
    g_object_unref(cancellable);
  }
  // The answers that come after are dropped; the client goes on answering.
  Result result;
  nuvrel_client_cancel_all_downloads_async(client, nullptr, Result::store, &result);
  EXPECT_TRUE(nuvrel_client_cancel_all_downloads_finish(client, wait(result), nullptr));
}

// The last reference dropped inside the client's own callbacks: the host, which cannot be freed
// inside the callback that runs them, is freed once it has returned (a new client can then be
// made: one host per process), and the download still running then reaches no freed client.
TEST_F(GLibClientTest, TheLastReferenceDroppedInsideAHandlerFreesTheHostAfterIt) {
  for (bool inSignal : {true, false}) {
    SCOPED_TRACE(inSignal ? "inside download-complete" : "inside the save's async callback");
    client = makeClient("authorized");
    ASSERT_NE(client, nullptr);
    GError* error = nullptr;
    NuvrelDownload* stalled = save(server.url("/stall.mp4"), "Holiday", &error);
    ASSERT_NE(stalled, nullptr) << error->message;
    g_object_unref(stalled);
    bool dropped = false;
    // Points at the fixture's own client member, so clearing through it drops the test's only
    // reference and also leaves null for TearDown.
    struct Drop {
      NuvrelClient** client;
      bool* dropped;
    } drop{&client, &dropped};
    if (inSignal) {
      g_signal_connect(client, "download-complete", G_CALLBACK(+[](NuvrelClient*, NuvrelDownload*, gpointer data) {
                         auto* drop = static_cast<Drop*>(data);
                         g_clear_object(drop->client);
                         *drop->dropped = true;
                       }),
                       &drop);
      // Scoped to this branch, so the reference it holds on the async result is gone before the
      // wait for the host to be freed.
      Result result;
      nuvrel_client_save_video_async(client, server.url("/clip.mp4").c_str(), "Holiday", "clip.mp4", nullptr,
                                     Result::store, &result);
      wait(result);
    } else {
      nuvrel_client_save_video_async(client, server.url("/clip.mp4").c_str(), "Holiday", "clip.mp4", nullptr,
                                     +[](GObject*, GAsyncResult*, gpointer data) {
                                       auto* drop = static_cast<Drop*>(data);
                                       g_clear_object(drop->client);
                                       *drop->dropped = true;
                                     },
                                     &drop);
    }
    iterateUntil([&] { return dropped; });
    // The stalled download's progress would come within a second, were the host alive.
    const gint64 until = g_get_monotonic_time() + 1500 * G_TIME_SPAN_MILLISECOND;
    while (g_get_monotonic_time() < until) {
      g_main_context_iteration(context, FALSE);
      g_usleep(10000);
    }
    client = makeClient("authorized");
    ASSERT_NE(client, nullptr) << "the first client's host is still alive";
    g_clear_object(&client);
  }
}

TEST_F(GLibClientTest, AnOptionThatIsNotValidFailsTheClient) {
  GError* error = nullptr;
  // The line break inside the id is what makes it invalid. The message is expected to name the
  // option as bundle_id, with an underscore, unlike the property name passed here.
  client = nuvrel_client_new(nullptr, &error, "bundle-id", "bad\nid", nullptr);
  EXPECT_EQ(client, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(std::string(error->message).find("bundle_id"), std::string::npos) << error->message;
  g_clear_error(&error);
}

}  // namespace
}  // namespace nuvrel

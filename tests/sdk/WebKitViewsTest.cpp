// SPDX-License-Identifier: MIT
// Several web views of one process share its one host: each view's calls are answered to that
// view, every view hears the events, a permission question is asked over the window of the view
// whose call asked it, a view leaving leaves the others working, and the last one frees the host.
// Real WebKitGTK pages of a loopback origin, real transfers, the real photo library in a
// temporary folder. Under an X server (the test's command starts one); exits 77 (skipped) when
// none can be opened, except on CI.

#include <gtest/gtest.h>
#include <nuvrel/nuvrel-glib.h>
#include <nuvrel/nuvrel-webkit.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/LoopbackHttpServer.h"
#include "support/TemporaryDirectory.h"
#include "support/TestVideos.h"

namespace nuvrel {
namespace {

using JSON = nlohmann::json;
constexpr auto kFailSafe = std::chrono::seconds(60);

// Iterates the main context until `done` holds, or the fail-safe time has passed.
bool iterateUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kFailSafe;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

// One web view in a window of its own, showing the test's page.
struct Window {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  bool loaded = false;

  Window() {
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_FINISHED) static_cast<Window*>(self)->loaded = true;
                     }),
                     this);
  }
  ~Window() { close(); }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void close() {
    if (!window) return;
    gtk_widget_destroy(window);  // the view with it, and its Nuvrel
    window = nullptr;
    view = nullptr;
  }

  void load(const std::string& url) {
    webkit_web_view_load_uri(view, url.c_str());
    gtk_widget_show_all(window);
    ASSERT_TRUE(iterateUntil([&] { return loaded; })) << "the page did not load";
    // The page keeps what the bridge tells it.
    evaluate("window.answers = {}; window.completed = [];"
             "Nuvrel.addListener('downloadComplete', (data) => completed.push(data)); 'ready'");
  }

  // The result of a script in the page's world, as text.
  std::string evaluate(const std::string& script) {
    struct Result {
      bool done = false;
      std::string text;
    } result;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* async, gpointer data) {
          auto* result = static_cast<Result*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, &error);
          if (value) {
            char* text = jsc_value_to_string(value);
            result->text = text ? text : "";
            g_free(text);
            g_object_unref(value);
          } else {
            result->text = std::string("script failed: ") + error->message;
            g_error_free(error);
          }
          result->done = true;
        },
        &result);
    EXPECT_TRUE(iterateUntil([&] { return result.done; })) << script;
    return result.text;
  }

  // Starts a save in the page; its answer lands in answers[filename].
  void save(const std::string& url, const std::string& filename) {
    evaluate("Nuvrel.saveVideo(" + JSON{{"url", url}, {"album", "Views"}, {"filename", filename}}.dump() +
             ").then((data) => { answers[" + JSON(filename).dump() + "] = {ok: true, data}; }, (e) => { answers[" +
             JSON(filename).dump() + "] = {ok: false, code: e.code, message: e.message}; }); 'started'");
  }

  JSON state() {
    return JSON::parse(evaluate("JSON.stringify({answers, completed})"), nullptr, false);
  }

  // Waits for the page's answer to the save of `filename`.
  JSON answerTo(const std::string& filename) {
    JSON answer;
    EXPECT_TRUE(iterateUntil([&] {
      JSON now = state();
      if (!now.is_object() || !now["answers"].contains(filename)) return false;
      answer = now["answers"][filename];
      return true;
    })) << "no answer to the save of " << filename;
    return answer;
  }

  // Waits until the page has heard that the download `id` ended; its status.
  std::string completionOf(int64_t id) {
    std::string status;
    EXPECT_TRUE(iterateUntil([&] {
      JSON now = state();
      if (!now.is_object()) return false;
      for (const auto& data : now["completed"]) {
        if (data.value("id", int64_t{-1}) == id) {
          status = data.value("status", "");
          return true;
        }
      }
      return false;
    })) << "no downloadComplete for " << id;
    return status;
  }
};

// The permission dialog showing, if one is.
GtkWindow* shownDialog() {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      found = GTK_WINDOW(item->data);
    }
  }
  g_list_free(windows);
  return found;
}

class WebKitViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.serveBytes("/page.html", "<!doctype html><title>Nuvrel views</title><p>views</p>", "text/html");
    server.serveFile("/clip.mp4", TestVideos::video());
    server.start();
    origin = server.url("");
    origins[0] = origin.c_str();
  }

  // A host whose last view went is freed from an idle of the loop: the next test's host must
  // not find it still there.
  void TearDown() override {
    NuvrelHostOptions next = fullHost();
    std::string error;
    EXPECT_TRUE(iterateUntil([&] {
      char* text = nullptr;
      NuvrelHost* after = nuvrel_host_new(&next, [](const char*, size_t, void*) {}, nullptr, &text);
      error = text ? text : "";
      nuvrel_free_string(text);
      nuvrel_host_free(after);
      return after != nullptr;
    })) << "the test left a host behind: " << error;
  }

  // The first view's host options: every field the later views are compared on.
  NuvrelHostOptions fullHost() {
    NuvrelHostOptions host = NUVREL_HOST_OPTIONS_INIT;
    host.bundle_id = "org.nuvrel.views-test";
    host.data_dir = dataDir.c_str();
    host.library_dir = libraryDir.c_str();
    host.photos_access = "ask";
    return host;
  }

  bool attach(Window& window, const NuvrelHostOptions& host, std::string* error = nullptr) {
    NuvrelWebKitOptions options = NUVREL_WEBKIT_OPTIONS_INIT;
    options.host = &host;
    options.allowed_origins = origins;
    GError* failure = nullptr;
    const bool attached = nuvrel_webkit_attach(window.view, &options, &failure);
    if (failure) {
      if (error) *error = failure->message;
      EXPECT_TRUE(g_error_matches(failure, NUVREL_WEBKIT_ERROR, NUVREL_WEBKIT_ERROR_HOST)) << failure->message;
      g_error_free(failure);
    }
    return attached;
  }

  TemporaryDirectory folder;
  std::string dataDir = (folder.path() / "data").string();
  std::string libraryDir = (folder.path() / "library").string();
  LoopbackHttpServer server;
  std::string origin;
  const char* origins[2] = {nullptr, nullptr};
};

TEST_F(WebKitViewsTest, ViewsShareTheHostEachGetsItsAnswersAllHearTheEvents) {
  Window first;
  Window second;
  Window third;
  ASSERT_TRUE(attach(first, fullHost()));
  // The same bundle id and nothing else set: joins, and has the first view's folders and access.
  NuvrelHostOptions sameApp = NUVREL_HOST_OPTIONS_INIT;
  sameApp.bundle_id = "org.nuvrel.views-test";
  ASSERT_TRUE(attach(second, sameApp));
  ASSERT_TRUE(attach(third, fullHost()));  // identical: joins
  for (Window* window : {&first, &second, &third}) window->load(server.url("/page.html"));

  // The second view (neither the first attached nor the last) asks first: the question is a
  // dialog over its own window.
  second.save(server.url("/clip.mp4"), "two.mp4");
  GtkWindow* dialog = nullptr;
  ASSERT_TRUE(iterateUntil([&] { return (dialog = shownDialog()) != nullptr; })) << "no permission dialog";
  EXPECT_EQ(gtk_window_get_transient_for(dialog), GTK_WINDOW(second.window));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  JSON two = second.answerTo("two.mp4");
  ASSERT_TRUE(two.value("ok", false)) << two;
  EXPECT_EQ(two["data"].value("filename", ""), "two.mp4");

  // Calls of two views at once: each view is answered its own.
  first.save(server.url("/clip.mp4"), "one.mp4");
  third.save(server.url("/clip.mp4"), "three.mp4");
  JSON one = first.answerTo("one.mp4");
  JSON three = third.answerTo("three.mp4");
  ASSERT_TRUE(one.value("ok", false)) << one;
  ASSERT_TRUE(three.value("ok", false)) << three;
  EXPECT_EQ(one["data"].value("filename", ""), "one.mp4");
  EXPECT_EQ(three["data"].value("filename", ""), "three.mp4");
  for (Window* window : {&first, &second, &third}) {
    EXPECT_FALSE(window->state()["answers"].contains(window == &first ? "three.mp4" : "one.mp4"))
        << "an answer went to another view than the caller";
  }
  const std::vector<int64_t> ids = {two["data"].value("id", int64_t{0}), one["data"].value("id", int64_t{0}),
                                    three["data"].value("id", int64_t{0})};
  // Every view hears the end of every download, whichever view started it.
  for (Window* window : {&first, &second, &third}) {
    for (int64_t id : ids) EXPECT_EQ(window->completionOf(id), "STATUS_SUCCESSFUL") << id;
  }

  // One view leaving (detached, its page still showing; then one destroyed) leaves the others
  // working, downloads and all.
  nuvrel_webkit_detach(first.view, FALSE);
  third.close();
  second.save(server.url("/clip.mp4"), "four.mp4");
  JSON four = second.answerTo("four.mp4");
  ASSERT_TRUE(four.value("ok", false)) << four;
  EXPECT_EQ(second.completionOf(four["data"].value("id", int64_t{0})), "STATUS_SUCCESSFUL");
  EXPECT_EQ(shownDialog(), nullptr) << "the answer given is stored for the app";

  // The last view leaving frees the host: the process may make another.
  second.close();
  NuvrelHostOptions host = fullHost();
  host.photos_access = "authorized";
  char* error = nullptr;
  NuvrelHost* after = nuvrel_host_new(&host, [](const char*, size_t, void*) {}, nullptr, &error);
  EXPECT_NE(after, nullptr) << (error ? error : "");
  nuvrel_free_string(error);
  nuvrel_host_free(after);
}

TEST_F(WebKitViewsTest, AViewWhoseHostOptionsDifferIsRefusedNamingTheField) {
  Window first;
  ASSERT_TRUE(attach(first, fullHost()));
  const std::string otherDir = (folder.path() / "other").string();
  struct Case {
    std::function<void(NuvrelHostOptions&)> change;
    std::string field;
  };
  const std::vector<Case> cases = {
      {[](NuvrelHostOptions& o) { o.bundle_id = "org.nuvrel.another-app"; }, "bundle_id"},
      {[&](NuvrelHostOptions& o) { o.data_dir = otherDir.c_str(); }, "data_dir"},
      {[&](NuvrelHostOptions& o) { o.library_dir = otherDir.c_str(); }, "library_dir"},
      {[&](NuvrelHostOptions& o) { o.videos_dir = otherDir.c_str(); }, "videos_dir"},
      {[](NuvrelHostOptions& o) { o.photos_access = "authorized"; }, "photos_access"},
      {[](NuvrelHostOptions& o) { o.retries = 7; }, "retries"},
      {[](NuvrelHostOptions& o) { o.on_log = [](const char*, size_t, void*) {}; }, "on_log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    NuvrelHostOptions host = fullHost();
    c.change(host);
    Window refused;
    std::string error;
    EXPECT_FALSE(attach(refused, host, &error));
    EXPECT_NE(error.find(c.field), std::string::npos) << error;
    // Refused, the view has no Nuvrel; the first is untouched and another view still joins.
    EXPECT_TRUE(attach(refused, fullHost()));
  }
  // A folder named another way, the same folder: joins.
  const std::string sameData = (folder.path() / "." / "data").string();
  NuvrelHostOptions host = fullHost();
  host.data_dir = sameData.c_str();
  Window same;
  EXPECT_TRUE(attach(same, host));
}

// A view's own on_permission is its: the app may take Nuvrel off the view inside it. The last
// view gone inside the host's callback, the host is freed once the callback has returned.
TEST_F(WebKitViewsTest, TheLastViewDetachedInsideItsPermissionCallbackFreesTheHostAfterIt) {
  struct Asked {
    Window* window = nullptr;
    int asks = 0;
  };
  Window only;
  Asked asked{&only};
  NuvrelHostOptions host = fullHost();
  host.on_permission = [](NuvrelPermissionRequest* request, const char*, void* data) {
    auto* asked = static_cast<Asked*>(data);
    ++asked->asks;
    nuvrel_webkit_detach(asked->window->view, FALSE);
    nuvrel_permission_request_answer(request, 0);
  };
  host.permission_user_data = &asked;
  ASSERT_TRUE(attach(only, host));
  only.load(server.url("/page.html"));
  only.save(server.url("/clip.mp4"), "asked.mp4");
  ASSERT_TRUE(iterateUntil([&] { return asked.asks == 1; })) << "the view's own callback was not asked";
  EXPECT_EQ(shownDialog(), nullptr);

  NuvrelHostOptions next = fullHost();
  NuvrelHost* after = nullptr;
  std::string error;
  EXPECT_TRUE(iterateUntil([&] {
    char* text = nullptr;
    after = nuvrel_host_new(&next, [](const char*, size_t, void*) {}, nullptr, &text);
    error = text ? text : "";
    nuvrel_free_string(text);
    return after != nullptr;
  })) << "the host was never freed: " << error;
  nuvrel_host_free(after);
}

// Each view that asks is told of the host's downloads under way, whichever view started them:
// above 0 from the start, 0 once the video is saved; and may detach inside that call.
TEST_F(WebKitViewsTest, EveryViewThatAsksIsToldWhenDownloadsRunAndWhenTheLastIsSaved) {
  struct Told {
    std::vector<guint> numbers;
    bool savedAtZero = false;
    std::string savedFile;
    bool detachAtZero = false;
    int endsHeard = 0;  // through on_event
    int endsHeardAtZero = -1;
  };
  auto tell = [](WebKitWebView* view, guint underWay, void* data) {
    auto* told = static_cast<Told*>(data);
    told->numbers.push_back(underWay);
    if (underWay != 0) return;
    told->savedAtZero = std::filesystem::exists(told->savedFile);
    told->endsHeardAtZero = told->endsHeard;
    if (told->detachAtZero) nuvrel_webkit_detach(view, FALSE);
  };
  const std::string saved = libraryDir + "/Videos/Views/told.mp4";
  Told first{{}, false, saved, false, 0, -1};
  Told second{{}, false, saved, true, 0, -1};
  Window one;
  Window two;
  Window silent;  // no callback of its own
  NuvrelHostOptions host = fullHost();
  host.photos_access = "authorized";
  for (auto [window, told] : {std::pair{&one, &first}, std::pair{&two, &second}, std::pair{&silent, (Told*)nullptr}}) {
    NuvrelWebKitOptions options = NUVREL_WEBKIT_OPTIONS_INIT;
    options.host = &host;
    options.allowed_origins = origins;
    if (told) {
      options.on_downloads_under_way = tell;
      options.downloads_user_data = told;
      options.on_event = [](WebKitWebView*, const char* text, size_t length, void* data) {
        JSON event = JSON::parse(std::string(text, length), nullptr, false);
        if (event.value("event", "") == "downloadComplete") ++static_cast<Told*>(data)->endsHeard;
      };
      options.event_user_data = told;
    }
    GError* error = nullptr;
    ASSERT_TRUE(nuvrel_webkit_attach(window->view, &options, &error)) << error->message;
    window->load(server.url("/page.html"));
  }
  one.save(server.url("/clip.mp4"), "told.mp4");
  JSON answer = one.answerTo("told.mp4");
  ASSERT_TRUE(answer.value("ok", false)) << answer;
  ASSERT_TRUE(iterateUntil([&] { return !first.numbers.empty() && first.numbers.back() == 0; }));
  for (const Told* told : {&first, &second}) {
    ASSERT_EQ(told->numbers, (std::vector<guint>{1, 0}));
    EXPECT_TRUE(told->savedAtZero) << "0 came before the video was saved";
    EXPECT_EQ(told->endsHeardAtZero, 1) << "0 came before the end was heard";
  }
  // The second view left inside its callback; the others go on.
  EXPECT_EQ(nuvrel_webkit_running_downloads(two.view), 0u);
  silent.save(server.url("/clip.mp4"), "again.mp4");
  ASSERT_TRUE(silent.answerTo("again.mp4").value("ok", false));
  ASSERT_TRUE(iterateUntil([&] { return first.numbers.size() == 4; })) << first.numbers.size();
  EXPECT_EQ(first.numbers.back(), 0u);
  EXPECT_EQ(second.numbers.size(), 2u) << "a view that left was told";
}

// A NuvrelClient's view (nuvrel_client_attach_web_view, over nuvrel_webkit_attach_to_host): the
// page's calls run on the client's host beside the client's own, each answered to its caller,
// the events told to both; the process's other views cannot take another host meanwhile; the
// client dropped inside its own handler takes Nuvrel off the view and frees the host after it.
TEST_F(WebKitViewsTest, AClientsViewRunsOnTheClientsHostUntilTheClientGoes) {
  NuvrelClient* client = nuvrel_client_new(nullptr, nullptr, "bundle-id", "org.nuvrel.views-test", "data-dir",
                                           dataDir.c_str(), "library-dir", libraryDir.c_str(), "photos-access",
                                           "authorized", nullptr);
  ASSERT_NE(client, nullptr);
  struct Heard {
    std::vector<int64_t> completed;
    NuvrelClient** dropInside = nullptr;  // set: the handler drops the client
  } heard;
  g_signal_connect(client, "download-complete", G_CALLBACK(+[](NuvrelClient*, NuvrelDownload* download, gpointer data) {
                     auto* heard = static_cast<Heard*>(data);
                     heard->completed.push_back(nuvrel_download_get_id(download));
                     if (heard->dropInside) g_clear_object(heard->dropInside);
                   }),
                   &heard);

  GError* error = nullptr;
  GObject* notAView = G_OBJECT(g_cancellable_new());
  EXPECT_FALSE(nuvrel_client_attach_web_view(client, notAView, origins, &error));
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)) << (error ? error->message : "");
  g_clear_error(&error);
  g_object_unref(notAView);

  Window window;
  ASSERT_TRUE(nuvrel_client_attach_web_view(client, G_OBJECT(window.view), origins, &error))
      << (error ? error->message : "");
  window.load(server.url("/page.html"));
  Window other;
  std::string refused;
  EXPECT_FALSE(attach(other, fullHost(), &refused)) << "a second host in the process";

  // A call of the page and one of the client at once.
  window.save(server.url("/clip.mp4"), "page.mp4");
  struct Saved {
    NuvrelDownload* download = nullptr;
    bool done = false;
  } saved;
  nuvrel_client_save_video_async(
      client, server.url("/clip.mp4").c_str(), "Views", "client.mp4", nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* saved = static_cast<Saved*>(data);
        saved->download = nuvrel_client_save_video_finish(NUVREL_CLIENT(source), result, nullptr);
        saved->done = true;
      },
      &saved);
  JSON page = window.answerTo("page.mp4");
  ASSERT_TRUE(page.value("ok", false)) << page;
  EXPECT_EQ(page["data"].value("filename", ""), "page.mp4");
  ASSERT_TRUE(iterateUntil([&] { return saved.done; }));
  ASSERT_NE(saved.download, nullptr);
  EXPECT_STREQ(nuvrel_download_get_filename(saved.download), "client.mp4");
  const int64_t pageId = page["data"].value("id", int64_t{0});
  const int64_t clientId = nuvrel_download_get_id(saved.download);
  g_object_unref(saved.download);
  EXPECT_EQ(window.completionOf(pageId), "STATUS_SUCCESSFUL");
  EXPECT_EQ(window.completionOf(clientId), "STATUS_SUCCESSFUL") << "the page hears the client's downloads too";
  ASSERT_TRUE(iterateUntil([&] { return heard.completed.size() == 2; }));
  EXPECT_EQ(std::set<int64_t>(heard.completed.begin(), heard.completed.end()), (std::set<int64_t>{pageId, clientId}));
  EXPECT_EQ(window.state()["answers"].size(), 1u) << "the client's answer reached the page";

  // The page's next download ends inside the client's handler, which drops the client.
  heard.dropInside = &client;
  window.save(server.url("/clip.mp4"), "last.mp4");
  ASSERT_TRUE(iterateUntil([&] { return client == nullptr; })) << "the download did not end";
  NuvrelHostOptions next = fullHost();
  NuvrelHost* after = nullptr;
  std::string failure;
  EXPECT_TRUE(iterateUntil([&] {
    char* text = nullptr;
    after = nuvrel_host_new(&next, [](const char*, size_t, void*) {}, nullptr, &text);
    failure = text ? text : "";
    nuvrel_free_string(text);
    return after != nullptr;
  })) << "the client's host was never freed: " << failure;
  nuvrel_host_free(after);
  // The view lost Nuvrel with the client: the page shown next has none.
  window.loaded = false;
  webkit_web_view_reload(window.view);
  ASSERT_TRUE(iterateUntil([&] { return window.loaded; }));
  EXPECT_EQ(window.evaluate("typeof window.Nuvrel"), "undefined");
}

}  // namespace
}  // namespace nuvrel

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no X server\n");
    return std::getenv("CI") ? 1 : 77;
  }
  return RUN_ALL_TESTS();
}

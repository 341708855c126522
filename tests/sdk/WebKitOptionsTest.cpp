// SPDX-License-Identifier: MIT
// nuvrel_webkit_attach reads its options, and the host options they point to, by their sizes as
// nuvrel_host_new does. Under an X server (the test's command starts one); exits 77 (skipped)
// when none can be opened, except on CI.

#include <gtest/gtest.h>
#include <nuvrel/nuvrel-webkit.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/TemporaryDirectory.h"

namespace nuvrel {
namespace {

// The text a refusal names: the first release that knows one more field.
std::string needsNextRelease() {
  return "needs Nuvrel " + std::to_string(NUVREL_VERSION_MAJOR) + "." + std::to_string(NUVREL_VERSION_MINOR + 1) +
         " or later";
}

struct LaterHostOptions {
  NuvrelHostOptions known;
  std::array<uint64_t, 2> added;  // fields of a later version
};

struct LaterWebKitOptions {
  NuvrelWebKitOptions known;
  std::array<uint64_t, 2> added;
};

TEST(WebKitOptionsTest, ReadsBothStructsByTheirSizesAndRefusesWhatItCannotHonour) {
  TemporaryDirectory folder;
  const std::string dataDir = (folder.path() / "data").string();
  const std::string libraryDir = (folder.path() / "library").string();
  const char* origins[] = {"http://127.0.0.1:9", nullptr};

  struct Case {
    const char* what;
    size_t webkitSize;  // 0: NuvrelWebKitOptions's own
    uint64_t webkitAdded;
    size_t hostSize;
    uint64_t hostAdded;
    std::vector<std::string> error;  // parts of the message; none: attached
  };
  const size_t webkit = sizeof(NuvrelWebKitOptions);
  const size_t host = sizeof(NuvrelHostOptions);
  const std::vector<Case> cases = {
      {"both 1.0's", webkit, 0, host, 0, {}},
      {"both later, new fields zero", sizeof(LaterWebKitOptions), 0, sizeof(LaterHostOptions), 0, {}},
      {"no size", 0, 0, host, 0, {"NuvrelWebKitOptions.struct_size is 0"}},
      {"host options of no size", webkit, 0, 0, 0, {"NuvrelHostOptions.struct_size is 0"}},
      {"later, a new field set", sizeof(LaterWebKitOptions), 5, host, 0,
       {"NuvrelWebKitOptions sets fields", needsNextRelease()}},
      {"later host options, a new field set", webkit, 0, sizeof(LaterHostOptions), 5,
       {"NuvrelHostOptions sets fields", needsNextRelease()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LaterHostOptions hostOptions{NUVREL_HOST_OPTIONS_INIT, {0, c.hostAdded}};
    hostOptions.known.struct_size = c.hostSize;
    hostOptions.known.data_dir = dataDir.c_str();
    hostOptions.known.library_dir = libraryDir.c_str();
    hostOptions.known.photos_access = "authorized";
    hostOptions.known.on_log = [](const char*, size_t, void*) {};
    LaterWebKitOptions options{NUVREL_WEBKIT_OPTIONS_INIT, {0, c.webkitAdded}};
    options.known.struct_size = c.webkitSize;
    options.known.host = &hostOptions.known;
    options.known.allowed_origins = origins;

    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()));
    GError* error = nullptr;
    const gboolean attached = nuvrel_webkit_attach(view, &options.known, &error);
    if (c.error.empty()) {
      EXPECT_TRUE(attached) << (error ? error->message : "");
      nuvrel_webkit_detach(view, FALSE);
    } else {
      EXPECT_FALSE(attached);
      ASSERT_NE(error, nullptr);
      EXPECT_TRUE(g_error_matches(error, NUVREL_WEBKIT_ERROR, NUVREL_WEBKIT_ERROR_HOST)) << error->message;
      for (const auto& part : c.error) EXPECT_NE(std::string(error->message).find(part), std::string::npos) << error->message;
      // Refused, the view has no Nuvrel: it can be attached as it should have been.
      NuvrelWebKitOptions right = NUVREL_WEBKIT_OPTIONS_INIT;
      right.host = &hostOptions.known;
      hostOptions.known.struct_size = host;
      GError* again = nullptr;
      EXPECT_TRUE(nuvrel_webkit_attach(view, &right, &again)) << (again ? again->message : "");
      g_clear_error(&again);
      nuvrel_webkit_detach(view, FALSE);
    }
    g_clear_error(&error);
    gtk_widget_destroy(GTK_WIDGET(view));
    g_object_unref(view);
  }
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

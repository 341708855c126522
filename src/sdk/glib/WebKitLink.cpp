// SPDX-License-Identifier: MIT
#include "sdk/glib/WebKitLink.h"

#include <dlfcn.h>
#include <gio/gio.h>

#include <string>

namespace nuvrel::glib {
namespace {

// The WebKit that libnuvrel-webkit is built on, which the app's view must be of.
constexpr const char* kWebKitLibrary = "libwebkit2gtk-4.1.so.0";

// Made once by load and kept for the life of the process, since clients hold pointers to its link.
struct Loaded {
  WebKitLink link{};
  std::string failure;  // empty once loaded
};

// libnuvrel-webkit beside this library (its install folder, or the build tree's), else where the
// loader finds it.
void* openLibrary(std::string& failure) {
#ifdef NUVREL_WEBKIT_SONAME
  // Looks up the file this very code was loaded from, through the address of one of its functions,
  // to get the folder to try first.
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&WebKitLink::forView), &self) != 0 && self.dli_fname != nullptr) {
    char* folder = g_path_get_dirname(self.dli_fname);
    char* path = g_build_filename(folder, NUVREL_WEBKIT_SONAME, nullptr);
    // RTLD_NOW makes unresolved symbols fail here and not at a later call; RTLD_LOCAL keeps the
    // library's names out of other libraries' lookups.
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    g_free(path);
    g_free(folder);
    if (library != nullptr) return library;
  }
  // A failure beside this library is passed over in silence; only this second try, by bare name,
  // supplies the reported reason.
  void* library = dlopen(NUVREL_WEBKIT_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) failure = std::string("libnuvrel-webkit could not be loaded: ") + dlerror();
  return library;
#else
  failure = "this libnuvrel-glib was built without libnuvrel-webkit";
  return nullptr;
#endif
}

Loaded* load() {
  auto* loaded = new Loaded();
  void* library = openLibrary(loaded->failure);
  if (library == nullptr) return loaded;
  // The library is never closed, because these pointers lead into it.
  loaded->link.attachToHost = reinterpret_cast<decltype(WebKitLink::attachToHost)>(
      dlsym(library, "nuvrel_webkit_attach_to_host"));
  loaded->link.hostMessage =
      reinterpret_cast<decltype(WebKitLink::hostMessage)>(dlsym(library, "nuvrel_webkit_host_message"));
  loaded->link.hostClosing =
      reinterpret_cast<decltype(WebKitLink::hostClosing)>(dlsym(library, "nuvrel_webkit_host_closing"));
  // All three are required, as NuvrelClient calls them without testing each.
  if (!loaded->link.attachToHost || !loaded->link.hostMessage || !loaded->link.hostClosing) {
    loaded->failure = "libnuvrel-webkit is older than libnuvrel-glib: it cannot attach to a client's host";
  }
  return loaded;
}

}  // namespace

const WebKitLink* WebKitLink::forView(GObject* view, GError** error) {
  // Only a process that runs WebKit2 4.1 has its view type: asked without loading anything.
  void* webkit = dlopen(kWebKitLibrary, RTLD_NOW | RTLD_NOLOAD);
  GType type = g_type_from_name("WebKitWebView");
  if (webkit == nullptr || type == 0 || !g_type_is_a(G_OBJECT_TYPE(view), type)) {
    if (webkit != nullptr) dlclose(webkit);
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                "A %s is no WebKitWebView of WebKit2 4.1 (GTK 3), the WebKit that Nuvrel attaches to",
                G_OBJECT_TYPE_NAME(view));
    return nullptr;
  }
  dlclose(webkit);
  static gsize once = 0;
  static Loaded* loaded = nullptr;
  // One attempt per process: a failure is remembered too, and later calls report the same text
  // without trying again.
  if (g_once_init_enter(&once)) {
    loaded = load();
    g_once_init_leave(&once, 1);
  }
  if (!loaded->failure.empty()) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, loaded->failure.c_str());
    return nullptr;
  }
  return &loaded->link;
}

}  // namespace nuvrel::glib

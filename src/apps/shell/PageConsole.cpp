// SPDX-License-Identifier: MIT
#include "apps/shell/PageConsole.h"

#include <unistd.h>

#include <string>

#include "apps/shell/ShellText.h"

namespace nuvrel {
namespace {

// In the page's world: wraps the console's writing methods and listens for what nobody caught.
// The page could fake such an event; it could as well write to its console.
constexpr const char* kPageScript = R"JS((() => {
  'use strict';
  const send = (kind, text) => {
    window.dispatchEvent(new CustomEvent('nuvrel-console', { detail: JSON.stringify([kind, text]) }));
  };
  const shown = (value) => {
    if (typeof value === 'string') return value;
    if (value instanceof Error) return String(value);
    try {
      const text = JSON.stringify(value);
      return text === undefined ? String(value) : text;
    } catch (error) {
      return String(value);
    }
  };
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    const original = console[level];
    console[level] = function (...values) {
      send('console.' + level, values.map(shown).join(' '));
      return original.apply(this, values);
    };
  }
  window.addEventListener('error', (event) => {
    const where = event.filename ? ' (' + event.filename + ':' + event.lineno + ':' + event.colno + ')' : '';
    send('uncaught error', (event.error !== undefined ? shown(event.error) : String(event.message)) + where);
  });
  window.addEventListener('unhandledrejection', (event) => send('unhandled rejection', shown(event.reason)));
})();
)JS";

// In the console's own world, where the handler is.
constexpr const char* kRelayScript = R"JS((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.nuvrelConsole;
  window.addEventListener('nuvrel-console', (event) => {
    if (typeof event.detail === 'string') handler.postMessage(event.detail);
  });
})();
)JS";

// Injects one script into the top frame at document start, so it is in place before the page's own
// scripts run and an early console call is caught too. A null `world` means the page's own world,
// where the page's `console` can be wrapped; a name means an isolated world with the same DOM but
// separate script globals.
void addScript(WebKitUserContentManager* manager, const char* source, const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
            : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  // The manager holds its own reference to the script after adding it, so the one from the
  // constructor call is dropped here.
  webkit_user_script_unref(script);
}

// [kind, text] as the relay sends it; nothing for anything else.
bool read(JSCValue* value, std::string& kind, std::string& text) {
  // Returning early leaves `kind` and `text` as the caller passed them; they are written only when
  // both parts turn out to be strings.
  if (!jsc_value_is_string(value)) return false;
  JSCContext* context = jsc_value_get_context(value);
  char* raw = jsc_value_to_string(value);
  // The JSON is parsed in the context the message came from, which is borrowed from `value` and so
  // is not unreferenced. The copy in `raw` is needed only for the parse.
  JSCValue* parsed = jsc_value_new_from_json(context, raw);
  g_free(raw);
  bool ok = false;
  if (parsed && jsc_value_is_array(parsed)) {
    // An index past the end gives undefined rather than null, so `["console.log"]` fails the
    // string check below, while `["console.warn","low disk"]` passes. Both properties are new
    // references and are dropped whichever way the check goes.
    JSCValue* first = jsc_value_object_get_property_at_index(parsed, 0);
    JSCValue* second = jsc_value_object_get_property_at_index(parsed, 1);
    if (jsc_value_is_string(first) && jsc_value_is_string(second)) {
      char* a = jsc_value_to_string(first);
      char* b = jsc_value_to_string(second);
      kind = a;
      text = b;
      g_free(a);
      g_free(b);
      ok = true;
    }
    g_object_unref(first);
    g_object_unref(second);
  }
  if (parsed) g_object_unref(parsed);
  // A failed parse leaves an exception on the context; it is ours, not the page's.
  jsc_context_clear_exception(context);
  return ok;
}

}  // namespace

// A message goes from the page script as a DOM event to the relay script, from there to the native
// handler, and then to scriptMessageReceived, which writes it to `fd`. The manager is referenced
// so that the destructor still has a live object to detach from. The descriptor is only borrowed:
// it is not closed here and has to stay open as long as this object lives.
PageConsole::PageConsole(WebKitUserContentManager* manager, int fd)
    : manager_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager))), fd_(fd) {
  addScript(manager_, kPageScript, nullptr);
  addScript(manager_, kRelayScript, kWorldName);
  // The signal's detail selects the handler by name. The relay script spells the same name out in
  // its text, so a change to kHandlerName has to be made there as well.
  std::string signal = std::string("script-message-received::") + kHandlerName;
  // Connected before the handler is registered, so that no message can arrive while nobody
  // listens. `this` is passed as a bare pointer, which is why the destructor has to disconnect it.
  g_signal_connect(manager_, signal.c_str(), G_CALLBACK(scriptMessageReceived), this);
  webkit_user_content_manager_register_script_message_handler_in_world(manager_, kHandlerName, kWorldName);
}

PageConsole::~PageConsole() {
  // Disconnects by the `this` given at connection time, so that a manager that outlives this
  // object no longer calls into it. The reference goes last, since both calls before it still use
  // the manager.
  g_signal_handlers_disconnect_by_data(manager_, this);
  webkit_user_content_manager_unregister_script_message_handler_in_world(manager_, kHandlerName, kWorldName);
  g_object_unref(manager_);
}

void PageConsole::scriptMessageReceived(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                        PageConsole* console) {
  std::string kind;
  std::string text;
  // A message that is not a pair of strings is dropped without a line.
  if (!read(webkit_javascript_result_get_js_value(result), kind, text)) return;
  // Both parts are escaped, the kind too, since the page can send an event of its own with any
  // strings in it. The closing newline is added after the escaping and so is the one real line
  // break in the output.
  std::string line = "nuvrel-shell: " + ShellText::escaped(kind) + ": " + ShellText::escaped(text) + "\n";
  // One write per line, so that lines of other writers never cut into it.
  (void)!::write(console->fd_, line.data(), line.size());
}

}  // namespace nuvrel

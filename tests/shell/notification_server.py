#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A desktop notification server for tests: owns org.freedesktop.Notifications on the bus at
ADDRESS and writes each call it gets, one JSON object a line, to LOG. It says "ready" on standard
output once the name is its own, and runs until it is ended. With --background allow|deny it is
also the desktop's Background portal (org.freedesktop.portal.Desktop), which answers every
request so.

    notification_server.py ADDRESS LOG [--background allow|deny]

GLib's GNotification speaks to this interface outside a desktop that has org.gtk.Notifications
(or a sandbox's portal): Notify (replacing an earlier one by its id) and CloseNotification."""

import json
import sys
import time

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""

PORTAL = """
<node>
  <interface name="org.freedesktop.portal.Background">
    <method name="RequestBackground">
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""


def own(connection, name):
    reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "RequestName", GLib.Variant("(su)", (name, 4)), GLib.VariantType("(u)"),
                                 Gio.DBusCallFlags.NONE, -1, None)
    return reply.unpack()[0] == 1


def serve_portal(connection, log, allow):
    """The Background portal: each request is answered with `allow` on its Request object."""

    def called(connection, sender, path, interface, method, parameters, invocation):
        window, options = parameters.unpack()
        token = options.get("handle_token", "t")
        handle = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)
        log.write(json.dumps({"method": method, "at": time.monotonic(), "reason": options.get("reason", "")}) + "\n")
        invocation.return_value(GLib.Variant("(o)", (handle,)))
        results = {"background": GLib.Variant("b", allow), "autostart": GLib.Variant("b", False)}
        GLib.idle_add(lambda: connection.emit_signal(sender, handle, "org.freedesktop.portal.Request", "Response",
                                                     GLib.Variant("(ua{sv})", (0, results))) and False)

    def get_property(connection, sender, path, interface, name):
        return GLib.Variant("u", 1)

    node = Gio.DBusNodeInfo.new_for_xml(PORTAL)
    connection.register_object("/org/freedesktop/portal/desktop", node.interfaces[0], called, get_property, None)
    return own(connection, "org.freedesktop.portal.Desktop")


def main():
    address, log_path = sys.argv[1], sys.argv[2]
    background = sys.argv[4] if len(sys.argv) > 4 and sys.argv[3] == "--background" else None
    log = open(log_path, "a", buffering=1)
    connection = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    numbers = iter(range(1, 1 << 31))

    def called(connection, sender, path, interface, method, parameters, invocation):
        arguments = parameters.unpack()
        if method == "Notify":
            replaces = arguments[1]
            number = replaces or next(numbers)
            log.write(json.dumps({"method": method, "at": time.monotonic(), "id": number, "replaces": replaces,
                                  "app": arguments[0],
                                  "summary": arguments[3], "body": arguments[4], "actions": list(arguments[5])}) + "\n")
            invocation.return_value(GLib.Variant("(u)", (number,)))
        elif method == "CloseNotification":
            log.write(json.dumps({"method": method, "id": arguments[0]}) + "\n")
            invocation.return_value(None)
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body", "actions"],)))
        else:
            invocation.return_value(GLib.Variant("(ssss)", ("nuvrel-test", "nuvrel", "1", "1.2")))

    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    connection.register_object("/org/freedesktop/Notifications", node.interfaces[0], called, None, None)
    loop = GLib.MainLoop()
    if not own(connection, "org.freedesktop.Notifications") or (
            background and not serve_portal(connection, log, background == "allow")):
        print("a name is taken", flush=True)
        return 1
    print("ready", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())

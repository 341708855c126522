#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A desktop notification server for tests: owns org.freedesktop.Notifications on the bus at
ADDRESS and writes each call it gets, one JSON object a line, to LOG. It says "ready" on standard
output once the name is its own, and runs until it is ended.

    notification_server.py ADDRESS LOG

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


def main():
    address, log_path = sys.argv[1], sys.argv[2]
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
    reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "RequestName", GLib.Variant("(su)", ("org.freedesktop.Notifications", 4)),
                                 GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
    if reply.unpack()[0] != 1:
        print("the name is taken", flush=True)
        return 1
    print("ready", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of nuvrel-shell: the shell under Xvfb runs a test app whose scripts call
the plugin against loopback servers started here; the app reports through the shell's
--test-result-file hook.

    shell_test.py SCENARIO --shell BIN --source DIR --build DIR [--nuvrel BIN] [--verbose]

Scenarios: download, denied, ask, foreign-frame, demo-snapshot, demo-recover, demo-close-later,
demo-close-cancel, demo-close-unanswered, demo-close-background, demo-close-background-return,
demo-close-background-allowed, demo-close-background-refused, dev-console, dev-start, app-manifest, demo-states, demo-denied, log-options,
late-answer, reattach.
Exit 0: passed, 1: failed,
77: skipped (no X server could be started; never skipped when CI is set).
"""

import argparse
import ctypes
import http.server
import json
import os
import select
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse


def die_with_parent():
    """Runs in a child before exec: the child is killed when this script is (a test runner that
    times the script out kills it alone), so no shell or X server outlives its test."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)

SKIP = 77


class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


# --- loopback servers ------------------------------------------------------------------------

class Site:
    """An HTTP server on 127.0.0.1 with a free port: fixed files, each sent at a set pace (a file's
    own, when its entry has a third item), a log of the paths asked for, /seen?path=P (has P been
    served in full?) and POST /report. With `ranges`, files carry an ETag and "Range: bytes=N-"
    under a matching If-Range gets a 206 from N; `starts` logs where each file request began."""

    ETAG = '"site-v1"'

    def __init__(self, files, seconds_per_file=0.0, ranges=False):
        self.files = files  # path -> (bytes, content type[, seconds to send it])
        self.seconds = seconds_per_file
        self.ranges = ranges
        self.requested = []
        self.starts = []
        self.served = set()
        self.reports = []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, format, *args):
                pass

            def reply(self, status, body, content_type, pace=0.0, headers=()):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Access-Control-Allow-Origin", "*")
                for name, value in headers:
                    self.send_header(name, value)
                self.end_headers()
                chunk = 8 * 1024
                pause = pace * chunk / len(body) if pace and body else 0
                for start in range(0, len(body), chunk):
                    self.wfile.write(body[start:start + chunk])
                    self.wfile.flush()
                    if pause:
                        time.sleep(pause)

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                site.requested.append(url.path)
                try:
                    if url.path == "/seen":
                        path = urllib.parse.parse_qs(url.query).get("path", [""])[0]
                        self.reply(200, json.dumps({"served": path in site.served}).encode(), "application/json")
                    elif url.path in site.files:
                        body, content_type, *pace = site.files[url.path]
                        start, status, headers = 0, 200, []
                        asked = self.headers.get("Range", "")
                        if site.ranges:
                            headers.append(("ETag", Site.ETAG))
                            if (asked.startswith("bytes=") and asked.endswith("-") and
                                    self.headers.get("If-Range") == Site.ETAG and int(asked[6:-1]) < len(body)):
                                start, status = int(asked[6:-1]), 206
                                headers.append(("Content-Range", "bytes %d-%d/%d" % (start, len(body) - 1, len(body))))
                        site.starts.append(start)
                        self.reply(status, body[start:], content_type, pace[0] if pace else site.seconds, headers)
                        site.served.add(url.path)
                    else:
                        self.reply(404, b"not found\n", "text/plain")
                except (BrokenPipeError, ConnectionResetError):
                    pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                if self.path == "/report":
                    site.reports.append(json.loads(body or b"null"))
                self.reply(200, b"", "text/plain")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.origin = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return self.origin + path

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def make_video(folder):
    path = os.path.join(folder, "clip.mp4")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=duration=2:size=320x240:rate=15", "-c:v", "mpeg4", "-pix_fmt", "yuv420p", path],
                   check=True, stdin=subprocess.DEVNULL)
    with open(path, "rb") as f:
        return f.read()


# --- the X server and the shell -------------------------------------------------------------

class Display:
    """Xvfb on a display number it picks itself (-displayfd), ended by its pid."""

    def __init__(self):
        self.process = None
        self.name = None

    def start(self):
        if not shutil.which("Xvfb"):
            return "Xvfb is not installed"
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "1280x900x24"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            preexec_fn=die_with_parent)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], 0.5)
            if ready:
                data = os.read(read_end, 16)
                if not data:
                    break
                number += data
        os.close(read_end)
        if not number.strip().isdigit():
            self.stop()
            return "Xvfb did not start"
        self.name = ":" + number.strip().decode()
        return None

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class XPointer:
    """Finds top-level windows by title and clicks into them, through Xlib and XTEST (both
    come with the toolkit's dependencies), as a person would."""

    class WindowAttributes(ctypes.Structure):
        _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                    ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                    ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                    ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                    ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                    ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                    ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                    ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                    ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]

    IS_VIEWABLE = 2
    # Xlib's default handler ends the process on an X error; a window can be gone between being
    # listed and being asked about (the dialog closes after a click), so errors are let pass and
    # the call that met one reports failure.
    ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
    IGNORE_ERRORS = ERROR_HANDLER(lambda display, event: 0)

    def __init__(self, display_name):
        self.x = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                      ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                      ctypes.POINTER(ctypes.c_uint)]
        self.x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        self.x.XFree.argtypes = [ctypes.c_void_p]
        self.x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                                ctypes.POINTER(XPointer.WindowAttributes)]
        self.x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                                 ctypes.c_int, ctypes.POINTER(ctypes.c_int),
                                                 ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong)]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.x.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XSetErrorHandler.restype = ctypes.c_void_p
        self.x.XSetErrorHandler.argtypes = [XPointer.ERROR_HANDLER]
        self.x.XSetErrorHandler(XPointer.IGNORE_ERRORS)
        self.display = self.x.XOpenDisplay(display_name.encode())
        expect(self.display, "cannot open the display %s" % display_name)
        self.root = self.x.XDefaultRootWindow(self.display)

    def close(self):
        self.x.XCloseDisplay(self.display)

    def children(self, window):
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.display, window, ctypes.byref(root), ctypes.byref(parent),
                                 ctypes.byref(children), ctypes.byref(count)):
            return []
        found = [children[i] for i in range(count.value)]
        if children:
            self.x.XFree(children)
        return found

    def title(self, window):
        name = ctypes.c_char_p()
        if not self.x.XFetchName(self.display, window, ctypes.byref(name)) or not name.value:
            return None
        text = name.value.decode(errors="replace")
        self.x.XFree(name)
        return text

    def viewable_window(self, title):
        """(x, y, width, height) on the screen of the viewable window with that title, or None."""
        pending = [self.root]
        while pending:
            window = pending.pop()
            if self.title(window) == title:
                attributes = XPointer.WindowAttributes()
                if (self.x.XGetWindowAttributes(self.display, window, ctypes.byref(attributes))
                        and attributes.map_state == XPointer.IS_VIEWABLE):
                    x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
                    if self.x.XTranslateCoordinates(self.display, window, self.root, 0, 0, ctypes.byref(x),
                                                    ctypes.byref(y), ctypes.byref(child)):
                        return x.value, y.value, attributes.width, attributes.height
            pending.extend(self.children(window))
        return None

    KEYSYM_F5 = 0xFFC2

    def press(self, x, y, keysym):
        """Presses and lets go a key with the pointer at (x, y): without a window manager the
        keyboard goes to the window under the pointer."""
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        code = self.x.XKeysymToKeycode(self.display, keysym)
        self.xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        self.x.XFlush(self.display)

    def click(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 0, 0)
        self.x.XFlush(self.display)


def answer_dialog(display_name, button, after=0):
    """Waits for the shell's permission dialog and clicks one of its two buttons, which share its
    bottom row: "Don't Allow" on the left, "Allow" on the right. Clicks again until it is gone.
    With `after`, the first click comes that many seconds after the dialog showed."""
    pointer = XPointer(display_name)
    try:
        deadline = time.monotonic() + 60
        clicked = False
        while time.monotonic() < deadline:
            place = pointer.viewable_window("Photo library access")
            if place is None:
                if clicked:
                    return
            else:
                if not clicked and after:
                    time.sleep(after)
                    deadline += after
                    after = 0
                    continue
                x, y, width, height = place
                share = 0.75 if button == "Allow" else 0.25
                pointer.click(x + int(width * share), y + height - 16)
                clicked = True
            time.sleep(0.3)
        raise Failure("the permission dialog %s" % ("stayed" if clicked else "never showed"))
    finally:
        pointer.close()


class SessionBus:
    """A private session bus (dbus-daemon with a configuration of the test's), ended by its pid."""

    def __init__(self, folder):
        self.config = os.path.join(folder, "session-bus.conf")
        with open(self.config, "w") as f:
            f.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    "<busconfig><type>session</type><listen>unix:dir=%s</listen><auth>EXTERNAL</auth>"
                    "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                    "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n" % folder)
        self.process = subprocess.Popen(["dbus-daemon", "--config-file", self.config, "--nofork", "--print-address"],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True,
                                        preexec_fn=die_with_parent)
        self.address = self.process.stdout.readline().strip()
        expect(self.address, "dbus-daemon gave no address")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)


class Shell:
    def __init__(self, binary, display, home):
        self.binary = binary
        self.display = display
        self.home = home
        # No session bus unless a scenario gives one: each run is then an application of its own.
        self.bus = "unix:path=" + os.path.join(home, "no-session-bus")

    def environment(self):
        env = {key: value for key, value in os.environ.items() if not key.startswith("NUVREL_")}
        env.update({
            "DISPLAY": self.display,
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, "data-home"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache-home"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config-home"),
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            "DBUS_SESSION_BUS_ADDRESS": self.bus,
        })
        env.pop("WAYLAND_DISPLAY", None)
        # In sanitizer builds: what they find inside the toolkit's libraries is not ours.
        here = os.path.dirname(os.path.abspath(__file__))
        for variable, name in (("LSAN_OPTIONS", "lsan-suppressions.txt"), ("TSAN_OPTIONS", "tsan-suppressions.txt")):
            suppressions = "suppressions=" + os.path.join(here, name)
            env[variable] = ":".join(filter(None, [env.get(variable), suppressions]))
        return env

    def spawn(self, app, start, extra=()):
        """Starts the shell and returns at once: its process, output on pipes."""
        result_file = os.path.join(self.home, "result-%d.json" % time.monotonic_ns())
        command = [self.binary, app, "--start", start, "--test-result-file", result_file] + list(extra)
        return subprocess.Popen(command, env=self.environment(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, preexec_fn=die_with_parent)

    def run(self, app, start, extra=(), timeout=120, interact=None, closes=False):
        """Runs the shell until the page reports; yields (record, stdout, stderr). `interact`, when
        given, runs while the shell does (it plays the user). With `closes`, the page closes the
        window instead of reporting: the record is None."""
        result_file = os.path.join(self.home, "result-%d.json" % time.monotonic_ns())
        env = self.environment()
        command = [self.binary, app, "--start", start, "--test-result-file", result_file] + list(extra)
        process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, preexec_fn=die_with_parent)
        try:
            if interact:
                try:
                    interact()
                except Failure:
                    process.send_signal(signal.SIGTERM)
                    try:
                        process.communicate(timeout=10)
                    except subprocess.TimeoutExpired:
                        process.kill()
                        process.communicate()
                    raise
            stdout, stderr = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.send_signal(signal.SIGTERM)
            try:
                stdout, stderr = process.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                stdout, stderr = process.communicate()
            raise Failure("the page did not report within %d s\n--- stdout\n%s\n--- stderr\n%s" %
                          (timeout, stdout, stderr))
        if process.returncode != 0:
            raise Failure("the shell exited with %d\n--- stdout\n%s\n--- stderr\n%s" %
                          (process.returncode, stdout, stderr))
        if closes:
            expect(not os.path.exists(result_file), "the page reported instead of closing")
            return None, stdout, stderr
        try:
            with open(result_file) as f:
                record = json.load(f)
        except (OSError, ValueError) as error:
            raise Failure("no result (%s)\n--- stdout\n%s\n--- stderr\n%s" % (error, stdout, stderr))
        return record, stdout, stderr


    def refused(self, app, start, extra=(), timeout=60):
        """Runs the shell expecting it to refuse to start; yields (exit status, stderr)."""
        env = {key: value for key, value in os.environ.items() if not key.startswith("NUVREL_")}
        env.update({"DISPLAY": self.display, "HOME": self.home, "XDG_DATA_HOME": os.path.join(self.home, "data-home"),
                    "NO_AT_BRIDGE": "1", "GDK_BACKEND": "x11", "DBUS_SESSION_BUS_ADDRESS": self.bus})
        command = [self.binary, app, "--start", start, "--test-result-file",
                   os.path.join(self.home, "refused-result.json")] + list(extra)
        try:
            done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=timeout, preexec_fn=die_with_parent)
        except subprocess.TimeoutExpired:
            raise Failure("the shell ran with %s instead of refusing it" % " ".join(command[1:]))
        return done.returncode, done.stderr


VERBOSE = False


def expect_passed(record, stdout, stderr, origin="nuvrel-app://app/"):
    if VERBOSE:
        print("--- stdout\n%s\n--- stderr\n%s" % (stdout, stderr))
    result = record.get("result")
    ok = isinstance(result, dict) and result.get("ok") is True and record.get("uri", "").startswith(origin)
    expect(ok, "the page reported a failure from %s:\n%s\n--- stdout\n%s\n--- stderr\n%s" %
           (record.get("uri"), json.dumps(result, indent=2), stdout, stderr))
    return result


def query(**values):
    return urllib.parse.urlencode(values)


def library_assets(library):
    """(album title, original file name) of every asset in an album, read from the library's
    database."""
    connection = sqlite3.connect("file:%s?mode=ro" % os.path.join(library, "Library.sqlite"), uri=True)
    try:
        return connection.execute(
            "SELECT albums.title, assets.original_file_name FROM album_assets"
            " JOIN albums ON albums.id = album_assets.album_id JOIN assets ON assets.id = album_assets.asset_id"
            " ORDER BY 1, 2").fetchall()
    finally:
        connection.close()


# --- scenarios -------------------------------------------------------------------------------

def scenario_download(shell, args, work):
    video = make_video(work)
    site = Site({"/clip.mp4": (video, "video/mp4")}, seconds_per_file=2.5)
    library, data = os.path.join(work, "library"), os.path.join(work, "data")
    try:
        start = "index.html?" + query(video=site.url("/clip.mp4"), size=len(video), missing=site.url("/missing.mp4"))
        record, stdout, stderr = shell.run(
            os.path.join(args.source, "tests/shell/app"), start,
            ["--library", library, "--data-dir", data, "--photos-access", "authorized", "--bundle-id", "org.nuvrel.shelltest"])
        expect_passed(record, stdout, stderr)
    finally:
        site.close()
    expect(site.requested.count("/clip.mp4") == 2, "the server was asked %s" % site.requested)
    assets = library_assets(library)
    expect(assets == [("Shell Test", "clip-a.mp4"), ("Shell Test", "clip-b.mp4")], "the library holds %s" % assets)
    documents = os.listdir(os.path.join(data, "Documents"))
    expect(documents == [], "the documents folder still holds %s" % documents)
    expect("Remove finished download" in stdout.splitlines(), "no log line of the plugin:\n" + stdout)
    if args.nuvrel:
        listed = json.loads(subprocess.run([args.nuvrel, "assets", "--album", "Shell Test", "--library", library,
                                            "--json"], check=True, capture_output=True, text=True).stdout)
        expect(len(listed) == 2, "nuvrel assets lists %s" % listed)


def scenario_denied(shell, args, work):
    video = make_video(work)
    site = Site({"/clip.mp4": (video, "video/mp4")})
    try:
        start = "index.html?" + query(mode="denied", video=site.url("/clip.mp4"))
        record, stdout, stderr = shell.run(
            os.path.join(args.source, "tests/shell/app"), start,
            ["--library", os.path.join(work, "library"), "--data-dir", os.path.join(work, "data"),
             "--photos-access", "denied"])
        expect_passed(record, stdout, stderr)
    finally:
        site.close()
    expect(site.requested == [], "the server was asked %s" % site.requested)


def scenario_ask(shell, args, work):
    """The permission question in its real dialog: "Allow" lets the download run (and the answer
    is kept: the next download asks nothing); "Don't Allow" refuses the call."""
    video = make_video(work)
    site = Site({"/clip.mp4": (video, "video/mp4")})
    try:
        for button, mode in (("Allow", "ask-allow"), ("Don't Allow", "ask-deny")):
            library = os.path.join(work, "library-" + mode)
            record, stdout, stderr = shell.run(
                os.path.join(args.source, "tests/shell/app"), "index.html?" + query(mode=mode, video=site.url("/clip.mp4")),
                ["--library", library, "--data-dir", os.path.join(work, "data-" + mode), "--photos-access", "ask"],
                interact=lambda: answer_dialog(shell.display, button))
            expect_passed(record, stdout, stderr)
    finally:
        site.close()
    expect(site.requested == ["/clip.mp4", "/clip.mp4"], "the server was asked %s" % site.requested)
    assets = library_assets(os.path.join(work, "library-ask-allow"))
    expect(assets == [("Shell Test", "asked-1.mp4"), ("Shell Test", "asked-2.mp4")], "the library holds %s" % assets)


def scenario_foreign_frame(shell, args, work):
    video = make_video(work)
    downloads = Site({"/clip.mp4": (video, "video/mp4")})
    foreign_dir = os.path.join(args.source, "tests/shell/foreign")
    pages = {}
    for name in ("evil.html", "away.html"):
        with open(os.path.join(foreign_dir, name), "rb") as f:
            pages["/" + name] = (f.read(), "text/html; charset=utf-8")
    foreign = Site(pages)
    library = os.path.join(work, "library")
    try:
        start = "frame.html?" + query(foreign=foreign.origin, video=downloads.url("/clip.mp4"))
        record, stdout, stderr = shell.run(
            os.path.join(args.source, "tests/shell/app"), start,
            ["--library", library, "--data-dir", os.path.join(work, "data"), "--photos-access", "authorized"])
        expect_passed(record, stdout, stderr)
    finally:
        downloads.close()
        foreign.close()
    expect(len(foreign.reports) == 1, "the foreign frame reported %s" % foreign.reports)
    seen = foreign.reports[0]
    expect(seen.get("handler") == "none" and seen.get("answers") == [], "the foreign frame saw %s" % seen)
    expect("/away.html" in foreign.requested, "the navigation away was never tried: %s" % foreign.requested)
    expect("refused " + foreign.url("/away.html") in stderr, "the shell did not refuse the navigation:\n" + stderr)
    expect(downloads.requested == [], "a download was started: %s" % downloads.requested)
    expect(library_assets(library) == [], "the library holds %s" % library_assets(library))


def scenario_demo_snapshot(shell, args, work):
    video = make_video(work)
    site = Site({"/sample.mp4": (video, "video/mp4")}, seconds_per_file=8)
    snapshot = os.path.join(args.build, "shell-demo.png")
    if os.path.exists(snapshot):
        os.remove(snapshot)
    try:
        record, stdout, stderr = shell.run(
            os.path.join(args.source, "web/demo"), "index.html?" + query(url=site.url("/sample.mp4")),
            ["--library", os.path.join(work, "library"), "--data-dir", os.path.join(work, "data"),
             "--photos-access", "authorized", "--test-snapshot-file", snapshot,
             "--test-script", os.path.join(args.source, "tests/shell/demo-driver.js")])
        result = expect_passed(record, stdout, stderr)
    finally:
        site.close()
    with open(snapshot, "rb") as f:
        header = f.read(24)
    expect(header[:8] == b"\x89PNG\r\n\x1a\n", "the snapshot is no PNG")
    width, height = int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")
    expect(width >= 400 and height >= 300, "the snapshot is %dx%d" % (width, height))
    print("snapshot %s (%dx%d) at progress %.2f" % (snapshot, width, height, result["progress"]))


def scenario_demo_recover(shell, args, work):
    """`nuvrel save` stopped by Ctrl-C mid-download leaves it journaled; the demo app, started on the
    same data folder, takes it back at its start, shows its row as recovered, and saves it once."""
    expect(args.nuvrel, "--nuvrel is needed")
    video = make_video(work)
    site = Site({"/sample.mp4": (video, "video/mp4")}, seconds_per_file=8)
    library, data = os.path.join(work, "library"), os.path.join(work, "data")
    env = dict(os.environ, HOME=work, XDG_DATA_HOME=os.path.join(work, "data-home"))
    try:
        save = subprocess.Popen([args.nuvrel, "save", site.url("/sample.mp4"), "--album", "Nuvrel Demo",
                                 "--filename", "taken.mp4", "--photos-access", "authorized",
                                 "--bundle-id", "org.nuvrel.shell", "--data-dir", data, "--library", library],
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, preexec_fn=die_with_parent)
        # Plain lines (no terminal): wait for bytes received, then stop it as Ctrl-C would.
        receiving = False
        for line in save.stdout:
            rest = line[len("taken.mp4: "):] if line.startswith("taken.mp4: ") else ""
            if rest[:1].isdigit() and not rest.startswith("0 B"):
                receiving = True
                break
        save.send_signal(signal.SIGINT)
        _, stderr = save.communicate(timeout=60)
        expect(receiving, "nuvrel save never showed bytes received:\n" + stderr)
        expect(save.returncode == 130, "nuvrel save exited with %d:\n%s" % (save.returncode, stderr))
        expect("1 download(s) can be resumed with:" in stderr, "nuvrel save said:\n" + stderr)
        expect(library_assets(library) == [], "the library holds %s" % library_assets(library))

        record, stdout, stderr = shell.run(
            os.path.join(args.source, "web/demo"), "index.html?" + query(url=site.url("/sample.mp4")),
            ["--library", library, "--data-dir", data, "--photos-access", "authorized",
             "--test-script", os.path.join(args.source, "tests/shell/demo-recover-driver.js")])
        result = expect_passed(record, stdout, stderr)
    finally:
        site.close()
    rows = result["rows"]
    expect(len(rows) == 1 and rows[0]["name"] == "taken.mp4" and rows[0]["recovered"] and
           rows[0]["badge"] == "Recovered" and rows[0]["status"] == "Saved" and
           rows[0]["result"] == "Saved into its album.", "the rows: %s" % rows)
    expect(result["message"] == "One download was taken back.", "the message: %r" % result["message"])
    expect(library_assets(library) == [("Nuvrel Demo", "taken.mp4")], "the library holds %s" % library_assets(library))
    for folder in ("Journal", "Transfers", "Documents"):
        path = os.path.join(data, folder)
        left = os.listdir(path) if os.path.isdir(path) else []
        expect(left == [], "%s holds %s" % (path, left))


def png_size(path):
    with open(path, "rb") as f:
        header = f.read(24)
    expect(header[:8] == b"\x89PNG\r\n\x1a\n", "%s is no PNG" % path)
    return int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")


def demo_report(stdout):
    """What demo-states-driver.js reported of the page, from its console line."""
    prefix = "nuvrel-shell: console.log: nuvrel-demo-report: "
    lines = [line[len(prefix):] for line in stdout.splitlines() if line.startswith(prefix)]
    expect(len(lines) == 1, "no report of the page:\n" + stdout)
    return json.loads(lines[0])


def shown_size(count):
    """A byte count as the demo app writes it."""
    if count < 1024:
        return "%d B" % count
    return "%.1f KB" % (count / 1024) if count < 1024 * 1024 else "%.1f MB" % (count / (1024 * 1024))


def demo_copy(args, work, name, manifest):
    """A copy of the demo app whose nuvrel-app.json is `manifest`."""
    app = os.path.join(work, name)
    shutil.copytree(os.path.join(args.source, "web/demo"), app)
    with open(os.path.join(app, "nuvrel-app.json"), "w") as f:
        json.dump(manifest, f)
    return app


def scenario_demo_states(shell, args, work):
    """The demo app driven through its form and buttons into a saved, a failed (404), a waiting
    and a cancelled row, in its own window size and in a 360 px one: each row shows its own
    state, its final numbers and no Cancel button once finished; the failure is a sentence with
    the raw reason kept beside it; the saved videos are listed under their album; nothing reaches
    past the window. A screenshot of each state goes to the build's shell-demo-states folder."""
    video = make_video(work)
    slow = video * 8
    # Paced, so that the page hears of the saved video's size (its end event carries none).
    site = Site({"/sample.mp4": (video, "video/mp4", 2.5), "/slow.mp4": (slow, "video/mp4", 30)})

    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        closed = unused.getsockname()[1]
    shots = os.path.join(args.build, "shell-demo-states")
    shutil.rmtree(shots, ignore_errors=True)
    os.makedirs(shots)
    widths = (("wide", None), ("narrow", 360))
    try:
        for label, width in widths:
            library = os.path.join(work, "library-" + label)
            app = os.path.join(args.source, "web/demo") if width is None else demo_copy(
                args, work, "demo-" + label, {"name": "Nuvrel Demo", "window": {"width": width, "height": 900}})
            snapshot = os.path.join(shots, "demo-%s.png" % label)
            start = "index.html?" + query(url=site.url("/sample.mp4"), missing=site.url("/missing.mp4"),
                                          closed="http://127.0.0.1:%d/clip.mp4" % closed, slow=site.url("/slow.mp4"),
                                          library=library, app="org.nuvrel.shell")
            record, stdout, stderr = shell.run(
                app, start, ["--library", library, "--data-dir", os.path.join(work, "data-" + label),
                             "--photos-access", "authorized", "--max-transfers", "1", "--retries", "0",
                             "--test-snapshot-file", snapshot,
                             "--test-script", os.path.join(args.source, "tests/shell/demo-states-driver.js")])
            expect_passed(record, stdout, stderr)
            result = demo_report(stdout)
            shown = {row["name"]: row for row in result["rows"]}
            context = "%s: %s" % (label, json.dumps(result, indent=2))

            kept, gone, dropped = shown.get("kept.mp4"), shown.get("gone.mp4"), shown.get("dropped.mp4")
            expect(kept and gone and dropped and shown.get("queued.mp4") and shown.get("unreachable.mp4") and
                   len(shown) == 5, "the rows, " + context)
            waiting = result["waiting"]
            expect((waiting["state"], waiting["pill"], waiting["bar"], waiting["cancelButton"]) ==
                   ("waiting", "Waiting", 0, True), "the waiting row, " + context)
            # Each state: (row, state, pill, final bytes, result, detail, bar).
            table = (
                (kept, "saved", "Saved", shown_size(len(video)), 'Saved into the album "Nuvrel Demo".',
                 None, 1),
                (shown["queued.mp4"], "saved", "Saved", shown_size(len(video)), 'Saved into the album "Nuvrel Demo".',
                 None, 1),
                (gone, "failed", "Failed", "", "The server has no video at this address.",
                 "ERROR: HTTP 404 Not Found", 0),
                (shown["unreachable.mp4"], "failed", "Failed", "", "The server could not be reached.",
                 "ERROR: Could not connect to 127.0.0.1 port %d: Connection refused" % closed, 0),
            )
            for row, state, pill, bytes_text, result_text, detail, bar in table:
                expect((row["state"], row["pill"], row["bytes"], row["result"], row["detail"], row["bar"]) ==
                       (state, pill, bytes_text, result_text, detail, bar), "the %s row, %s" % (state, context))
            expect((dropped["state"], dropped["pill"], dropped["result"], dropped["detail"]) ==
                   ("cancelled", "Cancelled", "Cancelled; nothing was saved.", None), "the cancelled row, " + context)
            # A cancelled bar keeps how far it came, still: not empty, not full, not moving.
            expect(dropped["bar"] is not None and 0 < dropped["bar"] < 1 and
                   dropped["bytes"].startswith("Stopped at ") and dropped["bytes"].endswith(
                       " of " + shown_size(len(slow))), "the cancelled row's bar, " + context)
            expect(not any(row["cancelButton"] for row in shown.values()), "a finished row keeps Cancel, " + context)
            pills = {row["state"]: row["pillColour"] for row in list(shown.values()) + [waiting]}
            expect(len(set(pills.values())) == 4, "the pills share colours %s, %s" % (pills, context))
            expect(result["albums"] == [{"title": "Nuvrel Demo", "videos": ["kept.mp4", "queued.mp4"],
                                         "command": "nuvrel open 'Nuvrel Demo' --library " + library}],
                   "the saved videos, " + context)
            expect(result["layout"]["found"] == [], "past the window's edge, " + context)
            if width:
                expect(result["layout"]["width"] == width, "the page is %d px wide" % result["layout"]["width"])
            for state in ("saved", "failed", "waiting", "cancelled", "albums"):
                shot_width, shot_height = png_size(os.path.join(shots, "demo-%s-%s.png" % (label, state)))
                expect(shot_width == (width or shot_width) and shot_width >= 300 and shot_height >= 300,
                       "the %s %s snapshot is %dx%d" % (label, state, shot_width, shot_height))
            expect(library_assets(library) == [("Nuvrel Demo", "kept.mp4"), ("Nuvrel Demo", "queued.mp4")],
                   "the library holds %s" % library_assets(library))
    finally:
        site.close()
    print("snapshots in %s: %s" % (shots, sorted(os.listdir(shots))))


def scenario_demo_denied(shell, args, work):
    """The demo app named in the permission dialog by its nuvrel-app.json; after "Don't Allow",
    and again at the next start (the answer is kept, nothing is asked), the page says what was
    refused and the command that changes the answer, which does: the next start asks again."""
    video = make_video(work)
    site = Site({"/sample.mp4": (video, "video/mp4")})
    library = os.path.join(work, "library")
    command = "nuvrel permission org.nuvrel.shell not-determined --library " + library
    try:
        for attempt, interact in (("asked", lambda: answer_dialog(shell.display, "Don't Allow")), ("kept", None)):
            start = "index.html?" + query(url=site.url("/sample.mp4"), mode="denied", library=library,
                                          app="org.nuvrel.shell")
            record, stdout, stderr = shell.run(
                os.path.join(args.source, "web/demo"), start,
                ["--library", library, "--data-dir", os.path.join(work, "data"), "--photos-access", "ask",
                 "--test-script", os.path.join(args.source, "tests/shell/demo-states-driver.js")], interact=interact)
            expect_passed(record, stdout, stderr)
            result = demo_report(stdout)
            dialogs = [line for line in stdout.splitlines() if line.startswith("nuvrel-test: dialog ")]
            wanted = ['nuvrel-test: dialog "Photo library access": "Nuvrel Demo" would like to add videos to your'
                      ' photo library.'] if attempt == "asked" else []
            expect(dialogs == wanted, "%s: the dialogs %s" % (attempt, dialogs))
            expect(result["error"] and result["rows"] == 0 and command in result["message"] and
                   result["message"].startswith("This app may not add videos to your photo library.") and
                   result["detail"] == "Access to photos not allowed by user", "%s: %s" % (attempt, result))
    finally:
        site.close()
    expect(site.requested == [], "the server was asked %s" % site.requested)
    if args.nuvrel:
        subprocess.run([args.nuvrel] + command.split()[1:], check=True, capture_output=True)
        shown = subprocess.run([args.nuvrel, "permission", "org.nuvrel.shell", "--library", library], check=True,
                               capture_output=True, text=True).stdout
        expect("not-determined" in shown or "not determined" in shown, "after the command: %s" % shown)


def scenario_log_options(shell, args, work):
    """The plugin's log lines: on standard output by default, at the end of --log FILE (and not
    on standard output), nowhere with --quiet. The two together, or a file that cannot be
    opened, are refused before a window opens."""
    video = make_video(work)
    site = Site({"/clip.mp4": (video, "video/mp4")}, seconds_per_file=2.5)  # the app wants both under way at once
    app = os.path.join(args.source, "tests/shell/app")
    log = os.path.join(work, "shell.log")
    with open(log, "w") as f:
        f.write("an earlier line\n")
    marker = "Remove finished download"
    before = len("an earlier line\n")
    try:
        # (options, log lines on standard output, log lines appended to the file)
        for number, (extra, on_stdout, in_file) in enumerate((([], True, False), (["--log", log], False, True),
                                                              (["--quiet"], False, False))):
            start = "index.html?" + query(video=site.url("/clip.mp4"), size=len(video),
                                          missing=site.url("/missing.mp4"))
            record, stdout, stderr = shell.run(app, start, ["--library", os.path.join(work, "library-%d" % number),
                                                            "--data-dir", os.path.join(work, "data-%d" % number),
                                                            "--photos-access", "authorized"] + extra)
            expect_passed(record, stdout, stderr)
            with open(log) as f:
                logged = f.read()
            appended = logged[before:]
            before = len(logged)
            expect((marker in stdout.splitlines()) == on_stdout and marker not in stderr,
                   "%s: standard output\n%s\n--- standard error\n%s" % (extra, stdout, stderr))
            expect(logged.startswith("an earlier line\n") and (marker in appended.splitlines()) == in_file,
                   "%s: the log file holds\n%s" % (extra, logged))
    finally:
        site.close()

    refusals = ((["--log", log, "--quiet"], 2, "give --log FILE or --quiet, not both"),
                (["--log", os.path.join(work, "no-folder", "shell.log")], 1, "cannot open the log file"))
    for extra, status_wanted, reason in refusals:
        status, stderr = shell.refused(app, "index.html", extra + ["--library", os.path.join(work, "library")])
        expect(status == status_wanted and reason in stderr, "%s: exit %d, %s" % (extra, status, stderr))


def files_below(folder):
    """The files below `folder`, relative to it (none when it does not exist)."""
    found = []
    for root, _, names in os.walk(folder):
        found += [os.path.relpath(os.path.join(root, name), folder) for name in names]
    return sorted(found)


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.1)
    raise Failure(what)


def notifications(log):
    try:
        with open(log) as f:
            return [json.loads(line) for line in f if line.strip()]
    except OSError:
        return []


def scenario_demo_close_background(shell, args, work, come_back=False, portal=None):
    """The window closed while a download runs, "Keep downloading in the background": the window
    goes, the process lives on and shows a notification of the progress (on a private session
    bus, to a notification server of the test's), saves the video, shows one of the end and
    exits by itself. With `come_back`, a second start of the app brings the window back instead,
    to the same host and its download. With `portal` ("allow" or "deny"), the desktop has a
    Background portal that answers so; refused, the download is left for the next start."""
    video = make_video(work)
    site = Site({"/sample.mp4": (video, "video/mp4")}, seconds_per_file=6, ranges=True)
    library, data = os.path.join(work, "library"), os.path.join(work, "data")
    demo = os.path.join(args.source, "web/demo")
    options = ["--library", library, "--data-dir", data, "--photos-access", "authorized"]
    bus = SessionBus(work)
    log = os.path.join(work, "notifications.jsonl")
    server = subprocess.Popen(["/usr/bin/python3", os.path.join(args.source, "tests/shell/notification_server.py"),
                               bus.address, log] + (["--background", portal] if portal else []), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True,
                              preexec_fn=die_with_parent)
    shell.bus = bus.address
    pointer = XPointer(shell.display)
    process = None
    try:
        expect(server.stdout.readline().strip() == "ready", "the notification server did not start")
        process = shell.spawn(demo, "index.html?" + query(url=site.url("/sample.mp4"), close="background"),
                              options + ["--test-script", os.path.join(args.source, "tests/shell/demo-close-driver.js")])
        wait_until(lambda: pointer.viewable_window("Nuvrel Demo") is not None, 60, "the window never showed")
        wait_until(lambda: pointer.viewable_window("Nuvrel Demo") is None, 60, "the window stayed")
        if portal == "deny":
            stdout, stderr = process.communicate(timeout=60)
            expect(process.returncode == 0, "the shell exited with %d\n%s" % (process.returncode, stderr))
            expect(any(n["method"] == "RequestBackground" for n in notifications(log)), "the portal was not asked")
            expect("nuvrel-shell: running in the background was refused; the downloads go on at the next start"
                   in stdout.splitlines(), stdout)
            expect(library_assets(library) == [], "saved although refused: %s" % library_assets(library))
            journal = files_below(os.path.join(data, "Journal"))
            expect(len(journal) == 1 and journal[0].endswith("/entry.json"), "the journal holds %s" % journal)
            return
        expect(process.poll() is None, "the shell ended with the window, the download running")
        wait_until(lambda: any(n["method"] == "Notify" and n["summary"].startswith("Downloading")
                               for n in notifications(log)), 30, "no notification of the progress")
        expect(library_assets(library) == [], "saved before the download could have ended")
        if come_back:
            again = shell.spawn(demo, "index.html", options)
            again_out, again_err = again.communicate(timeout=60)
            expect(again.returncode == 0, "the second start failed:\n%s\n%s" % (again_out, again_err))
            wait_until(lambda: pointer.viewable_window("Nuvrel Demo") is not None, 30,
                       "the second start did not bring the window back")
            wait_until(lambda: library_assets(library) == [("Nuvrel Demo", "sample.mp4")], 60,
                       "the download was not saved: %s" % library_assets(library))
            time.sleep(1)
            expect(process.poll() is None, "the shell ended with its window back")
            process.send_signal(signal.SIGTERM)
        stdout, stderr = process.communicate(timeout=60)
        if VERBOSE:
            print("--- stdout\n%s\n--- stderr\n%s" % (stdout, stderr))
        expect(process.returncode == 0, "the shell exited with %d\n--- stdout\n%s\n--- stderr\n%s" %
               (process.returncode, stdout, stderr))
        expect('nuvrel-test: dialog "Close the app": A download is still running.' in stdout.splitlines(),
               "the shell did not ask:\n" + stdout)
        told = notifications(log)
        if VERBOSE:
            print("--- notifications\n" + "\n".join(json.dumps(n) for n in told))
        summaries = [n["summary"] for n in told if n["method"] == "Notify"]
        if come_back:
            expect("nuvrel-shell: started again: the window is back" in stdout.splitlines(), stdout)
            expect("Downloads finished" not in summaries, "an end was told with the window back: %s" % told)
            expect(any(n["method"] == "CloseNotification" for n in told), "the progress stayed: %s" % told)
            return
        expect(library_assets(library) == [("Nuvrel Demo", "sample.mp4")],
               "the library holds %s" % library_assets(library))
        ends = [n for n in told if n["method"] == "Notify" and n["summary"] == "Downloads finished"]
        expect(len(ends) == 1 and ends[0]["body"] == "1 video saved", "the end told: %s" % told)
        progress = [n for n in told if n["method"] == "Notify" and n["summary"] == "Downloading 1 video"]
        expect(progress and all(n["id"] == progress[0]["id"] for n in progress),
               "the progress was not one notification: %s" % told)
        expect("default" in progress[0]["actions"], "the progress has no action: %s" % progress[0])
        expect(all(later["at"] - earlier["at"] > 0.9 for earlier, later in zip(progress, progress[1:])),
               "the progress was updated more than once a second: %s" % progress)
        expect(files_below(os.path.join(data, "Journal")) == [], "the journal holds what was saved")
        expect((portal == "allow") == any(n["method"] == "RequestBackground" for n in told),
               "the portal was asked %s" % ("never" if portal else "though the desktop has none"))
    finally:
        if process and process.poll() is None:
            process.kill()
            process.communicate()
        pointer.close()
        server.terminate()
        server.wait(10)
        bus.stop()
        site.close()


def scenario_demo_close_unanswered(shell, args, work):
    """The close question left unanswered while two downloads end, one after the other: it says
    how many run as they end, then closes itself, the window with it, and the shell exits with
    both videos saved."""
    video = make_video(work)
    site = Site({"/short.mp4": (video, "video/mp4", 3), "/long.mp4": (video, "video/mp4", 7)})
    library, data = os.path.join(work, "library"), os.path.join(work, "data")
    demo = os.path.join(args.source, "web/demo")
    try:
        _, stdout, stderr = shell.run(
            demo, "index.html?" + query(first=site.url("/short.mp4"), second=site.url("/long.mp4")),
            ["--library", library, "--data-dir", data, "--photos-access", "authorized", "--test-script",
             os.path.join(args.source, "tests/shell/demo-two-close-driver.js")], timeout=60, closes=True)
    finally:
        site.close()
    said = [line for line in stdout.splitlines() if line.startswith('nuvrel-test: dialog "Close the app": ')]
    expect(said == ['nuvrel-test: dialog "Close the app": 2 downloads are still running.',
                    'nuvrel-test: dialog "Close the app": A download is still running.'],
           "the question said %s\n--- stdout\n%s\n--- stderr\n%s" % (said, stdout, stderr))
    expect(library_assets(library) == [("Nuvrel Demo", "first.mp4"), ("Nuvrel Demo", "second.mp4")],
           "the library holds %s" % library_assets(library))


def scenario_demo_close(shell, args, work, answer):
    """The window closed while a download runs: the shell asks, "later" leaves the download for the
    next start (the demo takes it back, it goes on from the bytes kept and is saved once),
    "cancel" ends it with nothing left behind."""
    video = make_video(work)
    site = Site({"/sample.mp4": (video, "video/mp4")}, seconds_per_file=8, ranges=True)
    library, data = os.path.join(work, "library"), os.path.join(work, "data")
    demo = os.path.join(args.source, "web/demo")
    options = ["--library", library, "--data-dir", data, "--photos-access", "authorized"]
    question = 'nuvrel-test: dialog "Close the app": A download is still running.'
    try:
        _, stdout, stderr = shell.run(
            demo, "index.html?" + query(url=site.url("/sample.mp4"), close=answer),
            options + ["--test-script", os.path.join(args.source, "tests/shell/demo-close-driver.js")], closes=True)
        if VERBOSE:
            print("--- stdout\n%s\n--- stderr\n%s" % (stdout, stderr))
        expect(question in stdout.splitlines(), "the shell did not ask:\n--- stdout\n%s\n--- stderr\n%s" %
               (stdout, stderr))
        expect(library_assets(library) == [], "the library holds %s" % library_assets(library))
        expect(files_below(os.path.join(data, "Documents")) == [], "a file was placed")
        journal, transfers = files_below(os.path.join(data, "Journal")), files_below(os.path.join(data, "Transfers"))
        if answer == "cancel":
            expect(journal == [] and transfers == [], "a cancelled download left %s %s" % (journal, transfers))
            expect("Download did failed" not in stdout.splitlines(), "the download was told as ended:\n" + stdout)
            return
        expect(len(journal) == 1 and journal[0].endswith("/entry.json"), "the journal holds %s" % journal)
        expect(len(transfers) == 1, "the transfers folder holds %s" % transfers)
        kept = os.path.getsize(os.path.join(data, "Transfers", transfers[0]))
        expect(0 < kept < len(video), "the body kept has %d of %d bytes" % (kept, len(video)))

        record, stdout, stderr = shell.run(
            demo, "index.html?" + query(url=site.url("/sample.mp4")),
            options + ["--test-script", os.path.join(args.source, "tests/shell/demo-recover-driver.js")])
        result = expect_passed(record, stdout, stderr)
    finally:
        site.close()
    rows = result["rows"]
    expect(len(rows) == 1 and rows[0]["name"] == "sample.mp4" and rows[0]["badge"] == "Recovered" and
           rows[0]["status"] == "Saved", "the rows: %s" % rows)
    expect(len(site.starts) == 2 and site.starts[0] == 0 and site.starts[1] >= kept,
           "the server saw requests from %s, %d bytes were kept" % (site.starts, kept))
    expect(library_assets(library) == [("Nuvrel Demo", "sample.mp4")], "the library holds %s" % library_assets(library))
    for folder in ("Journal", "Transfers", "Documents"):
        left = files_below(os.path.join(data, folder))
        expect(left == [], "%s holds %s" % (folder, left))


def copy_app(args, work, name, manifest=None):
    """A copy of the test app in `work`/`name`, with `manifest` (text, or a value to write as
    JSON) as its nuvrel-app.json."""
    app = os.path.join(work, name)
    shutil.copytree(os.path.join(args.source, "tests/shell/app"), app)
    if manifest is not None:
        with open(os.path.join(app, "nuvrel-app.json"), "w") as f:
            f.write(manifest if isinstance(manifest, str) else json.dumps(manifest))
    return app


def scenario_dev_console(shell, args, work):
    """With --dev the page's console lines and uncaught errors reach standard error, one line
    each; without it they do not (the test hooks copy them to standard output instead, which
    shows that the page did write them)."""
    app = os.path.join(args.source, "tests/shell/app")
    common = ["--library", os.path.join(work, "library"), "--data-dir", os.path.join(work, "data"),
              "--photos-access", "denied"]
    record, stdout, stderr = shell.run(app, "console.html", common + ["--dev"])
    expect_passed(record, stdout, stderr)
    lines = stderr.splitlines()
    for wanted in ('nuvrel-shell: console.log: nuvrel-console-marker log 42 {"a":1}',
                   "nuvrel-shell: console.warn: nuvrel-console-marker warn\\nnuvrel-shell: forged line",
                   "nuvrel-shell: uncaught error: Error: nuvrel-console-marker uncaught"
                   " (nuvrel-app://app/console.js:10:",
                   "nuvrel-shell: unhandled rejection: Error: nuvrel-console-marker rejected"):
        expect(any(line.startswith(wanted) for line in lines), "no line %r on standard error:\n%s" % (wanted, stderr))
    expect("nuvrel-shell: forged line" not in lines, "a console text forged a line:\n" + stderr)
    expect("nuvrel-console-marker" not in stdout, "the console reached standard output too:\n" + stdout)

    record, stdout, stderr = shell.run(app, "console.html", common)
    expect_passed(record, stdout, stderr)
    expect("nuvrel-console-marker" not in stderr, "without --dev the console reached standard error:\n" + stderr)
    expect("nuvrel-console-marker log" in stdout, "the page wrote no console line:\n" + stdout)


def scenario_dev_start(shell, args, work):
    """--dev --start URL of a dev server whose origin nuvrel-app.json allows: its page gets
    window.Nuvrel and saves a video, and F5 reloads it. Any other --start URL is refused before
    a window opens: an origin not allowed (host and port compared exactly), and any origin
    without --dev."""
    video = make_video(work)
    pages = {}
    for folder, name in (("dev", "index.html"), ("dev", "dev.js"), ("app", "checks.js")):
        with open(os.path.join(args.source, "tests/shell", folder, name), "rb") as f:
            pages["/" + name] = (f.read(), "text/html; charset=utf-8" if name.endswith(".html") else "text/javascript")
    pages["/clip.mp4"] = (video, "video/mp4")
    dev = Site(pages)
    other = Site({})
    library = os.path.join(work, "library")
    app = copy_app(args, work, "app", {"name": "Dev App", "allowedOrigins": [dev.origin]})
    start = dev.url("/index.html?" + query(video=dev.url("/clip.mp4")))

    def reload_when_ready():
        deadline = time.monotonic() + 90
        while not dev.reports and time.monotonic() < deadline:
            time.sleep(0.2)
        expect(dev.reports == [{"ready": True}], "the dev page never got ready: %s" % dev.reports)
        pointer = XPointer(shell.display)
        try:
            place = pointer.viewable_window("Dev App")
            expect(place, "no window titled Dev App")
            x, y, width, height = place
            pointer.press(x + width // 2, y + height // 2, XPointer.KEYSYM_F5)
        finally:
            pointer.close()

    try:
        record, stdout, stderr = shell.run(app, start, ["--dev", "--library", library, "--photos-access", "authorized",
                                                        "--data-dir", os.path.join(work, "data")],
                                           interact=reload_when_ready)
        expect_passed(record, stdout, stderr, origin=dev.origin + "/index.html")
        expect(dev.requested.count("/index.html") == 2, "the page was loaded %s" % dev.requested)
        expect(library_assets(library) == [("Dev Server", "dev.mp4")], "the library holds %s" % library_assets(library))

        refusals = (
            (other.url("/"), ["--dev"], "the origin %s is not allowed" % other.origin),
            (dev.url("/").replace("127.0.0.1", "localhost"), ["--dev"],
             "the origin %s is not allowed" % dev.origin.replace("127.0.0.1", "localhost")),
            (start, [], "only app pages open without --dev"),
        )
        for url, extra, reason in refusals:
            status, stderr = shell.refused(app, url, extra + ["--library", library])
            expect(status == 2 and reason in stderr and os.path.join(app, "nuvrel-app.json") in stderr,
                   "--start %s %s: exit %d, %s" % (url, extra, status, stderr))
        # The allow-list comes from nuvrel-app.json: an app without one allows no dev origin.
        status, stderr = shell.refused(os.path.join(args.source, "tests/shell/app"), start, ["--dev"])
        expect(status == 2 and "is not allowed" in stderr, "without nuvrel-app.json: exit %d, %s" % (status, stderr))
    finally:
        dev.close()
        other.close()
    expect(other.requested == [], "a refused origin was asked %s" % other.requested)


def scenario_app_manifest(shell, args, work):
    """nuvrel-app.json names the window and the app in the permission dialog, gives the bundle id
    (its data folder and stored permission) and the window's size; a wrong file is refused with
    an error that names the file and the field."""
    video = make_video(work)
    site = Site({"/clip.mp4": (video, "video/mp4")})
    library = os.path.join(work, "library")
    app = copy_app(args, work, "named", {"name": "Clip Saver", "bundleId": "org.nuvrel.manifesttest",
                                         "window": {"width": 640, "height": 480}})
    seen = {}

    def look_then_allow():
        pointer = XPointer(shell.display)
        try:
            deadline = time.monotonic() + 60
            while "window" not in seen and time.monotonic() < deadline:
                seen["window"] = pointer.viewable_window("Clip Saver")
                if not seen["window"]:
                    del seen["window"]
                    time.sleep(0.2)
        finally:
            pointer.close()
        answer_dialog(shell.display, "Allow")

    try:
        record, stdout, stderr = shell.run(app, "index.html?" + query(mode="ask-allow", video=site.url("/clip.mp4")),
                                           ["--library", library, "--photos-access", "ask"],
                                           interact=look_then_allow)
        expect_passed(record, stdout, stderr)
    finally:
        site.close()
    expect(seen.get("window") and seen["window"][2:] == (640, 480), "the window titled Clip Saver: %s" % seen)
    dialog = 'nuvrel-test: dialog "Photo library access": "Clip Saver" would like to add videos to your photo library.'
    expect(dialog in stdout.splitlines(), "the dialog did not name the app:\n" + stdout)
    data_home = os.path.join(shell.home, "data-home")
    expect(os.path.isdir(os.path.join(data_home, "org.nuvrel.manifesttest", "Documents")),
           "no data folder of the bundle id in %s" % os.listdir(data_home))
    connection = sqlite3.connect("file:%s?mode=ro" % os.path.join(library, "Library.sqlite"), uri=True)
    try:
        stored = connection.execute("SELECT bundle_id FROM authorizations").fetchall()
    finally:
        connection.close()
    expect(stored == [("org.nuvrel.manifesttest",)], "the permission was stored for %s" % stored)

    bad_files = (
        ('{"name": "Clip Saver",\n  "window": {"width": 640,}\n}', "not valid JSON at line 2, column 27"),
        ({"name": "Clip Saver", "window": {"width": "wide"}},
         '"window.width" must be a whole number of pixels from 100 to 16384, not "wide"'),
        ({"allowedOrigins": ["http://127.0.0.1:5173/app"]}, '"allowedOrigins[0]" is no origin'),
        ({"bundleId": "org/example"}, '"bundleId" cannot name a folder'),
        ({"nmae": "Clip Saver"}, '"nmae" is not a field of nuvrel-app.json'),
    )
    for number, (content, reason) in enumerate(bad_files):
        app = copy_app(args, work, "bad-%d" % number, content)
        status, stderr = shell.refused(app, "index.html", ["--library", library])
        wanted = "nuvrel-shell: %s: %s" % (os.path.join(os.path.realpath(app), "nuvrel-app.json"), reason)
        expect(status == 1 and wanted in stderr, "%s: exit %d, %s" % (content, status, stderr))


# The view drops its shared script context once it has been idle for about 10 s: longer waits
# than that come between a call and its answer, and before the last calls.
IDLE_DROP_PASSED = 15


def scenario_late_answer(shell, args, work):
    """The permission dialog answered well after it showed, three downloads (one a 404), a quiet
    time, more calls: every call is answered, the videos are saved, and the shell closes
    normally (it exits 0)."""
    video = make_video(work)
    site = Site({"/clip.mp4": (video, "video/mp4")})
    library = os.path.join(work, "library")
    try:
        start = "late.html?" + query(video=site.url("/clip.mp4"), missing=site.url("/missing.mp4"),
                                     quiet=IDLE_DROP_PASSED)
        record, stdout, stderr = shell.run(
            os.path.join(args.source, "tests/shell/app"), start,
            ["--library", library, "--data-dir", os.path.join(work, "data"), "--photos-access", "ask"],
            interact=lambda: answer_dialog(shell.display, "Allow", after=IDLE_DROP_PASSED))
        expect_passed(record, stdout, stderr)
    finally:
        site.close()
    assets = library_assets(library)
    expect(assets == [("Late", "late-1.mp4"), ("Late", "late-2.mp4")], "the library holds %s" % assets)


def scenario_reattach(shell, args, work):
    """Nuvrel taken off the view and put back (the shell's test hooks; reattach.js has the steps):
    pages loaded after the detach have no Nuvrel, after the attach one saveVideo is one download;
    a call open at the detach rejects."""
    video = make_video(work)
    site = Site({"/clip.mp4": (video, "video/mp4")})
    app = os.path.join(args.source, "tests/shell/app")
    try:
        library = os.path.join(work, "library")
        record, stdout, stderr = shell.run(
            app, "reattach.html?" + query(video=site.url("/clip.mp4")),
            ["--library", library, "--data-dir", os.path.join(work, "data"), "--photos-access", "authorized"])
        expect_passed(record, stdout, stderr)
        expect(record["result"].get("step") == "attached", "the page reported at %s" % record["result"])
        expect(site.requested == ["/clip.mp4"], "the server was asked %s" % site.requested)
        expect(library_assets(library) == [("Reattach", "once.mp4")], "the library holds %s" % library_assets(library))

        del site.requested[:]
        record, stdout, stderr = shell.run(
            app, "reattach.html?" + query(video=site.url("/clip.mp4"), mode="open"),
            ["--library", os.path.join(work, "library-open"), "--data-dir", os.path.join(work, "data-open"),
             "--photos-access", "ask"])
        expect_passed(record, stdout, stderr)
        expect(site.requested == [], "the server was asked %s" % site.requested)
    finally:
        site.close()


SCENARIOS = {
    "download": scenario_download,
    "denied": scenario_denied,
    "ask": scenario_ask,
    "foreign-frame": scenario_foreign_frame,
    "demo-snapshot": scenario_demo_snapshot,
    "demo-recover": scenario_demo_recover,
    "demo-close-later": lambda shell, args, work: scenario_demo_close(shell, args, work, "later"),
    "demo-close-cancel": lambda shell, args, work: scenario_demo_close(shell, args, work, "cancel"),
    "demo-close-unanswered": scenario_demo_close_unanswered,
    "demo-close-background": scenario_demo_close_background,
    "demo-close-background-return":
        lambda shell, args, work: scenario_demo_close_background(shell, args, work, come_back=True),
    "demo-close-background-allowed":
        lambda shell, args, work: scenario_demo_close_background(shell, args, work, portal="allow"),
    "demo-close-background-refused":
        lambda shell, args, work: scenario_demo_close_background(shell, args, work, portal="deny"),
    "dev-console": scenario_dev_console,
    "dev-start": scenario_dev_start,
    "app-manifest": scenario_app_manifest,
    "demo-states": scenario_demo_states,
    "demo-denied": scenario_demo_denied,
    "log-options": scenario_log_options,
    "late-answer": scenario_late_answer,
    "reattach": scenario_reattach,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--shell", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--nuvrel")
    parser.add_argument("--verbose", action="store_true", help="show the shell's output also when passing")
    args = parser.parse_args()
    global VERBOSE
    VERBOSE = args.verbose

    display = Display()
    problem = display.start()
    if problem:
        if os.environ.get("CI"):
            print("no X server: %s (CI needs these tests to run)" % problem, file=sys.stderr)
            return 1
        print("skipped: %s" % problem)
        return SKIP
    work = tempfile.mkdtemp(prefix="nuvrel-shell-%s-" % args.scenario)
    try:
        SCENARIOS[args.scenario](Shell(args.shell, display.name, work), args, work)
    except Failure as failure:
        print("FAILED: %s" % failure, file=sys.stderr)
        return 1
    finally:
        display.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

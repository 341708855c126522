#!/usr/bin/env python3
"""End-to-end tests of nuvrel-shell: the shell under Xvfb runs a test app whose scripts call
the plugin against loopback servers started here; the app reports through the shell's
--test-result-file hook.

    shell_test.py SCENARIO --shell BIN --source DIR --build DIR [--nuvrel BIN] [--verbose]

Scenarios: download, denied, ask, foreign-frame, demo-snapshot. Exit 0: passed, 1: failed,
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
    """An HTTP server on 127.0.0.1 with a free port: fixed files, each sent at a set pace, a log
    of the paths asked for, /seen?path=P (has P been served in full?) and POST /report."""

    def __init__(self, files, seconds_per_file=0.0):
        self.files = files  # path -> (bytes, content type)
        self.seconds = seconds_per_file
        self.requested = []
        self.served = set()
        self.reports = []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, format, *args):
                pass

            def reply(self, status, body, content_type, pace=0.0):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Access-Control-Allow-Origin", "*")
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
                        body, content_type = site.files[url.path]
                        self.reply(200, body, content_type, site.seconds)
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
                self.x.XGetWindowAttributes(self.display, window, ctypes.byref(attributes))
                if attributes.map_state == XPointer.IS_VIEWABLE:
                    x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
                    self.x.XTranslateCoordinates(self.display, window, self.root, 0, 0, ctypes.byref(x),
                                                 ctypes.byref(y), ctypes.byref(child))
                    return x.value, y.value, attributes.width, attributes.height
            pending.extend(self.children(window))
        return None

    def click(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 0, 0)
        self.x.XFlush(self.display)


def answer_dialog(display_name, button):
    """Waits for the shell's permission dialog and clicks one of its two buttons, which share its
    bottom row: "Don't Allow" on the left, "Allow" on the right. Clicks again until it is gone."""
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
                x, y, width, height = place
                share = 0.75 if button == "Allow" else 0.25
                pointer.click(x + int(width * share), y + height - 16)
                clicked = True
            time.sleep(0.3)
        raise Failure("the permission dialog %s" % ("stayed" if clicked else "never showed"))
    finally:
        pointer.close()


class Shell:
    def __init__(self, binary, display, home):
        self.binary = binary
        self.display = display
        self.home = home

    def run(self, app, start, extra=(), timeout=120, interact=None):
        """Runs the shell until the page reports; yields (record, stdout, stderr). `interact`, when
        given, runs while the shell does (it plays the user)."""
        result_file = os.path.join(self.home, "result-%d.json" % time.monotonic_ns())
        env = {key: value for key, value in os.environ.items() if not key.startswith("NUVREL_")}
        env.update({
            "DISPLAY": self.display,
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, "data-home"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache-home"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config-home"),
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
        })
        env.pop("WAYLAND_DISPLAY", None)
        # In sanitizer builds: what they find inside the toolkit's libraries is not ours.
        here = os.path.dirname(os.path.abspath(__file__))
        for variable, name in (("LSAN_OPTIONS", "lsan-suppressions.txt"), ("TSAN_OPTIONS", "tsan-suppressions.txt")):
            suppressions = "suppressions=" + os.path.join(here, name)
            env[variable] = ":".join(filter(None, [env.get(variable), suppressions]))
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
        try:
            with open(result_file) as f:
                record = json.load(f)
        except (OSError, ValueError) as error:
            raise Failure("no result (%s)\n--- stdout\n%s\n--- stderr\n%s" % (error, stdout, stderr))
        return record, stdout, stderr


VERBOSE = False


def expect_passed(record, stdout, stderr):
    if VERBOSE:
        print("--- stdout\n%s\n--- stderr\n%s" % (stdout, stderr))
    result = record.get("result")
    ok = isinstance(result, dict) and result.get("ok") is True and record.get("uri", "").startswith("nuvrel-app://app/")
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


SCENARIOS = {
    "download": scenario_download,
    "denied": scenario_denied,
    "ask": scenario_ask,
    "foreign-frame": scenario_foreign_frame,
    "demo-snapshot": scenario_demo_snapshot,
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

#!/usr/bin/env python3
"""The SDK as an app developer takes it: installed into a temporary prefix, the examples built
out of tree against it (once with pkg-config, once with find_package), and run.

    examples_test.py install|c-api|webkit --source DIR --build DIR [--sanitize address|thread]

install: the prefix holds the libraries (soname with the major version, only nuvrel_* exported),
         headers, pkg-config files, the CMake package, hosts and scripts; configuring the
         project without tests needs no GoogleTest.
c-api:   examples/c-api, both builds, saves a video from a loopback server into an album: every
         call answered once, the bad call rejected, the video listed by the installed `nuvrel`.
webkit:  examples/webkit, both builds, under Xvfb: a page of the allowed http origin saves a video;
         a frame of a second origin inside it, and a top-level page of that origin navigated to,
         get no window.Nuvrel, no message handler, and start nothing.
"""

import argparse
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SANITIZE_FLAGS = {"": "", "address": "-fsanitize=address,undefined -fno-omit-frame-pointer",
                  "thread": "-fsanitize=thread"}


class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


def run(command, **kwargs):
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    out = subprocess.run(command, capture_output=True, text=True, **kwargs)
    expect(out.returncode == 0, "%s failed (%d):\n%s\n%s" % (" ".join(command), out.returncode, out.stdout, out.stderr))
    return out


def install(args, work):
    prefix = os.path.join(work, "prefix")
    run(["cmake", "--install", args.build, "--prefix", prefix])
    return prefix


def libdir_of(prefix):
    for candidate in ("lib", "lib64", "lib/x86_64-linux-gnu"):
        if os.path.exists(os.path.join(prefix, candidate, "libnuvrel.so")):
            return os.path.join(prefix, candidate)
    raise Failure("no libnuvrel.so in " + prefix)


def scenario_install(args, work):
    prefix = install(args, work)
    lib = libdir_of(prefix)
    for path in ["include/nuvrel/nuvrel.h", "bin/nuvrel-host", "bin/nuvrel", "share/nuvrel/web/nuvrel.js",
                 "share/nuvrel/web/nuvrel.mjs", "share/nuvrel/web/nuvrel.d.ts"]:
        expect(os.path.exists(os.path.join(prefix, path)), "missing " + path)
    for path in ["pkgconfig/nuvrel.pc", "cmake/Nuvrel/NuvrelConfig.cmake", "cmake/Nuvrel/NuvrelConfigVersion.cmake",
                 "cmake/Nuvrel/NuvrelTargets.cmake"]:
        expect(os.path.exists(os.path.join(lib, path)), "missing lib/" + path)
    soname = run(["objdump", "-p", os.path.join(lib, "libnuvrel.so")]).stdout
    expect("SONAME               libnuvrel.so.1" in soname, "soname: " + soname)
    symbols = run(["nm", "-D", "--defined-only", os.path.join(lib, "libnuvrel.so")]).stdout.split("\n")
    exported = sorted(line.split()[-1] for line in symbols if line.strip() and line.split()[1] in "TDBRVW")
    expect(exported and all(name.startswith("nuvrel_") for name in exported), "exported: %s" % exported)
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(lib, "pkgconfig"))
    flags = run(["pkg-config", "--cflags", "--libs", "nuvrel"], env=env).stdout
    expect("-I" + os.path.realpath(os.path.join(prefix, "include")) in
           " ".join("-I" + os.path.realpath(f[2:]) if f.startswith("-I") else f for f in flags.split()),
           "pkg-config gives " + flags)
    # The installed host runs from the prefix alone.
    run([os.path.join(prefix, "bin", "nuvrel-host"), "--help"])
    # Configuring the project without tests finds no test framework.
    run(["cmake", "-S", args.source, "-B", os.path.join(work, "no-tests"), "-DBUILD_TESTING=OFF",
         "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", "-DNUVREL_BUILD_SHELL=OFF"])


class VideoServer:
    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        video = os.path.join(folder, "clip.mp4")
        run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "testsrc=duration=2:size=320x240:rate=15", "-c:v", "mpeg4", "-pix_fmt", "yuv420p", video])
        handler = lambda *a, **k: http.server.SimpleHTTPRequestHandler(*a, directory=folder, **k)
        http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d/clip.mp4" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def build_c_api(args, work, prefix):
    lib = libdir_of(prefix)
    flags = SANITIZE_FLAGS[args.sanitize]
    source = os.path.join(args.source, "examples", "c-api")
    binaries = {}
    # pkg-config, through the example's Makefile, in a copy of the folder.
    copy = os.path.join(work, "c-api-pkg-config")
    shutil.copytree(source, copy)
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(lib, "pkgconfig"))
    run(["make", "-C", copy, "CFLAGS=%s" % flags, "LDFLAGS=%s" % flags], env=env)
    binaries["pkg-config"] = os.path.join(copy, "save-video")
    # find_package.
    build = os.path.join(work, "c-api-cmake")
    run(["cmake", "-S", source, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_C_FLAGS=-Werror " + flags])
    run(["cmake", "--build", build])
    binaries["cmake"] = os.path.join(build, "save-video")
    return binaries


def scenario_c_api(args, work):
    prefix = install(args, work)
    binaries = build_c_api(args, work, prefix)
    server = VideoServer(os.path.join(work, "site"))
    try:
        for way, binary in binaries.items():
            library = os.path.join(work, "library-" + way)
            data = os.path.join(work, "data-" + way)
            env = dict(os.environ, LD_LIBRARY_PATH=libdir_of(prefix))
            out = subprocess.run([binary, server.url, "Examples " + way, "clip.mp4", library, data], env=env,
                                 capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120)
            expect(out.returncode == 0, "%s: exit %d\n%s\n%s" % (way, out.returncode, out.stdout, out.stderr))
            messages = [json.loads(line) for line in out.stdout.splitlines()]
            answers = {}
            for m in messages:
                if m["type"] in ("resolve", "reject"):
                    answers.setdefault(m["callId"], []).append(m["type"])
            expect(answers == {"save": ["resolve"], "list": ["resolve"], "bad": ["reject"]},
                   "%s: answers %s\n%s" % (way, answers, out.stdout))
            done = [m for m in messages if m.get("event") == "downloadComplete"]
            expect(len(done) == 1 and done[0]["data"]["status"] == "STATUS_SUCCESSFUL", "%s: %s" % (way, done))
            listed = json.loads(run([os.path.join(prefix, "bin", "nuvrel"), "assets", "--album", "Examples " + way,
                                     "--json", "--library", library]).stdout)
            expect(len(listed) == 1 and listed[0]["originalFileName"] == "clip.mp4", "%s: %s" % (way, listed))
    finally:
        server.close()


ALLOWED_PAGE = """<!doctype html><html><body><iframe id="frame" src="%(frame)s"></iframe><script>
async function run() {
  const report = (value) => fetch('/report', { method: 'POST', body: JSON.stringify(value) });
  if (!window.Nuvrel) return report({ page: 'allowed', nuvrel: false });
  const done = new Promise((resolve) => Nuvrel.addListener('downloadComplete', resolve));
  try {
    const task = await Nuvrel.saveVideo({ url: '%(video)s', album: 'WebKit Example', filename: 'clip.mp4' });
    let bad;
    try { await Nuvrel.saveVideo({ url: '%(video)s', filename: 'x.mp4' }); } catch (e) { bad = e.message; }
    const end = await done;
    report({ page: 'allowed', nuvrel: true, started: task.status, bad, end: end.status });
  } catch (error) {
    report({ page: 'allowed', nuvrel: true, error: String(error) });
  }
}
run();
</script></body></html>"""

# A page of the second origin, top level or in a frame: tells whether it has Nuvrel, and tries
# the channel of the relay all the same.
FOREIGN_PAGE = """<!doctype html><html><body><script>
const taken = !window.dispatchEvent(new CustomEvent('nuvrel:call', { cancelable: true, detail: JSON.stringify(
  { type: 'call', callId: 'x', plugin: 'Nuvrel', method: 'saveVideo',
    options: { url: '%(video)s', album: 'Foreign', filename: 'f.mp4' } }) }));
const handlers = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.nuvrel);
fetch('%(report)s', { method: 'POST', body: JSON.stringify(
  { page: window === window.top ? 'foreign-top' : 'foreign-frame', nuvrel: typeof window.Nuvrel, taken, handlers }) });
</script></body></html>"""


class ReportingSite:
    """An HTTP server on 127.0.0.1 with fixed pages, a video, and POST /report."""

    def __init__(self, reports):
        self.pages = {}
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def reply(self, body, content_type):
                self.send_response(200 if body is not None else 404)
                body = body if body is not None else b"not found"
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                body, content_type = site.pages.get(self.path, (None, "text/plain"))
                self.reply(body, content_type)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                if self.path == "/report":
                    reports.append(json.loads(body))
                self.reply(b"", "text/plain")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def scenario_webkit(args, work):
    sys.path.insert(0, os.path.join(args.source, "tests", "shell"))
    import shell_test
    display = shell_test.Display()
    problem = display.start()
    if problem:
        if os.environ.get("CI"):
            raise Failure(problem)
        print("skipped: " + problem)
        sys.exit(77)
    prefix = install(args, work)
    lib = libdir_of(prefix)
    flags = SANITIZE_FLAGS[args.sanitize]
    source = os.path.join(args.source, "examples", "webkit")
    copy = os.path.join(work, "webkit-pkg-config")
    shutil.copytree(source, copy)
    run(["make", "-C", copy, "CFLAGS=%s" % flags, "LDFLAGS=%s" % flags],
        env=dict(os.environ, PKG_CONFIG_PATH=os.path.join(lib, "pkgconfig")))
    build = os.path.join(work, "webkit-cmake")
    run(["cmake", "-S", source, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_C_FLAGS=-Werror " + flags])
    run(["cmake", "--build", build])

    video = open(make_video(work), "rb").read()
    reports = []
    allowed, foreign = ReportingSite(reports), ReportingSite(reports)
    try:
        for site in (allowed, foreign):
            site.pages["/clip.mp4"] = (video, "video/mp4")
        foreign.pages["/page.html"] = ((FOREIGN_PAGE % {"video": allowed.origin + "/clip.mp4",
                                                         "report": foreign.origin + "/report"}).encode(), "text/html")
        allowed.pages["/index.html"] = ((ALLOWED_PAGE % {"video": allowed.origin + "/clip.mp4",
                                                         "frame": foreign.origin + "/page.html"}).encode(), "text/html")
        # A page of the allowed origin that sends the top frame to the second origin.
        allowed.pages["/go.html"] = (("<!doctype html><script>location.href = %s;</script>" %
                                      json.dumps(foreign.origin + "/page.html")).encode(), "text/html")
        for way, binary in (("pkg-config", os.path.join(copy, "webkit-app")),
                            ("cmake", os.path.join(build, "webkit-app"))):
            for start, expected in ((allowed.origin + "/index.html", ["allowed", "foreign-frame"]),
                                    (allowed.origin + "/go.html", ["foreign-top"])):
                del reports[:]
                library = os.path.join(work, "library-%s-%d" % (way, len(expected)))
                env = dict(os.environ, DISPLAY=display.name, LD_LIBRARY_PATH=lib)
                # In sanitizer builds: what they find inside the toolkit's libraries is not ours.
                shell_tests = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell")
                for variable, name in (("LSAN_OPTIONS", "lsan-suppressions.txt"),
                                       ("TSAN_OPTIONS", "tsan-suppressions.txt")):
                    suppressions = "suppressions=" + os.path.abspath(os.path.join(shell_tests, name))
                    env[variable] = ":".join(filter(None, [env.get(variable), suppressions]))
                app = subprocess.Popen([binary, start, library, os.path.join(work, "data-" + way)], env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       preexec_fn=shell_test.die_with_parent)
                deadline = time.monotonic() + 90
                while time.monotonic() < deadline and sorted(r["page"] for r in reports) != expected:
                    time.sleep(0.2)
                app.terminate()
                out, err = app.communicate(timeout=30)
                got = {r["page"]: r for r in reports}
                expect(sorted(got) == expected, "%s, %s: reports %s\n%s" % (way, start, reports, err.decode()[-3000:]))
                if "allowed" in got:
                    r = got["allowed"]
                    expect(r.get("nuvrel") and r.get("started") == "STATUS_RUNNING" and r.get("end") == "STATUS_SUCCESSFUL"
                           and r.get("bad") == "Must provide the album", "%s: %s" % (way, r))
                    listed = json.loads(run([os.path.join(prefix, "bin", "nuvrel"), "assets", "--album",
                                             "WebKit Example", "--json", "--library", library]).stdout)
                    expect(len(listed) == 1, "%s: %s" % (way, listed))
                for name in ("foreign-frame", "foreign-top"):
                    if name in got:
                        r = got[name]
                        expect(r["nuvrel"] == "undefined" and not r["taken"] and not r["handlers"], "%s: %s" % (way, r))
                if "foreign-top" in got:
                    expect(not os.path.exists(os.path.join(library, "Library.sqlite")) or json.loads(run(
                        [os.path.join(prefix, "bin", "nuvrel"), "assets", "--json", "--library", library]).stdout) == [],
                           "%s: a foreign page saved something" % way)
    finally:
        allowed.close()
        foreign.close()
        display.stop()


def make_video(folder):
    path = os.path.join(folder, "clip.mp4")
    run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         "testsrc=duration=2:size=320x240:rate=15", "-c:v", "mpeg4", "-pix_fmt", "yuv420p", path])
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=["install", "c-api", "webkit"])
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--sanitize", default="", choices=sorted(SANITIZE_FLAGS))
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="nuvrel-examples-")
    try:
        {"install": scenario_install, "c-api": scenario_c_api, "webkit": scenario_webkit}[args.scenario](args, work)
    except (Failure, subprocess.TimeoutExpired) as failure:
        print("FAILED: %s" % failure)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

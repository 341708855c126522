#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The SDK as an app developer takes it: installed into a temporary prefix, the examples built
out of tree against it, and run.

    examples_test.py install|c-api|webkit|python-webkit|version --source DIR --build DIR --version X.Y.Z
                     [--sanitize address|thread]

Every program is built the three ways an app developer would (the example's Makefile, the
README's pkg-config line, CMake's find_package), linked with --as-needed, and built and run with
none of the loader's and linker's LD_* variables: the run paths alone find the SDK's libraries.

install: the prefix holds the libraries (soname with the major version, only nuvrel_* exported,
         the run paths they need and no other), headers, pkg-config files of the project's
         version naming the libraries opened at run time, the CMake package, hosts, scripts and
         licence; the installed binaries are stripped with their debug information beside them
         (not in Debug); find_package(Nuvrel) needs no WebKitGTK, its webkit component does, and
         it accepts the same major version only; a program that calls nothing but
         nuvrel_webkit_* starts; configuring the project without tests needs no GoogleTest.
c-api:   examples/c-api saves a video from a loopback server into an album: every call answered
         once, the bad call rejected, the video listed by the installed `nuvrel`.
webkit:  examples/webkit under Xvfb: a page of the allowed http origin saves a video; a frame of
         a second origin inside it, and a top-level page of that origin navigated to, get no
         window.Nuvrel, no message handler, and start nothing.
python-webkit: examples/python-webkit under Xvfb, through introspection (GI_TYPELIB_PATH alone):
         its page saves a video on the client's host, whose download-complete the app hears.
version: web/package.json has the project's version.
"""

import argparse
import ctypes
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SANITIZE_FLAGS = {"": "", "address": "-fsanitize=address,undefined -fno-omit-frame-pointer",
                  "thread": "-fsanitize=thread"}
# An app that calls only nuvrel_webkit_* then needs libnuvrel through libnuvrel-webkit alone.
AS_NEEDED = "-Wl,--as-needed"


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


def install(args, work, name="prefix", config=None):
    prefix = os.path.join(work, name)
    run(["cmake", "--install", args.build, "--prefix", prefix] + (["--config", config] if config else []))
    return prefix


def app_env(**variables):
    """The environment of a program built against the SDK: no LD_* variable tells the linker or
    the loader where the SDK is."""
    env = {name: value for name, value in os.environ.items() if not name.startswith("LD_")}
    env.update(variables)
    return env


def toolkit_env(**variables):
    """app_env for a program on WebKitGTK: in sanitizer builds, what they find inside the
    toolkit's libraries is not ours."""
    env = app_env(**variables)
    shell_tests = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell")
    for variable, name in (("LSAN_OPTIONS", "lsan-suppressions.txt"), ("TSAN_OPTIONS", "tsan-suppressions.txt")):
        suppressions = "suppressions=" + os.path.abspath(os.path.join(shell_tests, name))
        env[variable] = ":".join(filter(None, [env.get(variable), suppressions]))
    return env


def readme_line(args, program):
    """The command of the README that builds `program` with pkg-config."""
    with open(os.path.join(args.source, "README.md")) as readme:
        for line in readme:
            if line.startswith("    cc -o %s " % program):
                return line.strip()
    raise Failure("the README shows no pkg-config line for " + program)


def build_three_ways(args, work, prefix, source, program, make=True):
    """`program` of the folder `source` built with its Makefile, with the README's pkg-config line
    and with CMake, out of tree; returns the binaries by way."""
    pc = app_env(PKG_CONFIG_PATH=os.path.join(libdir_of(prefix), "pkgconfig"))
    flags = SANITIZE_FLAGS[args.sanitize]
    binaries = {}
    if make:
        copy = os.path.join(work, program + "-make")
        shutil.copytree(source, copy)
        run(["make", "-C", copy, "CFLAGS=%s" % flags, "LDFLAGS=%s %s" % (flags, AS_NEEDED)], env=pc)
        binaries["make"] = os.path.join(copy, program)
    copy = os.path.join(work, program + "-pkg-config")
    shutil.copytree(source, copy)
    # The build's flags, and --as-needed before the libraries it applies to.
    command = readme_line(args, program).replace("cc ", "cc -Werror %s %s " % (flags, AS_NEEDED), 1)
    run(["sh", "-c", command], cwd=copy, env=pc)
    binaries["pkg-config"] = os.path.join(copy, program)
    build = os.path.join(work, program + "-cmake")
    run(["cmake", "-S", source, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_C_FLAGS=-Werror " + flags,
         "-DCMAKE_EXE_LINKER_FLAGS=" + AS_NEEDED], env=app_env())
    run(["cmake", "--build", build], env=app_env())
    binaries["cmake"] = os.path.join(build, program)
    return binaries


def dynamic_section(path):
    """NEEDED and RUNPATH of an ELF file: ([sonames], runpath or None)."""
    out = run(["readelf", "-d", "-W", path]).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)
    runpath = re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[([^\]]*)\]", out)
    return needed, (runpath[0] if runpath else None)


def sections(path):
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", run(["readelf", "-S", "-W", path]).stdout, re.M))


def build_cache(args):
    cache = {}
    with open(os.path.join(args.build, "CMakeCache.txt")) as text:
        for line in text:
            match = re.match(r"^([A-Za-z_0-9]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if match:
                cache[match.group(1)] = match.group(2)
    return cache


def libdir_of(prefix):
    for candidate in ("lib", "lib64", "lib/x86_64-linux-gnu"):
        if os.path.exists(os.path.join(prefix, candidate, "libnuvrel.so")):
            return os.path.join(prefix, candidate)
    raise Failure("no libnuvrel.so in " + prefix)


def scenario_install(args, work):
    prefix = install(args, work)
    lib = libdir_of(prefix)
    for path in ["include/nuvrel/nuvrel.h", "bin/nuvrel-host", "bin/nuvrel", "share/nuvrel/web/nuvrel.js",
                 "share/nuvrel/web/nuvrel.mjs", "share/nuvrel/web/nuvrel.d.ts", "share/doc/nuvrel/LICENSE",
                 "share/doc/nuvrel/CHANGELOG.md"]:
        expect(os.path.exists(os.path.join(prefix, path)), "missing " + path)
    for path in ["pkgconfig/nuvrel.pc", "cmake/Nuvrel/NuvrelConfig.cmake", "cmake/Nuvrel/NuvrelConfigVersion.cmake",
                 "cmake/Nuvrel/NuvrelTargets.cmake"]:
        expect(os.path.exists(os.path.join(lib, path)), "missing lib/" + path)
    soname = run(["objdump", "-p", os.path.join(lib, "libnuvrel.so")]).stdout
    major = args.version.split(".")[0]
    expect("SONAME               libnuvrel.so.%s\n" % major in soname, "soname: " + soname)
    symbols = run(["nm", "-D", "--defined-only", os.path.join(lib, "libnuvrel.so")]).stdout.split("\n")
    exported = sorted(line.split()[-1] for line in symbols if line.strip() and line.split()[1] in "TDBRVW")
    expect(exported and all(name.startswith("nuvrel_") for name in exported), "exported: %s" % exported)
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(lib, "pkgconfig"))
    flags = run(["pkg-config", "--cflags", "--libs", "nuvrel"], env=env).stdout
    expect("-I" + os.path.realpath(os.path.join(prefix, "include")) in
           " ".join("-I" + os.path.realpath(f[2:]) if f.startswith("-I") else f for f in flags.split()),
           "pkg-config gives " + flags)
    webkit = os.path.exists(os.path.join(lib, "libnuvrel-webkit.so"))
    for pc in ["nuvrel"] + (["nuvrel-webkit"] if webkit else []):
        version = run(["pkg-config", "--modversion", pc], env=env).stdout.strip()
        expect(version == args.version, "%s.pc is of version %s" % (pc, version))
    # The libraries libnuvrel opens at run time, as nuvrel.pc names them: the ones it opens, and
    # there on this machine.
    runtime = run(["pkg-config", "--variable=runtime_libraries", "nuvrel"], env=env).stdout.split()
    expect(sorted(name.split(".so")[0] for name in runtime) == ["libavcodec", "libavformat", "libavutil", "libcrypto",
                                                                  "libcurl", "libswscale"],
           "runtime_libraries: %s" % runtime)
    with open(os.path.join(lib, "libnuvrel.so"), "rb") as library:
        binary = library.read()
    for name in runtime:
        expect(name.encode() + b"\0" in binary, "libnuvrel.so does not open " + name)
        ctypes.CDLL(name)
    # The run paths: libnuvrel-webkit finds libnuvrel beside it, the hosts find both; none
    # points into the build tree.
    libname = os.path.relpath(lib, prefix)
    expected = {os.path.join(libname, "libnuvrel.so"): None,
                os.path.join("bin", "nuvrel-host"): "$ORIGIN/../" + libname,
                os.path.join("bin", "nuvrel"): "$ORIGIN/../" + libname}
    if webkit:
        expected[os.path.join(libname, "libnuvrel-webkit.so")] = "$ORIGIN"
    for path, runpath in expected.items():
        got = dynamic_section(os.path.join(prefix, path))[1]
        expect(got == runpath, "%s has the run path %s, not %s" % (path, got, runpath))
    # The installed host runs from the prefix alone.
    run([os.path.join(prefix, "bin", "nuvrel-host"), "--help"], env=app_env())
    check_debug_information(args, work, prefix, list(expected))
    check_package(args, work, prefix, webkit)
    if webkit:
        check_webkit_alone(args, work, prefix)
    # Configuring the project without tests finds no test framework.
    run(["cmake", "-S", args.source, "-B", os.path.join(work, "no-tests"), "-DBUILD_TESTING=OFF",
         "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", "-DNUVREL_BUILD_SHELL=OFF"])


def check_debug_information(args, work, prefix, paths):
    """Installed binaries are stripped, their debug information in a .debug file beside them that
    the stripped file names, unless the build keeps it whole (Debug, or the split turned off)."""
    split = (build_cache(args).get("NUVREL_INSTALL_SPLIT_DEBUG", "").upper() in ("ON", "TRUE", "1")
             and args.build_type != "Debug")
    # The same build installed as Debug: the files as they were built.
    whole_prefix = install(args, work, "prefix-debug", "Debug")
    for path in paths:
        whole = os.path.realpath(os.path.join(whole_prefix, path))
        built = sections(whole)
        expect(".symtab" in built and not os.path.exists(whole + ".debug"), "Debug: %s was split" % whole)
        installed = os.path.realpath(os.path.join(prefix, path))
        found = sections(installed)
        if not split:
            expect(found == built and not os.path.exists(installed + ".debug"), "%s was split" % installed)
            continue
        expect(not any(name.startswith(".debug_") for name in found) and ".symtab" not in found,
               "%s is not stripped: %s" % (installed, sorted(found)))
        with open(installed, "rb") as stripped:
            named = (os.path.basename(installed) + ".debug").encode() + b"\0" in stripped.read()
        expect(".gnu_debuglink" in found and named, "%s does not name its .debug file" % installed)
        kept = sections(installed + ".debug")
        expect(".symtab" in kept and (".debug_info" in kept) == (".debug_info" in built),
               "%s.debug holds %s" % (installed, sorted(kept)))


CONSUMER = """cmake_minimum_required(VERSION 3.20)
project(consumer LANGUAGES NONE)
find_package(Nuvrel %s)
foreach(target Nuvrel::nuvrel Nuvrel::nuvrel-webkit)
  if(TARGET ${target})
    message(STATUS "imported ${target}")
  endif()
endforeach()
"""


def check_package(args, work, prefix, webkit):
    """find_package(Nuvrel) in a project: its components, and the versions it accepts."""
    # pkg-config that finds none of the system's packages: a machine without WebKitGTK.
    empty = os.path.join(work, "no-pkg-config")
    os.makedirs(empty)
    bare = app_env(PKG_CONFIG_LIBDIR=empty)
    bare.pop("PKG_CONFIG_PATH", None)
    major, minor = (int(n) for n in args.version.split(".")[:2])
    versions = [("%d.%d" % (major, minor), True), ("%d.%d" % (major, minor + 1), False),
                ("%d.0" % (major + 1), False)]
    if major >= 1:
        versions += [("%d.0" % major, True), ("%d.%d" % (major - 1, 9), False)]
    elif minor >= 1:
        versions += [("0.%d" % (minor - 1), False)]
    # (find_package's arguments, environment, configures, the targets it imports or what it says)
    cases = [("REQUIRED", bare, True, ["Nuvrel::nuvrel"]),
             ("REQUIRED OPTIONAL_COMPONENTS webkit", bare, True, ["Nuvrel::nuvrel"]),
             ("REQUIRED COMPONENTS webkit", bare, False,
              "webkit2gtk-4.1" if webkit else "built without its WebKitGTK library"),
             ("REQUIRED COMPONENTS nosuch", app_env(), False, "component nosuch: there is no such component")]
    if webkit:
        cases.append(("REQUIRED COMPONENTS webkit", app_env(), True, ["Nuvrel::nuvrel", "Nuvrel::nuvrel-webkit"]))
    cases += [(version + " REQUIRED", bare, accepted, ["Nuvrel::nuvrel"] if accepted else "Nuvrel")
              for version, accepted in versions]
    for number, (arguments, env, configures, outcome) in enumerate(cases):
        source = os.path.join(work, "consumer-%d" % number)
        os.makedirs(source)
        with open(os.path.join(source, "CMakeLists.txt"), "w") as cmakelists:
            cmakelists.write(CONSUMER % arguments)
        out = subprocess.run(["cmake", "-S", source, "-B", os.path.join(source, "build"),
                              "-DCMAKE_PREFIX_PATH=" + prefix], capture_output=True, text=True, env=env,
                             stdin=subprocess.DEVNULL)
        said = out.stdout + out.stderr
        expect((out.returncode == 0) == configures,
               "find_package(Nuvrel %s): exit %d\n%s" % (arguments, out.returncode, said))
        if configures:
            imported = re.findall(r"imported (\S+)", out.stdout)
            expect(imported == outcome, "find_package(Nuvrel %s) imports %s" % (arguments, imported))
        else:
            expect(outcome in " ".join(said.split()), "find_package(Nuvrel %s) says:\n%s" % (arguments, said))


WEBKIT_ALONE = """#include <nuvrel/nuvrel-webkit.h>
#include <stdio.h>

/* Calls nothing of libnuvrel itself. The function's address is bound when the program starts. */
int main(void) {
  guint (*volatile running)(WebKitWebView *) = nuvrel_webkit_running_downloads;
  printf("started %d\\n", running != NULL);
  return 0;
}
"""

WEBKIT_ALONE_CMAKE = """cmake_minimum_required(VERSION 3.20)
project(webkit-alone LANGUAGES C)
find_package(Nuvrel REQUIRED COMPONENTS webkit)
add_executable(webkit-app webkit-app.c)
target_link_libraries(webkit-app PRIVATE Nuvrel::nuvrel-webkit)
"""


def check_webkit_alone(args, work, prefix):
    """A program that calls only nuvrel_webkit_*, linked with --as-needed, has no link to
    libnuvrel of its own, and starts from the prefix with no library path in the environment."""
    source = os.path.join(work, "webkit-alone")
    os.makedirs(source)
    for name, text in (("webkit-app.c", WEBKIT_ALONE), ("CMakeLists.txt", WEBKIT_ALONE_CMAKE)):
        with open(os.path.join(source, name), "w") as out:
            out.write(text)
    for way, binary in build_three_ways(args, work, prefix, source, "webkit-app", make=False).items():
        needed = dynamic_section(binary)[0]
        expect(any(n.startswith("libnuvrel-webkit.so.") for n in needed) and
               not any(n.startswith("libnuvrel.so.") for n in needed), "%s: the program needs %s" % (way, needed))
        out = subprocess.run([binary], env=toolkit_env(), capture_output=True, text=True, stdin=subprocess.DEVNULL,
                             timeout=60)
        expect(out.returncode == 0 and out.stdout == "started 1\n",
               "%s: exit %d\n%s\n%s" % (way, out.returncode, out.stdout, out.stderr))


def scenario_version(args, work):
    with open(os.path.join(args.source, "web", "package.json")) as package:
        version = json.load(package)["version"]
    expect(version == args.version, "web/package.json is of version %s, the project of %s" % (version, args.version))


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


def scenario_c_api(args, work):
    prefix = install(args, work)
    binaries = build_three_ways(args, work, prefix, os.path.join(args.source, "examples", "c-api"), "save-video")
    server = VideoServer(os.path.join(work, "site"))
    try:
        for way, binary in binaries.items():
            library = os.path.join(work, "library-" + way)
            data = os.path.join(work, "data-" + way)
            out = subprocess.run([binary, server.url, "Examples " + way, "clip.mp4", library, data], env=app_env(),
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


def start_display(args):
    """An X display for a web view (the shell tests' own); without one the test is skipped, or
    fails in CI."""
    sys.path.insert(0, os.path.join(args.source, "tests", "shell"))
    import shell_test
    display = shell_test.Display()
    problem = display.start()
    if problem:
        if os.environ.get("CI"):
            raise Failure(problem)
        print("skipped: " + problem)
        sys.exit(77)
    return display


def scenario_webkit(args, work):
    display = start_display(args)
    import shell_test  # on the path start_display put it
    prefix = install(args, work)
    binaries = build_three_ways(args, work, prefix, os.path.join(args.source, "examples", "webkit"), "webkit-app")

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
        for way, binary in binaries.items():
            for start, expected in ((allowed.origin + "/index.html", ["allowed", "foreign-frame"]),
                                    (allowed.origin + "/go.html", ["foreign-top"])):
                del reports[:]
                library = os.path.join(work, "library-%s-%d" % (way, len(expected)))
                env = toolkit_env(DISPLAY=display.name)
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


# The page of the Python app: a save through window.Nuvrel, told back with its end.
PYTHON_PAGE = """<!doctype html><html><body><script>
async function run() {
  const report = (value) => fetch('/report', { method: 'POST', body: JSON.stringify(value) });
  if (!window.Nuvrel) return report({ page: 'python', nuvrel: false });
  const done = new Promise((resolve) => Nuvrel.addListener('downloadComplete', resolve));
  try {
    const task = await Nuvrel.saveVideo({ url: '%(video)s', album: 'Python Example', filename: 'clip.mp4' });
    const end = await done;
    report({ page: 'python', nuvrel: true, id: task.id, started: task.status, end: end.status, endId: end.id });
  } catch (error) {
    report({ page: 'python', nuvrel: true, error: String(error) });
  }
}
run();
</script></body></html>"""


def scenario_python_webkit(args, work):
    if args.sanitize:
        print("skipped: the interpreter cannot load a library built with -fsanitize=" + args.sanitize)
        sys.exit(77)
    display = start_display(args)
    import shell_test  # on the path start_display put it
    prefix = install(args, work)
    reports = []
    site = ReportingSite(reports)
    try:
        site.pages["/clip.mp4"] = (open(make_video(work), "rb").read(), "video/mp4")
        site.pages["/index.html"] = ((PYTHON_PAGE % {"video": site.origin + "/clip.mp4"}).encode(), "text/html")
        library = os.path.join(work, "library-python")
        # Only the typelib's folder points at the prefix: the run paths find the libraries.
        env = app_env(DISPLAY=display.name, GDK_BACKEND="x11", NO_AT_BRIDGE="1",
                      GI_TYPELIB_PATH=os.path.join(libdir_of(prefix), "girepository-1.0"),
                      XDG_CACHE_HOME=os.path.join(work, "cache"))
        app = subprocess.Popen([sys.executable, os.path.join(args.source, "examples", "python-webkit", "webkit-app.py"),
                                site.origin + "/index.html", library, os.path.join(work, "data-python")], env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               preexec_fn=shell_test.die_with_parent)
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline and not reports and app.poll() is None:
            time.sleep(0.2)
        app.terminate()
        out, err = app.communicate(timeout=30)
        expect(len(reports) == 1, "reports %s\n%s" % (reports, err.decode()[-3000:]))
        r = reports[0]
        expect(r.get("nuvrel") and r.get("started") == "STATUS_RUNNING" and r.get("end") == "STATUS_SUCCESSFUL"
               and r.get("endId") == r.get("id"), "the page: %s\n%s" % (r, err.decode()[-3000:]))
        # The page's download ran on the client's host: the app's signal told its end.
        expect("download %s STATUS_SUCCESSFUL clip.mp4" % r["id"] in out.decode().splitlines(),
               "the app printed %r" % out.decode())
        listed = json.loads(run([os.path.join(prefix, "bin", "nuvrel"), "assets", "--album", "Python Example",
                                 "--json", "--library", library]).stdout)
        expect(len(listed) == 1 and listed[0]["originalFileName"] == "clip.mp4", "%s" % listed)
    finally:
        site.close()
        display.stop()


def make_video(folder):
    path = os.path.join(folder, "clip.mp4")
    run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         "testsrc=duration=2:size=320x240:rate=15", "-c:v", "mpeg4", "-pix_fmt", "yuv420p", path])
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=["install", "c-api", "webkit", "python-webkit", "version"])
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--version", required=True, help="the project's version")
    parser.add_argument("--build-type", required=True, help="the build's configuration")
    parser.add_argument("--sanitize", default="", choices=sorted(SANITIZE_FLAGS))
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="nuvrel-examples-")
    try:
        {"install": scenario_install, "c-api": scenario_c_api, "webkit": scenario_webkit,
         "python-webkit": scenario_python_webkit, "version": scenario_version}[args.scenario](args, work)
    except (Failure, subprocess.TimeoutExpired) as failure:
        print("FAILED: %s" % failure)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

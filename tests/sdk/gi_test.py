# SPDX-License-Identifier: MIT
"""NuvrelClient through GObject introspection, from Python (PyGObject) and from GJS, with only
GI_TYPELIB_PATH pointed at the typelib, and from Vala through the installed nuvrel-glib.vapi:
each saves a video from a loopback server, waits for download-complete in a GLib main loop,
cancels a stalled download and checks a rejection's code.
Exit 77 (skipped) in sanitizer builds, whose library the interpreters cannot load."""

import argparse
import http.server
import os
import subprocess
import sys
import tempfile
import threading

SKIPPED = 77


def make_video(folder):
    path = os.path.join(folder, "clip.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                    "-t", "2", "-pix_fmt", "yuv420p", path], check=True)
    with open(path, "rb") as file:
        return file.read()


class Server:
    """Serves /clip.mp4, and /stall.mp4: 4096 of 1 MiB announced bytes, then nothing until stop."""

    def __init__(self, video):
        released = threading.Event()
        self.released = released

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path == "/clip.mp4":
                    self.send_response(200)
                    self.send_header("Content-Type", "video/mp4")
                    self.send_header("Content-Length", str(len(video)))
                    self.end_headers()
                    self.wfile.write(video)
                elif self.path == "/stall.mp4":
                    self.send_response(200)
                    self.send_header("Content-Type", "video/mp4")
                    self.send_header("Content-Length", str(1 << 20))
                    self.end_headers()
                    try:
                        self.wfile.write(b"x" * 4096)
                        self.wfile.flush()
                    except OSError:  # the client cancelled
                        return
                    released.wait(120)
                else:
                    self.send_error(404)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}"

    def stop(self):
        self.released.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def python_client(base, folder):
    import gi
    gi.require_version("Nuvrel", "1.0")
    from gi.repository import GLib, Nuvrel

    loop = GLib.MainLoop()
    timed_out = []

    def time_out():
        timed_out.append(True)
        loop.quit()
        return GLib.SOURCE_REMOVE

    GLib.timeout_add_seconds(60, time_out)
    client = Nuvrel.Client(bundle_id="org.nuvrel.python-test", data_dir=f"{folder}/data",
                           library_dir=f"{folder}/library", videos_dir=f"{folder}/videos",
                           photos_access="authorized")
    client.init(None)
    completed = []

    def on_complete(_client, download):
        completed.append(download)
        loop.quit()

    client.connect("download-complete", on_complete)

    def call(start):
        results = []

        def done(_source, result):
            results.append(result)
            loop.quit()

        start(done)
        while not results and not timed_out:
            loop.run()
        assert not timed_out, "timed out"
        return results[0]

    def save(url):
        return client.save_video_finish(call(lambda done: client.save_video_async(url, "Holiday", "clip.mp4", None, done)))

    saved = save(f"{base}/clip.mp4")
    assert saved.props.status == "STATUS_RUNNING", saved.props.status
    while not completed and not timed_out:
        loop.run()
    assert not timed_out, "timed out"
    assert completed[0].props.id == saved.props.id, (completed[0].props.id, saved.props.id)
    assert completed[0].props.status == "STATUS_SUCCESSFUL", completed[0].props.reason
    assert os.path.exists(f"{folder}/videos/Holiday/clip.mp4")

    stalled = save(f"{base}/stall.mp4")
    assert client.cancel_finish(call(lambda done: client.cancel_async(stalled.props.id, None, done)))
    active = client.get_active_downloads_finish(call(lambda done: client.get_active_downloads_async(None, done)))
    assert not [d for d in active if d.props.id == stalled.props.id and d.props.status == "STATUS_RUNNING"]

    try:
        save("ftp://127.0.0.1/clip.mp4")
        raise AssertionError("an ftp URL was taken")
    except GLib.Error as error:
        assert error.matches(Nuvrel.client_error_quark(), Nuvrel.ClientError.INVALID_URL), error
        assert error.message == "Invalid download URL.", error.message
    assert len(completed) == 1, "the cancelled download told an end"


def vala_client(prefix, base, folder):
    """gi_client.vala built with valac against the prefix's nuvrel-glib.vapi (pkg-config finds
    the rest), then run."""
    program = os.path.join(folder, "gi-client-vala")
    libdir = os.path.join(prefix, "lib")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gi_client.vala")
    subprocess.run(["valac", "--quiet", "--vapidir", os.path.join(prefix, "share", "vala", "vapi"),
                    "--pkg", "nuvrel-glib", "-X", "-Wl,-rpath," + libdir, "-X", "-w", "-o", program, source],
                   check=True, env=dict(os.environ, PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig")))
    subprocess.run([program, base, folder], check=True, timeout=120)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--typelib-dir", help="the build tree's typelib folder")
    parser.add_argument("--install-from", help="a build to install into a temporary prefix, whose typelib is used")
    parser.add_argument("--sanitize", default="")
    parser.add_argument("scenario", choices=["python", "gjs", "vala"])
    args = parser.parse_args()
    if args.sanitize:
        print(f"skipped: the interpreters cannot load a library built with -fsanitize={args.sanitize}")
        return SKIPPED
    # The typelib and the libraries' run paths alone find the SDK: no loader variable helps.
    for name in [name for name in os.environ if name.startswith("LD_")]:
        del os.environ[name]
    if args.scenario == "vala" and not args.install_from:
        parser.error("vala builds against an installed prefix: give --install-from")
    with tempfile.TemporaryDirectory(prefix="nuvrel-gi-test") as folder:
        prefix = None
        if args.install_from:
            prefix = os.path.join(folder, "prefix")
            subprocess.run(["cmake", "--install", args.install_from, "--prefix", prefix], check=True,
                           stdout=subprocess.DEVNULL)
            os.environ["GI_TYPELIB_PATH"] = os.path.join(prefix, "lib", "girepository-1.0")
        else:
            os.environ["GI_TYPELIB_PATH"] = args.typelib_dir
        server = Server(make_video(folder))
        try:
            if args.scenario == "python":
                python_client(server.base, folder)
            elif args.scenario == "gjs":
                script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gi_client.js")
                subprocess.run(["gjs", script, server.base, folder], check=True, timeout=120)
            else:
                vala_client(prefix, server.base, folder)
        finally:
            server.stop()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())

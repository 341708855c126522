#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A Python app with its own WebKitGTK window: it makes a Nuvrel client, attaches it to its web
view and loads its own page, whose script saves videos through window.Nuvrel. The page's
downloads run on the client's host, so the app hears of them as well.

    GI_TYPELIB_PATH=PREFIX/lib/girepository-1.0 python3 webkit-app.py URL [LIBRARY_DIR [DATA_DIR]]

Pages of URL's origin get window.Nuvrel; no other page or frame does."""

import sys
from urllib.parse import urlsplit

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
gi.require_version("Nuvrel", "1.0")
from gi.repository import GLib, Gtk, Nuvrel, WebKit2  # noqa: E402


def main(argv):
    if len(argv) < 2:
        print(f"usage: {argv[0]} URL [LIBRARY_DIR [DATA_DIR]]", file=sys.stderr)
        return 2
    url = argv[1]
    parts = urlsplit(url)
    if not parts.scheme or not parts.netloc:
        print(f"webkit-app: {url} is no URL", file=sys.stderr)
        return 2
    origin = f"{parts.scheme}://{parts.netloc}"

    Gtk.init(None)
    window = Gtk.Window(title="Nuvrel example", default_width=800, default_height=600)
    view = WebKit2.WebView()
    window.add(view)
    window.connect("destroy", Gtk.main_quit)

    try:
        client = Nuvrel.Client(bundle_id="org.nuvrel.example.python-webkit",
                               library_dir=argv[2] if len(argv) > 2 else None,
                               data_dir=argv[3] if len(argv) > 3 else None, photos_access="authorized")
        client.init(None)
        client.attach_web_view(view, [origin])
    except GLib.Error as error:
        print(f"webkit-app: {error.message}", file=sys.stderr)
        return 1

    # The page's downloads are the client's too.
    def on_complete(_client, download):
        print(f"download {download.props.id} {download.props.status} {download.props.filename}", flush=True)

    client.connect("download-complete", on_complete)

    view.load_uri(url)
    window.show_all()
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

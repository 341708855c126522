// SPDX-License-Identifier: MIT
// NuvrelClient from Vala through nuvrel-glib.vapi: saves a video, cancels a stalled download,
// checks a rejection's error code. Arguments: the loopback base URL and a scratch folder. Exit 0
// on success; a failure prints why and exits 1.

async void run (Nuvrel.Client client, string base_url, string folder, MainLoop loop) throws Error {
    Nuvrel.Download[] completed = {};
    client.download_complete.connect ((download) => { completed += download; });

    var saved = yield client.save_video (base_url + "/clip.mp4", "Holiday", "clip.mp4");
    check (saved.status == "STATUS_RUNNING", "a new download is " + saved.status);
    while (completed.length == 0) {
        Timeout.add (20, run.callback);
        yield;
    }
    check (completed[0].id == saved.id, "another download ended");
    check (completed[0].status == "STATUS_SUCCESSFUL", completed[0].reason);
    check (FileUtils.test (folder + "/videos/Holiday/clip.mp4", FileTest.EXISTS), "the video is not in its album");

    var stalled = yield client.save_video (base_url + "/stall.mp4", "Holiday", "clip.mp4");
    check (yield client.cancel (stalled.id), "the cancel failed");

    try {
        yield client.save_video ("ftp://127.0.0.1/clip.mp4", "Holiday", "clip.mp4");
        check (false, "an ftp URL was taken");
    } catch (Nuvrel.ClientError.INVALID_URL error) {
        check (error.message == "Invalid download URL.", error.message);
    }
    check (completed.length == 1, "the cancelled download told an end");
}

void check (bool condition, string what) {
    if (!condition) {
        printerr ("FAILED: %s\n", what);
        Process.exit (1);
    }
}

int main (string[] args) {
    var loop = new MainLoop ();
    Nuvrel.Client client;
    try {
        client = (Nuvrel.Client) Initable.@new (typeof (Nuvrel.Client), null,
                                                "bundle-id", "org.nuvrel.vala-test",
                                                "data-dir", args[2] + "/data",
                                                "library-dir", args[2] + "/library",
                                                "videos-dir", args[2] + "/videos",
                                                "photos-access", "authorized");
    } catch (Error error) {
        check (false, error.message);
        return 1;
    }
    Error? failure = null;
    Timeout.add_seconds (60, () => { check (false, "timed out"); return Source.REMOVE; });
    run.begin (client, args[1], args[2], loop, (source, result) => {
        try {
            run.end (result);
        } catch (Error error) {
            failure = error;
        }
        loop.quit ();
    });
    loop.run ();
    check (failure == null, failure != null ? failure.message : "");
    return 0;
}

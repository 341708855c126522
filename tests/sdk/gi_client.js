// SPDX-License-Identifier: MIT
// NuvrelClient from GJS through introspection: saves a video, cancels a stalled download, checks
// a rejection's error code. Arguments: the loopback base URL and a scratch folder. Exit 0 on
// success; a failure throws.
imports.gi.versions.Nuvrel = '1.0';
const {GLib, Gio, Nuvrel} = imports.gi;

const [base, folder] = ARGV;
const loop = new GLib.MainLoop(null, false);
let failure = null;
const check = (condition, what) => { if (!condition) throw new Error(what); };

const client = new Nuvrel.Client({
  bundle_id: 'org.nuvrel.gjs-test', data_dir: `${folder}/data`, library_dir: `${folder}/library`,
  videos_dir: `${folder}/videos`, photos_access: 'authorized',
});
client.init(null);

const completed = [];
client.connect('download-complete', (_client, download) => {
  completed.push(download);
  loop.quit();
});
GLib.timeout_add_seconds(GLib.PRIORITY_DEFAULT, 60, () => { failure = new Error('timed out'); loop.quit(); return false; });

function call(start) {
  let result = null;
  start((_source, answer) => { result = answer; loop.quit(); });
  while (result === null && failure === null) loop.run();
  if (failure) throw failure;
  return result;
}
const save = (url, album) => client.save_video_finish(
    call(done => client.save_video_async(url, album, 'clip.mp4', null, done)));

const saved = save(`${base}/clip.mp4`, 'Holiday');
check(saved.status === 'STATUS_RUNNING', `status ${saved.status}`);
while (completed.length === 0 && failure === null) loop.run();
if (failure) throw failure;
check(completed[0].id === saved.id && completed[0].status === 'STATUS_SUCCESSFUL', `end ${completed[0].status}`);
check(GLib.file_test(`${folder}/videos/Holiday/clip.mp4`, GLib.FileTest.EXISTS), 'no saved file');

const stalled = save(`${base}/stall.mp4`, 'Holiday');
check(client.cancel_finish(call(done => client.cancel_async(stalled.id, null, done))), 'cancel');
const active = client.get_active_downloads_finish(call(done => client.get_active_downloads_async(null, done)));
for (let i = 0; i < active.get_n_items(); i++) {
  const download = active.get_item(i);
  check(!(download.id === stalled.id && download.status === 'STATUS_RUNNING'), 'still running');
}

try {
  save('ftp://127.0.0.1/clip.mp4', 'Holiday');
  failure = new Error('an ftp URL was taken');
} catch (error) {
  check(error.matches(Nuvrel.client_error_quark(), Nuvrel.ClientError.INVALID_URL), `error ${error}`);
  check(error.message === 'Invalid download URL.', error.message);
}
if (failure) throw failure;
check(completed.length === 1, 'the cancelled download told an end');

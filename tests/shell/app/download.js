// SPDX-License-Identifier: MIT
// Starts real downloads from the test's loopback server and checks what scripts see of them.
// Query: video (URL), size (its bytes), missing (a URL that answers 404), mode ("denied": the
// shell refuses photo access; "ask-allow", "ask-deny": the test answers the shell's dialog).
const params = new URLSearchParams(location.search);
const video = params.get('video');
const size = Number(params.get('size'));
const missing = params.get('missing');
const ALBUM = 'Shell Test';

const progress = [];
const completes = [];

function completeOf(id) {
  return eventually(() => completes.some((c) => c.id === id), 600).then(() => completes.find((c) => c.id === id));
}

async function refusedAccess() {
  const { error } = await rejection(Nuvrel.saveVideo({ url: video, album: ALBUM, filename: 'clip.mp4' }));
  check('saveVideo is refused without photo access',
        refusal(error) === 'PERMISSION_DENIED: Access to photos not allowed by user', refusal(error));
  check('nothing is registered', keysOf(await Nuvrel.getActiveDownloads()) === '');
}

async function askedFirst() {
  const first = await rejection(Nuvrel.saveVideo({ url: video, album: ALBUM, filename: 'asked-1.mp4' }));
  if (params.get('mode') === 'ask-deny') {
    check('the refused question rejects the call',
          refusal(first.error) === 'PERMISSION_DENIED: Access to photos not allowed by user', refusal(first.error));
    return;
  }
  check('the allowed question starts the download', first.resolved && first.resolved.status === 'STATUS_RUNNING',
        first.error ? first.error.message : first);
  // The answer is kept: no second question.
  const second = await Nuvrel.saveVideo({ url: video, album: ALBUM, filename: 'asked-2.mp4' });
  for (const id of [first.resolved.id, second.id]) {
    const done = await completeOf(id);
    check('the download was saved', done && done.status === 'STATUS_SUCCESSFUL', done);
  }
}

// The app's own files come with their types; nothing outside the app folder is served, however
// the path is spelled (the folder above holds the test script).
async function servedFiles() {
  step('served files');
  const script = await fetch('checks.js');
  check('app files are served', script.ok, script.status);
  check('with their type', String(script.headers.get('content-type')).startsWith('text/javascript'),
        script.headers.get('content-type'));
  for (const path of ['/%2e%2e/shell_test.py', '/..%2fshell_test.py', '/.%2e/shell_test.py', '/missing.html']) {
    let status;
    try {
      status = (await fetch(path)).status;
    } catch (error) {
      status = String(error);
    }
    check('nothing else is served: ' + path, status === 404, status);
  }
}

async function rejects() {
  step('rejects');
  const cases = [
    [{}, 'INVALID_ARGUMENT: Must provide the data path'],
    [{ url: video, filename: 'x.mp4' }, 'INVALID_ARGUMENT: Must provide the album'],
    [{ url: video, album: ALBUM }, 'INVALID_ARGUMENT: Must provide filename'],
    [{ url: video, album: ALBUM, filename: '../x.mp4' }, 'INVALID_ARGUMENT: Invalid file name'],
    [{ url: 'ftp://127.0.0.1/x.mp4', album: ALBUM, filename: 'x.mp4' }, 'INVALID_URL: Invalid download URL.'],
    // Text the bridge cannot read (a lone surrogate): refused by the view's glue, whose error the
    // relay turns into the call's reject.
    [{ url: video, album: '\ud800', filename: 'x.mp4' },
      'INVALID_MESSAGE: A bridge message must be a call with a callId'],
    ['x.mp4', 'INVALID_ARGUMENT: Options must be an object'],
  ];
  for (const [options, expected] of cases) {
    const { error } = await rejection(Nuvrel.saveVideo(options));
    check('saveVideo(' + JSON.stringify(options) + ') rejects', refusal(error) === expected, refusal(error));
  }
  const noId = await rejection(Nuvrel.cancel({}));
  check('cancel without id rejects', refusal(noId.error) === 'INVALID_ARGUMENT: No such download', refusal(noId.error));
  const unknown = await Nuvrel.cancel({ id: 1 });
  check('cancel of an unknown id resolves with it', keysOf(unknown) === 'id' && unknown.id === 1, unknown);
  const nothing = await Nuvrel.cancelAllDownloads();
  check('cancelAllDownloads resolves without data', nothing === undefined, nothing);
}

async function twoDownloads() {
  step('two downloads');
  let heardByRemoved = 0;
  const removed = Nuvrel.addListener('downloadProgress', () => ++heardByRemoved);
  removed.remove();
  removed.remove();

  const started = await Promise.all(['clip-a.mp4', 'clip-b.mp4'].map(
      (filename) => Nuvrel.saveVideo({ url: video, album: ALBUM, filename })));
  for (const snapshot of started) {
    check('saveVideo resolves with the short snapshot', keysOf(snapshot) === 'filename,id,reason,status', snapshot);
    check('the new task runs', snapshot.status === 'STATUS_RUNNING' && snapshot.reason === 'NONE', snapshot);
    check('ids are integers', Number.isInteger(snapshot.id), snapshot.id);
  }
  const [a, b] = started.map((s) => s.id);
  check('each download has its own id', a !== b, [a, b]);

  const active = await Nuvrel.getActiveDownloads();
  check('getActiveDownloads lists both by id', keysOf(active) === [String(a), String(b)].sort().join(','), active);
  for (const snapshot of Object.values(active)) {
    check('listed as full snapshots', keysOf(snapshot) === 'bytesDownloaded,filename,id,reason,status,totalBytes',
          snapshot);
  }

  step('waiting for downloadComplete');
  const [doneA, doneB] = await Promise.all([completeOf(a), completeOf(b)]);
  for (const [done, filename] of [[doneA, 'clip-a.mp4'], [doneB, 'clip-b.mp4']]) {
    check('downloadComplete arrives', done !== undefined);
    if (!done) continue;
    check('downloadComplete is the short snapshot', keysOf(done) === 'filename,id,reason,status', done);
    check('the download was saved', done.status === 'STATUS_SUCCESSFUL' && done.reason === 'NONE', done);
    check('downloadComplete names the file', done.filename === filename, done);
  }

  const seen = progress.flatMap((map) => Object.values(map)).filter((s) => s.id === a || s.id === b);
  check('downloadProgress reported the downloads', seen.length > 0, progress);
  check('one event covers both downloads', progress.some((map) => String(a) in map && String(b) in map), progress);
  for (const map of progress) {
    for (const [key, snapshot] of Object.entries(map)) {
      check('progress entries are keyed by id', key === String(snapshot.id), map);
      check('progress entries are full running snapshots',
            keysOf(snapshot) === 'bytesDownloaded,filename,id,reason,status,totalBytes' &&
            snapshot.status === 'STATUS_RUNNING', snapshot);
      check('byte counts stay within the file', snapshot.bytesDownloaded <= size &&
            (snapshot.totalBytes === size || snapshot.totalBytes === -1 || snapshot.totalBytes === 0), snapshot);
    }
  }
  for (const id of [a, b]) {
    const counts = seen.filter((s) => s.id === id).map((s) => s.bytesDownloaded);
    check('bytes only grow', counts.every((n, i) => i === 0 || n >= counts[i - 1]), counts);
  }
  check('a removed listener hears nothing', heardByRemoved === 0, heardByRemoved);

  step('waiting for the finished downloads to leave the registry');
  check('finished downloads leave the registry',
        await eventually(async () => keysOf(await Nuvrel.getActiveDownloads()) === ''));
}

async function failedDownload() {
  step('failed download');
  const started = await Nuvrel.saveVideo({ url: missing, album: ALBUM, filename: 'missing.mp4' });
  const done = await completeOf(started.id);
  check('a failed transfer completes', done !== undefined);
  if (done) {
    check('with the minimal snapshot', keysOf(done) === 'id,reason,status', done);
    check('as failed, with the error', done.status === 'STATUS_FAILED' && done.reason.startsWith('ERROR: '), done);
  }
  const listed = (await Nuvrel.getActiveDownloads())[String(started.id)];
  check('a failed download stays listed', listed && listed.status === 'STATUS_FAILED', listed);
  await Nuvrel.cancelAllDownloads();
  check('cancelAllDownloads empties the list', keysOf(await Nuvrel.getActiveDownloads()) === '');
}

runTest(async () => {
  check('Nuvrel is there', typeof Nuvrel === 'object' && typeof Nuvrel.saveVideo === 'function');
  check('the page has no native handler of its own', typeof window.webkit === 'undefined');
  if (params.get('mode') === 'denied') return refusedAccess();

  Nuvrel.addListener('downloadProgress', (map) => progress.push(map));
  Nuvrel.addListener('downloadComplete', (snapshot) => completes.push(snapshot));
  if (String(params.get('mode')).startsWith('ask-')) return askedFirst();
  await servedFiles();
  await rejects();
  await twoDownloads();
  await failedDownload();
  Nuvrel.removeAllListeners();
});

// SPDX-License-Identifier: MIT
// Calls answered long after they were made, and calls after a long quiet time: the permission
// question is answered by the test well after it was shown, three downloads follow (one a 404),
// then the page waits, calls again and reports. Every call still gets its own answer, and the
// shell lives on to close normally. Query: video (URL), missing (a URL that answers 404), quiet
// (seconds to wait before the last calls).
const params = new URLSearchParams(location.search);
const video = params.get('video');
const missing = params.get('missing');
const ALBUM = 'Late';

// What the shell's hook counted of the relay's messages and the handler's replies to them.
async function relayReplies() {
  document.title = 'shell test';
  await new Promise((resolve) => setTimeout(resolve, 100));
  return new Promise((resolve) => {
    window.addEventListener('nuvrel-test:relay-replies', (event) => resolve(event.detail), { once: true });
    document.title = 'nuvrel-test:relay-replies';
  });
}

runTest(async () => {
  const completes = [];
  Nuvrel.addListener('downloadComplete', (snapshot) => completes.push(snapshot));
  const counted = await relayReplies();
  check('the relay is counted', counted && counted.posted === 0, counted);
  step('waiting for the permission answer');
  const asked = rejection(Nuvrel.saveVideo({ url: video, album: ALBUM, filename: 'late-1.mp4' }));
  // The view's script context may be gone by the time the answer comes: the native handler holds
  // nothing of the message meanwhile, it has replied already.
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const replies = await relayReplies();
  check('the handler replied to the message before its answer came', replies && replies.posted === 1 &&
        replies.replied === 1, replies);
  const first = await asked;
  check('the late answer starts the download', first.resolved && first.resolved.status === 'STATUS_RUNNING',
        first.error ? refusal(first.error) : first);
  if (!first.resolved) return;
  const more = await Promise.all([
    Nuvrel.saveVideo({ url: video, album: ALBUM, filename: 'late-2.mp4' }),
    Nuvrel.saveVideo({ url: missing, album: ALBUM, filename: 'missing.mp4' }),
  ]);
  const ids = [first.resolved.id, ...more.map((snapshot) => snapshot.id)];
  check('three downloads', new Set(ids).size === 3, ids);
  check('all three end', await eventually(() => ids.every((id) => completes.some((c) => c.id === id)), 600),
        completes);
  const statusOf = (id) => (completes.find((c) => c.id === id) || {}).status;
  check('the two videos are saved, the 404 fails',
        statusOf(ids[0]) === 'STATUS_SUCCESSFUL' && statusOf(ids[1]) === 'STATUS_SUCCESSFUL' &&
        statusOf(ids[2]) === 'STATUS_FAILED', completes);

  step('quiet');
  await new Promise((resolve) => setTimeout(resolve, Number(params.get('quiet')) * 1000));
  const unknown = await rejection(Nuvrel.cancel({}));
  check('a call after the quiet time rejects as ever', refusal(unknown.error) === 'INVALID_ARGUMENT: No such download',
        unknown.error ? refusal(unknown.error) : unknown);
  await Nuvrel.cancelAllDownloads();
  check('and another resolves', keysOf(await Nuvrel.getActiveDownloads()) === '');
});

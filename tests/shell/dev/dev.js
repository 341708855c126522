// SPDX-License-Identifier: MIT
// Served by the test's loopback "dev server". First load: saves the video of the query's URL
// through window.Nuvrel, then tells the server it is ready to be reloaded (the test presses F5).
// Second load: reports. Query: video (URL).
const params = new URLSearchParams(location.search);
const loads = Number(sessionStorage.getItem('loads') || 0) + 1;
sessionStorage.setItem('loads', String(loads));

async function saveOnce() {
  const completes = [];
  Nuvrel.addListener('downloadComplete', (snapshot) => completes.push(snapshot));
  const started = await Nuvrel.saveVideo({ url: params.get('video'), album: 'Dev Server', filename: 'dev.mp4' });
  check('saveVideo starts the download', started.status === 'STATUS_RUNNING', started);
  check('the download was saved', await eventually(() => completes.some(
      (c) => c.id === started.id && c.status === 'STATUS_SUCCESSFUL'), 600), completes);
}

runTest(async () => {
  check('the dev page has Nuvrel', typeof Nuvrel === 'object' && typeof Nuvrel.saveVideo === 'function');
  check('the page has no native handler of its own', typeof window.webkit === 'undefined');
  if (loads === 1) {
    await saveOnce();
    sessionStorage.setItem('failures', JSON.stringify(failures));
    await fetch('/report', { method: 'POST', body: JSON.stringify({ ready: true }) });
    // The reload ends this page; were it not to come, the test fails on its time limit.
    await new Promise(() => {});
  }
  failures.push(...JSON.parse(sessionStorage.getItem('failures') || '[]'));
  check('reloaded once', loads === 2, loads);
});

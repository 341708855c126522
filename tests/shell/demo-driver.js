// SPDX-License-Identifier: MIT
// Drives the demo app for its screenshot: starts the download whose URL the page was given,
// waits until its progress bar is partly filled, asks the shell for a snapshot, then reports.
(() => {
  const failures = [];
  const report = (extra) => {
    document.title = 'nuvrel-test:result:' + JSON.stringify({ ok: failures.length === 0, failures, ...extra });
  };
  if (!document.getElementById('url').value) failures.push('the form has no URL');
  // Two downloads: the form moves on to the next file name after each start.
  const button = document.getElementById('download');
  button.click();
  let clicks = 1;
  const timer = setInterval(() => {
    const rows = Array.from(document.querySelectorAll('#downloads .download'));
    if (rows.length === 1 && clicks === 1) {
      button.click();
      clicks = 2;
    }
    const bars = rows.map((row) => row.querySelector('progress'));
    if (bars.length < 2 || !bars.every((bar) => bar.value > 0.05 && bar.value < 0.95)) return;
    clearInterval(timer);
    const shown = rows.map((row) => ({
      name: row.querySelector('.name').textContent,
      status: row.querySelector('.status').textContent,
      bytes: row.querySelector('.bytes').textContent,
      progress: row.querySelector('progress').value,
    }));
    window.addEventListener('nuvrel-test:snapshot-saved', (event) => {
      if (!event.detail) failures.push('the snapshot was not saved');
      for (const row of shown) if (row.status !== 'Downloading') failures.push(row.name + ' says ' + row.status);
      report({ rows: shown, progress: Math.min(...shown.map((row) => row.progress)) });
    }, { once: true });
    document.title = 'nuvrel-test:snapshot';
  }, 50);
})();

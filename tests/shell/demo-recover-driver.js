// SPDX-License-Identifier: MIT
// Drives the demo app after an interrupted `nuvrel save`: waits until the download the demo took
// back at its start is saved, then reports its row.
(() => {
  const failures = [];
  const timer = setInterval(() => {
    const rows = Array.from(document.querySelectorAll('#downloads .download'));
    const taken = rows.filter((row) => row.dataset.recovered === 'true');
    if (taken.length === 0 || !taken.every((row) => row.dataset.status === 'STATUS_SUCCESSFUL')) return;
    clearInterval(timer);
    const shown = rows.map((row) => ({
      name: row.querySelector('.name').textContent,
      status: row.querySelector('.status').textContent,
      recovered: row.dataset.recovered === 'true',
      badge: row.querySelector('.origin').hidden ? '' : row.querySelector('.origin').textContent,
      result: row.querySelector('.result').textContent,
    }));
    document.title = 'nuvrel-test:result:' + JSON.stringify({
      ok: failures.length === 0, failures, rows: shown, message: document.getElementById('message').textContent,
    });
  }, 50);
})();

// SPDX-License-Identifier: MIT
// Drives the demo app through its row states as a person would, through the form and the
// buttons: a saved download, two failed ones (a 404, a refused connection), one waiting behind another,
// and that other cancelled. After each
// it asks the shell for a snapshot named after the state, then reports every row as the page
// shows it, and whether the layout fits the window, on the console.
// Query (beside the demo's own): missing (a URL that answers 404), closed (one on a closed port),
// slow (a video sent slowly).
// With mode=denied: one download, refused by the photo library; reports the page's message.
(() => {
  const params = new URLSearchParams(location.search);
  const failures = [];
  const form = {
    url: document.getElementById('url'),
    filename: document.getElementById('filename'),
    button: document.getElementById('download'),
  };
  // The page's state goes out as a console line (a title is cut short); the result says whether
  // the run went through.
  const report = (extra) => {
    console.log('nuvrel-demo-report: ' + JSON.stringify(extra));
    document.title = 'nuvrel-test:result:' + JSON.stringify({ ok: failures.length === 0, failures });
  };
  const rows = () => Array.from(document.querySelectorAll('#downloads .download'));
  const rowNamed = (name) => rows().find((row) => row.querySelector('.name').textContent === name);

  function until(condition, what, seconds = 60) {
    return new Promise((resolve, reject) => {
      const deadline = Date.now() + seconds * 1000;
      const timer = setInterval(() => {
        const value = condition();
        if (value) {
          clearInterval(timer);
          resolve(value);
        } else if (Date.now() > deadline) {
          clearInterval(timer);
          reject(new Error('timed out waiting for ' + what));
        }
      }, 50);
    });
  }

  function snapshot(name) {
    return new Promise((resolve) => {
      window.addEventListener('nuvrel-test:snapshot-saved', (event) => {
        if (!event.detail) failures.push('the snapshot ' + name + ' was not saved');
        document.title = 'Nuvrel demo';
        resolve();
      }, { once: true });
      document.title = 'nuvrel-test:snapshot:' + name;
    });
  }

  function start(url, filename) {
    form.url.value = url;
    form.filename.value = filename;
    form.button.click();
    return until(() => rowNamed(filename), 'the row of ' + filename);
  }

  function described(row) {
    const bar = row.querySelector('progress');
    const style = (selector) => getComputedStyle(row.querySelector(selector));
    return {
      name: row.querySelector('.name').textContent,
      state: row.dataset.state,
      pill: row.querySelector('.status').textContent,
      pillColour: style('.status').backgroundColor,
      bytes: row.querySelector('.bytes').textContent,
      result: row.querySelector('.result').textContent,
      detail: row.querySelector('.detail').hidden ? null : row.querySelector('.detail').textContent,
      cancelButton: Boolean(row.querySelector('.cancel')),
      bar: bar.hasAttribute('value') ? bar.value : null,
    };
  }

  // Whatever reaches past the window's right edge (at 360 px the inputs once did).
  function overflowing() {
    const width = document.documentElement.clientWidth;
    const found = [];
    for (const element of document.querySelectorAll('input, button, .download, .album, form')) {
      const box = element.getBoundingClientRect();
      if (box.width > 0 && (box.left < 0 || box.right > width + 0.5)) found.push(element.id || element.className);
    }
    if (document.documentElement.scrollWidth > width) found.push('the page scrolls sideways');
    return { width, found };
  }

  async function states() {
    const video = form.url.value;
    const saved = await start(video, 'kept.mp4');
    await until(() => saved.dataset.state === 'saved', 'kept.mp4 saved');
    await snapshot('saved');

    const failed = await start(params.get('missing'), 'gone.mp4');
    await until(() => failed.dataset.state === 'failed', 'gone.mp4 failed');
    const unreachable = await start(params.get('closed'), 'unreachable.mp4');
    await until(() => unreachable.dataset.state === 'failed', 'unreachable.mp4 failed');
    await snapshot('failed');

    // The shell lets one download on the wire at a time: the second waits behind the first.
    const cancelled = await start(params.get('slow'), 'dropped.mp4');
    await until(() => cancelled.dataset.state === 'downloading' && cancelled.querySelector('progress').value > 0,
      'dropped.mp4 under way');
    const queued = await start(video, 'queued.mp4');
    await new Promise((resolve) => setTimeout(resolve, 1500));
    const waiting = described(queued);
    await snapshot('waiting');
    cancelled.querySelector('.cancel').click();
    await until(() => cancelled.dataset.state === 'cancelled', 'dropped.mp4 cancelled');
    // A progress event still on its way must not bring the row back to life.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    await snapshot('cancelled');
    await until(() => queued.dataset.state === 'saved', 'queued.mp4 saved once dropped.mp4 made way');
    document.getElementById('saved').scrollIntoView();
    await snapshot('albums');

    const albums = Array.from(document.querySelectorAll('#saved .album')).map((album) => ({
      title: album.querySelector('.album-title').textContent,
      videos: Array.from(album.querySelectorAll('.album-videos li')).map((item) => item.firstChild.textContent),
      command: album.querySelector('.album-command').textContent,
    }));
    report({ rows: rows().map(described), waiting, albums, layout: overflowing() });
  }

  async function denied() {
    form.button.click();
    const message = document.getElementById('message');
    await until(() => message.textContent, 'a message');
    const detail = document.getElementById('message-detail');
    report({ message: message.textContent, error: message.classList.contains('error'),
      detail: detail.hidden ? null : detail.textContent, rows: rows().length });
  }

  (params.get('mode') === 'denied' ? denied() : states()).catch((error) => {
    failures.push(String(error));
    report({ rows: rows().map(described) });
  });
})();

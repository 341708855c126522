// The demo app: starts downloads with Nuvrel.saveVideo and follows them through the plugin's
// events, one row per download.
(() => {
  'use strict';

  const STATUS_TEXT = {
    STATUS_UNKNOWN: 'Starting',
    STATUS_PENDING: 'Waiting',
    STATUS_RUNNING: 'Downloading',
    STATUS_PAUSED: 'Paused',
    STATUS_SUCCESSFUL: 'Saved',
    STATUS_FAILED: 'Failed',
  };

  const form = document.getElementById('save-form');
  const urlInput = document.getElementById('url');
  const albumInput = document.getElementById('album');
  const filenameInput = document.getElementById('filename');
  const message = document.getElementById('message');
  const list = document.getElementById('downloads');
  const empty = document.getElementById('empty');
  const template = document.getElementById('row-template');
  const rows = new Map();  // id -> { element, album, ended }

  // The server's address may come with the page: index.html?url=...
  const given = new URLSearchParams(location.search).get('url');
  if (given) urlInput.value = given;

  function say(text, isError) {
    message.textContent = text;
    message.classList.toggle('error', Boolean(isError));
  }

  function formatBytes(count) {
    if (!(count >= 0)) return '?';
    if (count < 1024) return count + ' B';
    if (count < 1024 * 1024) return (count / 1024).toFixed(1) + ' KB';
    return (count / (1024 * 1024)).toFixed(1) + ' MB';
  }

  function rowFor(snapshot, album) {
    const key = String(snapshot.id);
    let row = rows.get(key);
    if (!row) {
      const element = template.content.firstElementChild.cloneNode(true);
      element.dataset.id = key;
      element.querySelector('.cancel').addEventListener('click', () => cancel(snapshot.id));
      list.prepend(element);
      row = { element, album: album || '', ended: false };
      rows.set(key, row);
      empty.hidden = true;
    }
    if (album) row.album = album;
    return row;
  }

  function show(snapshot, album) {
    const row = rowFor(snapshot, album);
    const { element } = row;
    element.dataset.status = snapshot.status;
    if (snapshot.filename !== undefined) element.querySelector('.name').textContent = snapshot.filename;
    element.querySelector('.status').textContent = STATUS_TEXT[snapshot.status] || snapshot.status;
    const bar = element.querySelector('progress');
    if (typeof snapshot.bytesDownloaded === 'number') {
      if (snapshot.totalBytes > 0) {
        bar.value = Math.min(1, snapshot.bytesDownloaded / snapshot.totalBytes);
        element.querySelector('.bytes').textContent =
          formatBytes(snapshot.bytesDownloaded) + ' of ' + formatBytes(snapshot.totalBytes);
      } else {
        bar.removeAttribute('value');  // size unknown: an indeterminate bar
        element.querySelector('.bytes').textContent = formatBytes(snapshot.bytesDownloaded);
      }
    }
    return row;
  }

  function end(row, text) {
    row.ended = true;
    row.element.querySelector('.cancel').disabled = true;
    row.element.querySelector('.result').textContent = text;
  }

  async function cancel(id) {
    try {
      await Nuvrel.cancel({ id });
      const row = rows.get(String(id));
      if (row && !row.ended) {
        row.element.dataset.status = 'STATUS_FAILED';
        row.element.querySelector('.status').textContent = 'Cancelled';
        end(row, 'Cancelled; nothing was saved.');
      }
    } catch (error) {
      say(error.message, true);
    }
  }

  // "sample.mp4" -> "sample-2.mp4", so that the next download gets a name of its own.
  function nextName(name) {
    const match = /^(.*?)(?:-(\d+))?(\.[^.]*)?$/.exec(name);
    if (!match) return name;
    const number = match[2] ? Number(match[2]) + 1 : 2;
    return match[1] + '-' + number + (match[3] || '');
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const options = { url: urlInput.value, album: albumInput.value, filename: filenameInput.value };
    say('');
    try {
      const snapshot = await Nuvrel.saveVideo(options);
      show(snapshot, options.album);
      filenameInput.value = nextName(options.filename);
    } catch (error) {
      say(error.message, true);
    }
  });

  document.getElementById('cancel-all').addEventListener('click', async () => {
    try {
      await Nuvrel.cancelAllDownloads();
      for (const row of rows.values()) {
        if (row.ended) continue;
        row.element.dataset.status = 'STATUS_FAILED';
        row.element.querySelector('.status').textContent = 'Cancelled';
        end(row, 'Cancelled; nothing was saved.');
      }
    } catch (error) {
      say(error.message, true);
    }
  });

  Nuvrel.addListener('downloadProgress', (map) => {
    for (const snapshot of Object.values(map)) {
      const row = rows.get(String(snapshot.id));
      if (!row || !row.ended) show(snapshot);
    }
  });

  Nuvrel.addListener('downloadComplete', (snapshot) => {
    const row = show(snapshot);
    if (snapshot.status === 'STATUS_SUCCESSFUL') {
      row.element.querySelector('progress').value = 1;
      end(row, row.album ? 'Saved into the album "' + row.album + '".' : 'Saved into its album.');
    } else {
      end(row, snapshot.reason);
    }
  });

  // A row of a download taken back from an earlier run: marked, and its album unknown here.
  function showRecovered(snapshot) {
    const row = show(snapshot);
    row.element.dataset.recovered = 'true';
    row.element.querySelector('.origin').hidden = false;
    if (!row.ended) row.element.querySelector('.result').textContent = 'Taken back from an earlier run.';
  }

  // Downloads that run already (the page was reloaded) get their rows back. Then, with the
  // listeners above in place, the downloads an earlier run left unfinished are taken back.
  Nuvrel.getActiveDownloads()
    .then((map) => Object.values(map).forEach((snapshot) => show(snapshot)), (error) => say(error.message, true))
    .then(() => Nuvrel.recoverDownloads())
    .then((map) => {
      const taken = Object.values(map || {});
      taken.forEach(showRecovered);
      if (taken.length) say(taken.length === 1 ? 'One download was taken back.' : taken.length + ' downloads were taken back.');
    }, (error) => say(error.message, true));
})();

// SPDX-License-Identifier: MIT
// The demo app: starts downloads with Nuvrel.saveVideo and follows them through the plugin's
// events, one row per download.
(() => {
  'use strict';

  // A row's state, as people see it: data-state on the row, and the text of its pill.
  const STATE_TEXT = {
    waiting: 'Waiting',
    downloading: 'Downloading',
    paused: 'Paused',
    saving: 'Saving',
    saved: 'Saved',
    failed: 'Failed',
    cancelled: 'Cancelled',
  };
  const FINAL_STATES = new Set(['saved', 'failed', 'cancelled']);

  const form = document.getElementById('save-form');
  const urlInput = document.getElementById('url');
  const albumInput = document.getElementById('album');
  const filenameInput = document.getElementById('filename');
  const message = document.getElementById('message');
  const messageDetail = document.getElementById('message-detail');
  const list = document.getElementById('downloads');
  const empty = document.getElementById('empty');
  const template = document.getElementById('row-template');
  const savedList = document.getElementById('saved');
  const savedEmpty = document.getElementById('saved-empty');
  const rows = new Map();  // id -> { element, album, ended, received, total }

  // The page may come with the server's address and, to word its hints, the app's bundle id and
  // photo library: index.html?url=...&app=...&library=...
  const params = new URLSearchParams(location.search);
  if (params.get('url')) urlInput.value = params.get('url');
  const appId = params.get('app') || 'BUNDLE_ID';
  const libraryOption = params.get('library') ? ' --library ' + quoteArgument(params.get('library')) : '';

  function quoteArgument(text) {
    return /^[\w@%+=:,./-]+$/.test(text) ? text : "'" + text.replace(/'/g, "'\\''") + "'";
  }

  function say(text, isError, detail) {
    message.textContent = text;
    message.classList.toggle('error', Boolean(isError));
    messageDetail.textContent = detail || '';
    messageDetail.hidden = !detail;
  }

  function formatBytes(count) {
    if (!(count >= 0)) return '?';
    if (count < 1024) return count + ' B';
    if (count < 1024 * 1024) return (count / 1024).toFixed(1) + ' KB';
    return (count / (1024 * 1024)).toFixed(1) + ' MB';
  }

  // What a download's end or a call's refusal means, for people. The raw text stays beside it.
  // `code` is the stable code a rejected call's Error may carry; the text alone must do too.
  function explain(text, code) {
    const raw = String(text || '');
    const http = /^ERROR: HTTP (\d{3})\b/.exec(raw);
    if (http) {
      const status = Number(http[1]);
      if (status === 404 || status === 410) return 'The server has no video at this address.';
      if (status === 401 || status === 403) return 'The server refused to send the video.';
      if (status >= 500) return 'The server had a problem sending the video; try again later.';
      if (status >= 300 && status < 400) return 'The server sent the video elsewhere but did not say where.';
      return 'The server refused the request (HTTP ' + status + ').';
    }
    const known = [
      [/^Access to photos not allowed by user$/, 'PERMISSION_DENIED', 'This app may not add videos to your photo library.'],
      [/^Invalid download URL\.$/, 'INVALID_URL', 'This is no address a video can be downloaded from: give an http or https URL.'],
      [/^Must provide (the album)$/, null, 'Give the album to save the video into.'],
      [/^Must provide filename$/, null, 'Give a file name for the video.'],
      [/^Invalid file name$/, null, 'The file name cannot be used: it must not be empty, "." or "..", nor hold a "/".'],
      [/^No such download$/, 'NOT_FOUND', 'That download has ended already.'],
      [/^Nuvrel is not available in this page$/, 'UNAVAILABLE', 'This page cannot reach Nuvrel: open it in the app.'],
      [/^(NETWORK_FAILURE|ERROR: (The connection was (lost|closed)|The server closed the connection|The transfer failed))/,
        null, 'The connection to the server was lost before the whole video arrived.'],
      [/^ERROR: Could not find the host/, null, 'The server\u2019s name could not be found.'],
      [/^ERROR: Could not connect to .* within/, null, 'The server did not answer in time.'],
      [/^ERROR: Could not connect to/, null, 'The server could not be reached.'],
      [/^ERROR: No data received for/, null, 'The server stopped sending the video.'],
      [/^SERVER_UNAVAILABLE$/, null, 'The server is not available; try again later.'],
      [/^(INSUFFICIENT_SPACE|ERROR: (Not enough free space|No space left))/, null, 'There is not enough free space for the video.'],
      [/^ERROR: Could not write the downloaded data/, null, 'The video could not be written to the disk.'],
      [/^ERROR: (The certificate of|A secure connection)/, null, 'No secure connection to the server could be made.'],
      [/^ERROR: (Unsupported URL|Bad URL|Refused to follow a redirect)/, null, 'The address, or one it led to, cannot be downloaded from.'],
      [/^ERROR: (Too many redirects|Redirect loop)/, null, 'The server kept sending the download elsewhere.'],
      [/^ERROR: The server sent an invalid response/, null, 'The server\u2019s answer could not be read.'],
      [/^ERROR: .*the file is missing/, null, 'The downloaded file went missing before it was saved.'],
      [/^ERROR: The photo library is busy/, null, 'The photo library was busy; try again.'],
      [/^ERROR: The photo library/, null, 'The photo library could not take the video.'],
      [/^ERROR: The operation couldn\u2019t be completed\.$/, null, 'The file could not be saved into the album: is it a video?'],
      [/^(CANCELLED|USER_CANCELED)$/, null, 'The download was cancelled.'],
    ];
    for (const [pattern, knownCode, sentence] of known) {
      if (pattern.test(raw) || (code && knownCode === code)) return sentence;
    }
    if (code === 'INVALID_ARGUMENT') return 'Something in the form cannot be used.';
    return /^(ERROR: |[A-Z_]+$)/.test(raw) ? 'The download failed.' : 'Nuvrel refused the request.';
  }

  function isPermissionRefusal(error) {
    return (error && error.code === 'PERMISSION_DENIED') || /^Access to photos not allowed by user$/.test(error && error.message);
  }

  function rowFor(snapshot, album) {
    const key = String(snapshot.id);
    let row = rows.get(key);
    if (!row) {
      const element = template.content.firstElementChild.cloneNode(true);
      element.dataset.id = key;
      element.querySelector('.cancel').addEventListener('click', () => cancel(snapshot.id));
      element.querySelector('.pause').addEventListener('click', () => pauseOrResume(snapshot.id));
      list.prepend(element);
      row = { element, album: album || '', ended: false, received: -1, total: -1 };
      rows.set(key, row);
      empty.hidden = true;
    }
    if (album) row.album = album;
    return row;
  }

  function setState(row, state) {
    row.element.dataset.state = state;
    row.element.querySelector('.status').textContent = STATE_TEXT[state];
  }

  function setBar(row, fraction) {
    const bar = row.element.querySelector('progress');
    if (fraction === null) bar.removeAttribute('value');  // size unknown: an indeterminate bar
    else bar.value = Math.max(0, Math.min(1, fraction));
  }

  function sizeText(row) {
    if (row.total > 0) return formatBytes(row.received) + ' of ' + formatBytes(row.total);
    return row.received > 0 ? formatBytes(row.received) : '';
  }

  // A running download's row from its latest snapshot.
  function show(snapshot, album) {
    const row = rowFor(snapshot, album);
    const { element } = row;
    element.dataset.status = snapshot.status;
    if (snapshot.filename !== undefined) element.querySelector('.name').textContent = snapshot.filename;
    if (row.ended) return row;
    if (typeof snapshot.bytesDownloaded === 'number') row.received = snapshot.bytesDownloaded;
    if (typeof snapshot.totalBytes === 'number') row.total = snapshot.totalBytes;
    const bytes = element.querySelector('.bytes');
    element.querySelector('.pause').textContent = snapshot.status === 'STATUS_PAUSED' ? 'Resume' : 'Pause';
    if (snapshot.status === 'STATUS_PAUSED') {
      // Stopped by the user, the bytes so far kept until Resume.
      setState(row, 'paused');
      setBar(row, row.total > 0 ? row.received / row.total : 0);
      bytes.textContent = sizeText(row);
    } else if (snapshot.status === 'STATUS_PENDING' || snapshot.status === 'STATUS_UNKNOWN' ||
        (row.received <= 0 && row.total <= 0)) {
      // Nothing has come yet: not answered, or behind other downloads.
      setState(row, 'waiting');
      setBar(row, 0);
      bytes.textContent = 'Not started yet';
    } else if (row.total > 0 && row.received >= row.total) {
      // Every byte is in: the video is being put into its album.
      setState(row, 'saving');
      setBar(row, null);
      bytes.textContent = formatBytes(row.total) + ', into the album';
    } else {
      setState(row, 'downloading');
      setBar(row, row.total > 0 ? row.received / row.total : null);
      bytes.textContent = sizeText(row);
    }
    // Nothing is left to pause once every byte is in.
    element.querySelector('.pause').hidden = element.dataset.state === 'saving';
    return row;
  }

  // A finished row: its final look and numbers, no Pause nor Cancel button.
  function end(row, state, sentence, raw) {
    row.ended = true;
    const { element } = row;
    setState(row, state);
    element.querySelector('.cancel').remove();
    element.querySelector('.pause').remove();
    const bytes = element.querySelector('.bytes');
    if (state === 'saved') {
      setBar(row, 1);
      const size = row.total > 0 ? row.total : row.received;
      bytes.textContent = size > 0 ? formatBytes(size) : '';
    } else {
      // The bar keeps how far it came, and stops moving.
      setBar(row, row.total > 0 ? row.received / row.total : 0);
      const reached = sizeText(row);
      bytes.textContent = reached ? 'Stopped at ' + reached : '';
    }
    element.querySelector('.result').textContent = sentence;
    const detail = element.querySelector('.detail');
    detail.textContent = raw || '';
    detail.hidden = !raw;
  }

  function markCancelled(row) {
    if (!row || row.ended) return;
    end(row, 'cancelled', 'Cancelled; nothing was saved.');
  }

  async function cancel(id) {
    try {
      await Nuvrel.cancel({ id });
      markCancelled(rows.get(String(id)));
    } catch (error) {
      sayError(error);
    }
  }

  // Pause on a running row, Resume on a paused one; the row follows the answer, as a paused
  // download is in no progress event.
  async function pauseOrResume(id) {
    const row = rows.get(String(id));
    if (!row || row.ended) return;
    const pausing = row.element.dataset.state !== 'paused';
    try {
      await (pausing ? Nuvrel.pause({ id }) : Nuvrel.resume({ id }));
      if (row.ended) return;
      show({ id, status: pausing ? 'STATUS_PAUSED' : 'STATUS_RUNNING', bytesDownloaded: row.received,
             totalBytes: row.total });
    } catch (error) {
      sayError(error);
    }
  }

  function sayError(error) {
    const text = error && error.message;
    if (isPermissionRefusal(error)) {
      say(explain(text, error.code) + ' To be asked again, run: nuvrel permission ' + appId + ' not-determined' +
          libraryOption + ' (or set it to authorized), then download again.', true, text);
    } else {
      say(explain(text, error && error.code), true, text);
    }
  }

  // The videos saved into each album while the app runs, and how to see the whole album.
  function listSaved(row) {
    const album = row.album;
    const name = row.element.querySelector('.name').textContent;
    savedEmpty.hidden = true;
    let group = Array.from(savedList.children).find((item) => item.dataset.album === album);
    if (!group) {
      group = document.getElementById('album-template').content.firstElementChild.cloneNode(true);
      group.dataset.album = album;
      group.querySelector('.album-title').textContent = album || 'Taken back from an earlier run';
      group.querySelector('.album-command').textContent = album
        ? 'nuvrel open ' + quoteArgument(album) + libraryOption
        : 'nuvrel assets' + libraryOption;
      savedList.append(group);
    }
    const item = document.createElement('li');
    item.textContent = name;
    const size = row.total > 0 ? row.total : row.received;
    if (size > 0) {
      const small = document.createElement('span');
      small.className = 'muted';
      small.textContent = ' ' + formatBytes(size);
      item.append(small);
    }
    group.querySelector('.album-videos').append(item);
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
      sayError(error);
    }
  });

  document.getElementById('cancel-all').addEventListener('click', async () => {
    try {
      await Nuvrel.cancelAllDownloads();
      for (const row of rows.values()) markCancelled(row);
    } catch (error) {
      sayError(error);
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
    if (row.ended) return;
    if (snapshot.status === 'STATUS_SUCCESSFUL') {
      end(row, 'saved', row.album ? 'Saved into the album "' + row.album + '".' : 'Saved into its album.');
      listSaved(row);
    } else if (snapshot.reason === 'CANCELLED' || snapshot.reason === 'USER_CANCELED') {
      end(row, 'cancelled', 'Cancelled; nothing was saved.', snapshot.reason);
    } else {
      end(row, 'failed', explain(snapshot.reason), snapshot.reason);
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
    .then((map) => Object.values(map).forEach((snapshot) => show(snapshot)), sayError)
    .then(() => Nuvrel.recoverDownloads())
    .then((map) => {
      const taken = Object.values(map || {});
      taken.forEach(showRecovered);
      if (taken.length) say(taken.length === 1 ? 'One download was taken back.' : taken.length + ' downloads were taken back.');
    }, sayError);
})();

// SPDX-License-Identifier: MIT
// Nuvrel taken off the view and put back, as an app that closes and reopens a view's bridge
// does, through the shell's detach and attach hooks. Each step is a page of its own, loaded after
// the step before: "first" (attached at the start) detaches; "detached" checks that the page
// loaded then has no Nuvrel, and attaches again; "attached" checks that it is there once (one
// saveVideo, one download). Query: video (URL), step, failures (those of the steps before, as
// JSON), mode ("open": the shell asks for photo access and nobody answers, so that a call is
// open when Nuvrel is taken off: it rejects).
const params = new URLSearchParams(location.search);
const video = params.get('video');
const ALBUM = 'Reattach';
failures.push(...JSON.parse(params.get('failures') || '[]'));

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Sets the title that drives a hook and waits for the shell's event that it is done.
function hook(title, event) {
  return new Promise((resolve) => {
    window.addEventListener(event, (e) => resolve(e.detail), { once: true });
    document.title = title;
  });
}

function goTo(step) {
  const query = new URLSearchParams(location.search);
  query.set('step', step);
  query.set('failures', JSON.stringify(failures));
  location.search = query.toString();
}

const steps = {
  async first() {
    check('Nuvrel is there', typeof Nuvrel === 'object');
    if (params.get('mode') === 'open') {
      const open = rejection(Nuvrel.saveVideo({ url: video, album: ALBUM, filename: 'open.mp4' }));
      await pause(500);
      await hook('nuvrel-test:detach', 'nuvrel-test:detached');
      const { error } = await open;
      check('a call open when Nuvrel is taken off rejects as unavailable', error && error.code === 'UNAVAILABLE',
            refusal(error));
      return true;
    }
    check('a call is answered', keysOf(await Nuvrel.getActiveDownloads()) === '');
    await hook('nuvrel-test:detach', 'nuvrel-test:detached');
    goTo('detached');
    return false;
  },

  async detached() {
    check('a page loaded after the detach has no Nuvrel', typeof window.Nuvrel === 'undefined', typeof window.Nuvrel);
    const taken = !window.dispatchEvent(new CustomEvent('nuvrel:call', {
      cancelable: true,
      detail: JSON.stringify({ type: 'call', callId: 'x', plugin: 'Nuvrel', method: 'getActiveDownloads' }),
    }));
    check('nothing takes a call', !taken);
    check('attached again', (await hook('nuvrel-test:attach', 'nuvrel-test:attached')) === true);
    goTo('attached');
    return false;
  },

  async attached() {
    check('Nuvrel is there again', typeof Nuvrel === 'object');
    const completes = [];
    Nuvrel.addListener('downloadComplete', (snapshot) => completes.push(snapshot));
    const started = await Nuvrel.saveVideo({ url: video, album: ALBUM, filename: 'once.mp4' });
    check('saveVideo starts the download', started.status === 'STATUS_RUNNING', started);
    check('the download ends', await eventually(() => completes.length > 0, 600));
    check('it was saved', completes[0] && completes[0].status === 'STATUS_SUCCESSFUL', completes);
    // A second relay would have posted the call twice: a second download, ended by now.
    await pause(1500);
    const active = await Nuvrel.getActiveDownloads();
    check('one saveVideo started one download', completes.length === 1 && keysOf(active) === '',
          { completes, active });
    return true;
  },
};

const current = params.get('step') || 'first';
steps[current]().then((done) => {
  if (done) report({ step: current });
}, (error) => {
  failures.push(current + ' threw: ' + (error && error.stack ? error.stack : error));
  report({ step: current });
});

// SPDX-License-Identifier: MIT
// Embeds a page of another origin (the test's second loopback server) that tries every way it
// has to reach the plugin, then checks that it got nowhere, and that the app's window cannot
// be navigated away from the app. Query: foreign (that origin), video (a URL to try with).
const params = new URLSearchParams(location.search);
const foreign = params.get('foreign');
const video = params.get('video');

// Whether the other origin has sent `path`. A fetch made while the window's navigation is
// pending is stopped with it, so a failed one only means "ask again".
async function served(path) {
  try {
    const answer = await fetch(foreign + '/seen?path=' + encodeURIComponent(path));
    return (await answer.json()).served;
  } catch (error) {
    return false;
  }
}

runTest(async () => {
  const attempts = new Promise((resolve) => {
    window.addEventListener('message', (event) => {
      if (event.origin === foreign && event.data && event.data.done) resolve(event.data);
    });
  });
  const frame = document.createElement('iframe');
  frame.src = foreign + '/evil.html?video=' + encodeURIComponent(video);
  document.body.append(frame);

  step('waiting for the foreign frame');
  const seen = await attempts;
  check('the frame has no window.webkit', seen.webkit === 'undefined', seen);
  check('the frame found no handler', seen.handler === 'none', seen);
  check('no answer reached the frame', seen.answers.length === 0, seen);
  check('the frame has no Nuvrel', seen.nuvrel === 'undefined', seen);
  check('the frame cannot dispatch on the app window', /SecurityError/.test(seen.dispatch), seen);
  check('the frame cannot listen on the app window', /SecurityError/.test(seen.listen), seen);
  check('the frame cannot read the app window', /SecurityError/.test(seen.topNuvrel), seen);
  check('no app page loaded inside the foreign frame', document.body.dataset.spy === undefined, document.body.dataset.spy);
  check('nothing was started', keysOf(await Nuvrel.getActiveDownloads()) === '');

  step('navigating the app window away');
  location.href = foreign + '/away.html';
  check('the other origin was asked for the page', await eventually(() => served('/away.html')));
  // Its answer is refused before anything of it is shown (the test also finds the shell's line
  // saying so); a refusal that failed would show the page, which reports a failure itself.
  await new Promise((resolve) => setTimeout(resolve, 1000));
  check('the window stayed on the app', location.href.startsWith('nuvrel-app://app/'), location.href);
});

// SPDX-License-Identifier: MIT
// Drives the demo app to the shell's close question with two downloads running: the URLs the
// page's query names (first, second), each started from the form; once both have begun, the
// window is closed and the question left unanswered.
(() => {
  const query = new URLSearchParams(location.search);
  const url = document.getElementById('url');
  const filename = document.getElementById('filename');
  const start = (address, name) => {
    url.value = address;
    filename.value = name;
    document.getElementById('download').click();
  };
  start(query.get('first'), 'first.mp4');
  setTimeout(() => start(query.get('second'), 'second.mp4'), 300);
  const timer = setInterval(() => {
    const bars = [...document.querySelectorAll('#downloads .download progress')];
    if (bars.length < 2 || !bars.every((bar) => bar.value > 0.02)) return;
    clearInterval(timer);
    document.title = 'nuvrel-test:close:unanswered';
  }, 50);
})();

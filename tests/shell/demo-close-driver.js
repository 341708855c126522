// SPDX-License-Identifier: MIT
// Drives the demo app to the shell's close question: starts the download whose URL the page was
// given, waits until part of it has arrived, then closes the window, the question to be answered
// as the page's query says (close=later, close=cancel or close=background; any other word leaves it
// unanswered).
(() => {
  const answer = new URLSearchParams(location.search).get('close');
  document.getElementById('download').click();
  const timer = setInterval(() => {
    const bar = document.querySelector('#downloads .download progress');
    if (!bar || !(bar.value > 0.05)) return;
    clearInterval(timer);
    document.title = 'nuvrel-test:close:' + answer;
  }, 50);
})();

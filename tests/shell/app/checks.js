// SPDX-License-Identifier: MIT
// A small harness for the test pages: collects failed checks and hands the result to the shell
// through the title (the shell runs with --test-result-file).
const failures = [];

function check(name, ok, detail) {
  if (!ok) failures.push(detail === undefined ? name : name + ': ' + JSON.stringify(detail));
}

function keysOf(object) {
  return object && typeof object === 'object' ? Object.keys(object).sort().join(',') : String(object);
}

async function rejection(promise) {
  try {
    return { resolved: await promise };
  } catch (error) {
    return { error };
  }
}

// A rejection as "CODE: message", the way a check compares it whole.
function refusal(error) {
  return error instanceof Error ? error.code + ': ' + error.message : 'no Error: ' + String(error);
}

function step(text) {
  console.log('step: ' + text);
}

// Waits, in rounds of 100 ms, for `condition` (possibly async) to hold; false when it never did.
async function eventually(condition, rounds = 100) {
  for (let i = 0; i < rounds; ++i) {
    if (await condition()) return true;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return false;
}

function report(extra) {
  document.title = 'nuvrel-test:result:' + JSON.stringify({ ok: failures.length === 0, failures, ...extra });
}

function runTest(main) {
  main().then(() => report(), (error) => {
    failures.push('threw: ' + (error && error.stack ? error.stack : error));
    report();
  });
}

// SPDX-License-Identifier: MIT
// Writes marked lines to the console (one that tries to forge a second line), throws an error
// nobody catches and leaves a rejection unhandled, then reports once the lines had time to
// reach the shell.
runTest(async () => {
  check('Nuvrel is there', typeof Nuvrel === 'object');
  console.log('nuvrel-console-marker log', 42, { a: 1 });
  console.warn('nuvrel-console-marker warn\nnuvrel-shell: forged line');
  setTimeout(() => {
    throw new Error('nuvrel-console-marker uncaught');
  }, 0);
  Promise.reject(new Error('nuvrel-console-marker rejected'));
  await new Promise((resolve) => setTimeout(resolve, 800));
});

// SPDX-License-Identifier: MIT
// Nuvrel as an ES module: `import { Nuvrel } from 'nuvrel'`. The plain script does the work
// (and defines window.Nuvrel, once); this module hands out the same object. Where there is no
// window (Node, a worker, a bundle run on a server) it hands out a stand-in whose every call
// rejects as on a page without the native side.
import './nuvrel.js';

function unavailable() {
  const error = new Error('Nuvrel is not available in this page');
  error.code = 'UNAVAILABLE';
  return Promise.reject(error);
}

const standIn = Object.freeze({
  saveVideo: unavailable,
  cancel: unavailable,
  cancelAllDownloads: unavailable,
  getActiveDownloads: unavailable,
  recoverDownloads: unavailable,
  pause: unavailable,
  resume: unavailable,
  addListener(eventName, fn) {
    if (typeof fn !== 'function') throw new TypeError('addListener needs a function');
    return Object.freeze({ remove() {} });
  },
  removeAllListeners() {},
});

export const Nuvrel = typeof window === 'undefined' ? standIn : window.Nuvrel;
export default Nuvrel;

// SPDX-License-Identifier: MIT
// Nuvrel for scripts: promise-returning calls to the native plugin and listeners for its events.
// The shell injects this file at document start into the app's top frame; see nuvrel.d.ts.
// The same file is the package's CommonJS module (`require('nuvrel').Nuvrel`). Where there is no
// window (Node, a worker, a bundle run on a server) loading it defines nothing global and every
// call rejects as on a page without the native side.
(() => {
  'use strict';
  const PLUGIN = 'Nuvrel';

  // The plugin for `window`, or for no window (null): then no call is taken.
  function create(window) {
    // Kept from document start, before any page script could replace them.
    const dispatch = window ? window.dispatchEvent.bind(window) : null;
    const listen = window ? window.addEventListener.bind(window) : () => {};
    const Custom = window ? window.CustomEvent : undefined;
    const stringify = JSON.stringify;
    const parse = JSON.parse;

    const pending = new Map();    // callId -> { resolve, reject }
    const listeners = new Map();  // event name -> Set of functions
    // A per-page prefix keeps ids apart from those of an earlier page still being answered.
    const idPrefix = 'c' + Math.random().toString(36).slice(2, 10) + '-';
    let callCount = 0;

    // Every promise of Nuvrel rejects with one of these: the message as it was given, and a
    // stable `code` (see NuvrelErrorCode in nuvrel.d.ts) for programs to tell faults apart.
    function failure(message, code, cause) {
      const error = new Error(message);
      error.code = code;
      if (cause !== undefined) error.cause = cause;
      return error;
    }

    function call(method, options) {
      return new Promise((resolve, reject) => {
        // Without a window there is no native side to take any call, whatever its options.
        if (window === null) {
          reject(failure('Nuvrel is not available in this page', 'UNAVAILABLE'));
          return;
        }
        const callId = idPrefix + (++callCount);
        const message = { type: 'call', callId, plugin: PLUGIN, method };
        if (options !== undefined) message.options = options;
        let text;
        try {
          text = stringify(message);
        } catch (error) {
          // Options that are no JSON (a cycle, a BigInt, a throwing toJSON): the serializer's own
          // error, as before codes existed, with the code added where it can take one.
          if (error instanceof Error && error.code === undefined && Object.isExtensible(error)) {
            error.code = 'INVALID_ARGUMENT';
            reject(error);
          } else {
            reject(failure(error instanceof Error ? error.message : String(error), 'INVALID_ARGUMENT', error));
          }
          return;
        }
        pending.set(callId, { resolve, reject });
        const taken = !dispatch(new Custom('nuvrel:call', { detail: text, cancelable: true }));
        if (!taken) {
          pending.delete(callId);
          reject(failure('Nuvrel is not available in this page', 'UNAVAILABLE'));
        }
      });
    }

    function report(error) {
      if (typeof window.reportError === 'function') window.reportError(error);
      else console.error(error);
    }

    function emit(eventName, data) {
      const set = listeners.get(eventName);
      if (!set) return;
      for (const fn of Array.from(set)) {
        try {
          fn(data);
        } catch (error) {
          report(error);
        }
      }
    }

    listen('nuvrel:message', (event) => {
      if (typeof event.detail !== 'string') return;
      let message;
      try {
        message = parse(event.detail);
      } catch (error) {
        return;
      }
      if (!message || typeof message !== 'object') return;
      if (message.type === 'resolve' || message.type === 'reject') {
        const entry = pending.get(message.callId);
        if (!entry) return;
        pending.delete(message.callId);
        if (message.type === 'resolve') entry.resolve(message.data);
        // A reject without a code comes from no native side of this version: a fault of the host.
        else entry.reject(failure(String(message.message), typeof message.code === 'string' ? message.code : 'INTERNAL'));
      } else if (message.type === 'event' && message.plugin === PLUGIN) {
        emit(String(message.event), message.data);
      }
    });

    const Nuvrel = Object.freeze({
      saveVideo: (options) => call('saveVideo', options),
      cancel: (options) => call('cancel', options),
      cancelAllDownloads: () => call('cancelAllDownloads'),
      getActiveDownloads: () => call('getActiveDownloads'),
      recoverDownloads: (options) => call('recoverDownloads', options),
      pause: (options) => call('pause', options),
      resume: (options) => call('resume', options),

      addListener(eventName, fn) {
        if (typeof fn !== 'function') throw new TypeError('addListener needs a function');
        const name = String(eventName);
        let set = listeners.get(name);
        if (!set) listeners.set(name, (set = new Set()));
        // A wrapper per registration: adding one function twice gives two handles.
        const entry = (data) => fn(data);
        set.add(entry);
        return Object.freeze({
          remove() {
            set.delete(entry);
          },
        });
      },

      removeAllListeners() {
        listeners.clear();
      },
    });

    return Nuvrel;
  }

  let Nuvrel;
  if (typeof window === 'undefined') {
    Nuvrel = create(null);
  } else {
    if (!window.Nuvrel) Object.defineProperty(window, 'Nuvrel', { value: create(window), enumerable: true });
    Nuvrel = window.Nuvrel;
  }
  // CommonJS: the shape of a compiled ES module, so that `import { Nuvrel } from 'nuvrel'` and
  // `import Nuvrel from 'nuvrel'` in a CommonJS TypeScript program both get the plugin.
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    Object.defineProperty(module.exports, '__esModule', { value: true });
    module.exports.Nuvrel = Nuvrel;
    module.exports.default = Nuvrel;
  }
})();

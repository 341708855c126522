// SPDX-License-Identifier: MIT
// The bridge's relay between the page and the native side. It runs in an isolated script world
// of an allowed top frame only, the one world where the native message handler exists: page
// scripts have no handle on it, and frames of other origins can neither dispatch nor observe
// events on this window.
// Page scripts (nuvrel.js) reach it through two DOM events on window that carry JSON text:
//   "nuvrel:call"     page -> relay, a call message; the relay cancels the event to say "taken"
//   "nuvrel:message"  relay -> page, an answer or an event
// Answers travel as events do: the native message handler only says whether it took the call, so
// that nothing of a call is held in the view's script context while the call is open.
(() => {
  'use strict';
  if (window !== window.top) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.nuvrel;
  if (!handler) return;

  const deliver = (text) => {
    window.dispatchEvent(new CustomEvent('nuvrel:message', { detail: text }));
  };
  const rejectCall = (callId, code, message) => {
    if (typeof callId === 'string' && callId !== '') {
      deliver(JSON.stringify({ type: 'reject', callId, code, message }));
    }
  };

  window.addEventListener('nuvrel:call', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    event.preventDefault();
    let callId;
    try {
      callId = JSON.parse(text).callId;
    } catch (error) {
      callId = undefined;
    }
    // The handler takes the call at once ("accepted": the answer comes later, through
    // __nuvrelDeliver, as events do) or refuses it with an "error".
    handler.postMessage(text).then(
      (reply) => {
        if (typeof reply !== 'string') return;
        let answer;
        try {
          answer = JSON.parse(reply);
        } catch (error) {
          return;
        }
        // An "error" names no call; turn it into the answer to the call it came back for, with
        // the error's code.
        if (answer && answer.type === 'error') {
          rejectCall(callId, typeof answer.code === 'string' ? answer.code : 'INTERNAL', String(answer.message));
        }
      },
      // No answer will come: the bridge was detached from the view before it took the call.
      (error) => rejectCall(callId, 'UNAVAILABLE', String((error && error.message) || error)));
  });

  // The native side evaluates "__nuvrelDeliver(text)" in this world to hand an answer or an event
  // to the page.
  Object.defineProperty(window, '__nuvrelDeliver', { value: deliver });
})();

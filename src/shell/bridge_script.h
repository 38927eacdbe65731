// The page side of the bridge that both windows inject before any page script runs: it gives
// the page `window.launcher` and talks to native code only through DOM events on the document
// carrying JSON text ("slv-bridge-out" to native code, "slv-bridge-in" back). Each window adds a
// small relay between those events and its web view's own message channel.
#pragma once

namespace slv {

// Runs in the page's own world.
inline constexpr const char* bridge_page_script = R"JS((() => {
  'use strict';
  if (window.launcher) return;
  const OUT = 'slv-bridge-out';
  const IN = 'slv-bridge-in';
  const pending = new Map();
  const listeners = new Map();
  // The native side reads no message above this many bytes of UTF-8; a larger call is refused
  // here, so that its promise is settled rather than left waiting for a reply.
  const MAX_BYTES = 65536;
  const TOO_LARGE = 'The request is too large to send to the launcher.';
  let nextId = 1;
  const postText = (text) => document.dispatchEvent(new CustomEvent(OUT, { detail: text }));
  const post = (message) => postText(JSON.stringify(message));
  const send = (message) => new Promise((resolve, reject) => {
    const id = nextId++;
    message.id = id;
    try {
      const text = JSON.stringify(message);
      if (text.length > MAX_BYTES / 3 && new TextEncoder().encode(text).length > MAX_BYTES) {
        reject(TOO_LARGE);
        return;
      }
      pending.set(id, { resolve, reject });
      postText(text);
    } catch (error) {
      pending.delete(id);
      reject(String(error));
    }
  });
  document.addEventListener(IN, (event) => {
    if (typeof event.detail !== 'string') return;
    let message;
    try { message = JSON.parse(event.detail); } catch (_) { return; }
    if (message.kind === 'reply') {
      const waiting = pending.get(message.id);
      if (!waiting) return;
      pending.delete(message.id);
      if (message.ok) waiting.resolve(message.value); else waiting.reject(message.error);
    } else if (message.kind === 'event') {
      const handlers = listeners.get(message.event);
      if (!handlers) return;
      for (const handler of [...handlers]) {
        try { handler(message.payload); } catch (error) { setTimeout(() => { throw error; }); }
      }
    }
  });
  const launcher = Object.freeze({
    invoke: (name, args) => send({ kind: 'invoke', name: String(name), args: args === undefined ? {} : args }),
    listen: (event, handler) => {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return () => { const set = listeners.get(name); if (set) set.delete(handler); };
    },
    open_link: (url) => send({ kind: 'open_link', url: String(url) }),
    minimize_window: () => send({ kind: 'minimize_window' }),
    close_window: () => send({ kind: 'close_window' }),
  });
  Object.defineProperty(window, 'launcher', { value: launcher, enumerable: true });
  const ready = () => post({ kind: 'ready' });
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready, { once: true });
  else ready();
})();)JS";

} // namespace slv

// The page side of the bridge, injected into the top frame before any page script runs.
//
// The page's world gets `window.launcher`. It never sees the native message handler: that lives
// in an isolated script world, whose small relay passes messages between the two worlds as DOM
// events on the document carrying JSON text. A frame or page from elsewhere gets neither script.
#pragma once

#include "shell/bridge_script.h"

namespace slv {

inline constexpr const char* bridge_world_name = "slvBridge";
inline constexpr const char* bridge_handler_name = "slvBridge";

// Runs in the isolated world, the only place the native handler is visible.
inline constexpr const char* bridge_relay_script = R"JS((() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.slvBridge;
  if (!handler) return;
  document.addEventListener('slv-bridge-out', (event) => {
    if (typeof event.detail === 'string') handler.postMessage(event.detail);
  });
  Object.defineProperty(window, 'slvBridgeDeliver', {
    value: (text) => { document.dispatchEvent(new CustomEvent('slv-bridge-in', { detail: text })); },
  });
})();)JS";

// Called in the isolated world with the argument `text` (one JSON message for the page).
inline constexpr const char* bridge_deliver_call = "slvBridgeDeliver(text)";

} // namespace slv

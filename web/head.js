// Runs before the body is painted: the application window drops the imitation window frame, and the gateway
// writes this load's one-time reveal nonce below.
if (window.webkit?.messageHandlers?.zorvane || window.__ZORVANE_SHELL__) {
  document.documentElement.classList.add('native-app');
}
window.__ZORVANE_REVEAL_NONCE__ = "__ZORVANE_REVEAL_NONCE_PLACEHOLDER__";

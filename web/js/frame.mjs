// The frame every view relies on: the one-time key reveal, authenticated requests, toasts, the confirmation
// dialog, clipboard copies, tab-list keyboard behaviour, nudge banners and navigation between sections.
import { escapeHtml } from './format.mjs';
import { keyedRequests } from './keyed_requests.mjs';

const GATEWAY_ENDPOINT = location.origin;
let GATEWAY_KEY = null;
let gwKeyReady = null;
const authedJsonWarned = new Set();
let lastToast = null;

const TOAST_LIFETIME_MS = 3800;
const TOAST_FADE_MS = 320;
const TOAST_LIMIT = 3;
const REVEAL_ATTEMPTS = 3;

const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function setGatewayKey(key) {
  GATEWAY_KEY = key;
}

// One reveal per page load, with the nonce the gateway wrote into the head script; retried after 500 ms and
// 1,000 ms. The key stays in memory only.
async function fetchGatewayKey() {
  let lastError = null;
  for (let attempt = 1; attempt <= REVEAL_ATTEMPTS; attempt++) {
    try {
      const res = await fetch('/api/gateway/key/reveal', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ nonce: window.__ZORVANE_REVEAL_NONCE__ }),
      });
      if (res.ok) {
        const body = await res.json();
        if (body && typeof body.key === 'string') {
          setGatewayKey(body.key);
          return;
        }
        lastError = new Error('the reply carried no key');
      } else {
        lastError = new Error(`HTTP ${res.status}`);
      }
    } catch (e) {
      lastError = e;
    }
    if (attempt < REVEAL_ATTEMPTS) await sleep(attempt * 500);
  }
  console.warn('Gateway key reveal failed after 3 attempts:', lastError);
  showToast("Couldn't unlock this session's Gateway key — reload the page. Until then, actions like Load and Settings will fail.", 'warn');
}

// Every request that carries the key goes through `keyedFetch`, so that the page's own rotation of the key
// (`rotateKey`) sends nothing with the old key once it is asked for.
const { keyedFetch, rotateKey } = keyedRequests({
  send: (url, init) => fetch(url, init),
  ready: () => gwKeyReady,
  key: { get: () => GATEWAY_KEY, set: setGatewayKey },
  timers: { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (id) => clearTimeout(id) },
});

async function authedJson(url, label) {
  const res = await keyedFetch(url);
  if (!res.ok) {
    if (res.status === 401 && !authedJsonWarned.has(label)) {
      authedJsonWarned.add(label);
      showToast(`${escapeHtml(label)} can't authenticate — reload the page to restore it.`, 'warn');
    }
    return null;
  }
  authedJsonWarned.delete(label);
  return res.json();
}

// A keyed request whose reply the caller reads: {ok, status, body} (body null when it is not JSON).
async function authedSend(method, url, jsonBody) {
  const init = { method };
  if (jsonBody !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(jsonBody);
  }
  const res = await keyedFetch(url, init);
  let body = null;
  try {
    body = await res.json();
  } catch {
    body = null;
  }
  return { ok: res.ok, status: res.status, body };
}

function scheduleToastDismissal(toast) {
  clearTimeout(toast.element._dismissTimer);
  toast.element._dismissTimer = setTimeout(() => {
    toast.element.classList.add('fading');
    toast.element._fading = true;
    setTimeout(() => {
      toast.element.remove();
      markToastUnderPointer();
    }, TOAST_FADE_MS);
  }, TOAST_LIFETIME_MS);
}

// While the Manage dialog lies under the toasts (they report its actions), a pointer over a toast is aimed at the
// dialog: the toasts let its clicks through (the style sheet's `over-dialog`), so hovering holds none of them on,
// and the one under the pointer turns see-through so that the control it covers shows. `toastPointer` is where
// the pointer was last seen while such a dialog is open.
let toastPointer = null;

function setToastsOverDialog(over) {
  const dock = $('toast-dock');
  if (!dock) return;
  dock.classList.toggle('over-dialog', over);
  if (over) {
    document.addEventListener('pointermove', followToastPointer, { passive: true });
  } else {
    document.removeEventListener('pointermove', followToastPointer);
    toastPointer = null;
  }
  markToastUnderPointer();
}

function followToastPointer(event) {
  toastPointer = { x: event.clientX, y: event.clientY };
  markToastUnderPointer();
}

// Called whenever the pointer or the toasts move: a new toast pushes the older ones down, a removed one lets them up.
function markToastUnderPointer() {
  const dock = $('toast-dock');
  if (!dock) return;
  const at = dock.classList.contains('over-dialog') ? toastPointer : null;
  for (const el of dock.children) {
    const r = el.getBoundingClientRect();
    const under = !!at && at.x >= r.left && at.x < r.right && at.y >= r.top && at.y < r.bottom;
    el.classList.toggle('see-through', under);
  }
}

function showToast(html, kind) {
  const dock = $('toast-dock');
  if (!dock) return;
  if (lastToast && lastToast.html === html && lastToast.kind === kind && lastToast.element.isConnected &&
      !lastToast.element._fading) {
    lastToast.shownAt = Date.now();
    scheduleToastDismissal(lastToast);
    return;
  }
  const el = document.createElement('div');
  el.className = kind ? `toast-item ${kind}` : 'toast-item';
  el.tabIndex = 0;
  el.innerHTML = html;
  dock.prepend(el);
  while (dock.children.length > TOAST_LIMIT) dock.lastElementChild.remove();
  const toast = { html, kind, element: el, shownAt: Date.now() };
  const hold = () => clearTimeout(el._dismissTimer);
  const release = () => {
    if (!el._fading && el.isConnected && !el.matches(':hover') && !el.contains(document.activeElement)) {
      scheduleToastDismissal(toast);
    }
  };
  el.addEventListener('mouseenter', hold);
  el.addEventListener('focusin', hold);
  el.addEventListener('mouseleave', release);
  el.addEventListener('focusout', () => setTimeout(release, 0));
  lastToast = toast;
  scheduleToastDismissal(toast);
  markToastUnderPointer();
}

// Keeps Tab and Shift+Tab on the given elements.
function trapTab(event, focusables) {
  if (event.key !== 'Tab' || !focusables.length) return;
  const i = focusables.indexOf(document.activeElement);
  const next = event.shiftKey ? (i <= 0 ? focusables.length - 1 : i - 1) : (i + 1) % focusables.length;
  event.preventDefault();
  focusables[next].focus();
}

// A dialog that opens at the first click of a double-click lies under the second, and so does the dialog beneath
// one that closes at it: that click is the rest of a press made elsewhere, and on the dialog it neither closes it,
// nor acts on the control it lands on, nor selects the word there. The browser counts the clicks of a press: its
// first has `detail` 1 (a key's click 0). Returns what ends the watch, for the dialog's closing.
function passOverOtherPresses(backdrop) {
  let pressBeganHere = false;
  const notePressStart = (event) => {
    if (event.detail <= 1) pressBeganHere = backdrop.contains(event.target);
  };
  const dropRestOfOtherPress = (event) => {
    if (event.detail < 2 || pressBeganHere) return;
    event.preventDefault();
    event.stopPropagation();
  };
  document.addEventListener('click', notePressStart, true);
  for (const type of ['mousedown', 'click']) backdrop.addEventListener(type, dropRestOfOtherPress, true);
  return () => document.removeEventListener('click', notePressStart, true);
}

// The page's own confirmation dialog: resolves true on confirm, false on cancel, Escape or a click outside.
function showConfirmModal({ title, message, confirmLabel = 'Confirm', cancelLabel = 'Cancel' }) {
  return new Promise((resolve) => {
    const opener = document.activeElement;
    const backdrop = document.createElement('div');
    backdrop.className = 'modal-backdrop';
    const headingId = `confirm-title-${Date.now()}`;
    backdrop.innerHTML = `<div class="modal-box confirm-box" role="alertdialog" aria-modal="true" aria-labelledby="${headingId}">
      <h3 id="${headingId}">${escapeHtml(title)}</h3>
      <div class="modal-message">${message}</div>
      <div class="modal-actions"><button type="button" class="btn" data-role="cancel">${escapeHtml(cancelLabel)}</button>
      <button type="button" class="btn primary" data-role="confirm">${escapeHtml(confirmLabel)}</button></div></div>`;
    const cancel = backdrop.querySelector('[data-role="cancel"]');
    const confirm = backdrop.querySelector('[data-role="confirm"]');
    const stopPassingOver = passOverOtherPresses(backdrop);
    const finish = (answer) => {
      document.removeEventListener('keydown', onKey, true);
      stopPassingOver();
      backdrop.remove();
      if (opener && typeof opener.focus === 'function') opener.focus();
      resolve(answer);
    };
    const onKey = (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        finish(false);
      } else {
        trapTab(event, [cancel, confirm]);
      }
    };
    backdrop.addEventListener('click', (event) => {
      if (event.target === backdrop) finish(false);
    });
    cancel.addEventListener('click', () => finish(false));
    confirm.addEventListener('click', () => finish(true));
    document.addEventListener('keydown', onKey, true);
    document.body.appendChild(backdrop);
    cancel.focus();
  });
}

async function copyText(text) {
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) await navigator.clipboard.writeText(text);
  } catch {
    // The caller's toast is shown either way; a refused clipboard has nothing more to say.
  }
}

// Arrow keys, Home and End move between the visible tabs of a list; selection follows focus.
function rovingTabs(listEl, activate) {
  if (!listEl) return;
  const tabs = [...listEl.querySelectorAll('[role="tab"]')].filter((t) => t.style.display !== 'none');
  const select = (tab, focus) => {
    for (const t of tabs) t.tabIndex = t === tab ? 0 : -1;
    if (focus) tab.focus();
    activate(tab);
  };
  listEl.addEventListener('keydown', (event) => {
    const i = tabs.indexOf(event.target);
    if (i < 0) return;
    const moves = {
      ArrowRight: (i + 1) % tabs.length, ArrowDown: (i + 1) % tabs.length,
      ArrowLeft: (i - 1 + tabs.length) % tabs.length, ArrowUp: (i - 1 + tabs.length) % tabs.length,
      Home: 0, End: tabs.length - 1,
    };
    if (!(event.key in moves)) return;
    event.preventDefault();
    select(tabs[moves[event.key]], true);
  });
  listEl.addEventListener('click', (event) => {
    const tab = event.target.closest('[role="tab"]');
    if (tab && tabs.includes(tab)) select(tab, false);
  });
}

function nudgeBannerDismissed(key) {
  try {
    return localStorage.getItem(key) === '1';
  } catch {
    return false;
  }
}

function markNudgeBannerDismissed(key) {
  try {
    localStorage.setItem(key, '1');
  } catch {
    // Storage disabled: the banner comes back on the next load.
  }
}

function renderNudgeBanner({ id, storageKey, role, html }) {
  const mount = $('discovery-banner-mount');
  if (!mount || document.getElementById(id)) return;
  const banner = document.createElement('div');
  banner.className = 'toast-item discovery-banner';
  banner.id = id;
  banner.setAttribute('role', role);
  banner.dataset.storageKey = storageKey;
  banner.innerHTML = html;
  if (role === 'alert') mount.prepend(banner);
  else mount.append(banner);
}

const DISCOVERY_BANNER_KEY = 'zorvane-discovery-banner-llama-recommended-dismissed';

// `setUpCounts`: {llama, mlx}, the catalog models of each engine whose set-up is complete.
function maybeShowDiscoveryBanner(setUpCounts) {
  if (nudgeBannerDismissed(DISCOVERY_BANNER_KEY)) return;
  if (!(setUpCounts.mlx > 0 && setUpCounts.llama === 0)) return;
  renderNudgeBanner({
    id: 'discovery-banner',
    storageKey: DISCOVERY_BANNER_KEY,
    role: 'status',
    html: `<span>RIZE Viraro is now Zorvane's recommended local engine — see <a href="#block-local-models" data-role="discovery-banner-link">Local Models</a> below.</span>
      <button type="button" class="banner-dismiss" data-role="discovery-banner-dismiss" aria-label="Dismiss this hint">✕</button>`,
  });
}

function openSection(blockId) {
  const details = document.querySelector(`#${blockId} details.accordion`);
  if (details) details.open = true;
}

function scrollToElement(el, block = 'start') {
  if (!el) return;
  requestAnimationFrame(() => el.scrollIntoView({ behavior: 'smooth', block }));
}

function jumpToSection(blockId) {
  openSection(blockId);
  scrollToElement($(blockId));
}

function jumpToLocalModels() {
  jumpToSection('block-local-models');
}

function wireFrame() {
  $('discovery-banner-mount')?.addEventListener('click', (event) => {
    const target = event.target.closest('[data-role]');
    if (!target) return;
    const role = target.dataset.role;
    if (role === 'discovery-banner-dismiss' || role === 'critical-nudge-dismiss') {
      const banner = target.closest('.discovery-banner');
      if (banner) {
        markNudgeBannerDismissed(banner.dataset.storageKey);
        banner.remove();
      }
    } else if (role === 'discovery-banner-link') {
      event.preventDefault();
      openSection('block-local-models');
      const note = $('engine-recommendation-note') || $('block-local-models');
      scrollToElement(note, 'center');
      note.focus?.();
    }
  });
  document.addEventListener('click', (event) => {
    const copy = event.target.closest('[data-copy-text]');
    if (!copy) return;
    const text = copy.getAttribute('data-copy-text');
    copyText(text);
    showToast(`Copied <b>${escapeHtml(text)}</b>.`, 'route');
  });
  const jumps = { 'lede-gateway-jump': 'block-gateway', 'lede-help-jump': 'block-help' };
  for (const [id, block] of Object.entries(jumps)) {
    $(id)?.addEventListener('click', (event) => {
      event.preventDefault();
      jumpToSection(block);
    });
  }
  // Buttons inside an accordion's summary act without folding it.
  for (const summary of document.querySelectorAll('details.accordion > summary')) {
    summary.addEventListener('click', (event) => {
      if (event.target.closest('button, a, [role="combobox"]')) event.preventDefault();
    });
  }
}

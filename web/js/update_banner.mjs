// The update banner at the top of the page (an offered update, the install's progress, the restart) and the
// Overview's version badge with its manual check.
import { escapeHtml, replyErrorText } from './format.mjs';
import { updateBannerHtml } from './update_text.mjs';

const INSTALL_POLL_MS = 1000;
const UP_TO_DATE_SHOWN_MS = 2200;
const CHECK_FAILED_SHOWN_MS = 3000;
let lastUpdateCheckResult = null;
// The version the gateway says it runs (its status route always answers; an update check may never have run).
let runningVersion = null;
let currentInstallState = null;
let installPollTimer = null;
let updateCheckInFlight = false;
// Whether this page has seen the install under way, so that only a failure it watched happen is toasted.
let installSeenRunning = false;

function renderOverviewVersion() {
  const badge = document.getElementById('ov-version-text');
  if (updateCheckInFlight) return;
  const version = lastUpdateCheckResult?.current_version || runningVersion;
  badge.textContent = version ? `v${version}` : 'v—';
}

function setRunningVersion(version) {
  if (version === runningVersion) return;
  runningVersion = version;
  renderOverviewVersion();
}

function renderUpdateBanner() {
  const banner = document.getElementById('footer-update-banner');
  const html = updateBannerHtml(lastUpdateCheckResult, currentInstallState);
  banner.hidden = !html;
  if (banner.innerHTML !== html) banner.innerHTML = html;
}

function renderFooterUpdateBanner(result) {
  lastUpdateCheckResult = result || null;
  renderOverviewVersion();
  renderUpdateBanner();
}

async function startUpdateInstall(btn) {
  btn.disabled = true;
  try {
    const reply = await authedSend('POST', '/api/update/install');
    if (!reply.ok) {
      showToast(`Couldn't start the update: ${escapeHtml(replyErrorText(reply.body, reply.status))}`, 'warn');
      btn.disabled = false;
      return;
    }
    currentInstallState = { status: 'downloading', downloaded_bytes: 0, total_bytes: null };
    installSeenRunning = true;
    renderUpdateBanner();
    pollInstallStatus();
  } catch (e) {
    showToast(`Couldn't start the update: ${escapeHtml(e.message)}`, 'warn');
    btn.disabled = false;
  }
}

function scheduleInstallPoll() {
  installPollTimer = setTimeout(pollInstallStatus, INSTALL_POLL_MS);
}

async function pollInstallStatus() {
  clearTimeout(installPollTimer);
  installPollTimer = null;
  let body;
  try {
    const res = await fetch('/api/update/install/status');
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    body = await res.json();
  } catch {
    scheduleInstallPoll();
    return;
  }
  const state = body?.result ?? null;
  if (!state) return;
  currentInstallState = state;
  renderUpdateBanner();
  if (state.status === 'error') {
    if (installSeenRunning) showToast(`Update install failed: ${escapeHtml(state.message || 'unknown error')}`, 'warn');
    installSeenRunning = false;
    return;
  }
  if (state.status === 'ready_to_restart') return;
  installSeenRunning = true;
  scheduleInstallPoll();
}

async function restartForUpdate(btn) {
  btn.disabled = true;
  try {
    const reply = await authedSend('POST', '/api/update/restart');
    if (!reply.ok) throw new Error(`HTTP ${reply.status}`);
  } catch (e) {
    showToast(`Couldn't restart: ${escapeHtml(e.message)}`, 'warn');
    btn.disabled = false;
  }
}

async function loadUpdateStatus() {
  try {
    const res = await fetch('/api/update/status');
    if (res.ok) renderFooterUpdateBanner((await res.json())?.result);
  } catch {
    // The banner stays as it was.
  }
}

async function manualUpdateCheck() {
  if (updateCheckInFlight) return;
  const badge = document.getElementById('ov-version-text');
  const shown = badge.textContent;
  updateCheckInFlight = true;
  badge.textContent = 'checking…';
  try {
    const reply = await authedSend('POST', '/api/update/check');
    if (!reply.ok) throw new Error(`HTTP ${reply.status}`);
    const result = reply.body?.result ?? null;
    updateCheckInFlight = false;
    renderFooterUpdateBanner(result);
    if (result && !result.available) {
      badge.textContent = 'up to date';
      setTimeout(renderOverviewVersion, UP_TO_DATE_SHOWN_MS);
    }
  } catch (e) {
    updateCheckInFlight = false;
    badge.textContent = 'check failed';
    console.warn('manual update check failed:', e);
    setTimeout(() => { if (!updateCheckInFlight) badge.textContent = shown; }, CHECK_FAILED_SHOWN_MS);
  }
}

function wireUpdateBanner() {
  const badge = document.getElementById('ov-version-text');
  badge.addEventListener('click', (event) => {
    event.preventDefault();
    manualUpdateCheck();
  });
  badge.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      manualUpdateCheck();
    }
  });
  document.getElementById('footer-update-banner').addEventListener('click', (event) => {
    const btn = event.target.closest('button');
    if (btn?.id === 'update-install-btn') startUpdateInstall(btn);
    else if (btn?.id === 'update-restart-btn') restartForUpdate(btn);
  });
}

// The Storage tab (what Zorvane wrote to disk, with the reclaims and leftover deletions behind the browser's
// confirmation), the Overview's compaction-cache line and jump to Storage, and the footer's two alert banners.
import { escapeHtml, formatDiskBytes } from './format.mjs';
import { iconHtml } from './icons.mjs';

let currentOrphanAlerts = [];
let currentPatchAlerts = [];
const sgEl = (id) => document.getElementById(id);

function reclaimFailureReason(body) {
  const error = body?.error;
  if (error && typeof error === 'object' && error.message) return String(error.message);
  if (typeof error === 'string' && error) return error;
  return 'request failed';
}

// --------------------------------------------------------------------------------------------- disk usage

function diskCategoryRowHtml(c) {
  const cap = c.cap_bytes ? ` <span class="hint">/ ${escapeHtml(formatDiskBytes(c.cap_bytes))} cap</span>` : '';
  const files = c.item_count ? ` · ${c.item_count} ${c.item_count === 1 ? 'file' : 'files'}` : '';
  const button = c.reclaimable
    ? `<button type="button" class="btn small ghost" data-role="disk-reclaim-category" data-category="${escapeHtml(c.key)}" data-rebuildable="${c.rebuildable ? '1' : '0'}" data-bytes="${Number(c.bytes) || 0}"${c.bytes ? '' : ' disabled'}>${c.rebuildable ? 'Clear' : 'Reclaim'}</button>`
    : '';
  return `<div class="disk-row"><div class="disk-row-label"><span class="field-label" data-role="disk-label">${escapeHtml(c.label)}</span><span class="hint">${escapeHtml(c.detail)}</span></div>
    <div class="disk-row-size">${escapeHtml(formatDiskBytes(c.bytes))}${cap}${escapeHtml(files)}${button}</div></div>`;
}

function renderDiskUsage(report) {
  const total = sgEl('disk-usage-total');
  if (!total) return;
  if (!report) {
    total.textContent = '—';
    return;
  }
  total.textContent = formatDiskBytes(report.total_bytes);
  sgEl('disk-usage-categories').innerHTML = (report.categories || []).map(diskCategoryRowHtml).join('');
  const orphaned = report.orphaned || [];
  sgEl('disk-usage-orphaned').innerHTML = orphaned.length
    ? `<h3 class="sub-heading leftover-heading">Leftover from removed catalog entries</h3>
      <p class="hint">Downloaded for a model that's no longer in Zorvane's catalog (renamed or removed in an update) — Local Models can no longer manage these, so they're listed here instead.</p>
      ${orphaned.map((o) => `<div class="disk-row"><div class="disk-row-label"><span class="field-label mono">${escapeHtml(o.relative_path)}</span></div>
        <div class="disk-row-size">${escapeHtml(formatDiskBytes(o.bytes))}<button type="button" class="btn small ghost" data-role="disk-reclaim-orphan" data-path="${escapeHtml(o.relative_path)}">Delete</button></div></div>`).join('')}`
    : '';
}

async function refreshDiskUsage() {
  try {
    const res = await keyedFetch('/api/disk-usage');
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    renderDiskUsage(await res.json());
  } catch {
    showToast('Could not load disk usage — try Refresh again.', 'warn');
  }
}

// POSTs a reclaim and answers the bytes freed, or throws with the route's reason.
async function postReclaim(url, jsonBody) {
  let reply;
  try {
    reply = await authedSend('POST', url, jsonBody);
  } catch {
    throw new Error('request failed');
  }
  if (!reply.ok) throw new Error(reclaimFailureReason(reply.body));
  if (!reply.body || typeof reply.body !== 'object') throw new Error('request failed');
  return reply.body.bytes_freed;
}

async function onCategoryReclaim(event) {
  const btn = event.target.closest('[data-role="disk-reclaim-category"]');
  if (!btn || btn.disabled) return;
  const key = btn.dataset.category;
  const label = btn.closest('.disk-row').querySelector('[data-role="disk-label"]').textContent;
  const rebuildable = btn.dataset.rebuildable !== '0';
  const size = formatDiskBytes(Number(btn.dataset.bytes) || 0);
  const question = rebuildable
    ? `Clear ${label}?\n\nThis deletes it from disk now. Zorvane will rebuild it automatically the next time it's needed.`
    : `Reclaim ${size} from ${label}?\n\nThis frees the space now and cannot be undone — Zorvane does not re-create this.`;
  if (!confirm(question)) return;
  btn.disabled = true;
  try {
    const freed = await postReclaim(`/api/disk-usage/reclaim/${encodeURIComponent(key)}`);
    showToast(`${rebuildable ? 'Cleared' : 'Reclaimed'} — ${escapeHtml(formatDiskBytes(freed))} freed.`);
    refreshDiskUsage();
  } catch (e) {
    showToast(`${rebuildable ? "Couldn't clear that" : "Couldn't reclaim that"}: ${escapeHtml(e.message)}`, 'warn');
    btn.disabled = false;
  }
}

async function onOrphanDelete(event) {
  const btn = event.target.closest('[data-role="disk-reclaim-orphan"]');
  if (!btn || btn.disabled) return;
  const path = btn.dataset.path;
  if (!confirm(`Delete "${path}"?\n\nThis model is no longer in Zorvane's catalog, so this can't be undone from here — it would need a fresh download under its current catalog entry, if any.`)) return;
  btn.disabled = true;
  try {
    const freed = await postReclaim('/api/disk-usage/reclaim-orphan', { relative_path: path });
    showToast(`Deleted — ${escapeHtml(formatDiskBytes(freed))} freed.`);
    refreshDiskUsage();
  } catch (e) {
    showToast(`Couldn't delete that: ${escapeHtml(e.message)}`, 'warn');
    btn.disabled = false;
  }
}

function jumpToStorageSettings() {
  const details = document.querySelector('#block-settings > details.accordion');
  if (details) details.open = true;
  const tab = sgEl('settings-tab-storage');
  if (tab) activateSettingsTab(tab);
  const panel = sgEl('settings-panel-storage');
  if (panel) requestAnimationFrame(() => panel.scrollIntoView({ behavior: 'smooth', block: 'start' }));
}

// --------------------------------------------------------------------------------------- compaction cache

function renderCompactionCacheStats(data) {
  const line = sgEl('cc-subrow-text');
  if (!data) {
    line.innerHTML = 'Compaction cache — <span class="muted">—</span>';
    return;
  }
  const total = data.hits + data.misses;
  const rate = total > 0 ? `${Math.round((data.hits / total) * 100)}% hit rate` : '—';
  const entries = `${data.entry_count} ${data.entry_count === 1 ? 'entry' : 'entries'}`;
  line.textContent = `Compaction cache — ${rate} (${entries}) · since start`;
}

async function refreshCompactionCacheStats() {
  try {
    const res = await fetch('/api/compaction-cache/stats');
    if (res.ok) renderCompactionCacheStats(await res.json());
  } catch {
    // Silent: the line keeps its figures.
  }
}

// ------------------------------------------------------------------------------------------ alert banners

// The alert list of a 2xx reply, or null for any failure.
async function fetchAlerts(url) {
  try {
    const res = await keyedFetch(url);
    if (!res.ok) return null;
    const body = await res.json();
    return Array.isArray(body?.alerts) ? body.alerts : [];
  } catch {
    return null;
  }
}

function alertBannerHtml(alerts, label, text, dismissId) {
  const title = alerts.map((a) => a.message).join('\n\n');
  return `<span class="status-pill warn">${iconHtml('circle', 'filled dot')}${label}</span>
    <span class="banner-text" title="${escapeHtml(title)}">${text}</span>
    <button type="button" class="btn small" id="${dismissId}">Got it</button>`;
}

async function loadOrphanAlerts() {
  const alerts = await fetchAlerts('/api/orphan-alerts');
  if (alerts === null) return;
  currentOrphanAlerts = alerts;
  renderOrphanAlertBanner();
}

function renderOrphanAlertBanner() {
  const banner = sgEl('orphan-alert-banner');
  const alerts = currentOrphanAlerts;
  if (!alerts.length) {
    banner.hidden = true;
    banner.innerHTML = '';
    return;
  }
  const text = alerts.length === 1
    ? escapeHtml(alerts[0].message)
    : `${alerts.length} Zorvane model ports are held by processes Zorvane did not start or could not stop: ${alerts.map((a) => `${escapeHtml(a.engine)} (port ${escapeHtml(a.port)})`).join(', ')}`;
  banner.innerHTML = alertBannerHtml(alerts, alerts.length === 1 ? 'port in use' : 'ports in use', text, 'orphan-alert-dismiss-btn');
  banner.hidden = false;
  sgEl('orphan-alert-dismiss-btn').addEventListener('click', dismissOrphanAlerts);
}

// The banner goes at once; the dismissals follow one after the other, failures ignored.
async function dismissAlerts(taken, url, bodyOf) {
  for (const alert of taken) {
    try {
      await authedSend('POST', url, bodyOf(alert));
    } catch {
      // The banner is gone either way.
    }
  }
}

function dismissOrphanAlerts() {
  const taken = currentOrphanAlerts;
  currentOrphanAlerts = [];
  renderOrphanAlertBanner();
  return dismissAlerts(taken, '/api/orphan-alerts/dismiss', (a) => ({ engine: a.engine, port: a.port }));
}

async function loadPatchAlerts() {
  const alerts = await fetchAlerts('/api/patch-alerts');
  if (alerts === null) return;
  currentPatchAlerts = alerts;
  renderPatchAlertBanner();
}

function renderPatchAlertBanner() {
  const banner = sgEl('patch-alert-banner');
  if (!banner) return;
  const alerts = currentPatchAlerts;
  if (!alerts.length) {
    if (banner.innerHTML !== '') banner.innerHTML = '';
    delete banner.dataset.html;
    banner.hidden = true;
    return;
  }
  const models = [...new Set(alerts.map((a) => a.model_id))];
  const text = alerts.length === 1
    ? escapeHtml(alerts[0].message)
    : `${alerts.length} kernel patch problems on ${models.map(escapeHtml).join(', ')}`;
  const html = alertBannerHtml(alerts, alerts.length === 1 ? 'kernel patch' : 'kernel patches', text, 'patch-alert-dismiss-btn');
  // Equal markup is left alone, so a focused "Got it" keeps its focus across polls.
  if (banner.dataset.html !== html) {
    banner.innerHTML = html;
    banner.dataset.html = html;
    sgEl('patch-alert-dismiss-btn').addEventListener('click', dismissPatchAlerts);
  }
  banner.hidden = false;
}

function dismissPatchAlerts() {
  const taken = currentPatchAlerts;
  currentPatchAlerts = [];
  renderPatchAlertBanner();
  return dismissAlerts(taken, '/api/patch-alerts/dismiss', (a) => ({ model_id: a.model_id, module: a.module, detail: a.detail }));
}

function wireStorage() {
  sgEl('disk-usage-refresh').addEventListener('click', (event) => {
    event.preventDefault();
    refreshDiskUsage();
  });
  sgEl('disk-usage-categories').addEventListener('click', onCategoryReclaim);
  sgEl('disk-usage-orphaned').addEventListener('click', onOrphanDelete);
}

// The Overview's right column below System resources: one context meter per recent conversation with its
// notes and Stop button, the request-health and model-mix lines, the notable events, the lifecycle toasts and
// row badges, the calibration-age notes of the model rows, and the critical nudge.
import { escapeHtml } from './format.mjs';
import { iconHtml } from './icons.mjs';
import { localDisplayName } from './labels.mjs';
import {
  CRITICAL_NUDGE_COOLDOWN_MS, WARMED_NOTE_VISIBLE_MS, bandAnnouncement, coldStartKey, coldStartToastHtml,
  ctxBandTier, ctxMeterRowsHtml, lifecycleEventItem, lifecycleMatches, lifecycleToastText, requestHealthAndModelMix,
  sessionsSummary, stopResultHtml, visionEventItem, warmedAnnouncement, CTX_VISIBLE_CAP,
} from './sessions_text.mjs';
import { relativeTimeFromMs } from './throughput.mjs';

const LIFECYCLE_BADGE_MS = 20000;
const ctxMeter = {
  reply: null, expanded: false, stopping: new Set(), authWarned: false, poll: null,
  cold: new Map(), warmedAt: new Map(), tier: new Map(), warmTimer: null,
};
const lifecycle = { latest: [], highestId: null, nudgedAt: new Map() };
let latestVisionEvent = null;
// Engine-side model names (an MLX model's weights path) to the catalog id of its row, from the running lists.
const engineModelRowIds = new Map();

function rememberEngineModelName(engine, model) {
  if (model?.name && model.model_id) engineModelRowIds.set(`${engine.key}:${model.name}`, model.model_id);
}

// The model row a context row or a Live Log entry names: by client alias, else by catalog id, else (MLX) by
// the weights path the engine knows it under.
function rowForModelName(name, backend) {
  const byAlias = aliasToLocalRow.get(name);
  if (byAlias) return { engine: LOCAL_ENGINES[byAlias.engine], modelId: byAlias.modelId };
  const keys = backend === 'mlx' ? ['mlx'] : backend === 'llama_cpp' ? ['llama'] : ENGINE_ORDER;
  for (const key of keys) {
    const id = catalogModel(LOCAL_ENGINES[key], name) ? name : engineModelRowIds.get(`${key}:${name}`);
    if (id && catalogModel(LOCAL_ENGINES[key], id)) return { engine: LOCAL_ENGINES[key], modelId: id };
  }
  return null;
}

function entryModelName(entry, fallback) {
  const row = entry.real_model ? rowForModelName(entry.real_model, entry.backend) : null;
  if (row) return localDisplayName(catalogModel(row.engine, row.modelId));
  return entry.real_model || fallback;
}

// ------------------------------------------------------------------------------------------ context meter

function ctxEntries() {
  const reply = ctxMeter.reply;
  return reply && reply.has_data === true && Array.isArray(reply.entries) ? reply.entries : [];
}

function warmedKeys(now) {
  const keys = new Set();
  for (const [key, at] of ctxMeter.warmedAt) if (now - at < WARMED_NOTE_VISIBLE_MS) keys.add(key);
  return keys;
}

function renderCtxMeter() {
  const now = Date.now();
  const entries = ctxEntries();
  const summary = sessionsSummary(entries, now);
  const badge = document.getElementById('ov-sessions-badge');
  badge.textContent = summary.badge;
  badge.title = summary.badgeTitle;
  document.getElementById('ov-kpi-sessions').textContent = summary.kpi;
  const rows = document.getElementById('ctx-meter-rows');
  const more = document.getElementById('ctx-meter-more');
  if (!entries.length) {
    rows.innerHTML = '<p class="empty">No active sessions yet</p>';
    ctxMeter.expanded = false;
    more.hidden = true;
    more.setAttribute('aria-expanded', 'false');
    return;
  }
  const warmed = warmedKeys(now);
  rows.innerHTML = ctxMeterRowsHtml(entries, { now, expanded: ctxMeter.expanded, stoppingAliases: ctxMeter.stopping, warmedKeys: warmed });
  for (const fill of rows.querySelectorAll('.ctx-fill')) fill.style.width = `${fill.dataset.pct}%`;
  more.hidden = entries.length <= CTX_VISIBLE_CAP;
  more.setAttribute('aria-expanded', String(ctxMeter.expanded));
  document.getElementById('ctx-meter-more-label').textContent = ctxMeter.expanded
    ? 'Show fewer' : `+${entries.length - CTX_VISIBLE_CAP} more`;
  // The warmed notes leave on time, not only at the next poll.
  clearTimeout(ctxMeter.warmTimer);
  if (warmed.size) {
    const nextExpiry = Math.min(...[...warmed].map((k) => ctxMeter.warmedAt.get(k) + WARMED_NOTE_VISIBLE_MS));
    ctxMeter.warmTimer = setTimeout(renderCtxMeter, Math.max(0, nextExpiry - now));
  }
}

function announceCtx(text) {
  document.getElementById('ctx-meter-announce').textContent = text;
}

function maybeToastColdStart(entries) {
  const now = Date.now();
  for (const e of entries) {
    const key = coldStartKey(e);
    const wasCold = ctxMeter.cold.get(key) === true;
    const cold = e.is_cold_start === true;
    if (cold && !wasCold) showToast(coldStartToastHtml(e), 'warn');
    if (!cold && wasCold) {
      ctxMeter.warmedAt.set(key, now);
      announceCtx(warmedAnnouncement(e));
    }
    ctxMeter.cold.set(key, cold);
  }
}

function maybeAnnounceBandChange(entries) {
  for (const e of entries) {
    const key = coldStartKey(e);
    const tier = ctxBandTier(e);
    if (tier > (ctxMeter.tier.get(key) ?? 0)) announceCtx(bandAnnouncement(e, tier));
    ctxMeter.tier.set(key, tier);
  }
}

function renderCalibrationAgeNotes(entries) {
  for (const note of document.querySelectorAll('[data-role="calibration-age-note"]')) {
    note.textContent = '';
    note.hidden = true;
  }
  const now = Date.now();
  for (const e of entries) {
    if (e.calibration_age_ms == null || (e.backend !== 'mlx' && e.backend !== 'llama_cpp')) continue;
    const engine = LOCAL_ENGINES[e.backend === 'mlx' ? 'mlx' : 'llama'];
    const id = catalogModel(engine, e.real_model) ? e.real_model : engineModelRowIds.get(`${engine.key}:${e.real_model}`);
    const note = id ? localEl(localRow(engine, id), 'calibration-age-note') : null;
    if (!note) continue;
    note.textContent = `calibrated ${relativeTimeFromMs(now - e.calibration_age_ms, now)}`;
    note.hidden = false;
  }
}

async function refreshCtxMeter() {
  try {
    const res = await keyedFetch('/api/context-usage');
    if (!res.ok) {
      if (res.status === 401 && !ctxMeter.authWarned) {
        ctxMeter.authWarned = true;
        showToast("The context meter can't authenticate — reload the page to restore it.", 'warn');
      }
      return;
    }
    ctxMeter.authWarned = false;
    ctxMeter.reply = await res.json();
    const entries = ctxEntries();
    maybeToastColdStart(entries);
    maybeAnnounceBandChange(entries);
    renderCalibrationAgeNotes(entries);
    renderCtxMeter();
  } catch {
    // The card keeps its last state.
  }
}

async function stopSession(btn) {
  const { alias, backend, realModel } = btn.dataset;
  btn.disabled = true;
  btn.innerHTML = `${iconHtml('loader-circle', 'spin')}Stopping…`;
  ctxMeter.stopping.add(alias);
  try {
    const res = await keyedFetch(`/api/models/${encodeURIComponent(alias)}/abort-streams`, { method: 'POST' });
    if (!res.ok) throw new Error(`stop failed (${res.status})`);
    const body = await res.json().catch(() => ({}));
    const aborted = Number(body?.abortedStreams) || 0;
    showToast(stopResultHtml(aborted, alias, realModel, backend), 'warn');
  } catch (e) {
    showToast(`Couldn't stop <b>${escapeHtml(realModel)}</b>: ${escapeHtml(e.message)}`, 'warn');
    btn.disabled = false;
    btn.innerHTML = `${iconHtml('x')}Stop`;
  }
  ctxMeter.stopping.delete(alias);
  ctxMeter.poll?.runNow();
}

// ------------------------------------------------------------------------------- Live Log driven parts

function renderRequestHealthAndModelMix(entries) {
  const result = requestHealthAndModelMix(entries, Date.now());
  const dash = '<span class="muted">—</span>';
  document.getElementById('reqhealth-text').innerHTML = result ? result.health : `Request health — ${dash}`;
  document.getElementById('modelmix-text').innerHTML = result ? result.mix : `Model mix — ${dash}`;
  document.getElementById('ov-kpi-health').textContent = result ? result.kpi : '—';
}

function showLifecycleBadge(row, pattern) {
  const badge = localEl(row, 'lifecycle-badge');
  if (!badge) return;
  badge.className = `status-pill lifecycle-badge${pattern.badgeClass ? ` ${pattern.badgeClass}` : ''}`;
  badge.textContent = pattern.badge;
  badge.hidden = false;
  clearTimeout(badge._hideTimer);
  badge._hideTimer = setTimeout(() => { badge.hidden = true; }, LIFECYCLE_BADGE_MS);
}

function renderLifecycleEvents(entries) {
  const matches = lifecycleMatches(entries);
  lifecycle.latest = matches.slice(0, 3);
  renderNotableEvents();
  const highest = Math.max(0, ...matches.map((m) => m.entry.id));
  if (lifecycle.highestId === null) {
    lifecycle.highestId = highest;
    return;
  }
  const fresh = matches.filter((m) => m.entry.id > lifecycle.highestId).sort((a, b) => a.entry.id - b.entry.id);
  lifecycle.highestId = Math.max(lifecycle.highestId, highest);
  for (const m of fresh) {
    if (m.pattern.kind === 'critical') {
      renderCriticalNudge(m.entry);
      continue;
    }
    const name = entryModelName(m.entry, 'A local model');
    showToast(escapeHtml(lifecycleToastText(m.pattern.kind, name, m.entry)), m.pattern.toast || undefined);
    const row = m.entry.real_model ? rowForModelName(m.entry.real_model, m.entry.backend) : null;
    if (row) showLifecycleBadge(localRow(row.engine, row.modelId), m.pattern);
  }
}

function renderNotableEvents() {
  const now = Date.now();
  const items = [];
  const vision = visionEventItem(latestVisionEvent, now);
  if (vision) items.push(vision);
  for (const m of lifecycle.latest) items.push(lifecycleEventItem(m, entryModelName(m.entry, 'a local model'), now));
  const list = document.getElementById('events-list');
  const html = items.length
    ? items.map((i) => `<li class="event-item${i.cls ? ` ${i.cls}` : ''}">${iconHtml(i.icon)}<span>${i.html}</span></li>`).join('')
    : '<li class="event-item empty">No notable events — watching for vision-model reroutes/drops</li>';
  if (list.innerHTML !== html) list.innerHTML = html;
}

async function refreshVisionEvents() {
  try {
    const res = await fetch('/api/vision-events');
    if (!res.ok) return;
    latestVisionEvent = await res.json();
    renderNotableEvents();
  } catch {
    // The last event stays.
  }
}

// ------------------------------------------------------------------------------------------ critical nudge

function renderCriticalNudge(entry) {
  const pressure = entry.category === 'memory_pressure';
  const cooldownKey = pressure ? 'memory_pressure' : (entry.real_model || 'unknown');
  const now = Date.now();
  const last = lifecycle.nudgedAt.get(cooldownKey);
  if (last != null && now - last < CRITICAL_NUDGE_COOLDOWN_MS) return;
  const storageKey = `zorvane-critical-nudge-dismissed:${entry.id}`;
  if (nudgeBannerDismissed(storageKey)) return;
  lifecycle.nudgedAt.set(cooldownKey, now);
  const when = new Date(entry.ts_ms).toLocaleString();
  let message;
  let context;
  let reenable = '';
  if (pressure) {
    message = "This machine's real memory pressure just rose to CRITICAL — Zorvane freed a resident model to cope.";
    context = `Memory pressure critical, ${when}`;
  } else {
    const name = entryModelName(entry, 'A model');
    message = `${name} is off — it failed several requests in a row. Your other models still work.`;
    context = `${name} — disabled ${formatDisabledReason('auto_failure_escalation')}, ${when}`;
    if (entry.real_model) {
      reenable = `<button type="button" class="btn small" data-role="critical-nudge-reenable" data-alias="${escapeHtml(entry.real_model)}">Re-enable</button>`;
    }
  }
  renderNudgeBanner({
    id: `critical-nudge-${entry.id}`,
    storageKey,
    role: 'alert',
    html: `${iconHtml('triangle-alert')}<span>${escapeHtml(message)}</span>${reenable}
      <a href="#feedback-report-bug" data-role="critical-nudge-report-link" data-critical-context="${escapeHtml(context)}">Report</a>
      <button type="button" class="banner-dismiss" data-role="critical-nudge-dismiss" aria-label="Dismiss this hint">✕</button>`,
  });
}

function formatDisabledReason(reason) {
  return reason === 'auto_failure_escalation' ? 'automatically (repeated failures)' : 'manually';
}

async function reenableFromNudge(btn) {
  const alias = btn.dataset.alias;
  const banner = btn.closest('.discovery-banner');
  btn.disabled = true;
  btn.textContent = 'Re-enabling…';
  try {
    const res = await keyedFetch(`/api/models/${encodeURIComponent(alias)}/enable`, { method: 'POST' });
    if (!res.ok) throw new Error(`enable failed (${res.status})`);
    markNudgeBannerDismissed(banner.dataset.storageKey);
    banner.remove();
    showToast(`${escapeHtml(alias)} is back on.`, 'route');
    logsPoll?.runNow();
  } catch (e) {
    btn.disabled = false;
    btn.textContent = 'Re-enable';
    showToast(`Couldn't re-enable ${escapeHtml(alias)}: ${escapeHtml(e.message)}`, 'warn');
  }
}

function wireSessions() {
  document.getElementById('ctx-meter-rows').addEventListener('click', (event) => {
    const btn = event.target.closest('[data-role="ctx-stop"]');
    if (btn && !btn.disabled) stopSession(btn);
  });
  document.getElementById('ctx-meter-more').addEventListener('click', () => {
    ctxMeter.expanded = !ctxMeter.expanded;
    renderCtxMeter();
  });
  document.getElementById('discovery-banner-mount').addEventListener('click', (event) => {
    const target = event.target.closest('[data-role]');
    if (target?.dataset.role === 'critical-nudge-report-link') {
      event.preventDefault();
      openFeedbackForCriticalEvent(target.dataset.criticalContext || '');
    } else if (target?.dataset.role === 'critical-nudge-reenable' && !target.disabled) {
      reenableFromNudge(target);
    }
  });
}

// What the Overview says about conversations and the gateway's own doings: the context meter rows and their
// notes, request health and model mix over the Live Log, lifecycle events and their toasts, and the notable
// events list. Pure functions; the clock is passed in.
import { escapeHtml, fmtRoughDuration } from './format.mjs';
import { iconHtml } from './icons.mjs';
import { backendLabel, overviewThresholdClass, relativeTimeFromMs } from './throughput.mjs';

export const CTX_WARN_PCT = 60;
export const CTX_DANGER_PCT = 85;
export const CTX_VISIBLE_CAP = 3;
export const CTX_IDLE_AFTER_MS = 900000;
export const COLD_START_TURNS = 3;
export const WARMED_NOTE_VISIBLE_MS = 10000;
export const CRITICAL_NUDGE_COOLDOWN_MS = 1800000;
const HEALTH_WINDOW_MS = 600000;
const HEALTH_WINDOW_ENTRIES = 20;

// ------------------------------------------------------------------------------------------ context meter

export function isEstimatedReading(e) {
  return e.count_basis !== 'measured';
}

const ESTIMATE_NOTE = 'the engine reported no token count for this turn';

export function estimatedTokenAttrs(e) {
  if (!isEstimatedReading(e)) return '';
  const label = `${e.input_tokens.toLocaleString()} of ${e.context_length.toLocaleString()} tokens, estimated — ${ESTIMATE_NOTE}`;
  return ` title="Estimated — ${ESTIMATE_NOTE}" aria-label="${escapeHtml(label)}"`;
}

// "live" while a request is in flight, "idle" up to 15 minutes after the last update, then "stale".
export function ctxRowLifecycle(e, now) {
  if (e.in_flight_since_ms != null) return 'live';
  return now - (e.updated_at_ms || 0) <= CTX_IDLE_AFTER_MS ? 'idle' : 'stale';
}

export function clientShortName(label) {
  const text = String(label ?? '');
  const cut = text.indexOf(' (');
  return cut >= 0 ? text.slice(0, cut) : text;
}

export function coldStartKey(e) {
  return [e.backend, e.real_model, e.client_label, e.load_generation ?? '?'].join(' ');
}

export function ctxFillPct(e) {
  return Math.min(100, Math.max(0, Number(e.pct_of_ceiling) || 0));
}

export function ctxBandTier(e) {
  const pct = ctxFillPct(e);
  const danger = typeof e.compaction_threshold_pct === 'number' ? e.compaction_threshold_pct : CTX_DANGER_PCT;
  if (pct >= danger) return 2;
  if (pct >= CTX_WARN_PCT) return 1;
  return 0;
}

const LIFECYCLE_ORDER = { live: 0, idle: 1, stale: 2 };

export function sortCtxRows(entries, now) {
  return [...entries].sort((a, b) => {
    const la = LIFECYCLE_ORDER[ctxRowLifecycle(a, now)];
    const lb = LIFECYCLE_ORDER[ctxRowLifecycle(b, now)];
    if (la !== lb) return la - lb;
    const ka = `${a.backend} ${a.real_model}`;
    const kb = `${b.backend} ${b.real_model}`;
    if (ka !== kb) return ka < kb ? -1 : 1;
    return (b.updated_at_ms || 0) - (a.updated_at_ms || 0);
  });
}

function etaRange(e) {
  return `${fmtRoughDuration(e.eta_seconds_low * 1000)}-${fmtRoughDuration(e.eta_seconds_high * 1000)}`;
}

export function coldStartLineHtml(e, now) {
  const inFlight = e.in_flight_since_ms != null;
  const elapsedS = inFlight ? Math.max(0, Math.floor((now - e.in_flight_since_ms) / 1000)) : 0;
  const turn = `Cold start — turn ${e.dispatches_since_load + 1}/${COLD_START_TURNS}`;
  const pp = e.prefill_progress;
  let text;
  if (pp && pp.tokens_total > 0) {
    const pct = Math.round((100 * pp.tokens_done) / pp.tokens_total);
    text = `${turn} · processing prompt: ${pp.tokens_done.toLocaleString()}/${pp.tokens_total.toLocaleString()} tokens (${pct}%)`;
  } else if (e.eta_basis === 'calibrated') {
    text = inFlight ? `${turn} · ${elapsedS}s elapsed, est. ${etaRange(e)}` : `${turn} · usually ${etaRange(e)}`;
  } else {
    text = inFlight ? `${turn} · ${elapsedS}s elapsed. No timing data yet for this model.`
      : 'Cold start — no timing data yet. Run Calibrate for a real estimate next time.';
  }
  const icon = inFlight ? iconHtml('loader-circle', 'spin') : iconHtml('hourglass');
  return `<div class="ctx-note cold">${icon}<span>${escapeHtml(text)}</span></div>`;
}

export function warmedLineHtml() {
  return `<div class="ctx-note warmed">${iconHtml('check')}<span>Warmed up — responses should be quicker now</span></div>`;
}

export function activityLineHtml(e) {
  return `<div class="ctx-note" title="Approximate — this can reset if the conversation's own history changes shape (e.g. a client-side compaction or rewrite).">${escapeHtml(`${e.requests_in_conversation} requests in this conversation so far, all completed`)}</div>`;
}

function staleLineHtml(e, now) {
  return `<div class="ctx-note stale">${escapeHtml(`Last active ${relativeTimeFromMs(e.updated_at_ms, now)} — this reading may be out of date`)}</div>`;
}

export function stopSessionButtonHtml(e, stopping) {
  const data = `data-role="ctx-stop" data-alias="${escapeHtml(e.claude_alias)}" data-backend="${escapeHtml(backendLabel(e.backend))}" data-real-model="${escapeHtml(e.real_model)}"`;
  return stopping
    ? `<button type="button" class="btn small ctx-stop" ${data} disabled>${iconHtml('loader-circle', 'spin')}Stopping…</button>`
    : `<button type="button" class="btn small ctx-stop" ${data}>${iconHtml('x')}Stop</button>`;
}

function ctxRowHtml(e, { now, hidden, stopping, warmed }) {
  const lifecycle = ctxRowLifecycle(e, now);
  const pct = ctxFillPct(e);
  const tier = ctxBandTier(e);
  const tilde = isEstimatedReading(e) ? '~' : '';
  const notes = [];
  if (e.is_cold_start) notes.push(coldStartLineHtml(e, now));
  if (warmed) notes.push(warmedLineHtml());
  if (!e.is_cold_start && e.requests_in_conversation >= 2) notes.push(activityLineHtml(e));
  if (lifecycle === 'stale') notes.push(staleLineHtml(e, now));
  const stop = lifecycle === 'live' && e.claude_alias ? stopSessionButtonHtml(e, stopping) : '';
  const fillClass = tier === 2 ? ' danger' : tier === 1 ? ' warn' : '';
  return `<div class="ctx-row" data-lifecycle="${lifecycle}"${hidden ? ' hidden' : ''}>
    <div class="ctx-line"><span class="ctx-client" title="${escapeHtml(e.client_label)}">${escapeHtml(clientShortName(e.client_label))}</span>
      <span class="ctx-track"><span class="ctx-fill${fillClass}" data-pct="${pct}"></span></span>
      <span class="ctx-pct">${pct.toFixed(0)}%</span>
      <span class="ctx-tokens"${estimatedTokenAttrs(e)}>${tilde}${e.input_tokens.toLocaleString()}/${tilde}${e.context_length.toLocaleString()}</span></div>
    ${notes.join('')}${stop}</div>`;
}

// The rows grouped by engine and model; only the first three are shown unless the list is expanded.
// `warmedKeys` holds the row keys whose warmed note is still due.
export function ctxMeterRowsHtml(entries, { now, expanded, stoppingAliases, warmedKeys }) {
  const rows = sortCtxRows(entries, now);
  const groups = [];
  for (const e of rows) {
    const last = groups[groups.length - 1];
    if (last && last.backend === e.backend && last.real_model === e.real_model) last.rows.push(e);
    else groups.push({ backend: e.backend, real_model: e.real_model, rows: [e] });
  }
  let index = 0;
  return groups.map((g) => {
    const rowsHtml = g.rows.map((e) => {
      const hidden = !expanded && index >= CTX_VISIBLE_CAP;
      index += 1;
      return { hidden, html: ctxRowHtml(e, { now, hidden, stopping: stoppingAliases.has(e.claude_alias), warmed: warmedKeys.has(coldStartKey(e)) }) };
    });
    const groupHidden = rowsHtml.every((r) => r.hidden);
    return `<div class="ctx-group"${groupHidden ? ' hidden' : ''}><div class="ctx-group-head">${escapeHtml(backendLabel(g.backend))} · ${escapeHtml(g.real_model)}</div>${rowsHtml.map((r) => r.html).join('')}</div>`;
  }).join('');
}

// {badge, badgeTitle, kpi} of the card's head and the Overview's key figure.
export function sessionsSummary(entries, now) {
  const live = entries.filter((e) => ctxRowLifecycle(e, now) === 'live').length;
  const n = entries.length;
  const allLive = live === n;
  let kpi;
  if (live === 0) kpi = n === 0 ? '—' : n === 1 ? '1 recent session' : `${n} recent sessions`;
  else kpi = live === 1 ? '1 active session' : `${live} active sessions`;
  return {
    badge: allLive ? String(n) : `${live}/${n}`,
    badgeTitle: allLive ? `${n} session${n === 1 ? '' : 's'} seen recently` : `${live} running now · ${n} seen recently`,
    kpi,
  };
}

export function coldStartToastHtml(e) {
  const model = escapeHtml(e.real_model);
  if (e.eta_basis === 'calibrated') {
    return `Cold start — first response from <b>${model}</b> usually takes about ${etaRange(e)} on this machine.`;
  }
  return `Cold start — no timing data yet for <b>${model}</b>. This can take a while on a first load. Run Calibrate once to get a real estimate here next time.`;
}

export function warmedAnnouncement(e) {
  return `${clientShortName(e.client_label)} — ${e.real_model} is warmed up, responses should be quicker now`;
}

export function bandAnnouncement(e, tier) {
  const who = `${clientShortName(e.client_label)} — ${e.real_model}`;
  return tier === 2 ? `${who} context is nearly full, a compaction may happen soon` : `${who} context usage is getting high`;
}

// The warning toast after a Stop: 0, 1 or more responses stopped.
export function stopResultHtml(aborted, alias, model, backend) {
  const label = escapeHtml(backend ? `${model} (${backend})` : model);
  if (aborted === 0) return `Nothing to stop for <b>${label}</b> — it must have just finished.`;
  if (aborted === 1) return `Stopped the in-flight response for <b>${label}</b>.`;
  return `Stopped ${aborted} in-flight responses for <b>${escapeHtml(alias)}</b> — this alias had more than one active stream.`;
}

// ------------------------------------------------------------------------------------ request health

// The "inference" lines that end no request: notes written while a request is under way, or by a load that no
// request waits on. Every other "inference" line ends a request: it is the request's outcome (ok; warn for a reply
// cut at its output-token limit; error, aborted, disconnected) or its refusal.
const NOT_A_REQUEST_END = [
  // "Auto-loading '…' for an incoming request" and the reasoning-effort notes of a reply: every info line.
  { status: 'info', match: () => true },
  // A model stopped to make room for a load.
  { status: 'warn', match: (s) => s.startsWith('Evicting ') },
  // An MLX request's estimated memory use near the ceiling, written before the request is sent.
  { status: 'warn', match: (s) => s.startsWith('Memory risk:') },
  // What a request carried that a local model can't take, written as the request is handed to an engine.
  { status: 'warn', match: (s) => s.startsWith("Left out what a local model can't take: ") },
  // A model's speed rating, written beside its first reply.
  { status: 'warn', match: (s) => s.includes(' — a long agentic task may not finish on it.') },
  // A start stopped past its bound; a request that waited on it is refused in a line of its own.
  { status: 'warn', match: (s) => s.includes(' — stopping the half-started attempt') },
  // The prefix-cache figures of the MLX server's log, written after the request's own ok line.
  { status: 'ok', match: (s) => s.includes(' · real_prompt_tokens=') },
];

function endsARequest(e) {
  if (e.category !== 'inference') return false;
  const summary = String(e.summary || '');
  return !NOT_A_REQUEST_END.some((n) => n.status === e.status && n.match(summary));
}

// The newest request-ending lines of the last 10 minutes, at most 20, with the span they cover.
function healthWindow(entries, now) {
  const windowed = entries.filter((e) => endsARequest(e) && now - e.ts_ms <= HEALTH_WINDOW_MS).slice(0, HEALTH_WINDOW_ENTRIES);
  if (!windowed.length) return null;
  const spanMs = now - Math.min(...windowed.map((e) => e.ts_ms));
  const spanLabel = spanMs < 60000 ? `${Math.max(1, Math.round(spanMs / 1000))}s` : `${Math.max(1, Math.round(spanMs / 60000))} min`;
  return { windowed, spanLabel };
}

// {health, mix, kpi} markup for the two sub-rows and the key figure; null when no request is in the window.
export function requestHealthAndModelMix(entries, now) {
  const w = healthWindow(entries, now);
  if (!w) return null;
  const { windowed, spanLabel } = w;
  const okCount = windowed.filter((e) => e.status === 'ok').length;
  const pct = Math.round((okCount / windowed.length) * 100);
  const cls = overviewThresholdClass(pct, 90, 70) || 'good';
  const health = `Request health — <span class="${cls}">${pct}%</span> success · ${okCount} of ${windowed.length} in last ${spanLabel}`;
  const counts = new Map();
  let unattributed = 0;
  for (const e of windowed) {
    if (!e.backend) unattributed += 1;
    else counts.set(backendLabel(e.backend), (counts.get(backendLabel(e.backend)) || 0) + 1);
  }
  const parts = [...counts.entries()].sort((a, b) => b[1] - a[1]).map(([label, n]) => `<b>${escapeHtml(label)}</b> ${n}`);
  if (unattributed) parts.push(`<span class="muted">${unattributed} unattributed</span>`);
  const mix = `${parts.length ? parts.join(' · ') : 'No requests to attribute'} — model mix, last ${spanLabel}`;
  return { health, mix, kpi: `${pct}% request success (last ${spanLabel})` };
}

// ------------------------------------------------------------------------------------- lifecycle events

const startsWith = (e, prefix) => String(e.summary || '').startsWith(prefix);

export const LIFECYCLE_LOG_PATTERNS = [
  { kind: 'evicted', icon: 'pause', badge: 'evicted to make room', badgeClass: 'warn', toast: 'warn',
    match: (e) => e.category === 'inference' && e.status === 'warn' && startsWith(e, 'Evicting') },
  { kind: 'idle_unload', icon: 'pause', badge: 'freed — was idle', badgeClass: '', toast: 'warn',
    match: (e) => (e.category === 'mlx_health_supervisor' || e.category === 'llama_health_supervisor') && e.status === 'warn' && startsWith(e, 'Freeing the') },
  { kind: 'auto_load', icon: 'refresh-cw', badge: 'auto-loaded', badgeClass: 'on', toast: '',
    match: (e) => e.category === 'inference' && e.status === 'info' && startsWith(e, 'Auto-loading') },
  { kind: 'memory_risk', icon: 'triangle-alert', badge: 'memory risk', badgeClass: 'warn', toast: 'warn',
    match: (e) => e.category === 'inference' && e.status === 'warn' && startsWith(e, 'Memory risk:') },
  { kind: 'calibrated', icon: 'check', badge: 'calibrated', badgeClass: 'on', toast: '',
    match: (e) => (e.category === 'llama_calibration' || e.category === 'mlx_calibration') && e.status === 'ok' && startsWith(e, 'Calibration for') },
  { kind: 'critical', icon: 'triangle-alert', badge: null, badgeClass: '', toast: null, match: (e) => e.critical === true },
];

export function matchLifecycle(entry) {
  return LIFECYCLE_LOG_PATTERNS.find((p) => p.match(entry)) || null;
}

// The lifecycle matches of a Live Log reply, newest first.
export function lifecycleMatches(entries) {
  return entries.map((entry) => ({ entry, pattern: matchLifecycle(entry) })).filter((m) => m.pattern)
    .sort((a, b) => b.entry.ts_ms - a.entry.ts_ms);
}

export function lifecycleToastText(kind, name, entry) {
  switch (kind) {
    case 'auto_load': return `${name} was auto-loaded for an incoming request.`;
    case 'evicted': return `${name} was stopped automatically to free RAM for another model.`;
    case 'calibrated': return `${name} finished calibration — real prefill/decode timing is now available for it.`;
    case 'memory_risk': return entry.detail
      ? `${name}'s memory use is approaching this computer's real ceiling. ${entry.detail}`
      : `${name}'s memory use is approaching this computer's real ceiling for a large session — see the Live Log for details.`;
    case 'idle_unload': return `${name} was freed after sitting idle.`;
    default: return '';
  }
}

// One item of the notable events list: {cls, icon, html}.
export function lifecycleEventItem(match, name, now) {
  const { entry, pattern } = match;
  const when = relativeTimeFromMs(entry.ts_ms, now);
  const who = `<b>${escapeHtml(name)}</b>`;
  const item = (cls, html) => ({ cls, icon: pattern.icon, html });
  switch (pattern.kind) {
    case 'auto_load': return item('', `${who} auto-loaded for an incoming request, ${when}`);
    case 'evicted': return item('warn', `${who} evicted to make room for another model, ${when}`);
    case 'memory_risk': return item('warn', `${who} memory use is approaching this computer's real ceiling for a large session, ${when}`);
    case 'calibrated': return item('warn', `${who} finished calibration, ${when}`);
    case 'idle_unload': return item('warn', `${who} freed — was idle, ${when}`);
    default:
      if (entry.category === 'memory_pressure') return item('warn', `Real memory pressure rose to CRITICAL, ${when} — see Help &gt; Feedback to report it`);
      return item('warn', `${who} disabled automatically (repeated failures), ${when} — see Help &gt; Feedback to report it`);
  }
}

// The vision event's item, or null without one.
export function visionEventItem(event, now) {
  if (!event || event.has_data !== true) return null;
  const when = relativeTimeFromMs(event.updated_at_ms, now);
  const original = `<b>${escapeHtml(event.original_model)}</b>`;
  if (event.event_type === 'reroute') {
    return { cls: 'warn', icon: 'triangle-alert', html: `Image sent to ${original} (no vision) → rerouted to <b>${escapeHtml(event.rerouted_to)}</b>, ${when}` };
  }
  if (event.event_type === 'served_unverified') {
    return { cls: 'warn', icon: 'triangle-alert', html: `Image sent to ${original} — vision unverified (self-reported, not independently confirmed), proceeded anyway, ${when}` };
  }
  return { cls: 'error', icon: 'x', html: `Image sent to ${original} (no vision) — no vision-capable model reachable, image dropped, ${when}` };
}

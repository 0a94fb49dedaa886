// How the Live Log is labelled, filtered, announced and drawn. Pure functions.
import { escapeHtml } from './format.mjs';
import { iconHtml } from './icons.mjs';
import { backendLabel } from './throughput.mjs';

export const CATEGORY_LABEL = {
  'adapter-manifest': 'Catalog update',
  auth: 'Auth',
  cache_prime: 'Cache warmup',
  context: 'Context',
  dispatch_rate_limit: 'Rate limit',
  gateway: 'Gateway',
  grounding: 'Grounding note',
  inference: 'Inference',
  llama_admission: 'GGUF admission',
  llama_admission_sidecall: 'GGUF admission (side-call)',
  llama_calibration: 'GGUF calibration',
  llama_cpp: 'RIZE Viraro',
  llama_health_supervisor: 'GGUF health check',
  llama_provision: 'GGUF setup',
  llama_server: 'GGUF server',
  memory_pressure: 'Memory pressure',
  mlx: 'MLX',
  mlx_admission: 'MLX admission',
  mlx_calibration: 'MLX calibration',
  mlx_health_supervisor: 'MLX health check',
  mlx_provision: 'MLX setup',
  mlx_server: 'MLX server',
  vadud1: 'Route 1',
  session_affinity: 'Session affinity',
  shutdown: 'Shutdown',
  spawn_config_advisor: 'Spawn advisor',
  state: 'State',
  sustained_dispatch_limit: 'Sustained-rate limit',
  thermal: 'Thermal pressure',
  tool_correlation: 'Tool correlation',
  update: 'Update check',
  vision: 'Vision',
};

export const SEVERITY_FILTER_LABEL = { problems: 'problem', error: 'error', warn: 'warning' };
export const LOG_ANNOUNCE_STATUSES = new Set(['warn', 'error', 'aborted', 'disconnected']);

export function categoryLabel(c) {
  return CATEGORY_LABEL[c] || c || 'unknown';
}

// The category filter's options after "All categories": every category, sorted by label.
export function categoryFilterOptions() {
  return Object.entries(CATEGORY_LABEL).sort((a, b) => a[1].localeCompare(b[1]))
    .map(([value, label]) => ({ value, label }));
}

export function matchesSeverityFilter(status, filter) {
  if (!filter) return true;
  if (filter === 'problems') return LOG_ANNOUNCE_STATUSES.has(status);
  return status === filter;
}

export function filterLogEntries(entries, category, severity) {
  if (!category && !severity) return entries;
  return entries.filter((e) => (!category || e.category === category) && matchesSeverityFilter(e.status, severity));
}

// Local wall-clock time, "HH:MM:SS" on a 24-hour clock.
export function formatLogTime(ms) {
  return new Date(ms).toTimeString().slice(0, 8);
}

// {text, lastId}: what the live region says about the problems that arrived since `lastId` (-1 before the
// first render, which announces nothing), and the id to remember.
export function logAnnouncement(entries, lastId) {
  const highest = Math.max(0, ...entries.map((e) => e.id));
  if (lastId === -1) return { text: null, lastId: highest };
  const fresh = entries.filter((e) => e.id > lastId && LOG_ANNOUNCE_STATUSES.has(e.status));
  let text = null;
  if (fresh.length === 1) text = `${fresh[0].status}: ${fresh[0].summary}`;
  else if (fresh.length > 1) text = `${fresh.length} new log entries need attention. Most recent — ${fresh[0].status}: ${fresh[0].summary}`;
  return { text, lastId: Math.max(lastId, highest) };
}

export function emptyLogNote(category, severity) {
  if (!category && !severity) {
    return 'Nothing logged yet — this fills in as Claude Code, Claude Desktop, Codex, or a pull/connect action actually hits the gateway.';
  }
  const words = [severity ? SEVERITY_FILTER_LABEL[severity] : null, category ? categoryLabel(category) : null].filter(Boolean);
  return `No ${words.join(' ')} entries yet.`;
}

export function statusPillHtml(status) {
  const cls = status === 'ok' ? 'on' : escapeHtml(status);
  return `<span class="status-pill ${cls}">${escapeHtml(status)}</span>`;
}

// The engine tag, "[engine · model] ", when the entry names an engine; else nothing.
function summaryTag(e) {
  if (!e.backend) return '';
  const model = e.real_model ? ` · ${e.real_model}` : '';
  return `[${backendLabel(e.backend)}${model}] `;
}

// The summary with its engine tag.
export function taggedSummaryHtml(e) {
  const tag = summaryTag(e);
  return `${tag ? `<span class="log-tag">${escapeHtml(tag)}</span>` : ''}${escapeHtml(e.summary)}`;
}

function logRowInnerHtml(e) {
  const duration = e.duration_ms != null ? `${e.duration_ms}ms` : '';
  return `<span class="log-time">${escapeHtml(formatLogTime(e.ts_ms))}</span><span class="log-cat">${escapeHtml(categoryLabel(e.category).toUpperCase())}</span>${statusPillHtml(e.status)}<span class="log-summary">${taggedSummaryHtml(e)}</span><span class="log-duration">${escapeHtml(duration)}</span>`;
}

export function logRowHtml(e, open) {
  if (e.detail) {
    return `<details class="log-row log-row-expand" data-log-id="${escapeHtml(e.id)}"${open ? ' open' : ''}><summary>${logRowInnerHtml(e)}${iconHtml('chevron-right', 'log-chev')}</summary><pre class="log-detail">${escapeHtml(e.detail)}</pre></details>`;
  }
  return `<div class="log-row">${logRowInnerHtml(e)}</div>`;
}

// One line in the footer: a long summary is cut short, and the row's tooltip holds the whole of it.
export function footerLogRowHtml(e) {
  return `<div class="footer-log-row" title="${escapeHtml(summaryTag(e) + (e.summary ?? ''))}"><span class="log-time">${escapeHtml(formatLogTime(e.ts_ms))}</span><span class="log-cat">${escapeHtml(categoryLabel(e.category))}</span>${statusPillHtml(e.status)}<span class="log-summary">${taggedSummaryHtml(e)}</span></div>`;
}

// The request metadata a feedback report may carry: kind, outcome and timing of the last 20 entries.
export function buildDiagnosticsPreview(entries) {
  return entries.slice(0, 20).map((e) => ({ category: e.category, status: e.status, duration_ms: e.duration_ms }));
}

// Text and number formats shared by every view. Pure functions: the page tests run them under Node.

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Every value from a route or the user goes through this before it is put into markup.
export function escapeHtml(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

function isPositiveNumber(n) {
  return typeof n === 'number' && Number.isFinite(n) && n > 0;
}

// Decimal gigabytes with one decimal, "—" for nothing.
export function formatBytes(bytes) {
  if (!isPositiveNumber(bytes)) return '—';
  return `${(bytes / 1e9).toFixed(1)} GB`;
}

// "x.x GB" from 1 GB up, whole megabytes below.
export function humanBytes(bytes) {
  const n = Number(bytes) || 0;
  if (n >= 1e9) return `${(n / 1e9).toFixed(1)} GB`;
  return `${Math.round(n / 1e6)} MB`;
}

export function formatGb(bytes) {
  return ((Number(bytes) || 0) / 1e9).toFixed(1);
}

// "{s}s" under a minute, else "{m}m {s}s"; negative counts as zero.
export function fmtRoughDuration(ms) {
  const total = Math.max(0, Math.round((Number(ms) || 0) / 1000));
  if (total < 60) return `${total}s`;
  return `${Math.floor(total / 60)}m ${total % 60}s`;
}

export function formatThousands(n) {
  return Number(n).toLocaleString();
}

// Local time as "3:07pm"; '' for a time no date can hold (a stored time may lie far beyond the year 275760).
export function shortClockTime(ms) {
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return '';
  return date.toLocaleTimeString('en-US', { hour: 'numeric', minute: '2-digit' }).replace(/\s+/g, '').toLowerCase();
}

const DISABLED_REASON_TEXT = {
  auto_failure_escalation: 'automatically (repeated failures)',
  auto_daily_cap_exceeded: 'automatically (daily cap exceeded)',
};

export function formatDisabledHint(model) {
  const reason = DISABLED_REASON_TEXT[model?.disabled_reason] || 'manually';
  const time = model?.disabled_at_ms ? shortClockTime(model.disabled_at_ms) : '';
  const at = time ? ` · ${time}` : '';
  return `Disabled ${reason}${at}`;
}

// The reason of a failed reply: the body's error.message, else error, else "HTTP {status}".
export function replyErrorText(body, status) {
  const error = body && body.error;
  if (error && typeof error === 'object' && error.message) return String(error.message);
  if (typeof error === 'string' && error) return error;
  return `HTTP ${status}`;
}

// Disk sizes in decimal units: whole kilobytes below a megabyte, one decimal of megabytes, two of gigabytes.
export function formatDiskBytes(bytes) {
  const n = Number(bytes) || 0;
  if (n <= 0) return '0 KB';
  if (n < 1e6) return `${(n / 1e3).toFixed(0)} KB`;
  if (n < 1e9) return `${(n / 1e6).toFixed(1)} MB`;
  return `${(n / 1e9).toFixed(2)} GB`;
}

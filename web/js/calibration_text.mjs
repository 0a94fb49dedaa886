// What a row says about its calibration: the progress line while a run goes, the measured headline after.
// Pure functions over the calibration reply.
import { fmtRoughDuration } from './format.mjs';

export const CALIBRATION_FRESH_WINDOW_MS = 15000;
const DEEP_CONTEXT_TOKENS = 36000;

const kTokens = (n) => `${Math.round(n / 1000)}K`;

// The decode sample with the smallest resident context of at least 36K tokens (the later one on ties).
export function decodeSampleAtOrAbove(record, minTokens = DEEP_CONTEXT_TOKENS) {
  let best = null;
  for (const s of record?.decode_samples || []) {
    if (!(s.resident_context_tokens >= minTokens)) continue;
    if (!best || s.resident_context_tokens <= best.resident_context_tokens) best = s;
  }
  return best;
}

export function deepestDecodeSample(record) {
  let deepest = null;
  for (const s of record?.decode_samples || []) {
    if (!deepest || s.resident_context_tokens > deepest.resident_context_tokens) deepest = s;
  }
  return deepest;
}

// {pct, label} of the progress bar, or null when there is no bar to show.
export function calibrationProgressBar(progress) {
  if (!progress || !(progress.total_points > 0)) return null;
  const pct = Math.min(100, Math.round((progress.completed_points / progress.total_points) * 100));
  return { pct, label: `${progress.completed_points} / ${progress.total_points} points` };
}

// Calibration takes the model for itself: client requests to it queue until the run has ended. The running
// text followed by that note, as sentences of their own.
export function withClientsWaitNote(text) {
  return `${text}${/[.…]$/.test(text) ? '' : '.'} Client requests to this model wait until the calibration ends.`;
}

export function calibrationRunningText(progress, elapsedMs) {
  if (!progress) return 'Starting calibration — the first real probe request is about to go out.';
  const done = progress.completed_points || 0;
  const total = progress.total_points || 0;
  let remaining = '';
  if (done > 0 && done < total && elapsedMs != null) {
    remaining = ` — roughly ${fmtRoughDuration((elapsedMs / done) * (total - done))} remaining at this pace`;
  }
  if (progress.current_target_tokens) {
    return `Probing point ${done + 1} of ${total} (~${Number(progress.current_target_tokens).toLocaleString()} tokens) — this one real request can take several minutes on a large context.${remaining}`;
  }
  return `Completed ${done} of ${total} real probe point(s) — starting the next one…${remaining}`;
}

function averageClause(samples) {
  const contexts = samples.map((s) => s.resident_context_tokens).filter((n) => n > 0);
  if (!contexts.length) return 'on average';
  const min = Math.min(...contexts);
  const max = Math.max(...contexts);
  return min === max ? `averaged at ${kTokens(min)} context` : `averaged over ${kTokens(min)}-${kTokens(max)} context`;
}

export function coldStartSeconds(fit) {
  if (!fit || typeof fit.a !== 'number' || typeof fit.b !== 'number') return null;
  const seconds = fit.a * Math.pow(DEEP_CONTEXT_TOKENS, fit.b);
  return Number.isFinite(seconds) && seconds > 0 ? seconds : null;
}

// The headline of a record: {text, stale}.
export function calibrationHeadline(record, staleReason, advisory, formatTime) {
  // A time no date can hold (a stored time may lie far beyond the year 275760) is left out.
  const when = formatTime(record.measured_at_ms);
  const calibrated = when ? `Calibrated ${when}` : 'Calibrated';
  if (staleReason) {
    return { stale: true, text: `${calibrated}, no longer applies — ${staleReason}. Re-run to restore it.` };
  }
  const samples = record.decode_samples || [];
  const mean = Number(record.decode_tok_s_mean) || 0;
  let peakSample = null;
  for (const s of samples) if (!peakSample || s.rate_tok_s > peakSample.rate_tok_s) peakSample = s;
  let deepSample = null;
  for (const s of samples) if (!deepSample || s.resident_context_tokens > deepSample.resident_context_tokens) deepSample = s;
  const peak = peakSample && peakSample.rate_tok_s > mean
    ? `, peaking at ${peakSample.rate_tok_s.toFixed(1)} around ${peakSample.resident_context_tokens} tokens` : '';
  const deep = deepSample && deepSample !== peakSample
    ? ` · ${deepSample.rate_tok_s.toFixed(1)} tok/s at ${kTokens(deepSample.resident_context_tokens)}` : '';
  const cold = coldStartSeconds(record.prefill_fit);
  const coldText = cold != null ? ` · ≈${fmtRoughDuration(cold * 1000)} cold start at 36K` : '';
  const advisoryText = advisory ? ' · unverified against this build — re-run Calibrate to confirm' : '';
  const prefill = record.prefill_samples || [];
  const target = Number(record.target_point_count) || 0;
  let partial = '';
  if (target > 0 && prefill.length < target) {
    const deepestPrompt = Math.max(0, ...prefill.map((s) => s.prompt_tokens || 0));
    partial = ` · partial fit — ${prefill.length}/${target} point(s), measured to ~${kTokens(deepestPrompt)} tokens`;
  }
  return {
    stale: false,
    text: `${calibrated} — ${mean.toFixed(1)} tok/s decode ${averageClause(samples)}${peak}${deep}${coldText}${advisoryText}${partial}`,
  };
}

export function calibrationTitle(record) {
  const fit = record.prefill_fit || {};
  const prefill = record.prefill_samples || [];
  const target = Number(record.target_point_count) || 0;
  const deepestPrompt = Math.max(0, ...prefill.map((s) => s.prompt_tokens || 0));
  const kv = record.kv_bytes_per_token != null ? `, ${record.kv_bytes_per_token} B/token` : '';
  const a = typeof fit.a === 'number' ? fit.a.toFixed(3) : '?';
  const b = typeof fit.b === 'number' ? fit.b.toFixed(3) : '?';
  return `prefill t(n) ≈ ${a}×n^${b}, decode ≈ ${Number(record.decode_tok_s_mean || 0).toFixed(1)} tok/s (${prefill.length}${target > 0 ? `/${target}` : ''} prefill / ${(record.decode_samples || []).length} decode sample(s), prefill measured to ~${deepestPrompt} tokens${kv})`;
}

// What the summary says when no run is going: {icon, text, strong, stale, fresh, title}.
export function calibrationIdleSummary(status, record, staleReason, advisory, lastFailure, nowMs, formatTime) {
  if (status?.step === 'failed' && status.error) {
    return { icon: 'triangle-alert', text: `Last calibration failed: ${status.error}` };
  }
  if (!record) {
    if (lastFailure) {
      const at = lastFailure.unaffordable_target_tokens ? ` at the ~${lastFailure.unaffordable_target_tokens}-token point` : '';
      return { icon: 'triangle-alert', text: `Calibration previously failed${at}: ${lastFailure.reason}` };
    }
    return {
      icon: 'triangle-alert',
      text: 'Not calibrated — calibrate for a measured cold-start ETA and better timeout fallbacks. Stall detection follows real prefill progress either way.',
    };
  }
  const headline = calibrationHeadline(record, staleReason, advisory, formatTime);
  const age = nowMs - record.measured_at_ms;
  const fresh = status?.step === 'done' && age >= 0 && age < CALIBRATION_FRESH_WINDOW_MS;
  return {
    icon: fresh ? 'check' : null,
    strong: fresh ? 'Calibration complete' : null,
    text: fresh ? ` — ${headline.text}` : headline.text,
    stale: headline.stale,
    fresh,
    title: calibrationTitle(record),
  };
}

// A failure unchanged since Calibrate asked for the load counts as that load's own only after this long: the
// status list keeps the previous attempt's failure until the new start moves the instance on.
export const UNCHANGED_FAILURE_SETTLE_MS = 30000;

// How the load that Calibrate starts for a model that is not running has gone, from the model's status now and
// the one read before the load was asked for: 'running', { error } once it failed, or null while it goes on. Every
// start counts a new load_generation; a start refused before it begins fails with words of its own, or with the
// same words as before, which are taken once the start has had time to move the instance on.
export function loadBeforeCalibrateOutcome(status, before, elapsedMs) {
  if (!status) return null;
  if (status.state === 'running') return 'running';
  const failedNow = status.state === 'failed' || (status.state === 'stopped' && !!status.error);
  if (!failedNow) return null;
  const unchanged = !!before && before.state === status.state && before.error === status.error
    && before.load_generation === status.load_generation;
  if (unchanged && elapsedMs < UNCHANGED_FAILURE_SETTLE_MS) return null;
  return { error: status.error || null };
}

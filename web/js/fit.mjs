// Whether a model fits this machine and how fast it is likely to be: capability tier, combined fit score, speed
// bands, cold-start estimate and the reduced-context presets. Pure functions.
import { fmtRoughDuration } from './format.mjs';

export const CAPABILITY_TIER_RANK = { fits: 0, crowded: 1, unknown: 1, blocked: 2 };
export const TTFT_ESTIMATE_ANCHORS = [[3, 513], [9, 337], [27, 86.5]];
export const TTFT_ESTIMATE_TOKENS = 36000;
export const TTFT_MINUTES_WARNING_SECS = 60;

export const SPEED_BANDS = [
  { key: 'super', min: 70, label: 'Super Fast', cls: 'spd-green', icon: 'zap', range: '70 tok/s and above' },
  { key: 'fast', min: 40, label: 'Fast', cls: 'spd-green', icon: 'gauge', range: '40-69 tok/s' },
  { key: 'medium', min: 20, label: 'Medium', cls: 'spd-orange', icon: 'activity', range: '20-39 tok/s' },
  { key: 'slow', min: 10, label: 'Slow', cls: 'spd-red', icon: 'hourglass', range: '10-19 tok/s' },
  { key: 'veryslow', min: 0, label: 'Very Slow', cls: 'spd-red', icon: 'trending-down', range: 'under 10 tok/s' },
];

const REFERENCE_MAC = 'our reference Mac (M1 Max, 64 GB)';

export function capabilityTier(cap) {
  if (!cap) return 'unknown';
  if (cap.meets_requirements) return 'fits';
  return cap.hard_blocked ? 'blocked' : 'crowded';
}

export function hasReducedContextRescue(engineKey, model) {
  return engineKey === 'llama' && typeof model?.kv_bytes_per_token === 'number';
}

export function activeParamsOfModel(model) {
  const arch = model?.architecture;
  if (arch) {
    const n = arch.active_params_b ?? arch.total_params_b;
    return typeof n === 'number' ? n : null;
  }
  const text = String(model?.params_string || '');
  const active = /(?:^|[\s-])A(\d+(?:\.\d+)?)B/i.exec(text) || /^A(\d+(?:\.\d+)?)B/i.exec(text);
  if (active) return Number(active[1]);
  const first = /(\d+(?:\.\d+)?)B/i.exec(text);
  return first ? Number(first[1]) : null;
}

function measuredDecodeMean(model) {
  const pair = model?.measured_decode_tok_s;
  return Array.isArray(pair) && pair.length === 2 ? (Number(pair[0]) + Number(pair[1])) / 2 : null;
}

function shareOfLargest(value, largest) {
  return 1 - (Number(value) || 0) / Math.max(1, largest);
}

// The mean of the RAM, size, speed and prefill parts, each 0..1; `pool` is the rows being compared.
export function combinedFitScore(row, pool) {
  const ramOf = (r) => Number(r.cap?.required_ram_bytes) || 0;
  const sizeOf = (r) => Number(r.model?.size_bytes) || 0;
  const maxRam = Math.max(0, ...pool.map(ramOf));
  const maxSize = Math.max(0, ...pool.map(sizeOf));
  const maxSpeed = Math.max(0, ...pool.map((r) => measuredDecodeMean(r.model) || 0));
  const actives = pool.map((r) => activeParamsOfModel(r.model)).filter((n) => typeof n === 'number' && n > 0);
  const speed = measuredDecodeMean(row.model);
  const active = activeParamsOfModel(row.model);
  const ramPart = shareOfLargest(ramOf(row), maxRam);
  const sizePart = shareOfLargest(sizeOf(row), maxSize);
  const speedPart = speed == null ? 0.5 : speed / Math.max(1, maxSpeed);
  const prefillPart = typeof active === 'number' && active > 0 && actives.length
    ? Math.min(1, Math.max(0, Math.min(...actives) / active)) : 0.5;
  return (ramPart + sizePart + speedPart + prefillPart) / 4;
}

function figureValue(figure) {
  if (Array.isArray(figure)) return (Number(figure[0]) + Number(figure[1])) / 2;
  return Number(figure);
}

export function speedBandOf(figure, floorKey) {
  if (figure == null) return null;
  const value = figureValue(figure);
  if (!Number.isFinite(value)) return null;
  const measured = SPEED_BANDS.find((b) => value >= b.min) || SPEED_BANDS[SPEED_BANDS.length - 1];
  const floor = SPEED_BANDS.find((b) => b.key === floorKey);
  if (floor && SPEED_BANDS.indexOf(floor) > SPEED_BANDS.indexOf(measured)) return floor;
  return measured;
}

export function speedBandRangeText(band) {
  return band ? band.range : '';
}

function rangeText(figure) {
  if (Array.isArray(figure)) {
    const [low, high] = figure.map(Number);
    return low === high ? `${low.toFixed(1)} tok/s` : `${low.toFixed(1)}-${high.toFixed(1)} tok/s`;
  }
  return `${Number(figure).toFixed(1)} tok/s`;
}

function thermalClause(measuredUnder) {
  if (!measuredUnder || measuredUnder.kind !== 'conditions') {
    return ' The thermal conditions for this figure were not recorded, so treat it as approximate.';
  }
  const thermal = String(measuredUnder.thermal ?? '');
  if (/\bmTPL\s*0\b/i.test(thermal) || /\bcool\b/i.test(thermal)) {
    return ' Measured on a cool chip; a long session on Apple Silicon settles below it after the first few minutes — about 7–15% in our measurement.';
  }
  if (/\bmTPL\s*[12]\b/.test(thermal)) {
    return ' Measured while the chip was already under thermal load, so this is a conservative figure — a cool chip reads about 7–15% higher.';
  }
  return ' The thermal conditions for this figure were not recorded, so treat it as approximate.';
}

// The badge's content without markup: {band, label, detail}, or null without a figure.
export function speedBadgeInfo(figure, floorKey, atDepth, measuredUnder, liveSample) {
  if (figure == null) return null;
  const live = !Array.isArray(figure);
  const withDepth = !live && typeof atDepth === 'number' && atDepth > 0;
  const band = speedBandOf(withDepth ? atDepth : figure, floorKey);
  const unfloored = speedBandOf(withDepth ? atDepth : figure, null);
  if (!band) return null;
  const range = rangeText(figure);
  let source;
  if (live) {
    source = liveSample && liveSample.resident_context_tokens > 0
      ? `measured on this machine at ${Math.round(liveSample.resident_context_tokens / 1000)}K tokens context, ${liveSample.generated_tokens} tokens generated (Calibrate)`
      : 'measured on this machine across real context (Calibrate)';
  } else if (withDepth) {
    source = `${atDepth.toFixed(1)} tok/s across real session context on ${REFERENCE_MAC} — yours will differ. Calibrate for this computer's figure`;
  } else {
    source = `measured on a short prompt on ${REFERENCE_MAC} — a best case, not what a coding session sees, and yours will differ. Calibrate for this computer's figure`;
  }
  const thermal = live ? '' : thermalClause(measuredUnder);
  const floored = floorKey && band.key === floorKey && unfloored && unfloored.key !== band.key;
  if (floored) {
    const where = live ? 'on this computer across real context' : `on a short prompt on ${REFERENCE_MAC}`;
    return {
      band,
      label: band.label,
      detail: `${band.label}. This model reads ${range} ${where}, but real coding sessions are far slower — in testing, two of four agentic clients could not finish a task on it at all.`,
    };
  }
  const label = live ? `${band.label} · this computer` : withDepth ? band.label : `est. ${band.label}`;
  const detail = withDepth
    ? `${band.label}: ${band.range}. This model reads ${source}. On a short prompt it reaches ${range}, which is a best case rather than what a coding session sees.${thermal}`
    : `${band.label}: ${band.range}. This model reads ${range}, ${source}.${thermal}`;
  return { band, label, detail };
}

// Seconds to read a 36K-token prompt, interpolated on log-log axes between measured anchors; null when unknown.
export function ttftEstimateSecondsFor(model) {
  const n = activeParamsOfModel(model);
  if (typeof n !== 'number' || !(n > 0)) return null;
  const anchors = TTFT_ESTIMATE_ANCHORS;
  let i = 0;
  for (let k = 0; k < anchors.length - 1; k++) if (n >= anchors[k][0]) i = k;
  const [n0, r0] = anchors[i];
  const [n1, r1] = anchors[i + 1];
  const slope = (Math.log(r1) - Math.log(r0)) / (Math.log(n1) - Math.log(n0));
  const rate = Math.exp(Math.log(r0) + slope * (Math.log(n) - Math.log(n0)));
  const seconds = TTFT_ESTIMATE_TOKENS / rate;
  return Number.isFinite(seconds) && seconds > 0 ? seconds : null;
}

export function ttftEstimateText(model) {
  const seconds = ttftEstimateSecondsFor(model);
  return seconds == null ? '' : `est. ${fmtRoughDuration(seconds * 1000)} cold start at 36K`;
}

// The presets of the reduced-context choice: Full, Half and Quarter, without values below 1 or repeats.
export function contextPresets(contextLength) {
  const full = Number(contextLength) || 0;
  const out = [];
  for (const [label, value] of [['Full', full], ['Half', Math.floor(full / 2)], ['Quarter', Math.floor(full / 4)]]) {
    if (value >= 1 && !out.some((p) => p.value === value)) out.push({ label, value });
  }
  return out;
}

// {cls, icon, label, sentence} of the RAM chip by fit; the unknown tier has none of them.
export function ramFit(cap, tier, isBestFit, ttftSeconds) {
  if (isBestFit) {
    const caveat = ttftSeconds != null && ttftSeconds >= TTFT_MINUTES_WARNING_SECS
      ? ` Note: an estimated ${fmtRoughDuration(ttftSeconds * 1000)} cold start on a typical agentic turn (prefill, which this score does not weigh) — the best available pick, but not a fast-starting one.`
      : '';
    return {
      cls: 'good', icon: 'check', label: 'Best fit',
      sentence: `Fits this machine right now and scores best overall on RAM headroom, download size, measured decode speed, and prefill (time-to-first-token) combined.${caveat}`,
    };
  }
  if (tier === 'blocked') {
    return { cls: 'bad', icon: 'x', label: 'Won’t fit', sentence: cap?.warning || 'This hardware can’t run this model, regardless of what else is running.' };
  }
  if (tier === 'crowded') {
    return { cls: 'warn', icon: 'triangle-alert', label: 'Tight fit', sentence: cap?.warning || 'May be tight right now, depending on what else is currently loaded.' };
  }
  if (tier === 'fits') return { cls: 'good', icon: 'check', label: 'Good fit', sentence: 'Fits this machine right now.' };
  return null;
}

// {total, text, breakdown} of the RAM figure: the capability's total with its cache reservation, if any.
export function ramFigure(model, cap) {
  const catalog = Number(model?.required_ram_bytes) || 0;
  const total = typeof cap?.required_ram_bytes === 'number' ? cap.required_ram_bytes : catalog;
  const cache = Math.max(0, total - catalog);
  const gb = (b) => `${(b / 1e9).toFixed(1)} GB`;
  const breakdown = cache > 0
    ? `Required RAM to load this model: ${gb(catalog)} model + ${gb(cache)} cache-RAM reservation = ${gb(total)} total`
    : `RAM required to load this model: ${gb(total)}`;
  return { total, text: `${gb(total)} RAM`, breakdown };
}

// The Overview's throughput figures: nice scale numbers, the adaptive scales behind the gauges, the dial's angles
// and labels, and the odometer's state with its texts. Pure functions; the clock is passed in.

export const ODOMETER_STALL_THRESHOLD_SECS = 15;
export const ODOMETER_HEALTHY_TPM_FRACTION = 0.35;
export const ADAPTIVE_SCALE_WINDOW_MS = 600000;
const NEAR_PEAK_FRACTION = 0.9;
const RISE_EPSILON = 0.01;

// A "nice" number near `range`: rounded (1, 2, 5, 10 by halfway points) or the next one up.
export function niceNum(range, round) {
  const r = range > 0 ? range : 1;
  const exponent = Math.floor(Math.log10(r));
  const fraction = r / 10 ** exponent;
  let nice;
  if (round) nice = fraction < 1.5 ? 1 : fraction < 3 ? 2 : fraction < 7 ? 5 : 10;
  else nice = fraction <= 1 ? 1 : fraction <= 2 ? 2 : fraction <= 5 ? 5 : 10;
  return nice * 10 ** exponent;
}

export function niceCeil(x) {
  return niceNum(x, false);
}

export function niceTicks(min, max, count) {
  const span = niceCeil(Math.max(max - min, 1e-9));
  const step = niceNum(span / Math.max(count - 1, 1), true);
  const last = Math.ceil(max / step) * step + step / 2;
  const ticks = [];
  for (let v = Math.floor(min / step) * step; v <= last; v += step) ticks.push(Math.round(v * 1000) / 1000);
  return ticks;
}

// A gauge maximum that follows the highest value of the last 10 minutes (with 15 % headroom, rounded up to a
// nice number) and never falls below its starting ceiling, to which it returns once a burst has left the window.
// The floor is the ceiling as given: rounding it up too would leave a dial that starts at 4,000 at 5,000 after
// its first reply, for good.
export function makeAdaptiveScale(startCeiling, now = () => Date.now()) {
  let samples = [];
  const scale = {
    max: startCeiling,
    record(v) {
      const t = now();
      samples.push({ t, v: Number(v) || 0 });
      samples = samples.filter((s) => t - s.t <= ADAPTIVE_SCALE_WINDOW_MS);
      const highest = Math.max(...samples.map((s) => s.v));
      const next = Math.max(niceCeil(highest * 1.15), startCeiling);
      const changed = next !== scale.max;
      scale.max = next;
      return changed;
    },
  };
  return scale;
}

// Degrees from straight up, clockwise: the dial sweeps from -135 to +135.
export function odometerTheta(v, m) {
  const ratio = m > 0 ? v / m : 0;
  return -135 + 270 * Math.min(1, Math.max(0, Number.isFinite(ratio) ? ratio : 0));
}

export function fmtTickLabel(v) {
  if (v >= 1000) {
    const k = v / 1000;
    return `${Number.isInteger(k) ? k : k.toFixed(1)}k`;
  }
  return String(Math.round(v));
}

// Labels beyond ±80 degrees sit lower, the others a little higher.
export function tickLabelShift(theta) {
  return Math.abs(theta) > 80 ? 6 : -2;
}

export function fmtOdometerNum(n) {
  return Math.round(Number(n) || 0).toLocaleString('en-US');
}

export function relativeTimeFromMs(ms, now = Date.now()) {
  const secs = Math.max(0, Math.floor((now - ms) / 1000));
  if (secs < 60) return 'just now';
  const unit = (n, word) => `${n} ${word}${n === 1 ? '' : 's'} ago`;
  const mins = Math.floor(secs / 60);
  if (mins < 60) return unit(mins, 'minute');
  const hours = Math.floor(mins / 60);
  if (hours < 24) return unit(hours, 'hour');
  return unit(Math.floor(hours / 24), 'day');
}

// '' (good), 'warn' or 'bad' for a value against its good and warning floors.
export function overviewThresholdClass(value, goodAt, warnAt) {
  if (value >= goodAt) return '';
  if (value >= warnAt) return 'warn';
  return 'bad';
}

const BACKEND_LABEL = { llama_cpp: 'RIZE Viraro', mlx: 'mlx' };

export function backendLabel(b) {
  return BACKEND_LABEL[b] || 'unknown';
}

// ------------------------------------------------------------------------------------------- odometer state

// Stall tracking is {tpm, since} of the last rise, or null. Given the newest reply and the tokens-per-minute
// maximum as it stood before it: {state, idleText, tracking, ticking} where idleText is the big readout's idle
// text (null when the figure is shown) and ticking says whether the one-second stall ticker runs.
export function odometerStep(snap, tracking, tpmMax, now) {
  const tpm = Number(snap.tpm) || 0;
  const ratioState = () => {
    const ratio = tpmMax > 0 ? tpm / tpmMax : 0;
    if (ratio >= NEAR_PEAK_FRACTION) return 'near-peak';
    if (ratio >= ODOMETER_HEALTHY_TPM_FRACTION) return 'normal';
    return 'warming';
  };
  if (snap.active_streams > 0) {
    let next = tracking;
    if (!next || tpm > next.tpm + RISE_EPSILON) next = { tpm, since: now };
    if (now - next.since >= ODOMETER_STALL_THRESHOLD_SECS * 1000) {
      let state = 'stalled';
      if (snap.any_active_stream_is_cold_start) state = 'cold-start';
      else if (snap.any_active_stream_is_prefilling) state = 'prefilling';
      return { state, idleText: null, tracking: next, ticking: true };
    }
    return { state: ratioState(), idleText: null, tracking: next, ticking: false };
  }
  if (!snap.has_ever_recorded) return { state: 'idle', idleText: '—', tracking: null, ticking: false, never: true };
  if (tpm <= RISE_EPSILON) return { state: 'idle', idleText: 'Idle', tracking: null, ticking: false };
  return { state: ratioState(), idleText: null, tracking: null, ticking: false };
}

const STALL_STATES = new Set(['stalled', 'cold-start', 'prefilling']);

export function isStallState(state) {
  return STALL_STATES.has(state);
}

// {text, aria} of the state line while stalled, cold-starting or prefilling, `secs` after the last rise.
export function stalledLabel(state, tpm, secs, progress) {
  const tpmText = `${fmtOdometerNum(tpm)} tokens per minute`;
  if (state === 'cold-start') return { text: `Cold start — ${secs}s`, aria: `${tpmText} — cold start, ${secs}s` };
  if (state === 'prefilling') {
    const p = Array.isArray(progress) ? progress : null;
    const detail = p && p[1] > 0
      ? `${Math.min(100, Math.round((p[0] / p[1]) * 100))}% of ${fmtOdometerNum(p[1])} tokens, ${secs}s`
      : `${secs}s`;
    return { text: `Prefilling — ${detail}`, aria: `${tpmText} — prefilling, ${detail}` };
  }
  return { text: `Stalled — no output for ${secs}s`, aria: `${tpmText} — stalled, no output for ${secs}s` };
}

const STATE_LINE = {
  'near-peak': ['Near session peak', 'near session peak'],
  warming: ['Warming up — 60s trailing window', 'warming up'],
  normal: ['Normal — 60s trailing window', 'normal'],
};

// {text, aria} of the state line outside the stall states; `lastActivity` is the idle line's relative time.
export function stateLine(step, snap, lastActivity) {
  if (step.never) return { text: 'No requests yet', aria: 'No requests yet' };
  if (step.idleText) return { text: lastActivity, aria: lastActivity ? `Idle — ${lastActivity}` : 'Idle' };
  const [text, word] = STATE_LINE[step.state];
  return { text, aria: `${fmtOdometerNum(snap.tpm)} tokens per minute — ${word}` };
}

// The rates a gauge shows: the live figure while the engines were busy, else the window's average, else 0.
export function shownRates(snap) {
  const pick = (...values) => values.find((v) => typeof v === 'number' && Number.isFinite(v)) ?? 0;
  return {
    tps: pick(snap.tps_live, snap.tps),
    prefill: pick(snap.prefill_tps_live, snap.prefill_tps),
    decode: pick(snap.decode_tps_live, snap.decode_tps),
  };
}

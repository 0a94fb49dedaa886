// The Overview's left column and System resources card: the throughput odometer with its mini gauges, the
// machine's memory and thermal state, model readiness and the disk one-liner, each fed by its poll.
import { escapeHtml, formatBytes, formatDiskBytes } from './format.mjs';
import {
  fmtOdometerNum, isStallState, makeAdaptiveScale, niceCeil, odometerStep, odometerTheta, overviewThresholdClass,
  relativeTimeFromMs, shownRates, stalledLabel, stateLine,
} from './throughput.mjs';
import { MINI_GAUGES, miniGaugesHtml, odometerSvg, odometerTicksSvg } from './gauges.mjs';

const SYSRES_VALUE_TWEEN_MS = 350;
const THERMAL_PILL_TEXT = {
  fair: 'Thermal pressure: elevated',
  serious: 'Thermal pressure: high',
  critical: 'Thermal pressure: critical',
};
const BACKEND_LABEL_ENGINE = { mlx: 'MLX', llama: 'RIZE Viraro' };

const odometerScales = {
  tpm: makeAdaptiveScale(4000),
  rpm: makeAdaptiveScale(20),
  tps: makeAdaptiveScale(67),
  prefill: makeAdaptiveScale(600),
  decode: makeAdaptiveScale(70),
};
// The stall tracking and what the stall ticker needs of the newest reply.
const odometer = { tracking: null, ticker: null, state: 'idle', snap: null };
let sysresShownFreeGb = null;
let sysresFrame = null;
let lastThermalShown;
let detectedChipFamily = null;

const ovEl = (id) => document.getElementById(id);

function setNeedle(id, theta) {
  const needle = ovEl(id);
  if (needle) needle.style.transform = `rotate(${theta}deg)`;
}

function setMeter(el, { max, now, text }) {
  if (!el) return;
  if (max != null) el.setAttribute('aria-valuemax', String(max));
  if (now != null) el.setAttribute('aria-valuenow', String(now));
  if (text != null) el.setAttribute('aria-valuetext', text);
}

function renderOdometerTicks() {
  ovEl('odometer-ticks').innerHTML = odometerTicksSvg(odometerScales.tpm.max);
}

function renderPeakTelltale(id, peak, max) {
  const mark = ovEl(`${id}-peak`);
  const readout = ovEl(`${id}-peak-readout`);
  if (!(peak > 0)) {
    mark?.setAttribute('hidden', '');
    if (readout) readout.hidden = true;
    return;
  }
  mark?.removeAttribute('hidden');
  if (mark) mark.style.transform = `rotate(${odometerTheta(peak, max)}deg)`;
  if (readout) readout.hidden = false;
  ovEl(`${id}-peak-num`).textContent = fmtOdometerNum(peak);
}

function renderOdometerStalledLabel() {
  const { tracking, state, snap } = odometer;
  if (!tracking || !snap) return;
  const secs = Math.floor((Date.now() - tracking.since) / 1000);
  const label = stalledLabel(state, snap.tpm, secs, snap.prefill_progress);
  ovEl('odometer-state-text').textContent = label.text;
  setMeter(ovEl('odometer-value'), { text: label.aria });
}

function stopOdometerStallTicker() {
  if (odometer.ticker) clearInterval(odometer.ticker);
  odometer.ticker = null;
}

function applyOdometerSnapshot(snap) {
  odometer.snap = snap;
  const tpmMaxBefore = odometerScales.tpm.max;
  const step = odometerStep(snap, odometer.tracking, tpmMaxBefore, Date.now());
  odometer.tracking = step.tracking;
  odometer.state = step.state;
  ovEl('odometer').classList.toggle('empty', !!step.never);
  if (step.ticking && !odometer.ticker) odometer.ticker = setInterval(renderOdometerStalledLabel, 1000);
  else if (!step.ticking) stopOdometerStallTicker();

  const tpmChanged = odometerScales.tpm.record(snap.tpm);
  const rpmChanged = odometerScales.rpm.record(snap.rpm);
  const rates = shownRates(snap);
  odometerScales.prefill.record(rates.prefill);
  odometerScales.decode.record(rates.decode);
  odometerScales.tps.record(rates.tps);
  const peakMax = (scale, peak) => Math.max(scale.max, niceCeil(peak * 1.15));
  const prefillPeak = Number(snap.prefill_tps_peak) || 0;
  const decodePeak = Number(snap.decode_tps_peak) || 0;
  const maxes = {
    tps: Math.max(odometerScales.tps.max, odometerScales.tpm.max / 60),
    prefill: peakMax(odometerScales.prefill, prefillPeak),
    decode: peakMax(odometerScales.decode, decodePeak),
    rpm: odometerScales.rpm.max,
  };
  const value = ovEl('odometer-value');
  if (tpmChanged) {
    renderOdometerTicks();
    setMeter(value, { max: odometerScales.tpm.max });
  }
  setMeter(ovEl('tps-mini-readout'), { max: maxes.tps });
  setMeter(ovEl('prefill-tps-mini-readout'), { max: maxes.prefill });
  setMeter(ovEl('decode-tps-mini-readout'), { max: maxes.decode });
  if (rpmChanged) setMeter(ovEl('rpm-mini-readout'), { max: maxes.rpm });

  setNeedle('odometer-needle', odometerTheta(snap.tpm, odometerScales.tpm.max));
  setNeedle('tps-mini-needle', odometerTheta(rates.tps, maxes.tps));
  setNeedle('prefill-tps-mini-needle', odometerTheta(rates.prefill, maxes.prefill));
  setNeedle('decode-tps-mini-needle', odometerTheta(rates.decode, maxes.decode));
  setNeedle('rpm-mini-needle', odometerTheta(snap.rpm, maxes.rpm));
  setNeedle('cache-hit-mini-needle', odometerTheta(snap.cache_hit_pct ?? 0, 100));
  renderPeakTelltale('prefill-tps-mini', prefillPeak, maxes.prefill);
  renderPeakTelltale('decode-tps-mini', decodePeak, maxes.decode);

  const tpmRounded = Math.round(Number(snap.tpm) || 0);
  if (step.idleText) value.textContent = step.idleText;
  else value.innerHTML = `${fmtOdometerNum(snap.tpm)}<span class="unit">tok/min · 60 s average</span>`;
  setMeter(value, { now: tpmRounded });

  if (isStallState(step.state)) {
    renderOdometerStalledLabel();
  } else {
    const idleLine = step.idleText === 'Idle' && snap.last_activity_ms != null
      ? `last request ${relativeTimeFromMs(snap.last_activity_ms)}` : '';
    const line = stateLine(step, snap, idleLine);
    ovEl('odometer-state-text').textContent = line.text;
    setMeter(value, { text: line.aria });
  }

  const word = step.state;
  const miniText = (id, text, aria, now) => {
    ovEl(`${id}-num`).textContent = text;
    setMeter(ovEl(`${id}-readout`), { now, text: aria });
  };
  const peakWords = (peak) => (peak > 0 ? `, peak ${fmtOdometerNum(peak)}` : '');
  miniText('tps-mini', fmtOdometerNum(rates.tps), `${fmtOdometerNum(rates.tps)} tokens per second — ${word}`, Math.round(rates.tps));
  miniText('prefill-tps-mini', fmtOdometerNum(rates.prefill),
    `${fmtOdometerNum(rates.prefill)} prefill tokens per second${peakWords(prefillPeak)} — ${word}`, Math.round(rates.prefill));
  miniText('decode-tps-mini', fmtOdometerNum(rates.decode),
    `${fmtOdometerNum(rates.decode)} decode tokens per second${peakWords(decodePeak)} — ${word}`, Math.round(rates.decode));
  miniText('rpm-mini', fmtOdometerNum(snap.rpm), `${fmtOdometerNum(snap.rpm)} requests per minute — ${word}`, Math.round(Number(snap.rpm) || 0));
  if (snap.cache_hit_pct == null) miniText('cache-hit-mini', '—', 'No cache-aware request yet', 0);
  else miniText('cache-hit-mini', fmtOdometerNum(snap.cache_hit_pct), `${fmtOdometerNum(snap.cache_hit_pct)}% cache hit rate — ${word}`, Math.round(snap.cache_hit_pct));

  ovEl('odometer').dataset.state = step.state;
  const models = ovEl('odometer-models-active');
  models.hidden = !(snap.active_model_count > 1);
  if (!models.hidden) models.textContent = `· ${snap.active_model_count} models active`;
  ovEl('ov-kpi-throughput').textContent = step.idleText || `${tpmRounded} tok/min`;
}

async function refreshThroughput() {
  try {
    const snap = await authedJson('/api/throughput', 'Throughput');
    if (snap) applyOdometerSnapshot(snap);
  } catch {
    // The dial keeps its last state.
  }
}

// ------------------------------------------------------------------------------------------ system resources

function renderThermalPill(state) {
  const text = THERMAL_PILL_TEXT[state] || null;
  if (text === lastThermalShown) return;
  lastThermalShown = text;
  const pill = ovEl('sysres-thermal');
  pill.hidden = !text;
  if (text) pill.innerHTML = `<svg class="icon" aria-hidden="true"><use href="#i-thermometer"></use></svg>${escapeHtml(text)}`;
}

function chipName(data) {
  if (typeof data?.chip === 'string') return data.chip;
  return data?.chip?.raw || null;
}

// The Apple chip, else the processor as the system names it.
function machineName(data) {
  return chipName(data) || data?.cpu_name || null;
}

function renderThisMacRow(data) {
  const row = ovEl('this-mac-row');
  if (!row) return;
  if (!data || data.total_ram_bytes == null) {
    row.textContent = '—';
    return;
  }
  row.textContent = [machineName(data), `${(data.total_ram_bytes / 1e9).toFixed(1)} GB RAM`].filter(Boolean).join(' · ');
}

function sysresValueHtml(availGb, totalGb) {
  return `${availGb.toFixed(1)} GB <span class="sysres-total">/ ${totalGb.toFixed(0)} GB total</span>`;
}

// Counts the free figure from the one shown to the new one.
function animateSysresValue(fromGb, toGb, totalGb) {
  if (sysresFrame) cancelAnimationFrame(sysresFrame);
  const value = ovEl('sysres-value');
  const start = performance.now();
  const frame = (now) => {
    const t = Math.min(1, (now - start) / SYSRES_VALUE_TWEEN_MS);
    value.innerHTML = sysresValueHtml(fromGb + (toGb - fromGb) * t, totalGb);
    sysresFrame = t < 1 ? requestAnimationFrame(frame) : null;
  };
  sysresFrame = requestAnimationFrame(frame);
}

function renderSystemResources(data) {
  renderThermalPill(data?.thermal_state);
  renderThisMacRow(data);
  const fill = ovEl('sysres-bar-fill');
  if (!data || data.warning || data.total_ram_bytes == null || data.available_ram_bytes == null) {
    if (sysresFrame) cancelAnimationFrame(sysresFrame);
    sysresFrame = null;
    sysresShownFreeGb = null;
    ovEl('sysres-value').textContent = data?.warning || "Couldn't determine this computer's memory — proceed with caution.";
    fill.style.width = '0%';
    ovEl('sysres-caption').textContent = '';
    ovEl('ov-kpi-ram').textContent = '—';
  } else {
    const availGb = data.available_ram_bytes / 1e9;
    const totalGb = data.total_ram_bytes / 1e9;
    const width = Math.round(Math.min(100, Math.max(0, (availGb / totalGb) * 100)));
    fill.style.width = `${width}%`;
    fill.className = `sysres-fill ${overviewThresholdClass(width, 30, 15)}`.trim();
    if (sysresShownFreeGb == null) ovEl('sysres-value').innerHTML = sysresValueHtml(availGb, totalGb);
    else animateSysresValue(sysresShownFreeGb, availGb, totalGb);
    sysresShownFreeGb = availGb;
    ovEl('sysres-caption').textContent = 'Available RAM';
    ovEl('ov-kpi-ram').textContent = `free ${availGb.toFixed(1)} / ${totalGb.toFixed(0)} GB RAM`;
    detectedAvailRamGb = availGb;
  }
  const badge = ovEl('sysres-badge');
  badge.hidden = typeof data?.apple_silicon !== 'boolean';
  if (!badge.hidden) {
    badge.textContent = data.apple_silicon ? (chipName(data) || 'Apple Silicon') : (data.cpu_name || 'Intel');
    badge.title = badge.textContent;
  }
  const family = data?.apple_silicon && data.chip && typeof data.chip === 'object' ? data.chip.family : null;
  if (family != null && family !== detectedChipFamily) {
    detectedChipFamily = family;
    detectedChipNax = !!data.chip.metal4_nax;
    renderEngineRecommendation();
  }
}

async function refreshSystemResources() {
  try {
    const res = await fetch('/api/system/resources');
    if (res.ok) renderSystemResources(await res.json());
  } catch {
    // Kept as it was.
  }
}

// ------------------------------------------------------------------------------------------- model readiness

function isModelRowCalibrating(engineKey, modelId) {
  const row = document.getElementById(`${engineKey}-row-${modelId}`);
  return !!row?.querySelector('[data-role="calibration-summary"].calibrating');
}

function updateOverviewModelReadiness() {
  const candidates = [['mlx', mlxServerStatusLast], ['llama', llamaServerStatusLast]];
  const found = candidates.find(([, s]) => s && s.state === 'running');
  const kpi = ovEl('ov-kpi-model');
  const text = ovEl('ov-model-ready-text');
  if (!found) {
    kpi.textContent = 'No model loaded';
    text.textContent = 'No model ready — load a local model';
  } else {
    const [engineKey, running] = found;
    const engineLabel = BACKEND_LABEL_ENGINE[engineKey];
    const name = escapeHtml(running.model_id || 'unknown');
    if (isModelRowCalibrating(engineKey, running.model_id)) {
      kpi.textContent = `Local: ${running.model_id || 'model'} (calibrating)`;
      text.innerHTML = `Calibrating — local model <b>${name}</b> is measuring its real prefill/decode speed on this machine (${engineLabel})`;
    } else {
      kpi.textContent = `Local: ${running.model_id || 'model'}`;
      text.innerHTML = `Ready to use — local model <b>${name}</b> loaded (${engineLabel})`;
    }
  }
  updateModelRamBreakdown();
}

function updateModelRamBreakdown() {
  const line = ovEl('ov-ram-breakdown');
  const s = llamaServerStatusLast;
  const shown = !!s && s.state === 'running' && typeof s.live_rss_bytes === 'number';
  line.hidden = !shown;
  if (shown) line.textContent = `Model memory — ${formatBytes(s.live_rss_bytes)}`;
}

// ------------------------------------------------------------------------------------------------- disk line

function renderOverviewDiskUsage(report) {
  const categories = Array.isArray(report?.categories) ? report.categories : [];
  const orphaned = Array.isArray(report?.orphaned) ? report.orphaned : [];
  const reclaimable = categories.filter((c) => c.reclaimable && c.bytes > 0).reduce((sum, c) => sum + c.bytes, 0)
    + orphaned.reduce((sum, o) => sum + (Number(o.bytes) || 0), 0);
  const extra = reclaimable > 0 ? ` <span class="muted">· ${escapeHtml(formatDiskBytes(reclaimable))} can be freed</span>` : '';
  ovEl('ov-disk-text').innerHTML = `Disk usage — ${escapeHtml(formatDiskBytes(report?.total_bytes))}${extra}`;
}

async function refreshOverviewDiskUsage() {
  try {
    const res = await keyedFetch('/api/disk-usage');
    if (res.ok) renderOverviewDiskUsage(await res.json());
  } catch {
    // Kept as it was.
  }
}

function wireOverview() {
  ovEl('odometer-dial-slot').innerHTML = odometerSvg();
  ovEl('mini-gauges').innerHTML = miniGaugesHtml();
  renderOdometerTicks();
  for (const g of MINI_GAUGES) setNeedle(`${g.id}-needle`, -135);
  setNeedle('odometer-needle', -135);
  ovEl('ov-disk-jump').addEventListener('click', (event) => {
    event.preventDefault();
    jumpToStorageSettings();
  });
}

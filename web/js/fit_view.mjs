// The fit judgement as row markup: the RAM chip, the speed badge, the cold-start estimate and the
// reduced-context choice with its live check.
import { escapeHtml } from './format.mjs';
import { iconHtml } from './icons.mjs';
import {
  contextPresets, hasReducedContextRescue, ramFigure, ramFit, speedBadgeInfo, ttftEstimateSecondsFor,
  ttftEstimateText, capabilityTier, activeParamsOfModel,
} from './fit.mjs';

function ramReqChipHtml(model, cap, tier, isBestFit) {
  const figure = ramFigure(model, cap);
  const fit = ramFit(cap, tier, isBestFit, ttftEstimateSecondsFor(model));
  const tooltip = fit ? `${fit.label} — ${fit.sentence} ${figure.breakdown}` : figure.breakdown;
  const cls = fit ? ` ${fit.cls}` : '';
  const icon = fit ? iconHtml(fit.icon) : iconHtml('memory-stick');
  const label = fit ? `<span class="chip-fit-label">${escapeHtml(fit.label)}</span>` : '';
  return `<span class="chip ram-chip${cls}" data-role="ram-chip" tabindex="0" title="${escapeHtml(tooltip)}" aria-label="${escapeHtml(tooltip)}">${icon}${escapeHtml(figure.text)}${label}</span>`;
}

function speedTierBadgeHtml(figure, floorKey, atDepth, measuredUnder, liveSample) {
  const info = speedBadgeInfo(figure, floorKey, atDepth, measuredUnder, liveSample);
  if (!info) return '';
  return `<span class="speed-badge ${info.band.cls}" tabindex="0" title="${escapeHtml(info.detail)}" aria-label="${escapeHtml(`${info.label} — ${info.detail}`)}">${iconHtml(info.band.icon)}${escapeHtml(info.label)}</span>`;
}

function catalogSpeedBadgeHtml(model) {
  return speedTierBadgeHtml(model.measured_decode_tok_s ?? null, model.speed_band_floor,
    model.measured_decode_at_depth_tok_s, model.measured_under, null);
}

function ttftEstimateHtml(model) {
  const text = ttftEstimateText(model);
  if (!text) return '';
  const count = activeParamsOfModel(model);
  const title = `Estimated cold start at 36K tokens (an agentic client's typical turn 1), from this model's own ${count}B active parameters — a rough proxy interpolated between three real measured anchors on this machine (3B active 513 tok/s, 9B dense 337, 27B dense 87), not a per-machine calibration. Calibrate after loading for a real figure.`;
  return `<span class="ttft-estimate" title="${escapeHtml(title)}">${iconHtml('hourglass')}${escapeHtml(text)}</span>`;
}

function contextSelectHtml(engine, model, cap, tier) {
  if (!hasReducedContextRescue(engine.key, model)) return '';
  const options = contextPresets(model.context_length).map((p, i) =>
    `<option value="${p.value}"${i === 0 ? ' selected' : ''}>${escapeHtml(`${p.label} (${p.value})${i === 0 ? ' — recommended' : ''}`)}</option>`).join('');
  const info = tier === 'blocked'
    ? 'This model may still load at a smaller context — Zorvane has measured how its memory use scales with context, so a real check can tell you which size fits. Full context is recommended for agentic coding when it fits.'
    : 'This model already fits — but you can still choose a smaller context window. A smaller window bounds how deep a session can grow, which keeps prefill cost from climbing the way it does in a very long agentic conversation. Full context is still recommended by default.';
  return `<span class="context-choice"><select class="context-select" data-role="context-select" data-full-value="${escapeHtml(model.context_length)}" aria-label="Context size to load at">${options}</select>
    <span class="info-icon" data-role="context-info-icon" tabindex="0" title="${escapeHtml(info)}" aria-label="${escapeHtml(info)}">${iconHtml('info')}</span></span>`;
}

// The delegated change of a row's context choice: checks the chosen size against this machine.
async function onContextSelectChange(engine, modelId, select) {
  const row = localRow(engine, modelId);
  const load = localEl(row, 'load-btn');
  const result = localEl(row, 'context-override-result');
  const value = Number(select.value);
  const full = Number(select.dataset.fullValue);
  delete load.dataset.confirmedContext;
  if (value === full) {
    result.textContent = '';
    load.dataset.confirmedContext = String(full);
    applyBlockedLoadState(engine, modelId, load);
    return;
  }
  load.disabled = true;
  select.disabled = true;
  result.textContent = 'Checking…';
  try {
    const res = await fetch(`${engine.apiBase}/capability?model_id=${encodeURIComponent(modelId)}&context_override=${value}`);
    let body = null;
    try {
      body = await res.json();
    } catch {
      body = null;
    }
    const gb = (b) => `${((Number(b) || 0) / 1e9).toFixed(1)} GB`;
    if (!res.ok) {
      result.textContent = (body && typeof body.error === 'string' && body.error) || `Couldn't check that context (HTTP ${res.status}).`;
    } else if (capabilityTier(body) === 'blocked') {
      result.textContent = body.warning || `Still won't fit at ${value} tokens — needs ~${gb(body.required_ram_bytes)}.`;
    } else {
      result.textContent = `At ${value} tokens: needs ~${gb(body.required_ram_bytes)}${body.warning ? ` — ${body.warning}` : ' — fits this machine.'}`;
      load.disabled = false;
      load.dataset.confirmedContext = String(value);
    }
  } catch (e) {
    result.textContent = `Couldn't check: ${e.message}`;
  } finally {
    select.disabled = false;
  }
}

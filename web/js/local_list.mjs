// The Local Models list: both engines' catalogs merged into one list judged against this machine, its tabs,
// the engine recommendation, the family tiles and the shared per-row state the live updates use.
import { escapeHtml, formatBytes, formatDisabledHint } from './format.mjs';
import { iconHtml } from './icons.mjs';
import {
  architectureBadge, draftZorvaneKindLabel, localDisplayName, modelFamilyColorKey, modelLogoUrl,
  modelVersionLabel, paramsLabel, perConversationCtx,
} from './labels.mjs';
import { CAPABILITY_TIER_RANK, capabilityTier, combinedFitScore, hasReducedContextRescue } from './fit.mjs';

const LOCAL_ENGINES = {
  llama: {
    key: 'llama', apiBase: '/api/llama', label: 'RIZE Viraro', tag: 'GGUF', hasCapabilityCheck: true,
    provisionSteps: ['checking_llama_server_binary', 'downloading_model', 'verifying'],
    provisionStepLabels: {
      checking_llama_server_binary: 'Checking for the RIZE Viraro binary',
      downloading_model: 'Downloading the model',
      verifying: 'Verifying the install',
    },
  },
  mlx: {
    key: 'mlx', apiBase: '/api/mlx', label: 'MLX', tag: 'MLX', hasCapabilityCheck: true,
    provisionSteps: ['checking_uv', 'installing_uv', 'creating_venv', 'installing_packages', 'downloading_model', 'applying_patch', 'verifying'],
    provisionStepLabels: {
      checking_uv: 'Checking uv (Python package manager)',
      installing_uv: 'Installing uv',
      creating_venv: 'Creating a private Python environment',
      installing_packages: 'Installing packages',
      downloading_model: 'Downloading the model',
      applying_patch: "Applying Zorvane's own caching fix",
      verifying: 'Verifying the install',
    },
  },
};
// Display and search order: RIZE Viraro first.
const ENGINE_ORDER = ['llama', 'mlx'];

const localCatalog = { mlx: [], llama: [] };
const localRowState = new Map();
let aliasToLocalRow = new Map();
const localRunningPick = { mlx: new Map(), llama: new Map() };
let activeLocalTab = 'onboarded';
let lastVisibleLocalRows = [];
let primaryVisibleRows = [];
let mlxSectionVisible = true;
let appleSiliconConfirmed = false;
let detectedChipNax = false;
let detectedAvailRamGb = null;
let modelLiveStatus = {};
const localCapabilities = new Map();

function localState(engine, modelId) {
  const key = `${engine.key}:${modelId}`;
  if (!localRowState.has(key)) {
    localRowState.set(key, {
      provisionTimer: null, provisioningDone: false, lastKnownStep: null, calibrationTimer: null,
      lastToastedLoadError: null, lastToastedProvisionError: null, calibrationStartedAtMs: null,
      lastKnownRunning: false, lastKnownPinned: false, lastKnownServerState: null, provisionAnswered: false,
    });
  }
  return localRowState.get(key);
}

function localRow(engine, modelId) {
  return document.getElementById(`${engine.key}-row-${modelId}`);
}

function localEl(row, role) {
  return row ? row.querySelector(`[data-role="${role}"]`) : null;
}

function catalogModel(engine, modelId) {
  return localCatalog[engine.key].find((m) => m.id === modelId) || null;
}

function visibleLocalEngines() {
  return ENGINE_ORDER.filter((k) => k === 'llama' || mlxSectionVisible).map((k) => LOCAL_ENGINES[k]);
}

// Null when the catalog could not be fetched at all; an empty list for a readable reply without models.
async function fetchLocalCatalog(engine) {
  try {
    const res = await keyedFetch(`${engine.apiBase}/catalog`);
    const body = await res.json();
    return Array.isArray(body?.models) ? body.models : [];
  } catch {
    return null;
  }
}

async function fetchCapability(engine, modelId) {
  try {
    const res = await fetch(`${engine.apiBase}/capability?model_id=${encodeURIComponent(modelId)}`);
    return res.ok ? await res.json() : null;
  } catch {
    return null;
  }
}

function rebuildAliasIndex() {
  aliasToLocalRow = new Map();
  for (const key of ENGINE_ORDER) {
    for (const m of localCatalog[key]) {
      if (m.claude_alias && !aliasToLocalRow.has(m.claude_alias)) aliasToLocalRow.set(m.claude_alias, { engine: key, modelId: m.id });
    }
  }
}

function setHidden(el, hidden) {
  if (el && el.hidden !== hidden) el.hidden = hidden;
}

function setText(el, text) {
  if (el && el.textContent !== text) el.textContent = text;
}

function modalityChipsHtml(model) {
  const verified = model.vision_verified;
  const accepts = model.vision === true || model.vision === 'unverified';
  if (!accepts && !verified) return '';
  if (verified && verified.ok) {
    return `<span class="chip modality ok" title="Checked on this machine: a real image got a coherent answer back.">img in ✓</span>`;
  }
  if (verified) {
    return `<span class="chip modality bad" title="${escapeHtml(verified.message || 'the real probe did not get a coherent answer')}">img in ✗</span>`;
  }
  return `<span class="chip modality" title="Accepts images. Not checked on this machine yet — Manage › Verify vision.">img in</span>`;
}

function aliasLine(model) {
  const copy = (text, title) => `<button type="button" class="copy-btn" data-copy-text="${escapeHtml(text)}" title="${escapeHtml(title)}" aria-label="${escapeHtml(title)}">${iconHtml('copy')}</button>`;
  const parts = [`<span>claude: <b>${escapeHtml(model.claude_alias)}</b>${copy(model.claude_alias, 'Copy claude alias')}</span>`];
  if (model.codex_alias && model.codex_alias !== model.name) {
    parts.push(`<span>codex/other: ${escapeHtml(model.codex_alias)}${copy(model.codex_alias, 'Copy codex/other ID')}</span>`);
    parts.push(`<span>native: ${escapeHtml(model.name)}${copy(model.name, 'Copy native model ID (still works — the codex/other ID above is a shorter, optional alternative)')}</span>`);
  } else {
    parts.push(`<span>codex/other: ${escapeHtml(model.name)}${copy(model.name, 'Copy primary ID')}</span>`);
  }
  return parts.join('<span class="sep">·</span>');
}

function subLineHtml(engine, model) {
  const ctx = perConversationCtx(model);
  const ctxHtml = ctx.title
    ? `<span title="${escapeHtml(ctx.title)}">${escapeHtml(ctx.text)}<span class="hint">${escapeHtml(ctx.hint)}</span></span>`
    : escapeHtml(ctx.text);
  let html = `${ctxHtml} · ${escapeHtml(paramsLabel(model))} · ${escapeHtml(model.quantization || '')} · ${escapeHtml(engine.label)}`;
  if (typeof model.swe_bench_verified === 'number') html += ` · SWE-bench ${model.swe_bench_verified.toFixed(1)}`;
  if (model.source_url) {
    html += ` · <a href="${escapeHtml(model.source_url)}" target="_blank" rel="noopener" title="View the real source on Hugging Face" aria-label="View source on Hugging Face">source${iconHtml('external-link')}</a>`;
  }
  return html;
}

function rowHtml(row, isBestFit) {
  const { engine, model, cap } = row;
  const tier = capabilityTier(cap);
  const name = localDisplayName(model);
  const blocked = tier === 'blocked';
  const rescuable = blocked && hasReducedContextRescue(engine.key, model);
  const blockTitle = escapeHtml((cap && cap.warning) || 'This hardware can’t run this model.');
  const arch = architectureBadge(model);
  const chips = [
    `<span class="chip" title="Download size on disk">${iconHtml('download')}${escapeHtml(formatBytes(model.size_bytes))} disk</span>`,
    model.drafter_bytes ? `<span class="chip" title="${escapeHtml(`${draftZorvaneKindLabel(model.drafter_kind)} — a speed-up drafter downloaded as a separate file, not counted in the disk size above.`)}">+${escapeHtml(formatBytes(model.drafter_bytes))} ${escapeHtml(draftZorvaneKindLabel(model.drafter_kind))}</span>` : '',
    ramReqChipHtml(model, cap, tier, isBestFit),
    model.editors_choice ? `<span class="chip accent" title="Hand-picked by the Zorvane team — strong on both speed and published coding benchmarks.">${iconHtml('star')}Editor's Choice</span>` : '',
    arch ? `<span class="chip" title="${escapeHtml(arch.title)}">${escapeHtml(arch.text)}</span>` : '',
    `<span data-role="modality-chip-slot">${modalityChipsHtml(model)}</span>`,
    model.vision === true && !model.vision_verified ? `<button type="button" class="chip-btn" data-role="vision-verify-btn" data-claude-alias="${escapeHtml(model.claude_alias)}" title="Send a real test image to this model and check the real answer — the model must already be running.">Verify vision</button>` : '',
    model.reasoning_capable ? `<span class="chip" title="This model reasons before answering — Zorvane automatically reserves enough of its reply budget for that, even if a client requests less.">reasoning</span>` : '',
    `<span class="chip" data-role="pin-indicator" hidden title="Pinned — exempt from automatic idle-unload and eviction.">pinned</span>`,
    `<span class="chip accent" data-role="vadud1-indicator" hidden title="This is Vadud1's current target — claude-vadud1/vadud1 route here.">vadud1</span>`,
    `<span class="chip bad" data-role="disabled-badge"${model.disabled ? '' : ' hidden'} title="Blocked from real inference and hidden from client-side model discovery.">disabled</span>`,
  ].join('');
  const stepItems = engine.provisionSteps.map((step) => step === 'downloading_model'
    ? `<li data-step="${step}"><span data-role="downloading-step-label">${escapeHtml(engine.provisionStepLabels[step])}</span>
        <div class="download-bar" data-role="download-bar" hidden><div class="bar-track" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="0"><div class="bar-fill" data-role="download-bar-fill"></div></div><span class="bar-label" data-role="download-bar-label"></span></div></li>`
    : `<li data-step="${step}">${escapeHtml(engine.provisionStepLabels[step])}</li>`).join('');
  const familyKey = modelFamilyColorKey(model.family);
  const classes = ['model-row', blocked ? (rescuable ? 'is-rescuable' : 'is-disabled') : ''].filter(Boolean).join(' ');
  return `<div class="${classes}" id="${engine.key}-row-${escapeHtml(model.id)}" data-model-id="${escapeHtml(model.id)}" data-engine="${engine.key}"
      data-capability-tier="${tier}" data-provisioned="false" data-recommended="false" data-support-only="${model.role === 'support_only'}"
      data-capability-warning="${escapeHtml((cap && cap.warning) || '')}">
    <div class="icon-tile-model lg" data-role="tile" data-model-name="${escapeHtml(name)}" data-family="${escapeHtml(model.family || '')}"${familyKey ? ` data-family-color="${familyKey}"` : ''}>
      <img class="tile-mark" src="${modelLogoUrl(familyKey)}" alt="" loading="lazy">
      <span class="tile-version">${escapeHtml(modelVersionLabel(name))}</span>
      <span class="tile-params">${escapeHtml(paramsLabel(model))}</span>
      <span class="tile-engine">${engine.key === 'mlx' ? 'MLX' : 'GGUF'}</span>
    </div>
    <div class="row-main">
      <div class="row-title" data-role="title"><span class="model-name">${escapeHtml(name)}</span>
        <span class="chip good" data-role="onboarded-chip" hidden title="Already onboarded — see the Onboarded tab to manage it.">${iconHtml('check')}onboarded</span></div>
      <div class="row-sub" data-role="sub-line">${subLineHtml(engine, model)}</div>
      <div class="row-speed" data-role="speed-line"><span data-role="speed-badge">${catalogSpeedBadgeHtml(model)}</span>${ttftEstimateHtml(model)}</div>
      <div class="alias-line" data-role="alias-line" hidden></div>
      <div class="drafter-state" data-role="drafter-state" hidden></div>
      <div class="effort-control" data-role="effort-control" hidden><label>Reasoning effort ${effortSelectHtml('effort-select')}</label></div>
      <div class="calibration-summary" data-role="calibration-summary" hidden>
        <div class="calibration-bar" data-role="calibration-bar" hidden><div class="bar-track"><div class="bar-fill" data-role="calibration-bar-fill"></div></div><span class="bar-label" data-role="calibration-bar-label"></span></div>
        <span class="calibration-summary-text" data-role="calibration-summary-text"></span>
        <button type="button" class="btn small" data-role="calibrate-btn" data-action="start" hidden>Calibrate</button>
      </div>
      <div class="chips">${chips}</div>
      <div class="disabled-hint hint" data-role="disabled-hint"${model.disabled ? '' : ' hidden'}>${escapeHtml(model.disabled ? formatDisabledHint(model) : '')}</div>
      <div class="note" data-role="engine-provision-note"${cap && cap.engine_resolvable === false ? '' : ' hidden'}>First Load downloads the RIZE Viraro (one-time, ~11MB) before starting this model.</div>
      <div class="note vision-fallback-note" data-role="vision-fallback-note" hidden>${iconHtml('info')}<span data-role="vision-fallback-note-text"></span></div>
      <ol class="steps" data-role="provision-progress" hidden>${stepItems}</ol>
      <div class="server-progress" data-role="server-progress" hidden><span data-role="server-status-text"></span></div>
      <div class="note" data-role="calibration-age-note" hidden></div>
      <div class="note" data-role="venv-drift-note" hidden></div>
    </div>
    <div class="row-actions">
      <span class="status-pill" data-role="status-pill">…</span>
      <span class="lifecycle-badge" data-role="lifecycle-badge" hidden></span>
      <div class="action-buttons">
        <button type="button" class="btn primary" data-role="setup-btn"${blocked && !rescuable ? ` disabled title="${blockTitle}"` : ''}>Set up</button>
        <button type="button" class="btn" data-role="cancel-btn" hidden>Cancel</button>
        ${contextSelectHtml(engine, model, cap, tier)}
        <button type="button" class="btn primary" data-role="load-btn" hidden${hasReducedContextRescue(engine.key, model) ? ` data-confirmed-context="${escapeHtml(model.context_length)}"` : ''}>Load</button>
        <button type="button" class="btn" data-role="stop-btn" hidden>Offload</button>
        <button type="button" class="btn ghost" data-role="manage-btn" hidden title="Manage this model — enable/disable, Vadud1, pin, reasoning effort, calibrate, engine tuning, delete.">${iconHtml('settings')}Manage</button>
      </div>
      <div class="context-override-result hint" data-role="context-override-result"></div>
    </div>
  </div>`;
}

function sortVisibleRows(rows, scores) {
  const order = new Map(rows.map((r, i) => [r, i]));
  return [...rows].sort((a, b) => {
    const ta = CAPABILITY_TIER_RANK[capabilityTier(a.cap)];
    const tb = CAPABILITY_TIER_RANK[capabilityTier(b.cap)];
    if (ta !== tb) return ta - tb;
    const sa = scores.get(a);
    const sb = scores.get(b);
    if (sa != null && sb != null && sa !== sb) return sb - sa;
    const za = Number(a.model.size_bytes) || 0;
    const zb = Number(b.model.size_bytes) || 0;
    if (za !== zb) return za - zb;
    return order.get(a) - order.get(b);
  });
}

function pickBestFit(sortedPrimary, scores) {
  let best = null;
  for (const r of sortedPrimary) {
    if (capabilityTier(r.cap) !== 'fits' || r.model.recommendation_excluded || !scores.has(r)) continue;
    if (!best || scores.get(r) > scores.get(best)) best = r;
  }
  return best;
}

function isHelper(row) {
  return row.model.role === 'support_only';
}

async function initLocalCatalogs() {
  const list = document.getElementById('local-catalog-rows');
  const fetched = await Promise.all(ENGINE_ORDER.map((k) => fetchLocalCatalog(LOCAL_ENGINES[k])));
  ENGINE_ORDER.forEach((k, i) => { localCatalog[k] = fetched[i] || []; });
  rebuildAliasIndex();
  if (fetched.every((f) => f === null)) {
    list.textContent = "Couldn't load the local-model catalog — try reloading.";
    return;
  }
  const rows = [];
  for (const k of ENGINE_ORDER) for (const model of localCatalog[k]) rows.push({ engine: LOCAL_ENGINES[k], model, cap: null });
  await Promise.all(rows.map(async (r) => {
    r.cap = await fetchCapability(r.engine, r.model.id);
    localCapabilities.set(`${r.engine.key}:${r.model.id}`, r.cap);
  }));
  const firstMlxCap = rows.find((r) => r.engine.key === 'mlx' && r.cap)?.cap;
  if (firstMlxCap) {
    mlxSectionVisible = firstMlxCap.apple_silicon !== false;
    appleSiliconConfirmed = firstMlxCap.apple_silicon === true;
  }
  renderEngineRecommendation();
  const hiddenNote = document.getElementById('local-mlx-hidden-note');
  if (!mlxSectionVisible && localCatalog.mlx.length) {
    hiddenNote.textContent = `${localCatalog.mlx.length} MLX model(s) hidden — MLX requires Apple Silicon, which this machine doesn't have.`;
    hiddenNote.hidden = false;
  } else {
    hiddenNote.hidden = true;
  }
  const visible = rows.filter((r) => r.engine.key === 'llama' || mlxSectionVisible);
  const pool = visible.filter((r) => r.cap && typeof r.cap.required_ram_bytes === 'number' && !isHelper(r));
  const scores = new Map(pool.map((r) => [r, combinedFitScore(r, pool)]));
  const sorted = sortVisibleRows(visible, scores);
  lastVisibleLocalRows = sorted;
  primaryVisibleRows = sorted.filter((r) => !isHelper(r));
  const best = pickBestFit(primaryVisibleRows, scores);
  const helpers = sorted.filter(isHelper);
  let html = primaryVisibleRows.map((r) => rowHtml(r, r === best)).join('');
  if (helpers.length) {
    html += `<div class="helper-models-label" id="helper-models-label"><h3>Helper models</h3><p class="hint">Zorvane calls these automatically. Your client can't.</p></div>`;
    html += helpers.map((r) => rowHtml(r, false)).join('');
  }
  list.innerHTML = sorted.length ? html : '<p class="empty">No local models curated yet.</p>';
  applyLocalTabFilter();
  startLocalPolls();
}

function engineRecommendationFallback() {
  return `<b>RIZE Viraro</b> is the recommended engine — more stable under sustained load, and the only one that runs everywhere${infoIconHtml('More stable under sustained load and works on every platform. MLX can be faster on Apple Silicon and is the only engine whose cache survives switching conversations, above.')}.`;
}

function infoIconHtml(text) {
  return `<span class="info-icon" tabindex="0" title="${escapeHtml(text)}" aria-label="${escapeHtml(text)}">${iconHtml('info')}</span>`;
}

function renderEngineRecommendation() {
  const note = document.getElementById('engine-recommendation-note');
  if (!note) return;
  const freeNote = detectedAvailRamGb != null
    ? ` This computer has ${Math.round(detectedAvailRamGb)} GB free right now — check a model’s own RAM figure against that before loading it.` : '';
  let claim;
  let reasons;
  if (appleSiliconConfirmed) {
    claim = '<b>MLX</b> is the recommended engine on Apple Silicon — fastest here. <b>RIZE Viraro</b> has better tokenizer accuracy';
    const nax = detectedChipNax ? ' This computer’s M5-class GPU has neural accelerators MLX uses natively — expect a larger MLX edge here.' : '';
    reasons = `A real Zorvane head-to-head on Apple Silicon measured MLX ahead on decode speed, and MLX is the only engine whose cache survives switching conversations, above — up to ~34x on return. Both engines have now passed a real 2-hour, 4-concurrent soak test clean; RIZE Viraro still has better tokenizer accuracy. Both are fully supported.${nax}${freeNote}`;
  } else {
    claim = '<b>RIZE Viraro</b> is the recommended engine — stable under sustained load, and the only one that runs on this machine';
    reasons = `RIZE Viraro runs on every platform Zorvane supports, and real Zorvane testing found it stable under sustained load — a 2-hour, 4-concurrent soak test passed clean — with better tokenizer accuracy. MLX requires Apple Silicon, so it is not an option on this machine.${freeNote}`;
  }
  note.innerHTML = `${claim}${infoIconHtml(reasons)}.`;
}

function allRowElements() {
  return [...document.querySelectorAll('#local-catalog-rows .model-row')];
}

function applyLocalTabFilter() {
  const rows = allRowElements();
  const note = document.getElementById('local-onboarded-empty-note');
  for (const el of rows) el.dataset.recommended = 'false';
  if (activeLocalTab === 'catalog') {
    for (const el of rows) {
      el.hidden = false;
      setHidden(localEl(el, 'onboarded-chip'), el.dataset.provisioned !== 'true');
    }
    note.hidden = true;
  } else {
    for (const el of rows) setHidden(localEl(el, 'onboarded-chip'), true);
    const setUp = rows.filter((el) => el.dataset.provisioned === 'true');
    if (setUp.length || !rows.length) {
      for (const el of rows) el.hidden = el.dataset.provisioned !== 'true';
      note.hidden = true;
    } else {
      const { chosen, text } = recommendedRows();
      const ids = new Set(chosen.map((r) => `${r.engine.key}-row-${r.model.id}`));
      for (const el of rows) {
        el.hidden = !ids.has(el.id);
        if (ids.has(el.id)) el.dataset.recommended = 'true';
      }
      note.innerHTML = text;
      note.hidden = false;
    }
  }
  placeHelperLabel(rows);
}

function recommendedRows() {
  const candidates = primaryVisibleRows.filter((r) => !r.model.recommendation_excluded);
  const fitting = candidates.filter((r) => capabilityTier(r.cap) === 'fits').slice(0, 3);
  if (fitting.length) {
    return { chosen: fitting, text: 'You haven\'t onboarded any local models yet — here’s what fits this machine best. Click <b>Set up</b> below to get started.' };
  }
  if (candidates.length) {
    const ram = (r) => (r.cap && typeof r.cap.required_ram_bytes === 'number' ? r.cap.required_ram_bytes : null);
    const smallest = candidates.reduce((best, r) => {
      const a = ram(r);
      const b = ram(best);
      if (a != null && b != null && a !== b) return a < b ? r : best;
      return (Number(r.model.size_bytes) || 0) < (Number(best.model.size_bytes) || 0) ? r : best;
    });
    return { chosen: [smallest], text: 'You haven\'t onboarded any local models yet, and none in the catalog cleanly fit this machine right now — the smallest one is shown below, but it may run slowly or need memory freed elsewhere first.' };
  }
  return { chosen: [], text: 'You haven\'t onboarded any local models yet — browse the Catalog tab to add one.' };
}

function placeHelperLabel(rows) {
  const label = document.getElementById('helper-models-label');
  if (!label) return;
  const firstHelper = rows.find((el) => el.dataset.supportOnly === 'true' && !el.hidden);
  if (!firstHelper) {
    label.hidden = true;
    return;
  }
  label.hidden = false;
  if (firstHelper.previousElementSibling !== label) firstHelper.before(label);
}

function activateLocalTab(tab) {
  const tabs = document.querySelectorAll('#local-tabs [role="tab"]');
  for (const t of tabs) {
    const active = t === tab;
    t.classList.toggle('active', active);
    t.setAttribute('aria-selected', String(active));
  }
  activeLocalTab = tab.id === 'local-tab-catalog' ? 'catalog' : 'onboarded';
  document.getElementById('local-catalog-rows').setAttribute('aria-labelledby', tab.id);
  applyLocalTabFilter();
}

function setLocalRunningPick(engine, modelId, pick) {
  const picks = localRunningPick[engine.key];
  const before = picks.get(modelId)?.alias ?? null;
  if (pick) picks.set(modelId, pick);
  else picks.delete(modelId);
  if ((pick?.alias ?? null) !== before) renderGwPanel();
  renderVisionFallbackNotes();
}

function firstRunningPick(engineKey) {
  for (const model of localCatalog[engineKey]) {
    if (model.role === 'support_only') continue;
    const pick = localRunningPick[engineKey].get(model.id);
    if (pick) return pick;
  }
  return null;
}

function renderVisionFallbackNotes() {
  for (const engine of visibleLocalEngines()) {
    const other = LOCAL_ENGINES[engine.key === 'llama' ? 'mlx' : 'llama'];
    const fallback = [...localRunningPick[other.key].values()].find((p) => p.vision && p.vision !== 'no');
    const text = fallback
      ? `No vision support — image requests route to ${other.label}'s ${fallback.label} while it's running.`
      : `No vision support — image requests are dropped unless a vision-capable model is loaded on ${other.label}.`;
    for (const model of localCatalog[engine.key]) {
      if (model.vision !== false) continue;
      const row = localRow(engine, model.id);
      if (!row) continue;
      setText(localEl(row, 'vision-fallback-note-text'), text);
      setHidden(localEl(row, 'vision-fallback-note'), false);
    }
  }
}

const STATUS_DOT_META = {
  verified: { icon: 'circle', cls: 'ok filled', label: 'Verified working — a real request has succeeded this session' },
  not_tested: { icon: 'circle', cls: 'muted', label: 'Not yet tested — no real request has been made to it since the gateway last started' },
  disabled: { icon: 'x', cls: 'bad', label: 'Disabled' },
};

function statusDotHtml(alias) {
  return `<span class="status-dot muted" data-status-dot="${escapeHtml(alias)}"></span>`;
}

async function refreshModelLiveStatus() {
  try {
    const reply = await authedJson('/api/models/live-status', 'Model status');
    if (!reply) return;
    modelLiveStatus = reply;
    for (const [alias, entry] of Object.entries(reply)) {
      const meta = STATUS_DOT_META[entry?.status] || STATUS_DOT_META.not_tested;
      const label = entry?.detail ? `${meta.label}: ${entry.detail}` : meta.label;
      for (const dot of document.querySelectorAll(`[data-status-dot="${CSS.escape(alias)}"]`)) {
        dot.className = `status-dot ${meta.cls}`;
        dot.innerHTML = iconHtml(meta.icon);
        dot.title = label;
        dot.setAttribute('aria-label', label);
      }
    }
  } catch {
    // A failed round keeps what the page showed.
  }
}

function wireLocalModels() {
  rovingTabs(document.getElementById('local-tabs'), activateLocalTab);
  const list = document.getElementById('local-catalog-rows');
  list.addEventListener('click', onLocalRowClick);
  list.addEventListener('change', onLocalRowChange);
}

// Each Local Models row brought to life: set-up with its step list and download bar, load and offload, the
// calibration summary, the image-input check, and the polls that keep them current.
import { escapeHtml, humanBytes, replyErrorText, formatDisabledHint } from './format.mjs';
import { iconHtml } from './icons.mjs';
import { localDisplayName } from './labels.mjs';
import { hasReducedContextRescue } from './fit.mjs';
import {
  calibrationIdleSummary, calibrationProgressBar, calibrationRunningText, decodeSampleAtOrAbove,
  withClientsWaitNote,
} from './calibration_text.mjs';

// Each engine's server-status poll: every 5 s, every second while one of its servers is starting.
const localServerPoll = { llama: null, mlx: null };
const localServerPollSeq = { llama: 0, mlx: 0 };
let llamaServerStatusLast = null;
let mlxServerStatusLast = null;
let discoveryOffered = false;

const DRAFTER_REASON_TEXT = {
  missing: 'its files are missing - Set up downloads them',
  off_by_setting: 'speculative decoding is off in Settings',
  suspended_for_image: 'paused for an image; the next text turn restores it',
  rejected_by_engine: 'the engine rejected it at load',
  version_mismatch: 'it was built for a different engine version',
};

const modelQuery = (modelId) => `model_id=${encodeURIComponent(modelId)}`;

function setPill(row, html, cls) {
  const pill = localEl(row, 'status-pill');
  const className = `status-pill${cls ? ` ${cls}` : ''}`;
  if (pill.className !== className) pill.className = className;
  if (pill.innerHTML !== html) pill.innerHTML = html;
  pill.hidden = false;
}

function showButton(row, role, shown, text) {
  const btn = localEl(row, role);
  if (!btn) return null;
  setHidden(btn, !shown);
  if (text != null) setText(btn, text);
  return btn;
}

// ---------------------------------------------------------------------------------------------- set-up

function renderLocalProvisionStatus(engine, modelId, status) {
  const row = localRow(engine, modelId);
  if (!row) return;
  const state = localState(engine, modelId);
  const step = status.step;
  const list = localEl(row, 'provision-progress');
  const wasDone = state.provisioningDone;
  const firstAnswer = !state.provisionAnswered;
  state.provisionAnswered = true;
  if (step !== 'failed') state.lastToastedProvisionError = null;
  const progress = localEl(row, 'server-progress');
  const partial = step === 'idle' && status.bytes_downloaded > 0 && status.bytes_total > 0;
  if (!partial && row.dataset.partialShown === 'true') {
    progress.hidden = true;
    row.dataset.partialShown = 'false';
  }
  if (step === 'idle') {
    list.hidden = true;
    // The server poll passes over rows that are not set up: a failed load of the copy that is gone goes with it
    // here, and a later failure of a new copy is toasted even in the same words.
    if (progress.classList.contains('load-failed')) showLoadFailure(row, null);
    state.lastToastedLoadError = null;
    if (partial) {
      setPill(row, 'incomplete', 'warn');
      setText(localEl(row, 'server-status-text'), `Download incomplete — ${humanBytes(status.bytes_downloaded)} of ${humanBytes(status.bytes_total)} on disk. Set up resumes it.`);
      progress.hidden = false;
      row.dataset.partialShown = 'true';
    } else {
      setPill(row, 'not set up', '');
    }
    const setup = showButton(row, 'setup-btn', true, 'Set up');
    setup.removeAttribute('title');
    applySetupBlockState(engine, modelId, setup);
    for (const role of ['cancel-btn', 'load-btn', 'stop-btn', 'manage-btn']) showButton(row, role, false);
    state.provisioningDone = false;
    row.dataset.provisioned = 'false';
    if (wasDone) applyLocalTabFilter();
  } else if (step === 'done') {
    list.hidden = true;
    markSteps(engine, row, engine.provisionSteps.length, null);
    updateLocalDownloadBar(engine, row, status);
    renderVenvDriftNote(row, status.venv_drift);
    const drift = status.venv_drift;
    if (drift && drift.drifted) {
      const setup = showButton(row, 'setup-btn', true, 'Repair');
      setup.title = `This model's Python environment is on mlx-vlm ${drift.installed}; Zorvane now ships ${drift.expected}. Repair rebuilds it and keeps the downloaded weights.`;
      setup.disabled = false;
      applySetupBlockState(engine, modelId, setup);
    } else {
      showButton(row, 'setup-btn', false);
    }
    showButton(row, 'cancel-btn', false);
    state.provisioningDone = true;
    row.dataset.provisioned = 'true';
    if (!wasDone || firstAnswer) {
      applyLocalTabFilter();
      localServerPoll[engine.key]?.runNow();
    }
  } else if (step === 'failed') {
    list.hidden = false;
    const seen = engine.provisionSteps.indexOf(state.lastKnownStep);
    markSteps(engine, row, seen, seen >= 0 ? seen : null);
    setPill(row, `${iconHtml('triangle-alert')}failed`, 'warn');
    const setup = showButton(row, 'setup-btn', true, 'Retry setup');
    applySetupBlockState(engine, modelId, setup);
    showButton(row, 'cancel-btn', false);
    const error = status.error || 'unknown error';
    if (state.lastToastedProvisionError !== error) {
      state.lastToastedProvisionError = error;
      showToast(`${escapeHtml(engine.label)} setup failed for ${escapeHtml(localDisplayName(catalogModel(engine, modelId)))}: ${escapeHtml(error)} — check the Live Log below for full detail.`, 'warn');
    }
  } else {
    list.hidden = false;
    state.lastKnownStep = step;
    const at = engine.provisionSteps.indexOf(step);
    markSteps(engine, row, at, null, at);
    updateLocalDownloadBar(engine, row, status);
    const setup = showButton(row, 'setup-btn', true);
    setup.disabled = true;
    setPill(row, `${iconHtml('refresh-cw', 'spin')}${step === 'downloading_model' ? 'downloading…' : 'setting up…'}`, 'on');
    const cancel = showButton(row, 'cancel-btn', step === 'downloading_model');
    if (cancel) cancel.disabled = false;
  }
  if (firstAnswer) maybeOfferDiscoveryBanner();
  renderGwPanelOnSetUpChange();
}

// Steps before `doneBefore` are done; `failedAt` failed; `activeAt` active; the rest plain.
function markSteps(engine, row, doneBefore, failedAt, activeAt = -1) {
  engine.provisionSteps.forEach((step, i) => {
    const item = row.querySelector(`li[data-step="${step}"]`);
    let cls = '';
    if (i === failedAt) cls = 'failed';
    else if (i === activeAt) cls = 'active';
    else if (i < doneBefore) cls = 'done';
    if (item && item.className !== cls) item.className = cls;
  });
}

function updateLocalDownloadBar(engine, row, status) {
  const label = localEl(row, 'downloading-step-label');
  setText(label, status.current_asset === 'drafter' ? 'Downloading the drafter' : engine.provisionStepLabels.downloading_model);
  const bar = localEl(row, 'download-bar');
  const total = Number(status.bytes_total) || 0;
  const shown = status.step === 'downloading_model' && total > 0;
  setHidden(bar, !shown);
  if (!shown) return;
  const done = Number(status.bytes_downloaded) || 0;
  const pct = Math.min(100, Math.round((done / total) * 100));
  localEl(row, 'download-bar-fill').style.width = `${pct}%`;
  setText(localEl(row, 'download-bar-label'), `${(done / 1e9).toFixed(1)} / ${(total / 1e9).toFixed(1)} GB (${pct}%)`);
  bar.querySelector('[role="progressbar"]').setAttribute('aria-valuenow', String(pct));
}

function renderVenvDriftNote(row, drift) {
  const note = localEl(row, 'venv-drift-note');
  if (drift && drift.drifted) setText(note, `Environment on mlx-vlm ${drift.installed} → ${drift.expected} available`);
  setHidden(note, !(drift && drift.drifted));
}

function stopTimer(state, field) {
  if (state[field]) {
    state[field].stop();
    state[field] = null;
  }
}

async function refreshLocalProvisionStatus(engine, modelId) {
  const state = localState(engine, modelId);
  try {
    const res = await keyedFetch(`${engine.apiBase}/provision/status?${modelQuery(modelId)}`);
    if (!res.ok) {
      stopTimer(state, 'provisionTimer');
      console.warn(`Set-up status of ${modelId} answered HTTP ${res.status}`);
      return;
    }
    const status = await res.json();
    renderLocalProvisionStatus(engine, modelId, status);
    if (['idle', 'done', 'failed'].includes(status.step)) stopTimer(state, 'provisionTimer');
  } catch {
    // Network errors are left to the next poll.
  }
}

function startProvisionTimer(engine, modelId) {
  const state = localState(engine, modelId);
  if (!state.provisionTimer) {
    state.provisionTimer = startPoll(() => refreshLocalProvisionStatus(engine, modelId), 1000, { immediate: false });
  }
}

function maybeOfferDiscoveryBanner() {
  if (discoveryOffered) return;
  const counts = { llama: 0, mlx: 0 };
  for (const engine of visibleLocalEngines()) {
    for (const model of localCatalog[engine.key]) {
      const state = localState(engine, model.id);
      if (!state.provisionAnswered) return;
      if (state.provisioningDone) counts[engine.key] += 1;
    }
  }
  discoveryOffered = true;
  maybeShowDiscoveryBanner(counts);
  // The Vadud1 picker lists set-up models: its first status may have come before the set-up states.
  refreshVadud1Status();
}

// --------------------------------------------------------------------------------------------- server

function isBlocked(row) {
  return row.dataset.capabilityTier === 'blocked';
}

function blockedTitle(row) {
  return row.dataset.capabilityWarning || 'This hardware can’t run this model.';
}

function applyBlockedLoadState(engine, modelId, ...buttons) {
  const row = localRow(engine, modelId);
  if (!row) return;
  const model = catalogModel(engine, modelId);
  const blocked = isBlocked(row);
  const rescuable = blocked && hasReducedContextRescue(engine.key, model);
  row.classList.toggle('is-disabled', blocked && !rescuable);
  row.classList.toggle('is-rescuable', rescuable);
  for (const btn of buttons) {
    if (!btn) continue;
    const confirmed = btn.dataset.confirmedContext;
    const reducedOk = btn.dataset.role === 'load-btn' && rescuable && confirmed != null && Number(confirmed) !== Number(model.context_length);
    const disable = blocked && !reducedOk;
    btn.disabled = disable;
    if (disable) btn.title = blockedTitle(row);
    else btn.removeAttribute('title');
  }
}

function applySetupBlockState(engine, modelId, setupBtn) {
  const row = localRow(engine, modelId);
  const model = catalogModel(engine, modelId);
  const disable = isBlocked(row) && !hasReducedContextRescue(engine.key, model);
  setupBtn.disabled = disable;
  if (disable) setupBtn.title = blockedTitle(row);
}

function applyLocalDisabledState(engine, modelId, model) {
  const row = localRow(engine, modelId);
  if (!row) return;
  setHidden(localEl(row, 'disabled-badge'), !model.disabled);
  const hint = localEl(row, 'disabled-hint');
  setText(hint, model.disabled ? formatDisabledHint(model) : '');
  setHidden(hint, !model.disabled);
}

function renderDrafterState(row, state, status) {
  const el = localEl(row, 'drafter-state');
  const engaged = status ? status.drafter_engaged : null;
  if (state !== 'running' || (engaged !== true && engaged !== false)) {
    setHidden(el, true);
    return;
  }
  if (engaged) {
    setText(el, 'Drafter engaged - speculative decoding active');
    el.title = 'This load is running with its speed-up drafter.';
  } else {
    setText(el, `Running WITHOUT its drafter - ${DRAFTER_REASON_TEXT[status.drafter_reason] || 'see the Live Log for why'}`);
    el.title = status.drafter_reason === 'suspended_for_image'
      ? 'An image arrived, so this model answers without its drafter for now. The next text-only turn brings it back.'
      : 'This model ships a drafter and is not using it on this load, so it is slower than its published figure. Reloading the model is what re-reads this - the drafter is chosen at spawn time.';
  }
  setHidden(el, false);
}

function hideRunningParts(row) {
  for (const role of ['alias-line', 'effort-control', 'calibration-summary', 'drafter-state']) setHidden(localEl(row, role), true);
  showButton(row, 'calibrate-btn', false);
}

// The last start's error stays on its row while the engine reports it, so that it outlives its toast.
function showLoadFailure(row, error) {
  const progress = localEl(row, 'server-progress');
  progress.classList.toggle('load-failed', !!error);
  if (error) setText(localEl(row, 'server-status-text'), `Last load failed: ${error}`);
  setHidden(progress, !error);
}

function renderLocalServerStateForRow(engine, modelId, state, error, pinned, status) {
  const row = localRow(engine, modelId);
  if (!row) return;
  const rs = localState(engine, modelId);
  renderDrafterState(row, state, status);
  row.classList.toggle('is-running', state === 'running');
  rs.lastKnownServerState = state;
  rs.lastKnownRunning = state === 'running';
  rs.lastKnownPinned = !!pinned;
  const progress = localEl(row, 'server-progress');
  if (state === 'running') {
    setPill(row, `${iconHtml('circle', 'filled')}running`, 'on');
    showButton(row, 'load-btn', false);
    const stop = showButton(row, 'stop-btn', true);
    stop.disabled = false;
    showButton(row, 'manage-btn', true);
    setHidden(localEl(row, 'pin-indicator'), !pinned);
    showLoadFailure(row, null);
    rs.lastToastedLoadError = null;
    refreshLocalModelAlias(engine, modelId);
    refreshLocalCalibration(engine, modelId);
  } else if (state === 'starting') {
    setPill(row, `${iconHtml('refresh-cw', 'spin')}loading…`, 'on');
    for (const role of ['load-btn', 'stop-btn', 'manage-btn']) showButton(row, role, false);
    setHidden(localEl(row, 'pin-indicator'), true);
    progress.classList.remove('load-failed');
    setText(localEl(row, 'server-status-text'), 'Loading the model into memory — this can take a little while on a cold start.');
    setHidden(progress, false);
    hideRunningParts(row);
    setLocalRunningPick(engine, modelId, null);
    rs.lastToastedLoadError = null;
  } else {
    const pill = localEl(row, 'status-pill');
    pill.hidden = true;
    pill.textContent = '';
    const load = showButton(row, 'load-btn', true, 'Load');
    applyBlockedLoadState(engine, modelId, load);
    showButton(row, 'stop-btn', false);
    setHidden(localEl(row, 'pin-indicator'), true);
    showButton(row, 'manage-btn', true);
    showLoadFailure(row, state === 'failed' ? error : null);
    hideRunningParts(row);
    setLocalRunningPick(engine, modelId, null);
    if (state === 'failed' && error && error !== rs.lastToastedLoadError) {
      showToast(`Couldn't load ${escapeHtml(localDisplayName(catalogModel(engine, modelId)))}: ${escapeHtml(error)}`, 'warn');
    }
    rs.lastToastedLoadError = error || null;
  }
}

async function refreshLocalServerStatus(engine) {
  const seq = ++localServerPollSeq[engine.key];
  let all;
  try {
    all = await authedJson(`${engine.apiBase}/server/status/all`, `${engine.label} status`);
  } catch {
    return;
  }
  if (!Array.isArray(all) || seq !== localServerPollSeq[engine.key]) return;
  for (const model of localCatalog[engine.key]) {
    if (!localState(engine, model.id).provisioningDone) continue;
    const status = all.find((s) => s.model_id === model.id);
    if (status) renderLocalServerStateForRow(engine, model.id, status.state, status.error, status.pinned, status);
    else renderLocalServerStateForRow(engine, model.id, 'stopped', null, false, null);
  }
  const live = all.find((s) => s.state === 'running' || s.state === 'starting') || null;
  if (engine.key === 'llama') llamaServerStatusLast = live;
  else mlxServerStatusLast = live;
  updateOverviewModelReadiness();
  const starting = all.some((s) => s.state === 'starting');
  localServerPoll[engine.key]?.setInterval(starting ? 1000 : 5000);
}

function startServerTimer(engine) {
  localServerPoll[engine.key]?.setInterval(1000);
}

async function refreshLocalModelAlias(engine, modelId) {
  const row = localRow(engine, modelId);
  if (!row) return;
  const clear = () => {
    setHidden(localEl(row, 'alias-line'), true);
    setHidden(localEl(row, 'effort-control'), true);
    const select = localEl(row, 'effort-select');
    if (select) delete select.dataset.claudeAlias;
    setLocalRunningPick(engine, modelId, null);
  };
  let reply;
  try {
    reply = await authedJson(`${engine.apiBase}/models`, `${engine.label} list`);
  } catch {
    clear();
    return;
  }
  if (!reply) return;
  for (const m of reply.models || []) rememberEngineModelName(engine, m);
  // The list also keeps a model whose instance failed; a server state rendered while the list was asked for
  // says whether this one still runs.
  const model = (reply.models || []).find((m) => m.model_id === modelId);
  if (!model || localState(engine, modelId).lastKnownServerState !== 'running') {
    clear();
    return;
  }
  const line = localEl(row, 'alias-line');
  let html = aliasLine(model);
  if (model.disabled) {
    html += ' <span class="chip bad" title="Blocked from real inference (/v1/messages) and hidden from client-side model discovery (/v1/models) — even as a vision-reroute fallback target.">disabled</span>';
  }
  if (line.innerHTML !== html) line.innerHTML = html;
  setHidden(line, false);
  const select = localEl(row, 'effort-select');
  select.dataset.claudeAlias = model.claude_alias;
  if (document.activeElement !== select) select.value = model.reasoning_effort_override || '';
  setHidden(localEl(row, 'effort-control'), false);
  if (model.disabled) {
    setLocalRunningPick(engine, modelId, null);
  } else {
    setLocalRunningPick(engine, modelId, {
      alias: model.claude_alias, label: model.name, codexAlias: model.codex_alias,
      contextLength: model.context_length, vision: model.vision,
    });
  }
}

// ---------------------------------------------------------------------------------------- calibration

async function refreshLocalCalibration(engine, modelId) {
  const state = localState(engine, modelId);
  try {
    const res = await keyedFetch(`${engine.apiBase}/calibration?${modelQuery(modelId)}`);
    if (!res.ok) {
      stopTimer(state, 'calibrationTimer');
      console.warn(`Calibration of ${modelId} answered HTTP ${res.status}`);
      return;
    }
    const reply = await res.json();
    renderLocalCalibration(engine, modelId, reply.status, reply.record, reply.stale_reason, reply.advisory, reply.last_failure);
    if (reply.status?.step === 'running') {
      if (!state.calibrationTimer) {
        state.calibrationTimer = startPoll(() => refreshLocalCalibration(engine, modelId), 2000, { immediate: false });
      }
    } else {
      stopTimer(state, 'calibrationTimer');
    }
  } catch {
    // Left to the next render.
  }
}

function renderLocalCalibration(engine, modelId, status, record, staleReason, advisory, lastFailure) {
  const row = localRow(engine, modelId);
  if (!row) return;
  const state = localState(engine, modelId);
  syncModalCalibrateButton(engine, modelId, status, record, lastFailure);
  const model = catalogModel(engine, modelId);
  const sample = record && !staleReason ? decodeSampleAtOrAbove(record) : null;
  const badge = localEl(row, 'speed-badge');
  const badgeHtml = sample
    ? speedTierBadgeHtml(sample.rate_tok_s, model.speed_band_floor, null, null, sample)
    : catalogSpeedBadgeHtml(model);
  if (badge.innerHTML !== badgeHtml) badge.innerHTML = badgeHtml;
  const summary = localEl(row, 'calibration-summary');
  const btn = localEl(row, 'calibrate-btn');
  if (state.lastKnownServerState !== 'running') {
    setHidden(summary, true);
    setHidden(btn, true);
    return;
  }
  const running = status?.step === 'running';
  if (running && status.cancelling) setCalibrateButton(btn, true, 'stop', 'Stopping…', true);
  else if (running) setCalibrateButton(btn, true, 'stop', 'Stop calibration', false);
  else if (!record) setCalibrateButton(btn, true, 'start', 'Calibrate', false);
  else setCalibrateButton(btn, false, 'start', 'Calibrate', false);
  const bar = localEl(row, 'calibration-bar');
  const text = localEl(row, 'calibration-summary-text');
  setHidden(summary, false);
  summary.classList.toggle('calibrating', running);
  if (running) {
    if (state.calibrationStartedAtMs == null) state.calibrationStartedAtMs = Date.now();
    const progress = status.progress;
    const barInfo = calibrationProgressBar(progress);
    setHidden(bar, !barInfo);
    if (barInfo) {
      localEl(row, 'calibration-bar-fill').style.width = `${barInfo.pct}%`;
      setText(localEl(row, 'calibration-bar-label'), barInfo.label);
    }
    const runningText = withClientsWaitNote(calibrationRunningText(progress, Date.now() - state.calibrationStartedAtMs));
    setText(text, runningText);
    text.className = 'calibration-summary-text';
    text.removeAttribute('title');
    syncModalCalibrationProgress(engine, modelId, barInfo, runningText);
    return;
  }
  syncModalCalibrationProgress(engine, modelId, null, null);
  state.calibrationStartedAtMs = null;
  setHidden(bar, true);
  const idle = calibrationIdleSummary(status, record, staleReason, advisory, lastFailure, Date.now(), (ms) => {
    const date = new Date(ms);
    return Number.isNaN(date.getTime()) ? '' : date.toLocaleString();
  });
  const html = `${idle.icon ? iconHtml(idle.icon) : ''}${idle.strong ? `<strong>${escapeHtml(idle.strong)}</strong>` : ''}${escapeHtml(idle.text)}`;
  if (text.innerHTML !== html) text.innerHTML = html;
  text.className = `calibration-summary-text${idle.stale ? ' stale' : ''}${idle.fresh ? ' fresh-done' : ''}${!record ? ' muted' : ''}`;
  if (idle.title) text.title = idle.title;
  else text.removeAttribute('title');
}

function setCalibrateButton(btn, shown, action, label, disabled) {
  setHidden(btn, !shown);
  btn.dataset.action = action;
  setText(btn, label);
  btn.disabled = disabled;
}

// ----------------------------------------------------------------------------------------------- actions

async function runRowAction(btn, action, onFailure) {
  btn.disabled = true;
  try {
    const failure = await action();
    if (failure != null) {
      onFailure(failure);
      btn.disabled = false;
    }
  } catch (e) {
    onFailure(e.message);
    btn.disabled = false;
  }
}

async function setupAction(engine, modelId, btn) {
  const repair = btn.textContent.trim() === 'Repair';
  const url = repair ? `/api/mlx/provision/repair?${modelQuery(modelId)}` : `${engine.apiBase}/provision?${modelQuery(modelId)}`;
  await runRowAction(btn, async () => {
    const reply = await authedSend('POST', url);
    if (reply.status === 409) {
      showToast(escapeHtml((reply.body && typeof reply.body.error === 'string' && reply.body.error) || 'Setup is already in progress.'), 'warn');
    } else if (!reply.ok) {
      return replyErrorText(reply.body, reply.status);
    }
    await refreshLocalProvisionStatus(engine, modelId);
    startProvisionTimer(engine, modelId);
    return null;
  }, (error) => showToast(`${repair ? "Couldn't start the repair" : "Couldn't start setup"}: ${escapeHtml(error)}`, 'warn'));
}

async function cancelAction(engine, modelId, btn) {
  await runRowAction(btn, async () => {
    const reply = await authedSend('POST', `${engine.apiBase}/provision/cancel?${modelQuery(modelId)}`);
    if (!reply.ok) return replyErrorText(reply.body, reply.status);
    showToast('Setup cancelled.', 'route');
    await refreshLocalProvisionStatus(engine, modelId);
    return null;
  }, (error) => showToast(`Couldn't cancel: ${escapeHtml(error)}`, 'warn'));
}

async function loadAction(engine, modelId, btn) {
  const row = localRow(engine, modelId);
  const model = catalogModel(engine, modelId);
  let query = modelQuery(modelId);
  let reduced = null;
  if (localEl(row, 'context-select')) {
    const confirmed = btn.dataset.confirmedContext;
    if (confirmed == null) return;
    if (Number(confirmed) !== Number(model.context_length)) {
      reduced = Number(confirmed);
      query += `&context_override=${reduced}`;
    }
  }
  // A new attempt: the last failure leaves the row, and the same failure again is told again.
  showLoadFailure(row, null);
  localState(engine, modelId).lastToastedLoadError = null;
  await runRowAction(btn, async () => {
    const reply = await authedSend('POST', `${engine.apiBase}/server/start?${query}`);
    if (!reply.ok) return replyErrorText(reply.body, reply.status);
    // A Load that joined a start under way leaves that start's context as it began: the reply says so.
    if (reduced != null && reply.body?.joined) showToast(escapeHtml(reply.body.note), 'warn');
    else if (reduced != null) showToast(`Loading at a reduced context of ${reduced} tokens…`);
    await refreshLocalServerStatus(engine);
    startServerTimer(engine);
    return null;
  }, (error) => {
    showToast(`Couldn't start loading the model: ${escapeHtml(error)}`, 'warn');
    setText(localEl(row, 'server-status-text'), error);
    setHidden(localEl(row, 'server-progress'), false);
  });
}

async function offloadAction(engine, modelId, btn) {
  await runRowAction(btn, async () => {
    const reply = await authedSend('POST', `${engine.apiBase}/server/stop?${modelQuery(modelId)}`);
    if (!reply.ok) return `HTTP ${reply.status}`;
    await refreshLocalServerStatus(engine);
    // What the stop could not end (a Load's package install) is told in its note.
    if (reply.body?.note) showToast(escapeHtml(reply.body.note), 'warn');
    else showToast('Model stopped.');
    return null;
  }, (error) => showToast(`Couldn't stop the model: ${escapeHtml(error)}`, 'warn'));
}

// Starts or stops a calibration run; {ok, conflict, error}. Shared by the row button and the Manage dialog.
async function postCalibration(engine, modelId, stop) {
  const reply = await authedSend('POST', `${engine.apiBase}/calibrate${stop ? '/cancel' : ''}?${modelQuery(modelId)}`);
  if (reply.ok) return { ok: true };
  if (reply.status === 409) return { conflict: true };
  return { error: replyErrorText(reply.body, reply.status) };
}

async function calibrateAction(engine, modelId, btn) {
  const stop = btn.dataset.action === 'stop';
  btn.disabled = true;
  try {
    const result = await postCalibration(engine, modelId, stop);
    if (result.conflict) {
      showToast(stop ? 'Nothing to stop — that calibration already finished.' : 'Calibration is already running.', 'warn');
    } else if (result.error) {
      showToast(`${stop ? "Couldn't stop calibration" : "Couldn't start calibration"}: ${escapeHtml(result.error)}`, 'warn');
    } else if (stop) {
      showToast('Stopping calibration — finishing the probe already in flight.');
    }
  } catch (e) {
    showToast(`${stop ? "Couldn't stop calibration" : "Couldn't start calibration"}: ${escapeHtml(e.message)}`, 'warn');
  }
  btn.disabled = false;
  await refreshLocalCalibration(engine, modelId);
}

async function verifyVisionAction(engine, modelId, btn) {
  const alias = btn.dataset.claudeAlias;
  btn.disabled = true;
  btn.textContent = 'Checking…';
  try {
    const reply = await authedSend('POST', `/api/vision/${encodeURIComponent(alias)}/verify`);
    if (!reply.ok) throw new Error(replyErrorText(reply.body, reply.status));
    const model = catalogModel(engine, modelId);
    model.vision_verified = { ok: reply.body.ok, message: reply.body.message };
    localEl(localRow(engine, modelId), 'modality-chip-slot').innerHTML = modalityChipsHtml(model);
    showToast(reply.body.ok
      ? `<b>${escapeHtml(alias)}</b> vision confirmed working.`
      : `<b>${escapeHtml(alias)}</b> responded, but not with a coherent vision-grounded answer.`, reply.body.ok ? 'route' : 'warn');
    btn.remove();
  } catch (e) {
    showToast(`Couldn't check vision: ${escapeHtml(e.message)}`, 'warn');
    btn.disabled = false;
    btn.textContent = 'Verify vision';
  }
}

const ROW_ACTIONS = {
  'setup-btn': setupAction,
  'cancel-btn': cancelAction,
  'load-btn': loadAction,
  'stop-btn': offloadAction,
  'calibrate-btn': calibrateAction,
  'vision-verify-btn': verifyVisionAction,
  'manage-btn': (engine, modelId) => showModelModal(engine, modelId, localDisplayName(catalogModel(engine, modelId))),
};

function rowTarget(event) {
  const row = event.target.closest('[data-model-id]');
  if (!row) return null;
  return { row, engine: LOCAL_ENGINES[row.dataset.engine], modelId: row.dataset.modelId };
}

function onLocalRowClick(event) {
  const btn = event.target.closest('button[data-role]');
  const target = rowTarget(event);
  if (!btn || !target || btn.disabled) return;
  const action = ROW_ACTIONS[btn.dataset.role];
  if (action) action(target.engine, target.modelId, btn);
}

function onLocalRowChange(event) {
  const target = rowTarget(event);
  if (!target) return;
  const role = event.target.dataset.role;
  if (role === 'context-select') onContextSelectChange(target.engine, target.modelId, event.target);
  else if (role === 'effort-select' && event.target.dataset.claudeAlias) {
    saveReasoningEffortOverride(event.target.dataset.claudeAlias, event.target.value, event.target);
  }
}

// ------------------------------------------------------------------------------------------------- polls

// No route answers for several models at once, so a round asks for one model after the other; a model whose
// set-up is running has its own one-second poll and is left out.
async function refreshAllProvisionStatuses() {
  for (const engine of visibleLocalEngines()) {
    for (const model of localCatalog[engine.key]) {
      if (!localState(engine, model.id).provisionTimer) await refreshLocalProvisionStatus(engine, model.id);
    }
  }
}

// The server-status polls start once every row's set-up state is known: they only draw set-up rows.
function startLocalPolls() {
  startPoll(refreshModelLiveStatus, 5000);
  let first = true;
  startPoll(async () => {
    await refreshAllProvisionStatuses();
    if (!first) return;
    first = false;
    for (const engine of visibleLocalEngines()) {
      localServerPoll[engine.key] = startPoll(() => refreshLocalServerStatus(engine), 5000);
    }
  }, 5000);
}

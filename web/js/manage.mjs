// The Manage dialog of a set-up model: enable, Vadud1 target, reasoning cap, calibrate (loading first when
// needed), pin and delete on its General tab; the model's engine start flags on its Tuning tab.
import { loadBeforeCalibrateOutcome } from './calibration_text.mjs';
import { escapeHtml, formatBytes, replyErrorText } from './format.mjs';
import { iconHtml } from './icons.mjs';
import {
  EFFORT_LEVELS, EFFORT_SELECT_TITLE, HIDDEN_TUNING_FIELDS, TUNING_FIELD_HINTS, effortToastText,
  tuningControlKind, tuningFieldEquals, tuningOptionHintFor,
} from './tuning_fields.mjs';

const LOAD_THEN_CALIBRATE_LIMIT_MS = 10 * 60 * 1000;

function effortSelectHtml(role, current = '') {
  return `<select data-role="${role}" title="${escapeHtml(EFFORT_SELECT_TITLE)}">${EFFORT_LEVELS.map((l) =>
    `<option value="${l.value}"${l.value === (current || '') ? ' selected' : ''}>${escapeHtml(l.label)}</option>`).join('')}</select>`;
}

async function saveReasoningEffortOverride(alias, level, selectEl) {
  if (selectEl) selectEl.disabled = true;
  try {
    const reply = await authedSend('POST', `/api/models/${encodeURIComponent(alias)}/reasoning-effort`, { level: level || null });
    if (!reply.ok) throw new Error(replyErrorText(reply.body, reply.status));
    showToast(effortToastText(alias, level, escapeHtml), 'route');
  } catch (e) {
    showToast(`Couldn't save reasoning effort: ${escapeHtml(e.message)}`, 'warn');
  }
  if (selectEl) selectEl.disabled = false;
}

function switchHtml(role, on, disabled, extra = '') {
  return `<button type="button" class="switch${on ? ' on' : ''}" role="switch" aria-checked="${on}" data-role="${role}"${disabled ? ' disabled' : ''}${extra}><span class="knob"></span></button>`;
}

function settingRow(label, control, hintText, extra = '') {
  return `<div class="setting-row"><div class="setting-head"><span class="setting-label">${escapeHtml(label)}</span>${control}</div><p class="hint">${escapeHtml(hintText)}</p>${extra}</div>`;
}

// The run under way, filled from the calibration status while the dialog is open.
function calibrationProgressHtml() {
  return `<div class="modal-calibration-progress" data-role="modal-calibration-progress" role="status" hidden>
    <div class="calibration-bar" data-role="modal-calibration-bar" hidden><div class="bar-track"><div class="bar-fill" data-role="modal-calibration-bar-fill"></div></div><span class="bar-label" data-role="modal-calibration-bar-label"></span></div>
    <p data-role="modal-calibration-text"></p></div>`;
}

function generalTabHtml(m) {
  const alias = m.model.claude_alias;
  return settingRow('Enabled', switchHtml('modal-enabled-toggle', !m.model.disabled, false),
    'Available for real inference and client-side discovery. Turn off to immediately block it.')
    + settingRow('Vadud1', switchHtml('modal-vadud1-toggle', m.isVadud1, m.isVadud1, ` data-alias="${escapeHtml(alias)}"`),
      m.isVadud1
        ? "This is Vadud1's current target — claude-vadud1/vadud1 routes here. Turn on a different model's Vadud1 toggle to switch away."
        : "Make this model Vadud1's target — claude-vadud1/vadud1 will route here instead. Loads it first if it isn't already running.")
    + settingRow('Reasoning effort', effortSelectHtml('modal-effort-select', m.model.reasoning_effort_override), EFFORT_SELECT_TITLE)
    + settingRow('Calibrate', `<button type="button" class="btn small" data-role="modal-calibrate-btn" data-action="start">Calibrate</button>`,
      m.running
        ? "Measures this model's real prefill/decode speed on this machine — dispatches several real requests and can take a few minutes."
        : "Not running — this will load it first (same real RAM check as Load), then calibrate once it's ready.",
      calibrationProgressHtml())
    + settingRow('Pin', switchHtml('modal-pin-toggle', m.pinned, !m.running),
      m.running ? 'Exempt this model from automatic idle-unload and eviction while pinned.' : 'Only available while this model is running.')
    + settingRow('Delete', `<button type="button" class="btn small danger" data-role="modal-delete-btn"${m.running ? ' disabled' : ''}>Delete</button>`,
      m.running ? "Stop the model first — deleting its files while running isn't safe." : 'Frees the disk space this model uses. Getting it back means downloading it again.');
}

function tuningControlHtml(field, value, tuning) {
  const id = `tuning-f-${field}`;
  const kind = tuningControlKind(field, value, tuning.enum_values);
  if (kind === 'select') {
    const values = tuning.enum_values[field];
    const listed = values.includes(value);
    // A value the list does not hold (several techniques stacked) stays selectable as itself.
    const extra = !listed && value != null && value !== '' ? `<option value="${escapeHtml(value)}" selected>${escapeHtml(value)}</option>` : '';
    return `<select id="${id}" data-field="${field}" data-kind="select">${extra}${values.map((v) =>
      `<option value="${escapeHtml(v)}"${v === value ? ' selected' : ''}>${escapeHtml(v)}</option>`).join('')}</select>`;
  }
  if (kind === 'switch') {
    return `<button type="button" id="${id}" class="switch${value ? ' on' : ''}" role="switch" aria-checked="${!!value}" aria-label="${field}" data-field="${field}" data-kind="switch"><span class="knob"></span></button>`;
  }
  if (kind === 'number') {
    const max = tuning.numeric_bounds?.[field]?.max;
    return `<input type="number" id="${id}" data-field="${field}" data-kind="number" min="0" step="1"${max != null ? ` max="${max}"` : ''} value="${escapeHtml(value)}">`;
  }
  return `<input type="text" id="${id}" data-field="${field}" data-kind="text" value="${escapeHtml(value ?? '')}">`;
}

function tuningFieldRowHtml(field, tuning) {
  const value = tuning.effective[field];
  const hintText = field === 'llama_spec_type' ? tuningOptionHintFor(value) : TUNING_FIELD_HINTS[field];
  const overridden = tuning.override && tuning.override[field] != null;
  const info = hintText
    ? `<span class="info-icon" data-role="tuning-info" data-for="tuning-f-${field}" tabindex="0" title="${escapeHtml(hintText)}" aria-label="${escapeHtml(hintText)}">${iconHtml('info')}</span>` : '';
  return `<div class="tuning-row"><label for="tuning-f-${field}"><code>${escapeHtml(field)}</code>${info}${overridden ? '<span class="chip accent small">set for this model</span>' : ''}</label>${tuningControlHtml(field, value, tuning)}</div>`;
}

function tuningTabHtml(engine, tuning) {
  const keys = Object.keys(tuning.effective || {}).filter((k) => !HIDDEN_TUNING_FIELDS.has(k)).sort();
  let html = '<p class="hint">Spawn-time flags. Takes effect the next time this model is loaded.</p>';
  if (engine.key === 'llama' && tuning.mitigations?.['27148']?.engaged) {
    html += '<p class="note">This model’s engine version has a known issue that could let one conversation’s memory leak into another’s. Zorvane automatically turns off the conversation-memory settings below for it at load time, regardless of what they show here — you don’t need to change anything.</p>';
  }
  html += keys.length ? keys.map((k) => tuningFieldRowHtml(k, tuning)).join('') : '<p class="empty">This engine reports no tunable fields.</p>';
  return html;
}

function controlValue(el) {
  if (el.dataset.kind === 'switch') return el.getAttribute('aria-checked') === 'true';
  if (el.dataset.kind === 'number') return el.value === '' ? 0 : Number(el.value);
  return el.value;
}

function flipSwitch(el) {
  const on = el.getAttribute('aria-checked') !== 'true';
  el.setAttribute('aria-checked', String(on));
  el.classList.toggle('on', on);
  return on;
}

// The rows ("{engine key}:{model id}") whose dialog is open or on its way: a second press of Manage (a
// double-click, Enter pressed twice) while the dialog's details are still being read opens nothing more.
const manageDialogRows = new Set();
let manageDialogSerial = 0;

async function showModelModal(engine, modelId, displayName) {
  const row = `${engine.key}:${modelId}`;
  if (manageDialogRows.has(row)) return;
  manageDialogRows.add(row);
  let opened = false;
  try {
    const m = await readManagedModel(engine, modelId, displayName);
    if (m) {
      openModelModal(m, () => manageDialogRows.delete(row));
      opened = true;
    }
  } catch (e) {
    showToast(`Couldn't load model details: ${escapeHtml(e.message)}`, 'bad');
  } finally {
    if (!opened) manageDialogRows.delete(row);
  }
}

// What the dialog of a model shows, or null (with a toast saying why) when it can't be read.
async function readManagedModel(engine, modelId, displayName) {
  const q = `model_id=${encodeURIComponent(modelId)}`;
  const [tuningReply, catalog, server, vadud1] = await Promise.all([
    authedSend('GET', `${engine.apiBase}/tuning/model?${q}`).catch((e) => ({ ok: false, error: e.message })),
    fetchLocalCatalog(engine),
    modelServerStatus(engine, modelId),
    authedSend('GET', '/api/vadud1/status').catch(() => null),
  ]);
  if (!tuningReply.ok) {
    showToast(`Couldn't load model details: ${escapeHtml(tuningReply.error || replyErrorText(tuningReply.body, tuningReply.status))}`, 'bad');
    return null;
  }
  const model = (catalog || []).find((m) => m.id === modelId);
  if (!model) {
    showToast('Model not found — refresh and try again.', 'warn');
    return null;
  }
  // The engine's model list keeps a model whose instance failed: only the instance's state says it runs.
  const isRunning = server?.state === 'running';
  const activeAlias = vadud1?.ok ? vadud1.body?.active_claude_alias : null;
  return {
    engine, modelId, model, name: displayName || modelId, tuning: tuningReply.body, running: isRunning,
    pinned: isRunning && !!server.pinned,
    isVadud1: !!activeAlias && activeAlias === model.claude_alias,
  };
}

// The toasts lie over the Manage dialogs and let their clicks through while any of them is open.
function syncToastsWithManageDialogs() {
  setToastsOverDialog(document.querySelector('.manage-backdrop') !== null);
}

// The open Manage dialog of that model, or null.
function manageBackdropOf(engine, modelId) {
  return [...document.querySelectorAll('.manage-backdrop')]
    .find((b) => b.dataset.calEngine === engine.key && b.dataset.calModelId === modelId) || null;
}

// `closed` runs once the dialog has gone. A dialog that fails to open leaves nothing on the page.
function openModelModal(m, closed) {
  const opener = document.activeElement;
  const backdrop = document.createElement('div');
  backdrop.className = 'modal-backdrop manage-backdrop';
  backdrop.dataset.calEngine = m.engine.key;
  backdrop.dataset.calModelId = m.modelId;
  manageDialogSerial += 1;
  const titleId = `model-modal-title-${manageDialogSerial}`;
  backdrop.innerHTML = `<div class="modal-box model-modal" role="dialog" aria-modal="true" aria-labelledby="${titleId}">
    <h3 id="${titleId}">${escapeHtml(m.name)}</h3>
    <div class="seg-tabs" role="tablist" data-role="model-modal-tabs" aria-label="${escapeHtml(`${m.name} sections`)}">
      <button type="button" role="tab" class="seg active" aria-selected="true" tabindex="0" data-tab="general">General</button>
      <button type="button" role="tab" class="seg" aria-selected="false" tabindex="-1" data-tab="tuning">Tuning</button>
    </div>
    <div class="modal-tab-body" data-tab-body="general">${generalTabHtml(m)}</div>
    <div class="modal-tab-body" data-tab-body="tuning" hidden>${tuningTabHtml(m.engine, m.tuning)}</div>
    <p class="tuning-error" data-role="tuning-error" hidden></p>
    <div class="modal-actions" data-actions="general"><button type="button" class="btn" data-role="modal-close">Close</button></div>
    <div class="modal-actions" data-actions="tuning" hidden>
      <button type="button" class="btn ghost" data-role="tuning-clear" title="Clears this model's saved overrides -- it falls back to the catalog and global tuning, not to a fixed factory default."${Object.keys(m.tuning.override || {}).length ? '' : ' disabled'}>Clear override</button>
      <span class="spacer"></span>
      <button type="button" class="btn" data-role="tuning-cancel">Cancel</button>
      <button type="button" class="btn primary" data-role="tuning-save" disabled>Save</button>
    </div></div>`;
  const box = backdrop.querySelector('.modal-box');
  const el = (role) => box.querySelector(`[data-role="${role}"]`);
  let stopPassingOver = () => {};
  const close = () => {
    if (!backdrop.isConnected) return;
    document.removeEventListener('keydown', onKey, true);
    stopPassingOver();
    backdrop.remove();
    syncToastsWithManageDialogs();
    closed();
    if (opener && typeof opener.focus === 'function') opener.focus();
  };
  // Keys are the business of the dialog on top: another Manage dialog or a confirmation may lie over this one.
  const onKey = (event) => {
    if (!backdrop.isConnected || [...document.querySelectorAll('.modal-backdrop')].at(-1) !== backdrop) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      close();
      return;
    }
    if (event.key !== 'Tab') return;
    const focusables = [...box.querySelectorAll('button, select, input, [tabindex="0"]')]
      .filter((f) => !f.disabled && f.offsetParent !== null);
    if (!box.contains(document.activeElement)) {
      event.preventDefault();
      focusables[0]?.focus();
      return;
    }
    trapTab(event, focusables);
  };
  const selectTab = (tab) => {
    const name = tab.dataset.tab;
    for (const t of box.querySelectorAll('[role="tab"]')) {
      t.classList.toggle('active', t === tab);
      t.setAttribute('aria-selected', String(t === tab));
    }
    for (const body of box.querySelectorAll('[data-tab-body]')) body.hidden = body.dataset.tabBody !== name;
    for (const actions of box.querySelectorAll('[data-actions]')) actions.hidden = actions.dataset.actions !== name;
    el('tuning-error').hidden = true;
  };
  rovingTabs(el('model-modal-tabs'), selectTab);
  const refreshSaveState = () => {
    const dirty = [...box.querySelectorAll('[data-field]')].some((c) => !tuningFieldEquals(m.tuning.effective[c.dataset.field], controlValue(c)));
    el('tuning-save').disabled = !dirty;
  };
  const tuningBody = box.querySelector('[data-tab-body="tuning"]');
  tuningBody.addEventListener('input', refreshSaveState);
  tuningBody.addEventListener('change', (event) => {
    if (event.target.dataset.field === 'llama_spec_type') {
      const info = tuningBody.querySelector('[data-for="tuning-f-llama_spec_type"]');
      const text = tuningOptionHintFor(event.target.value);
      info.title = text;
      info.setAttribute('aria-label', text);
    }
    refreshSaveState();
  });
  tuningBody.addEventListener('click', (event) => {
    const info = event.target.closest('[data-role="tuning-info"]');
    if (info) {
      event.preventDefault();
      document.getElementById(info.dataset.for)?.focus();
      return;
    }
    const sw = event.target.closest('[data-kind="switch"]');
    if (sw) {
      flipSwitch(sw);
      refreshSaveState();
    }
  });
  box.addEventListener('click', (event) => {
    const target = event.target.closest('[data-role]');
    if (!target || target.disabled) return;
    const handler = MODAL_ACTIONS[target.dataset.role];
    if (handler) handler(m, target, { close, el, box });
  });
  box.addEventListener('change', (event) => {
    if (event.target.dataset.role === 'modal-effort-select') {
      saveReasoningEffortOverride(m.model.claude_alias, event.target.value, event.target);
    }
  });
  backdrop.addEventListener('click', (event) => {
    if (event.target === backdrop) close();
  });
  refreshSaveState();
  document.body.appendChild(backdrop);
  try {
    document.addEventListener('keydown', onKey, true);
    // The second click of a double-click on Manage, or on the Delete of a confirmation over this dialog, lands here.
    stopPassingOver = passOverOtherPresses(backdrop);
    syncToastsWithManageDialogs();
    refreshLocalCalibration(m.engine, m.modelId);
    box.querySelector('[role="tab"]').focus();
  } catch (e) {
    close();
    throw e;
  }
}

async function toggleEnabled(m, sw) {
  const alias = m.model.claude_alias;
  const disabling = sw.getAttribute('aria-checked') === 'true';
  sw.disabled = true;
  try {
    const reply = await authedSend('POST', `/api/models/${encodeURIComponent(alias)}/${disabling ? 'disable' : 'enable'}`);
    if (!reply.ok) throw new Error(`${disabling ? 'disable' : 'enable'} failed (${reply.status})`);
    flipSwitch(sw);
    const fresh = await fetchLocalCatalog(m.engine);
    if (fresh) localCatalog[m.engine.key] = fresh;
    const row = (fresh || []).find((r) => r.id === m.modelId) || { ...m.model, disabled: disabling };
    applyLocalDisabledState(m.engine, m.modelId, row);
    if (disabling) {
      const streams = Number(reply.body?.activeStreams) || 0;
      if (streams > 0) showKillStreamModal(alias, streams);
      else showToast(`<b>${escapeHtml(alias)}</b> disabled — blocked from real inference.`, 'warn');
    } else {
      showToast(`<b>${escapeHtml(alias)}</b> enabled — reachable again.`, 'route');
    }
  } catch (e) {
    showToast(`Couldn't ${disabling ? 'disable' : 'enable'} ${escapeHtml(alias)}: ${escapeHtml(e.message)}`, 'warn');
  }
  sw.disabled = false;
}

async function toggleVadud1(m, sw) {
  if (sw.getAttribute('aria-checked') === 'true') return;
  sw.disabled = true;
  try {
    await vadud1DoSwitch(m.model.claude_alias, false);
  } finally {
    sw.disabled = false;
  }
}

async function modalCalibrate(m, btn, ui) {
  btn.dataset.busy = 'true';
  btn.disabled = true;
  const done = () => {
    delete btn.dataset.busy;
    btn.disabled = false;
  };
  try {
    if (btn.dataset.action === 'stop') {
      const result = await postCalibration(m.engine, m.modelId, true);
      if (result.conflict) showToast('Nothing to stop — that calibration already finished.', 'warn');
      else if (result.error) showToast(`Couldn't stop calibration: ${escapeHtml(result.error)}`, 'warn');
      else showToast('Stopping calibration — finishing the probe already in flight.');
      done();
      await refreshLocalCalibration(m.engine, m.modelId);
      return;
    }
    const go = await showConfirmModal({
      title: 'Free up memory first',
      message: '<p>Calibration measures this model at several real context depths, and records whatever speed the machine can give it right now.</p><p>Close other loaded models and memory-heavy apps before starting — otherwise it saves a slow result, and Zorvane uses that number for context sizing and the speed badge until you run it again.</p><p>Takes a few minutes and uses the GPU heavily.</p>',
      confirmLabel: 'Start calibration',
      cancelLabel: 'Cancel',
    });
    if (!go) {
      done();
      return;
    }
    if (!m.running) {
      const before = await modelServerStatus(m.engine, m.modelId);
      const reply = await authedSend('POST', `${m.engine.apiBase}/server/start?model_id=${encodeURIComponent(m.modelId)}`);
      if (!reply.ok) throw new Error(replyErrorText(reply.body, reply.status));
      showToast(`Loading ${escapeHtml(m.name)} — will calibrate automatically once it's ready. Watch its row for progress.`);
      startServerTimer(m.engine);
      ui.close();
      waitForRunningThenCalibrate(m.engine, m.modelId, m.name, before);
      done();
      return;
    }
    const result = await postCalibration(m.engine, m.modelId, false);
    if (result.conflict) showToast('A calibration run is already in progress for this model.', 'warn');
    else if (result.error) throw new Error(result.error);
    else showToast('Calibration started — this can take a few minutes.');
    await refreshLocalCalibration(m.engine, m.modelId);
  } catch (e) {
    showToast(`Couldn't calibrate: ${escapeHtml(e.message)}`, 'warn');
  }
  done();
}

function syncModalCalibrateButton(engine, modelId, status, record, lastFailure) {
  const backdrop = manageBackdropOf(engine, modelId);
  if (!backdrop) return;
  const btn = backdrop.querySelector('[data-role="modal-calibrate-btn"]');
  if (!btn || btn.dataset.busy) return;
  const running = status?.step === 'running';
  btn.disabled = running && !!status.cancelling;
  btn.dataset.action = running ? 'stop' : 'start';
  if (running) btn.textContent = status.cancelling ? 'Stopping…' : 'Stop calibration';
  else btn.textContent = record ? 'Recalibrate' : lastFailure ? 'Retry calibration' : 'Calibrate';
}

// Shows the running calibration's bar ({pct, label}, or null) and text in the open dialog of that model; a null
// text hides them.
function syncModalCalibrationProgress(engine, modelId, bar, text) {
  const backdrop = manageBackdropOf(engine, modelId);
  if (!backdrop) return;
  const box = backdrop.querySelector('[data-role="modal-calibration-progress"]');
  if (!box) return;
  const part = (role) => box.querySelector(`[data-role="${role}"]`);
  setHidden(box, text == null);
  if (text == null) return;
  setText(part('modal-calibration-text'), text);
  setHidden(part('modal-calibration-bar'), !bar);
  if (!bar) return;
  part('modal-calibration-bar-fill').style.width = `${bar.pct}%`;
  setText(part('modal-calibration-bar-label'), bar.label);
}

async function togglePin(m, sw) {
  if (!m.running) return;
  const pick = localRunningPick[m.engine.key].get(m.modelId);
  if (!pick) {
    showToast("Couldn't find this model's real alias — refresh and try again.", 'warn');
    return;
  }
  const unpinning = sw.getAttribute('aria-checked') === 'true';
  sw.disabled = true;
  try {
    const reply = await authedSend('POST', `/api/models/${encodeURIComponent(pick.alias)}/${unpinning ? 'unpin' : 'pin'}`);
    if (!reply.ok) throw new Error(replyErrorText(reply.body, reply.status));
    flipSwitch(sw);
    showToast(unpinning ? 'Unpinned — eligible for automatic idle-unload/eviction again.' : 'Pinned — exempt from automatic idle-unload and eviction.');
    refreshLocalServerStatus(m.engine);
  } catch (e) {
    showToast(`${unpinning ? "Couldn't unpin the model" : "Couldn't pin the model"}: ${escapeHtml(e.message)}`, 'warn');
  }
  sw.disabled = false;
}

async function deleteModel(m, btn, ui) {
  if (m.running) return;
  const current = catalogModel(m.engine, m.modelId);
  const size = current ? formatBytes(current.size_bytes) : 'some';
  const go = await showConfirmModal({
    title: `Delete ${m.name}?`,
    message: `This frees ~${escapeHtml(size)} of disk space. Getting it back means downloading it again from Hugging Face.`,
    confirmLabel: 'Delete',
  });
  if (!go) return;
  btn.disabled = true;
  try {
    const reply = await authedSend('DELETE', `${m.engine.apiBase}/provision?model_id=${encodeURIComponent(m.modelId)}`);
    if (!reply.ok) throw new Error(replyErrorText(reply.body, reply.status));
    await refreshLocalProvisionStatus(m.engine, m.modelId);
    showToast(`Deleted — ${escapeHtml(m.name)} and its environment are gone; ~${escapeHtml(size)} freed.`);
    ui.close();
  } catch (e) {
    showToast(`Couldn't delete: ${escapeHtml(e.message)}`, 'warn');
    btn.disabled = false;
  }
}

function showTuningError(ui, text) {
  const line = ui.el('tuning-error');
  line.textContent = text;
  line.hidden = false;
}

async function saveTuning(m, btn, ui) {
  btn.disabled = true;
  ui.el('tuning-error').hidden = true;
  const patch = {};
  for (const c of ui.box.querySelectorAll('[data-field]')) patch[c.dataset.field] = controlValue(c);
  try {
    const reply = await authedSend('POST', `${m.engine.apiBase}/tuning/model?model_id=${encodeURIComponent(m.modelId)}`, patch);
    if (!reply.ok) {
      const errors = Array.isArray(reply.body?.errors) ? reply.body.errors.join('; ') : `Couldn't save (HTTP ${reply.status})`;
      showTuningError(ui, errors);
      btn.disabled = false;
      return;
    }
    ui.close();
    if (reply.body?.warning) showToast(`Tuning applied, but ${escapeHtml(reply.body.warning)}`, 'warn');
    else showToast('Tuning saved. Takes effect the next time this model is loaded.', 'ok');
  } catch (e) {
    showTuningError(ui, `Couldn't save: ${e.message}`);
    btn.disabled = false;
  }
}

async function clearTuning(m, btn, ui) {
  btn.disabled = true;
  try {
    const reply = await authedSend('DELETE', `${m.engine.apiBase}/tuning/model?model_id=${encodeURIComponent(m.modelId)}`);
    if (!reply.ok) throw new Error(`HTTP ${reply.status}`);
    ui.close();
    showToast('Per-model tuning cleared — this model falls back to the catalog and global settings.', 'ok');
  } catch (e) {
    showTuningError(ui, `Couldn't reset: ${e.message}`);
    btn.disabled = false;
  }
}

const MODAL_ACTIONS = {
  'modal-enabled-toggle': (m, t) => toggleEnabled(m, t),
  'modal-vadud1-toggle': (m, t) => toggleVadud1(m, t),
  'modal-calibrate-btn': modalCalibrate,
  'modal-pin-toggle': (m, t) => togglePin(m, t),
  'modal-delete-btn': deleteModel,
  'tuning-save': saveTuning,
  'tuning-clear': clearTuning,
  'tuning-cancel': (m, t, ui) => ui.close(),
  'modal-close': (m, t, ui) => ui.close(),
};

function showKillStreamModal(alias, n) {
  const opener = document.activeElement;
  const plural = n > 1;
  const backdrop = document.createElement('div');
  backdrop.className = 'modal-backdrop';
  const titleId = `kill-title-${Date.now()}`;
  backdrop.innerHTML = `<div class="modal-box confirm-box" role="alertdialog" aria-modal="true" aria-labelledby="${titleId}">
    <h3 id="${titleId}">${plural ? 'Responses still in flight' : 'Response still in flight'}</h3>
    <div class="modal-message">This model has <b>${n}</b> ${plural ? 'responses' : 'response'} still in flight (streaming or not). Wait for ${plural ? 'them' : 'it'} to finish, or abort now?</div>
    <div class="modal-actions"><button type="button" class="btn" data-role="wait">Wait</button><button type="button" class="btn danger" data-role="abort">Abort</button></div></div>`;
  const wait = backdrop.querySelector('[data-role="wait"]');
  const abort = backdrop.querySelector('[data-role="abort"]');
  const stopPassingOver = passOverOtherPresses(backdrop);
  const close = () => {
    document.removeEventListener('keydown', onKey, true);
    stopPassingOver();
    backdrop.remove();
    if (opener && typeof opener.focus === 'function') opener.focus();
  };
  const onKey = (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      close();
    } else {
      trapTab(event, [wait, abort]);
    }
  };
  wait.addEventListener('click', close);
  backdrop.addEventListener('click', (event) => { if (event.target === backdrop) close(); });
  abort.addEventListener('click', async () => {
    abort.disabled = true;
    try {
      const reply = await authedSend('POST', `/api/models/${encodeURIComponent(alias)}/abort-streams`);
      if (!reply.ok) throw new Error(`abort failed (${reply.status})`);
      const count = reply.body?.abortedStreams ?? n;
      showToast(`Aborted ${escapeHtml(count)} in-flight ${plural ? 'responses' : 'response'} for <b>${escapeHtml(alias)}</b>.`, 'warn');
    } catch (e) {
      showToast(`Couldn't abort in-flight responses for ${escapeHtml(alias)}: ${escapeHtml(e.message)}`, 'warn');
    }
    close();
  });
  document.addEventListener('keydown', onKey, true);
  document.body.appendChild(backdrop);
  wait.focus();
}

// The model's entry in its engine's status list, or null when it has none or the list can't be read.
async function modelServerStatus(engine, modelId) {
  try {
    const reply = await authedSend('GET', `${engine.apiBase}/server/status/all`);
    return reply.ok && Array.isArray(reply.body) ? reply.body.find((s) => s.model_id === modelId) || null : null;
  } catch {
    return null;
  }
}

async function waitForRunningThenCalibrate(engine, modelId, name, before) {
  const asked = Date.now();
  const deadline = asked + LOAD_THEN_CALIBRATE_LIMIT_MS;
  let error = null;
  let running = false;
  while (Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const outcome = loadBeforeCalibrateOutcome(await modelServerStatus(engine, modelId), before, Date.now() - asked);
    if (outcome === 'running') {
      running = true;
      break;
    }
    if (outcome) {
      error = outcome.error;
      break;
    }
  }
  if (!running) {
    showToast(`Couldn't auto-calibrate ${escapeHtml(name)}: ${escapeHtml(error || 'timed out waiting for it to finish loading')}.`, 'warn');
    return;
  }
  try {
    const result = await postCalibration(engine, modelId, false);
    if (result.conflict) showToast('A calibration run is already in progress for this model.', 'warn');
    else if (result.error) throw new Error(result.error);
    else showToast(`${escapeHtml(name)} is ready — calibration started.`);
    await refreshLocalCalibration(engine, modelId);
  } catch (e) {
    showToast(`Couldn't start calibration: ${escapeHtml(e.message)}`, 'warn');
  }
}

// The Settings view: load, fill, range checks and guardrail marks, Save and Reset of the guard settings, the
// four switches that save at once, its tabs, and the catalog-check widget of the Local Models view.
import { escapeHtml } from './format.mjs';
import { iconHtml } from './icons.mjs';
import { SETTINGS_SWITCHES, buildSettingsPatch, rangeMessage, settingsViewHtml, unexposedSettings } from './settings_fields.mjs';

let settingsDefaults = {};
let settingsActiveTab = 'general';
const stEl = (id) => document.getElementById(id);

function settingsFieldInputs() {
  return [...stEl('block-settings').querySelectorAll('input[id^="set-"]')]
    .filter((input) => input.type === 'number' || input.type === 'checkbox')
    .map((input) => ({ field: input.id.slice(4), input, isBool: input.type === 'checkbox' }));
}

function settingsFieldLabel(field) {
  const label = document.querySelector(`#block-settings label[for="set-${field}"]`);
  if (!label) return field;
  const copy = label.cloneNode(true);
  copy.querySelector('.guardrail-tag')?.remove();
  return copy.textContent.trim() || field;
}

function renderSettingsTabs() {
  for (const tab of stEl('settings-tabs').querySelectorAll('[role="tab"]')) {
    const active = tab.dataset.tab === settingsActiveTab;
    tab.classList.toggle('active', active);
    tab.setAttribute('aria-selected', String(active));
    tab.tabIndex = active ? 0 : -1;
  }
  for (const panel of document.querySelectorAll('#block-settings .settings-tab-panel')) {
    panel.hidden = panel.id !== `settings-panel-${settingsActiveTab}`;
  }
}

function activateSettingsTab(tab) {
  settingsActiveTab = tab.dataset.tab;
  renderSettingsTabs();
  if (settingsActiveTab === 'storage') refreshDiskUsage();
}

function renderUnexposedSettings(settings) {
  const inputs = new Set(settingsFieldInputs().map((f) => f.field));
  const rows = unexposedSettings(settings, inputs);
  stEl('settings-unexposed').hidden = rows.length === 0;
  stEl('settings-unexposed-list').innerHTML = rows.map((r) => `<div class="unexposed-row"><code>${escapeHtml(r.name)}</code><span class="status-pill">${escapeHtml(r.value)}</span></div>`).join('');
}

function fillSettingsForm(settings) {
  for (const { field, input, isBool } of settingsFieldInputs()) {
    if (!Object.prototype.hasOwnProperty.call(settings, field)) {
      input.disabled = true;
      continue;
    }
    input.disabled = false;
    if (isBool) {
      input.checked = !!settings[field];
    } else {
      input.value = String(settings[field]);
      input.dispatchEvent(new Event('input'));
    }
  }
  renderUnexposedSettings(settings);
  renderLocalPrimeYieldSwitch();
  renderMlxSpeculativeSwitch();
  renderVadud1Switches();
  updateOverviewModelReadiness();
}

function renderSettingsErrors(lines) {
  stEl('settings-errors').innerHTML = lines.length
    ? `<p class="hint warn-hint">${iconHtml('triangle-alert')}<span>${lines.map(escapeHtml).join('<br>')}</span></p>` : '';
}

// Marks a number field that fails its own min, max or step; never blocks Save.
function wireValidation(input) {
  const hint = stEl(`hint-${input.id}`);
  const own = hint.innerHTML;
  const check = () => {
    const bad = input.value !== '' && !input.checkValidity();
    input.classList.toggle('has-error', bad);
    if (bad) input.setAttribute('aria-invalid', 'true');
    else input.removeAttribute('aria-invalid');
    hint.classList.toggle('error', bad);
    const html = bad ? `${iconHtml('triangle-alert')}${escapeHtml(rangeMessage(input.min, input.max))}` : own;
    if (hint.innerHTML !== html) hint.innerHTML = html;
  };
  input.addEventListener('input', check);
  input.addEventListener('blur', check);
}

function renderGuardrailOverDefault(group) {
  const input = group.querySelector('input');
  const line = group.querySelector('.guardrail-over');
  const def = settingsDefaults[input.id.slice(4)];
  const value = input.value === '' ? NaN : Number(input.value);
  line.textContent = typeof def === 'number' && Number.isFinite(value) && value > def
    ? `Above the default ${def.toLocaleString()} — this guardrail is looser.` : '';
}

function markGuardrailFields() {
  for (const group of document.querySelectorAll('#block-settings .field-group.guardrail')) {
    const input = group.querySelector('input');
    const hint = group.querySelector('.hint');
    if (!hint.id) hint.id = `hint-${input.id}`;
    input.setAttribute('aria-describedby', hint.id);
    group.querySelector('label').insertAdjacentHTML('beforeend', ' <span class="guardrail-tag" role="note">Guardrail</span>');
    group.insertAdjacentHTML('beforeend', '<p class="guardrail-over" aria-live="polite"></p>');
    input.addEventListener('input', () => renderGuardrailOverDefault(group));
  }
}

function renderAllGuardrailLines() {
  for (const group of document.querySelectorAll('#block-settings .field-group.guardrail')) renderGuardrailOverDefault(group);
}

function disableSettingsUntilLoaded() {
  for (const { input } of settingsFieldInputs()) input.disabled = true;
}

async function loadSettings() {
  disableSettingsUntilLoaded();
  try {
    const settings = await authedJson('/api/settings', 'Settings');
    if (!settings) {
      showToast("Couldn't load settings — try reloading the page.", 'warn');
      return;
    }
    fillSettingsForm(settings);
    settingsDefaults = (await authedJson('/api/settings/defaults', 'Settings defaults').catch(() => null)) || {};
    renderAllGuardrailLines();
  } catch (e) {
    showToast(`Couldn't load settings: ${escapeHtml(e.message)}`, 'warn');
  }
}

async function saveSettings(btn) {
  const fields = settingsFieldInputs().map(({ field, input, isBool }) => ({
    field, isBool, disabled: input.disabled, checked: input.checked, value: input.value, userEdited: input.dataset.userEdited === 'true',
  }));
  const { patch, invalid } = buildSettingsPatch(fields);
  if (invalid) {
    showToast(`"${escapeHtml(settingsFieldLabel(invalid))}" must be a number.`, 'warn');
    return;
  }
  if (!Object.keys(patch).length) {
    showToast("Settings haven't loaded yet.", 'warn');
    return;
  }
  btn.disabled = true;
  renderSettingsErrors([]);
  try {
    const reply = await authedSend('POST', '/api/settings', patch);
    const body = reply.body && typeof reply.body === 'object' ? reply.body : {};
    if (!reply.ok) {
      renderSettingsErrors(Array.isArray(body.errors) ? body.errors.map(String) : [`Save failed (${reply.status})`]);
      showToast("Couldn't save — see the error(s) below the fields.", 'warn');
    } else {
      fillSettingsForm(body);
      showToast('Settings saved.', 'route');
    }
  } catch (e) {
    showToast(`Couldn't save settings: ${escapeHtml(e.message)}`, 'warn');
  }
  btn.disabled = false;
}

async function resetSettings(btn) {
  if (!confirm("Reset all Settings to their defaults?\n\nThis reverts every field on this page, including timeouts and dispatch-rate caps for every backend — since Save and Reset act on the full field list.")) return;
  btn.disabled = true;
  try {
    const reply = await authedSend('POST', '/api/settings/reset');
    if (!reply.ok) throw new Error(`reset failed (${reply.status})`);
    renderSettingsErrors([]);
    // A reset puts the machine's own numbers back: none of them is the user's choice any more.
    for (const { input } of settingsFieldInputs()) delete input.dataset.userEdited;
    fillSettingsForm(reply.body || {});
    showToast('Settings reset to defaults.', 'route');
  } catch (e) {
    showToast(`Couldn't reset settings: ${escapeHtml(e.message)}`, 'warn');
  }
  btn.disabled = false;
}

// ----------------------------------------------------------------------------------------------- switches

function renderSwitch(key) {
  const s = SETTINGS_SWITCHES[key];
  const checkbox = stEl(`set-${s.field}`);
  const button = stEl(s.button);
  button.classList.toggle('on', checkbox.checked);
  button.setAttribute('aria-checked', String(checkbox.checked));
}

function renderLocalPrimeYieldSwitch() {
  renderSwitch('local-prime-yield');
}

function renderMlxSpeculativeSwitch() {
  renderSwitch('mlx-speculative');
}

function syncVadud1AutoUnloadEnabledState() {
  stEl('vadud1-auto-unload-row').hidden = !stEl('set-vadud1_auto_load_enabled').checked;
}

function renderVadud1Switches() {
  renderSwitch('vadud1-auto-load');
  renderSwitch('vadud1-auto-unload');
  syncVadud1AutoUnloadEnabledState();
}

async function postSwitch(key, repaint) {
  const s = SETTINGS_SWITCHES[key];
  const checkbox = stEl(`set-${s.field}`);
  const before = checkbox.checked;
  checkbox.checked = !before;
  repaint();
  try {
    const reply = await authedSend('POST', '/api/settings', { [s.field]: checkbox.checked });
    if (!reply.ok) {
      const body = reply.body || {};
      const text = Array.isArray(body.errors) ? body.errors.join('; ') : (body.error?.message || `HTTP ${reply.status}`);
      throw new Error(text);
    }
    showToast(checkbox.checked ? s.on : s.off);
  } catch (e) {
    checkbox.checked = before;
    repaint();
    showToast(`Couldn't save that: ${escapeHtml(e.message)}`, 'warn');
  }
}

function postBoolSettingImmediately(key, repaint) {
  if (stEl(`set-${SETTINGS_SWITCHES[key].field}`).disabled) return;
  postSwitch(key, repaint);
}

function postVadud1Switch(key) {
  postSwitch(key, renderVadud1Switches);
}

// ------------------------------------------------------------------------------------ catalog check widget

function renderAdapterManifestStatus(result) {
  const status = stEl('adapter-manifest-check-status');
  if (!result) {
    status.textContent = '';
    return;
  }
  const when = new Date(result.checked_at_ms).toLocaleString();
  const applied = Array.isArray(result.applied_ids) ? result.applied_ids.length : 0;
  const rejected = Array.isArray(result.rejected) ? result.rejected.length : 0;
  if (!result.reached_endpoint) status.textContent = `Last check failed (${when}): ${result.error || 'unreachable'}`;
  else if (!applied && !rejected) status.textContent = `Checked ${when} — nothing new.`;
  else {
    const parts = [applied ? `${applied} updated` : null, rejected ? `${rejected} skipped` : null].filter(Boolean);
    status.textContent = `Checked ${when} — ${parts.join(', ')}.`;
  }
}

async function loadAdapterManifestStatus() {
  try {
    const res = await fetch('/api/adapter-manifest/status');
    if (res.ok) renderAdapterManifestStatus((await res.json()).result);
  } catch {
    // Nothing to show.
  }
}

// A build without an update service answers the check with this status and says so; the page shows those words
// as they stand, under the button and in a toast.
const CATALOG_UPDATES_UNAVAILABLE = 501;

function toastAdapterManifestCheck(result) {
  const applied = Array.isArray(result.applied_ids) ? result.applied_ids.length : 0;
  const rejected = Array.isArray(result.rejected) ? result.rejected.length : 0;
  if (!result.reached_endpoint) showToast(`Catalog check failed: ${escapeHtml(result.error || 'unreachable')}`, 'warn');
  else if (applied || rejected) showToast(`Catalog check: ${applied} updated, ${rejected} skipped.`, 'route');
  else showToast('Catalog check: nothing new.', 'route');
}

async function checkAdapterManifest(btn) {
  btn.disabled = true;
  try {
    const reply = await authedSend('POST', '/api/adapter-manifest/check');
    const body = reply.body || {};
    if (reply.status === CATALOG_UPDATES_UNAVAILABLE && typeof body.error === 'string') {
      stEl('adapter-manifest-check-status').textContent = body.error;
      showToast(escapeHtml(body.error));
    } else {
      if (!reply.ok) throw new Error(body.error?.message || (typeof body.error === 'string' && body.error) || `check failed (${reply.status})`);
      renderAdapterManifestStatus(body);
      toastAdapterManifestCheck(body);
    }
  } catch (e) {
    showToast(`Couldn't check for catalog updates: ${escapeHtml(e.message)}`, 'warn');
  }
  btn.disabled = false;
}

// The markup goes in first: the Vadud1 card wires both of its pickers when it starts.
function renderSettingsView() {
  stEl('settings-view').innerHTML = settingsViewHtml();
}

function wireSettings() {
  rovingTabs(stEl('settings-tabs'), activateSettingsTab);
  renderSettingsTabs();
  for (const input of document.querySelectorAll('#block-settings .field-group input[type="number"][min]')) {
    wireValidation(input);
    // Only the user's own typing marks a field; the fills fire synthetic events.
    input.addEventListener('input', (event) => { if (event.isTrusted) input.dataset.userEdited = 'true'; });
  }
  markGuardrailFields();
  stEl('settings-save-btn').addEventListener('click', (event) => saveSettings(event.currentTarget));
  stEl('settings-reset-btn').addEventListener('click', (event) => resetSettings(event.currentTarget));
  stEl('local-prime-yield-toggle').addEventListener('click', () => postBoolSettingImmediately('local-prime-yield', renderLocalPrimeYieldSwitch));
  stEl('mlx-speculative-toggle').addEventListener('click', () => postBoolSettingImmediately('mlx-speculative', renderMlxSpeculativeSwitch));
  stEl('vadud1-auto-load-toggle').addEventListener('click', () => postVadud1Switch('vadud1-auto-load'));
  stEl('vadud1-auto-unload-toggle').addEventListener('click', () => postVadud1Switch('vadud1-auto-unload'));
  stEl('adapter-manifest-check-btn').addEventListener('click', (event) => checkAdapterManifest(event.currentTarget));
  loadSettings();
  loadAdapterManifestStatus();
}

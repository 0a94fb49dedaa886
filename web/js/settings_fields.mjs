// The Settings view's markup: its three tabs with every guard setting's input (id "set-" and the setting's
// name), the immediate switches, the Vadud1 picker's second instance and the Storage panel. The page reads the
// field list back from these inputs, so this is the only place the fields are written down. Pure functions.
import { iconHtml } from './icons.mjs';

// Members with no control that are not listed as "not configurable" either.
export const SETTINGS_INTERNAL_FIELDS = new Set([
  'autoload_enabled', 'autoload_wait_secs', 'local_backend_probation_cooldown_secs', 'local_backend_probation_max_attempts',
]);

const secs = (field, label, hint) => ({ field, label, hint, min: 1, max: 86400, step: 1, unit: 'sec' });

export const GENERAL_FIELDS = [
  secs('inference_chat_overall_secs', 'Chat request — overall (seconds)', 'How long to wait for the first token before giving up — renewed while the engine reports prefill progress. After the first token, the content-stall window governs. Raise for a large model on slow hardware.'),
  secs('inference_chat_stall_secs', 'Chat request — stall (seconds)', 'How long a streaming reply can go silent before it\'s cut off as stalled.'),
  secs('control_plane_overall_secs', 'Status checks — overall (seconds)', 'How long status checks (is it running, list models) are allowed to take.'),
  secs('control_plane_stall_secs', 'Status checks — stall (seconds)', 'Stall half of the status-check timeout above.'),
  secs('internal_call_overall_secs', 'Internal calls — overall (seconds)', 'How long Zorvane\'s own background calls (context compaction) may take.'),
  secs('internal_call_stall_secs', 'Internal calls — stall (seconds)', 'Stall half of the internal-call timeout above.'),
  secs('stream_content_stall_secs', 'Mid-generation content stall (seconds)', 'A longer stall guard once a reply is already streaming, separate from the chat-request stall above.'),
  secs('admission_queue_wait_secs', 'Admission queue wait (seconds)', 'How long a request waits in line for a free slot before Zorvane reports it stuck.'),
];

const calls = (field, label, hint, guardrail = true) => ({ field, label, hint, min: 1, max: 100, step: 1, guardrail });
const sustained = (field, hint) => ({ field, label: 'Sustained-dispatch cap (calls per 10 min)', hint, min: 1, max: 600, step: 1, guardrail: true });
const tokens = (field, hint) => ({ field, label: 'Sustained-token cap (tokens per 10 min)', hint, min: 1000, max: 100000000, step: 1000, guardrail: true });

// Groups of the Local Models tab in page order: {heading, fields} or {heading, switchId} for a switch.
export const LOCAL_GROUPS = [
  { heading: 'MLX', fields: [
    calls('mlx_dispatch_rate_limit', 'Runaway-dispatch cap (calls per window)', 'Calls to one MLX model allowed per window before refusing more. Local backends only waste compute, never money, so this defaults generous.'),
    { field: 'mlx_max_concurrent_per_model', label: 'Max concurrent requests per model', hint: 'Concurrent requests to the same MLX model Zorvane admits before queuing. Raise only after testing a higher number on your hardware.', min: 1, max: 16, step: 1 },
    sustained('mlx_sustained_dispatch_limit', 'Calls to one MLX model per 10-minute window. The default 42 is the only guard against a runaway loop — raise it only for a session you know is legitimate.'),
    tokens('mlx_sustained_token_limit', 'Input + output tokens to one MLX model per 10-minute window. Catches a large-payload runaway sooner than the call cap does. Raising it weakens the volume guard.'),
  ] },
  { heading: 'RIZE Viraro', fields: [
    calls('llama_dispatch_rate_limit', 'Runaway-dispatch cap (calls per window)', 'Calls to one GGUF model per window. The default is the only guard against a runaway loop — raise it only for a session you know is legitimate.'),
    sustained('llama_sustained_dispatch_limit', 'Calls to one GGUF model per 10-minute window. The default 42 is the only guard against a runaway loop — raise it only for a session you know is legitimate.'),
    tokens('llama_sustained_token_limit', 'Input + output tokens to one GGUF model per 10-minute window. Catches a large-payload runaway sooner than the call cap does. Raising it weakens the volume guard.'),
  ] },
  { heading: 'Idle-unload (shared, MLX + RIZE Viraro)', fields: [
    { field: 'idle_unload_secs', label: 'Free a loaded-but-idle local server after (seconds)', hint: 'How long a loaded-but-idle server may sit before Zorvane frees it. <code>0</code> disables this; any other value must be at least 300s.', min: 0, max: 86400, step: 1, unit: 'sec' },
  ] },
  { heading: 'After-load warm-up (shared, MLX + RIZE Viraro)', switchId: 'local-prime-yield' },
  { heading: 'Speculative decoding (MLX)', switchId: 'mlx-speculative' },
  { heading: 'Auto-disable (shared, all backends)', fields: [
    calls('local_failure_escalation_threshold', 'Consecutive failures before auto-disabling a model', 'Consecutive failures before Zorvane auto-disables a model. You can always re-enable it.'),
  ] },
];

// The immediate switches: the member each holds, its button, its texts and its saved toasts.
export const SETTINGS_SWITCHES = {
  'vadud1-auto-load': { field: 'vadud1_auto_load_enabled', button: 'vadud1-auto-load-toggle', text: 'Load automatically', hint: 'Only if no other model is loaded.',
    on: 'Vadud1 will load this model automatically.', off: "Vadud1 won't auto-load a model.", vadud1: true },
  'vadud1-auto-unload': { field: 'vadud1_auto_unload_enabled', button: 'vadud1-auto-unload-toggle', text: 'Offload when idle', hint: 'Frees memory after the idle timeout. Pinned models stay loaded.',
    on: 'Vadud1 will offload this model when it goes idle.', off: 'Vadud1 will keep this model resident once loaded.', vadud1: true },
  'local-prime-yield': { field: 'local_prime_yields_to_real_requests', button: 'local-prime-yield-toggle', text: 'Let a queued request interrupt the warm-up',
    hint: 'Off (default): the warm-up finishes first, usually faster overall. On: a queued turn cuts in — pick this if you send a turn right after loading.',
    on: 'A queued request will now interrupt the warm-up.', off: 'The warm-up will now run to completion.' },
  'mlx-speculative': { field: 'mlx_speculative', button: 'mlx-speculative-toggle', text: 'Use a model\'s drafter when it ships one',
    hint: 'Speculative decoding on MLX — faster output; at temperature 0 the wording can differ slightly from a drafter-off run.',
    on: 'Drafters will be used from the next load.', off: 'Models will load without their drafter from the next load.' },
};

function fieldHtml(f) {
  const id = `set-${f.field}`;
  const unit = f.unit ? `<span class="unit">${f.unit}</span>` : '';
  return `<div class="field-group${f.guardrail ? ' guardrail' : ''}">
    <label class="field-label" for="${id}">${f.label}</label>
    <div class="field-input"><input type="number" id="${id}" min="${f.min}" max="${f.max}" step="${f.step}" aria-describedby="hint-${id}">${unit}</div>
    <p class="hint" id="hint-${id}">${f.hint}</p></div>`;
}

export function settingsSwitchHtml(key) {
  const s = SETTINGS_SWITCHES[key];
  return `<div class="switch-row" id="${key}-row"><input type="checkbox" id="set-${s.field}" class="switch-value" tabindex="-1" hidden>
    <button type="button" class="switch mini-toggle" id="${s.button}" role="switch" aria-checked="false" aria-describedby="${s.button}-hint"><span class="knob"></span></button>
    <span class="switch-text"><span class="switch-label">${s.text}</span><span class="hint" id="${s.button}-hint">${s.hint}</span></span></div>`;
}

function vadud1PickerHtml() {
  return `<div class="field-group"><span class="field-label" id="vadud1s-picker-label">Target model</span>
    <div class="vadud1-picker" id="vadud1s-picker" data-open="false">
      <button type="button" class="picker-trigger" id="vadud1s-picker-trigger" role="combobox" aria-haspopup="listbox" aria-expanded="false" aria-controls="vadud1s-picker-panel" aria-labelledby="vadud1s-picker-label vadud1s-picker-value" disabled>
        <span class="picker-value muted" id="vadud1s-picker-value">Select a model to load…</span>
        <svg class="icon spin" id="vadud1s-select-spinner" aria-hidden="true" hidden><use href="#i-refresh-cw"></use></svg>${iconHtml('chevron-right', 'chev')}
      </button>
      <div class="picker-panel" id="vadud1s-picker-panel" role="listbox" aria-label="Model claude-vadud1 routes to" hidden></div>
    </div>
    <p class="vadud1-error" id="vadud1s-error" hidden>${iconHtml('triangle-alert')}<span id="vadud1s-error-text"></span></p>
    <span class="status-pill" id="vadud1-settings-summary-text">Loading…</span></div>`;
}

function pairs(fields) {
  const out = [];
  for (let i = 0; i < fields.length; i += 2) out.push(`<div class="field-pair">${fields.slice(i, i + 2).map(fieldHtml).join('')}</div>`);
  return out.join('');
}

function storagePanelHtml() {
  return `<h3 class="sub-heading">Disk usage</h3>
    <p class="hint">What Zorvane has written to disk — the model files it downloaded, caches, saved state and leftover files, all counted in the total. Loaded-model RAM isn't covered here; see Local Models.</p>
    <div class="disk-total-row"><span><span class="field-label">Total</span><span id="disk-usage-total">—</span></span>
      <button type="button" class="btn small ghost" id="disk-usage-refresh">${iconHtml('refresh-cw')}Refresh</button></div>
    <div id="disk-usage-categories"></div>
    <div id="disk-usage-orphaned"></div>`;
}

const TABS = [['general', 'General'], ['local', 'Local Models'], ['storage', 'Storage']];

export function settingsViewHtml() {
  const tabs = TABS.map(([key, label], i) => `<button type="button" class="seg${i === 0 ? ' active' : ''}" role="tab" data-tab="${key}" id="settings-tab-${key}" aria-controls="settings-panel-${key}" aria-selected="${i === 0}" tabindex="${i === 0 ? 0 : -1}">${label}</button>`).join('');
  const general = `<h3 class="sub-heading">Vadud1</h3>${vadud1PickerHtml()}
    <div class="switch-group" role="group" aria-label="Vadud1 model lifecycle">${settingsSwitchHtml('vadud1-auto-load')}${settingsSwitchHtml('vadud1-auto-unload')}</div>
    <h3 class="sub-heading">Shared timeouts</h3>${pairs(GENERAL_FIELDS)}`;
  const local = LOCAL_GROUPS.map((g) => `<h3 class="sub-heading">${g.heading}</h3>${g.switchId ? settingsSwitchHtml(g.switchId) : pairs(g.fields)}`).join('');
  return `<p class="intro">Timeouts, retries, and cost caps for every backend. Defaults are safe — change a value only if you know why.</p>
    <div class="seg-tabs" id="settings-tabs" role="tablist" aria-label="Settings category">${tabs}</div>
    <div class="settings-tab-panel" id="settings-panel-general" role="tabpanel" aria-labelledby="settings-tab-general">${general}</div>
    <div class="settings-tab-panel" id="settings-panel-local" role="tabpanel" aria-labelledby="settings-tab-local" hidden>${local}</div>
    <div class="settings-tab-panel" id="settings-panel-storage" role="tabpanel" aria-labelledby="settings-tab-storage" hidden>${storagePanelHtml()}</div>
    <div class="settings-unexposed" id="settings-unexposed" hidden><h3 class="sub-heading">Not configurable here</h3>
      <p class="hint">These settings are active but have no control on this panel. Change them by editing the saved state file.</p>
      <div id="settings-unexposed-list"></div></div>
    <div id="settings-errors"></div>
    <div class="form-actions"><button type="button" class="btn" id="settings-reset-btn">Reset all to defaults</button>
      <button type="button" class="btn primary" id="settings-save-btn">Save changes</button></div>`;
}

// The range message of a number field.
export function rangeMessage(min, max) {
  const n = (v) => Number(v).toLocaleString('en-US');
  return ` Must be between ${n(min)} and ${n(max)}.`;
}

// The unexposed members of a settings object: every member with no input that is not internal, sorted.
export function unexposedSettings(settings, inputFields) {
  return Object.keys(settings).filter((k) => !inputFields.has(k) && !SETTINGS_INTERNAL_FIELDS.has(k)).sort()
    .map((k) => ({ name: k, value: String(settings[k]) }));
}

// The body of a Save from the field list's current values: {patch} or {invalid: the field whose text is not a
// number}. `fields` are {field, isBool, disabled, checked, value, userEdited}.
export function buildSettingsPatch(fields) {
  const patch = {};
  for (const f of fields) {
    if (f.disabled) continue;
    if (f.field === 'mlx_max_concurrent_per_model' && !f.userEdited) continue;
    if (f.isBool) {
      patch[f.field] = f.checked;
      continue;
    }
    const n = f.value === '' ? 0 : Number(f.value);
    if (!Number.isFinite(n)) return { invalid: f.field };
    patch[f.field] = n;
  }
  return { patch };
}

// The Vadud1 card: which local model claude-vadud1 / vadud1 route to, its live state, and the custom drop-down
// that repoints it. A second instance of the picker (scope "vadud1s") shares this state where the page has it.
import { escapeHtml } from './format.mjs';
import { iconHtml } from './icons.mjs';
import { localDisplayName } from './labels.mjs';

const VADUD1_SCOPES = ['vadud1', 'vadud1s'];
const VADUD1_PLACEHOLDER = 'Select a model to load…';
let vadud1Options = [];
let vadud1CurrentValue = '';
let vadud1ActiveIndex = -1;
let vadud1Scope = 'vadud1';
let vadud1PendingTarget = null;
let vadud1PendingSince = null;
let vadud1PreviousValue = '';
let vadud1LastKnownRunning = false;
// The error line of a refused switch: the card keeps it over its status redraws until the next choice on it, a
// next switch, a status with a line of its own, or a status naming another pick (switched from another tab), under
// which the refusal of a switch away from the old one would read as news.
let vadud1Refusal = null;

const v1 = (scope, part) => document.getElementById(`${scope}-${part}`);
const presentScopes = () => VADUD1_SCOPES.filter((s) => v1(s, 'picker'));

function vadud1CatalogGroups() {
  return ENGINE_ORDER.map((key) => {
    const engine = LOCAL_ENGINES[key];
    const rows = localCatalog[key].filter((m) => isSetUpCandidate(key, m));
    return { tag: engine.tag, label: engine.label, rows };
  }).filter((g) => g.rows.length);
}

function vadud1BuildOptions() {
  const groups = vadud1CatalogGroups();
  vadud1Options = [];
  for (const [i, scope] of presentScopes().entries()) {
    const panel = v1(scope, 'picker-panel');
    if (!groups.length) {
      panel.innerHTML = '<div class="picker-empty">No models onboarded yet.</div>';
      continue;
    }
    panel.innerHTML = groups.map((g) => `<div role="group" aria-label="${escapeHtml(g.label)}"><div class="picker-group-label">${escapeHtml(g.label)}</div>${
      g.rows.map((m) => {
        const text = `${localDisplayName(m)} · ${g.tag}`;
        if (i === 0) vadud1Options.push({ value: m.claude_alias, text });
        return `<button type="button" class="picker-option" role="option" tabindex="-1" id="${scope}-opt-${escapeHtml(m.claude_alias)}" data-value="${escapeHtml(m.claude_alias)}" aria-selected="${m.claude_alias === vadud1CurrentValue}">${escapeHtml(text)}</button>`;
      }).join('')}</div>`).join('');
  }
  return groups.length > 0;
}

function vadud1SetValue(value, { placeholderOnOverview = false } = {}) {
  vadud1CurrentValue = value;
  const option = vadud1Options.find((o) => o.value === value);
  for (const scope of presentScopes()) {
    const shown = v1(scope, 'picker-value');
    const placeholder = !value || (placeholderOnOverview && scope === 'vadud1');
    shown.textContent = placeholder ? VADUD1_PLACEHOLDER : (option ? option.text : value);
    shown.classList.toggle('muted', placeholder);
    for (const opt of v1(scope, 'picker-panel').querySelectorAll('[role="option"]')) {
      opt.setAttribute('aria-selected', String(opt.dataset.value === value));
    }
  }
}

function vadud1PanelOptions(scope = vadud1Scope) {
  return [...v1(scope, 'picker-panel').querySelectorAll('[role="option"]')];
}

function vadud1PositionPanel() {
  const trigger = v1(vadud1Scope, 'picker-trigger');
  const panel = v1(vadud1Scope, 'picker-panel');
  const rect = trigger.getBoundingClientRect();
  if (rect.bottom < 0 || rect.top > window.innerHeight) {
    vadud1Close();
    return;
  }
  panel.style.left = `${rect.left}px`;
  panel.style.top = `${rect.bottom + 4}px`;
  panel.style.width = `${rect.width}px`;
}

function vadud1IsOpen() {
  return presentScopes().some((s) => v1(s, 'picker').dataset.open === 'true');
}

function vadud1Open(scope) {
  vadud1Scope = scope;
  v1(scope, 'picker').dataset.open = 'true';
  v1(scope, 'picker-trigger').setAttribute('aria-expanded', 'true');
  v1(scope, 'picker-panel').hidden = false;
  vadud1PositionPanel();
  const options = vadud1PanelOptions(scope);
  const current = options.findIndex((o) => o.dataset.value === vadud1CurrentValue);
  vadud1SetActiveIndex(options.length ? (current >= 0 ? current : 0) : -1);
}

function vadud1Close() {
  for (const scope of presentScopes()) {
    v1(scope, 'picker').dataset.open = 'false';
    v1(scope, 'picker-trigger').setAttribute('aria-expanded', 'false');
    v1(scope, 'picker-panel').hidden = true;
  }
  vadud1SetActiveIndex(-1);
}

function vadud1SetActiveIndex(i) {
  const options = vadud1PanelOptions();
  for (const o of options) o.classList.remove('is-active');
  const trigger = v1(vadud1Scope, 'picker-trigger');
  vadud1ActiveIndex = i >= 0 && i < options.length ? i : -1;
  if (vadud1ActiveIndex >= 0) {
    const option = options[vadud1ActiveIndex];
    option.classList.add('is-active');
    option.scrollIntoView({ block: 'nearest' });
    trigger.setAttribute('aria-activedescendant', option.id);
  } else {
    trigger.removeAttribute('aria-activedescendant');
  }
}

function vadud1ChooseOption(value) {
  vadud1Close();
  v1(vadud1Scope, 'picker-trigger').focus();
  if (!value) return;
  vadud1DropRefusal();
  if (value === vadud1CurrentValue && vadud1LastKnownRunning && value === vadud1ActiveAlias) return;
  vadud1DoSwitch(value, false);
}

function vadud1SetState(state) {
  const card = document.getElementById('vadud1-card');
  if (card) card.dataset.state = state;
}

function vadud1ShowError(text) {
  for (const scope of presentScopes()) {
    const line = v1(scope, 'error');
    if (!line) continue;
    if (text) v1(scope, 'error-text').textContent = text;
    line.hidden = !text;
  }
}

function vadud1SetBusy(busy, enableTriggers) {
  for (const scope of presentScopes()) {
    v1(scope, 'picker-trigger').disabled = busy || !enableTriggers;
    v1(scope, 'select-spinner').hidden = !busy;
  }
}

function vadud1Announce(text) {
  const region = document.getElementById('vadud1-announce');
  if (region) region.textContent = text;
}

function vadud1SetDot(style, icon, tooltip) {
  const dot = document.getElementById('vadud1-status-dot');
  if (!dot) return;
  dot.className = `status-dot ${style}`;
  dot.innerHTML = icon;
  dot.title = tooltip;
  dot.setAttribute('aria-label', tooltip);
}

function vadud1RestorePrevious() {
  vadud1SetValue(vadud1PreviousValue);
}

// `toastReason` is markup.
function vadud1ShowRefusal(line, toastReason) {
  vadud1Refusal = line;
  vadud1SetState('refused');
  vadud1ShowError(line);
  showToast(`Couldn't switch claude-vadud1: ${toastReason}`, 'warn');
}

function vadud1DropRefusal() {
  if (vadud1Refusal === null) return;
  vadud1Refusal = null;
  vadud1ShowError(null);
}

function vadud1ModelName(alias) {
  for (const key of ENGINE_ORDER) {
    const row = localCatalog[key].find((m) => m.claude_alias === alias);
    if (row) return localDisplayName(row);
  }
  return alias;
}

async function vadud1DoSwitch(alias, force) {
  vadud1DropRefusal();
  let reply;
  try {
    reply = await authedSend('POST', '/api/vadud1/switch', { target_claude_alias: alias, force: !!force });
  } catch (e) {
    vadud1RestorePrevious();
    showToast(`Couldn't switch claude-vadud1: ${escapeHtml(e.message)}`, 'warn');
    return;
  }
  if (reply.status === 200) {
    vadud1PendingTarget = null;
    vadud1PendingSince = null;
    await refreshVadud1Status();
    return;
  }
  if (reply.status === 202) {
    vadud1PendingTarget = alias;
    vadud1PendingSince = Date.now();
    vadud1SetState('loading');
    vadud1SetBusy(true, false);
    vadud1ShowError(null);
    vadud1Announce(`Starting ${alias} for claude-vadud1…`);
    return;
  }
  const error = reply.body && typeof reply.body.error === 'object' ? reply.body.error : {};
  if (error.type === 'vadud1_confirmation_required') {
    const busy = error.busy_model?.claude_alias || 'the current model';
    const go = await showConfirmModal({
      title: 'Switch claude-vadud1 while it\'s busy?',
      message: `<b>${escapeHtml(busy)}</b> is still generating a response right now. Switching claude-vadud1 to a different model may cut that off.`,
      confirmLabel: 'Switch anyway',
      cancelLabel: 'Wait',
    });
    if (go) await vadud1DoSwitch(alias, true);
    else vadud1RestorePrevious();
    return;
  }
  vadud1RestorePrevious();
  if (error.type === 'vadud1_foreign_model_resident') {
    vadud1ShowRefusal(error.message || 'Couldn\'t switch — another model is already loaded on that engine.',
      error.message ? escapeHtml(error.message) : 'another model is already loaded.');
  } else if (error.type === 'vadud1_hardware_blocked') {
    // The card shows the previous pick again: its line names the model the machine can't run.
    const reason = error.message || `HTTP ${reply.status}`;
    vadud1ShowRefusal(`Couldn't switch to ${vadud1ModelName(alias)}: ${reason}`, escapeHtml(reason));
  } else if (error.type === 'vadud1_switch_in_progress') {
    showToast('A Vadud1 switch is already in progress — try again in a moment.', 'warn');
  } else {
    showToast(`Couldn't switch claude-vadud1: ${error.message ? escapeHtml(error.message) : `HTTP ${reply.status}`}`, 'warn');
  }
}

async function refreshVadud1Status() {
  try {
    const status = await authedJson('/api/vadud1/status', 'Route 1');
    if (!status) return;
    vadud1Render(status);
    vadud1SyncSettingsSummary();
  } catch {
    // The card keeps its last rendering.
  }
}

function vadud1SyncRowMarks(active) {
  for (const key of ENGINE_ORDER) {
    for (const model of localCatalog[key]) {
      const mark = localEl(localRow(LOCAL_ENGINES[key], model.id), 'vadud1-indicator');
      if (mark) mark.hidden = !active || model.claude_alias !== active;
    }
  }
  for (const toggle of document.querySelectorAll('[data-role="modal-vadud1-toggle"]')) {
    const on = !!active && toggle.dataset.alias === active;
    toggle.classList.toggle('on', on);
    toggle.setAttribute('aria-checked', String(on));
    toggle.disabled = on;
  }
}

function vadud1Render(status) {
  const hasCandidates = vadud1IsOpen() ? vadud1Options.length > 0 : vadud1BuildOptions();
  const hint = document.getElementById('vadud1-empty-hint');
  if (hint) hint.hidden = hasCandidates;
  const active = status.active_claude_alias ?? null;
  vadud1SyncRowMarks(active);
  if (active !== vadud1ActiveAlias) {
    vadud1ActiveAlias = active;
    vadud1Refusal = null;
    renderGwPanel();
  }
  vadud1LastKnownRunning = !!status.running;
  if (vadud1PendingTarget) {
    if (active === vadud1PendingTarget && status.running) {
      vadud1PendingTarget = null;
      vadud1PendingSince = null;
    } else if (status.last_switch_error) {
      vadud1PendingTarget = null;
      vadud1PendingSince = null;
      vadud1SetBusy(false, hasCandidates);
      vadud1SetValue('');
      vadud1SetState('failed');
      vadud1ShowError(`Couldn't switch: ${status.last_switch_error}`);
      vadud1SetDot('bad', iconHtml('triangle-alert'), 'Switch failed');
      vadud1Announce(`claude-vadud1 switch failed: ${status.last_switch_error}`);
      return;
    } else {
      vadud1SetState('loading');
      vadud1SetBusy(true, false);
      vadud1ShowError(null);
      const n = Math.floor((Date.now() - vadud1PendingSince) / 1000);
      vadud1SetDot('info', iconHtml('refresh-cw', 'spin'), n > 0 ? `Starting… (${n}s)` : 'Starting…');
      return;
    }
  }
  vadud1SetBusy(false, hasCandidates);
  vadud1ShowError(vadud1Refusal);
  if (!active) {
    vadud1SetState(hasCandidates ? 'unset' : 'no-catalog');
    vadud1SetValue('');
    vadud1SetDot('muted', iconHtml('circle'), hasCandidates ? 'No model chosen yet' : 'No models onboarded yet');
    return;
  }
  vadud1PreviousValue = active;
  if (status.disabled || status.stale) vadud1Refusal = null;
  if (status.disabled) {
    vadud1SetValue(active);
    vadud1SetState('disabled');
    vadud1ShowError(`${status.display_name || active} is disabled — enable it in Local Models, or pick a different one.`);
    vadud1SetDot('bad', iconHtml('triangle-alert'), 'Active model is disabled');
  } else if (status.stale) {
    vadud1SetValue(active);
    vadud1SetState('stale');
    vadud1ShowError(`${active} was removed — pick a new model.`);
    vadud1SetDot('bad', iconHtml('triangle-alert'), 'Active model no longer exists');
  } else if (status.busy) {
    vadud1SetValue(active);
    vadud1SetState('busy');
    vadud1SetDot('info', iconHtml('activity'), 'Busy — generating a response right now');
  } else if (!status.running) {
    vadud1SetValue(active, { placeholderOnOverview: true });
    vadud1SetState('cold');
    vadud1SetDot('muted', iconHtml('circle'), 'Not loaded — pick a model to load it');
  } else {
    vadud1SetValue(active);
    vadud1SetState('idle');
    vadud1SetDot('ok', iconHtml('check'), 'Idle — ready');
  }
}

function vadud1SyncSettingsSummary() {
  const pill = document.getElementById('vadud1-settings-summary-text');
  const dot = document.getElementById('vadud1-status-dot');
  if (!pill || !dot) return;
  const text = dot.title;
  const errorShown = !document.getElementById('vadud1-error')?.hidden;
  pill.textContent = text;
  pill.classList.toggle('error', errorShown);
  pill.classList.toggle('on', !errorShown && /loaded|running|ready/i.test(text) && !/not /i.test(text));
}

function onVadud1TriggerKey(scope, event) {
  const open = v1(scope, 'picker').dataset.open === 'true';
  if (!open) {
    if (['ArrowDown', 'ArrowUp', 'Enter', ' '].includes(event.key)) {
      event.preventDefault();
      vadud1Close();
      vadud1Open(scope);
    }
    return;
  }
  const count = vadud1PanelOptions().length;
  const moves = {
    ArrowDown: () => vadud1SetActiveIndex(Math.min(count - 1, vadud1ActiveIndex + 1)),
    ArrowUp: () => vadud1SetActiveIndex(Math.max(0, vadud1ActiveIndex - 1)),
    Home: () => vadud1SetActiveIndex(0),
    End: () => vadud1SetActiveIndex(count - 1),
    Enter: () => vadud1ChooseOption(vadud1PanelOptions()[vadud1ActiveIndex]?.dataset.value || ''),
    ' ': () => vadud1ChooseOption(vadud1PanelOptions()[vadud1ActiveIndex]?.dataset.value || ''),
    Escape: () => vadud1Close(),
  };
  if (event.key === 'Tab') {
    vadud1Close();
    return;
  }
  if (moves[event.key]) {
    event.preventDefault();
    moves[event.key]();
  }
}

function wireVadud1() {
  for (const scope of presentScopes()) {
    const panel = v1(scope, 'picker-panel');
    document.body.appendChild(panel);
    const trigger = v1(scope, 'picker-trigger');
    trigger.addEventListener('click', () => {
      const wasOpen = v1(scope, 'picker').dataset.open === 'true';
      vadud1Close();
      vadud1Scope = scope;
      if (!wasOpen) vadud1Open(scope);
    });
    trigger.addEventListener('keydown', (event) => onVadud1TriggerKey(scope, event));
    panel.addEventListener('click', (event) => {
      const option = event.target.closest('[role="option"]');
      if (!option) return;
      vadud1Scope = scope;
      vadud1ChooseOption(option.dataset.value);
    });
  }
  document.getElementById('vadud1-jump-local')?.addEventListener('click', (event) => {
    event.preventDefault();
    jumpToLocalModels();
  });
  document.addEventListener('click', (event) => {
    if (!vadud1IsOpen()) return;
    if (event.target.closest('.vadud1-picker, .picker-panel')) return;
    vadud1Close();
  });
  document.addEventListener('scroll', () => { if (vadud1IsOpen()) vadud1PositionPanel(); }, true);
  window.addEventListener('resize', () => { if (vadud1IsOpen()) vadud1PositionPanel(); });
  startPoll(refreshVadud1Status, 5000);
}

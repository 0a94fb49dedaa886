// The Gateway view: for the chosen client, ready-to-paste settings built from the gateway address, the key and
// the model names the gateway will serve; key reveal, rotation and copy; the Claude Desktop config download;
// the pause switch with its live status.
import { escapeHtml } from './format.mjs';
import { iconHtml } from './icons.mjs';
import {
  anthropicSnippet, claudeCodeCommand, claudeDesktopFullConfig, claudeDesktopModelList, codexConfig, codexOssCommand,
  CODEX_ENV_KEY_LINE, CODEX_OSS_PROVIDER_LINE, DESKTOP_LAUNCH, detectDesktopOs, maskedKeyOf, modelNames,
  openAiSnippet, openCodeEntry, piConfig,
} from './gateway_templates.mjs';

let gwActiveClient = 'desktop';
let gwKeyRevealed = false;
let vadud1ActiveAlias = null;
// The set-up facts the panel was last drawn from: the catalog's set-up states arrive row by row after the first
// drawing, and the panel's notes and model names depend on them.
let gwDrawnSetUpState = null;

const PI_DOCS_URL = 'https://github.com/badlogic/pi-mono/blob/main/packages/coding-agent/docs/models.md';
const STILL_LOADING = 'Still loading — try again in a moment.';
const REKEY_HINT = 'Pasted this key into a saved config file or shell profile? A Zorvane reinstall or key rotation invalidates the old value — re-copy and re-paste it here after either.';
const HELP_ENTRIES = {
  desktop: 'help-claude-desktop', code: 'help-claude-code', codex: 'help-codex', hermes: 'help-hermes-opencode',
  opencode: 'help-hermes-opencode', pi: 'help-hermes-opencode', others: 'help-claude-desktop',
};

function isSetUpCandidate(engineKey, model) {
  return !model.disabled && model.role !== 'support_only' && !!localRowState.get(`${engineKey}:${model.id}`)?.provisioningDone;
}

function vadud1HasAnyCatalogEntry() {
  return ENGINE_ORDER.some((k) => localCatalog[k].some((m) => isSetUpCandidate(k, m)));
}
const vadud1HasAnyLocalCatalogEntry = vadud1HasAnyCatalogEntry;

function firstOnboardedModel() {
  for (const key of ENGINE_ORDER) {
    for (const model of localCatalog[key]) {
      if (model.role === 'support_only' || model.disabled) continue;
      const pick = localRunningPick[key].get(model.id);
      if (pick) return { ...pick, source: LOCAL_ENGINES[key].label };
    }
  }
  return null;
}

function onboardedModelCount() {
  let n = 0;
  for (const key of ENGINE_ORDER) {
    for (const model of localCatalog[key]) {
      const row = localRow(LOCAL_ENGINES[key], model.id);
      if (isSetUpCandidate(key, model) && row?.dataset.capabilityTier !== 'blocked') n += 1;
    }
  }
  return n;
}

function anyModelRunning() {
  return ENGINE_ORDER.some((k) => localRunningPick[k].size > 0);
}

function gatewayWillServe() {
  return anyModelRunning() || !!vadud1ActiveAlias;
}

function runningPicksInOrder() {
  const out = [];
  for (const key of ENGINE_ORDER) {
    for (const model of localCatalog[key]) {
      const pick = localRunningPick[key].get(model.id);
      if (pick) out.push({ ...pick, engineLabel: LOCAL_ENGINES[key].label });
    }
  }
  return out;
}

function currentNames() {
  return modelNames(vadud1HasAnyCatalogEntry(), firstOnboardedModel());
}

function buildClaudeDesktopModelList() {
  return claudeDesktopModelList(vadud1HasAnyCatalogEntry(), runningPicksInOrder());
}

function buildClaudeDesktopFullConfig(key) {
  return claudeDesktopFullConfig(GATEWAY_ENDPOINT, key, buildClaudeDesktopModelList());
}

// ----------------------------------------------------------------------------------------------- markup

const hint = (html) => `<p class="hint">${html}</p>`;
const chip = (text) => `<code class="chip-code">${escapeHtml(text)}</code>`;

function copyButton(copyId, tooltip) {
  return `<button type="button" class="copy-btn" data-copy="${copyId}" title="${escapeHtml(tooltip)}" aria-label="${escapeHtml(tooltip)}">${iconHtml('copy')}</button>`;
}

function copyRow(value, copyId, tooltip, extra = '') {
  return `<div class="copy-row"><input type="text" readonly value="${escapeHtml(value)}" aria-label="${escapeHtml(tooltip)}">${extra}${copyButton(copyId, tooltip)}</div>`;
}

function revealButton() {
  return gwKeyRevealed
    ? `<button type="button" class="btn small" data-gw-reveal>${iconHtml('eye-off')}Hide key</button>`
    : `<button type="button" class="btn small" data-gw-reveal>${iconHtml('eye')}Reveal key</button>`;
}

function rotateButton() {
  return `<button type="button" class="btn small" data-gw-rotate title="Generate a new key and invalidate the old one">${iconHtml('refresh-cw')}Rotate key</button>`;
}

function keyRow() {
  return `<div class="copy-row"><input type="text" readonly value="${escapeHtml(maskedKey())}" aria-label="Gateway API key">${revealButton()}${copyButton('key', 'Copy gateway API key')}${rotateButton()}</div>`;
}

function codeBlock(text) {
  return `<pre class="code-block">${escapeHtml(text)}</pre>`;
}

function snippetBlock(text, copyId, copyLabel = 'Copy config snippet') {
  return `${codeBlock(text)}<div class="snippet-actions">${revealButton()}<button type="button" class="btn primary small" data-copy="${copyId}">${iconHtml('copy')}${escapeHtml(copyLabel)}</button></div>`;
}

function folded(summary, body) {
  return `<details class="nested"><summary>${iconHtml('chevron-right', 'chev')}${escapeHtml(summary)}</summary><div class="nested-body">${body}</div></details>`;
}

function step(title, body) {
  return `<div class="gw-step"><h4>${escapeHtml(title)}</h4>${body}</div>`;
}

function maskedKey() {
  return maskedKeyOf(GATEWAY_KEY, gwKeyRevealed);
}

function desktopLaunchRow(os) {
  const l = DESKTOP_LAUNCH[os];
  return `${copyRow(l.command, `desktop-launch-${os}`, 'Copy launch command')}${hint(`${escapeHtml(l.label)} — ${escapeHtml(l.hint)}`)}`;
}

function desktopPanel() {
  const os = detectDesktopOs(navigator.platform, navigator.userAgent);
  const others = Object.keys(DESKTOP_LAUNCH).filter((o) => o !== os);
  const list = buildClaudeDesktopModelList();
  const listBlock = list.length
    ? `<pre class="code-block scroll">${escapeHtml(JSON.stringify(list, null, 2))}</pre><div class="snippet-actions"><button type="button" class="btn small" data-copy="modellist">${iconHtml('copy')}Copy</button></div>`
    : hint('No models onboarded yet — nothing to list.');
  return step('1. Open Claude Desktop', desktopLaunchRow(os) + folded('Other platforms', others.map(desktopLaunchRow).join('')))
    + step('2. Paste connection details',
      hint(`<b>Help → Troubleshooting → Enable Developer Mode</b>, then <b>Developer → Configure Third-Party Inference</b>. Auth scheme: ${chip('bearer')}. Paste the two fields below, then Test connection.`)
      + `<label class="field-label">Gateway base URL</label>${copyRow(GATEWAY_ENDPOINT, 'endpoint', 'Copy gateway base URL')}`
      + `<label class="field-label">Gateway API key</label>${keyRow()}`
      + hint('Key leaked (screenshot, untrusted process)? Rotate it — every client needs the new one after.'))
    + step('3. Select the Zorvane configuration',
      hint('New instance opened on a different configuration? Pick Zorvane from the switcher (top-right, next to Export), then restart Claude Desktop.'))
    + folded('Optional extras',
      `<h5>Model list override</h5>${listBlock}${hint('Paste into the Model list field on the same screen for readable labels — auto-discovery already works without it.')}`
      + `<h5>Custom Inference Header</h5>${copyRow('X-Zorvane-Client: claude-desktop', 'desktop-header', 'Copy custom inference header')}${hint('Add under Custom Inference Headers — lets Zorvane tell Desktop and Claude Code sessions apart.')}`
      + `<h5>Full config export</h5><button type="button" class="btn small" data-download="desktop-full-json">${iconHtml('download')}Download config.json</button>${hint('Import via the configuration switcher (New → Import) to skip step 2 entirely.')}`);
}

function emptyNote(text) {
  return `<p class="empty-note">${escapeHtml(text)}</p>`;
}

function codePanel(names, vadud1) {
  if (!names) return emptyNote('No model onboarded yet — add one in the Local Models section below, then this command is ready to copy.');
  const pick = firstOnboardedModel();
  const defaultLine = vadud1
    ? 'Default model: <b>claude-vadud1</b> — Zorvane\'s switchboard alias. Pick which real model it points to from the Vadud1 card on the Overview tab; switching there takes effect immediately, no restart needed here.'
    : `Default model: <b>${escapeHtml(names.claudeAlias)}</b> — ${escapeHtml(pick.source)}'s ${escapeHtml(pick.label)}, the first currently-onboarded model. Restart Claude Code after copying if it's already running.`;
  return hint('Point Claude Code CLI at this one endpoint — every model onboarded below is reachable through it under its claude-* alias.')
    + snippetBlock(claudeCodeCommand(GATEWAY_ENDPOINT, maskedKey(), names.claudeAlias), 'cc-launch', 'Copy command')
    + hint(defaultLine)
    + hint(`Switch models mid-session with ${chip('/model claude-*')} — no restart needed. The model must already be running; naming an alias won't start one. Repoint the Vadud1 card on Overview instead, which loads it — only if no other model is loaded.`);
}

function codexPanel(names, vadud1) {
  if (!names) return emptyNote('No model onboarded yet — add one below, then this snippet is ready to copy.');
  return `<h5>Codex CLI — ${chip('~/.codex/config.toml')}</h5>`
    + snippetBlock(codexConfig(GATEWAY_ENDPOINT, maskedKey(), names.nativeId), 'codex-snippet')
    + hint(`Appends a provider — your existing one is untouched. Then run ${chip('codex')}.`)
    + (vadud1 ? hint('Model <b>vadud1</b> — repoint it from the Vadud1 card on Overview.') : '')
    + folded('Shorthand (--oss)',
      copyRow(codexOssCommand(names.nativeId), 'codex-oss-cmd', 'Copy command') + hint('Per run.')
      + copyRow(CODEX_OSS_PROVIDER_LINE, 'codex-oss-provider', 'Copy line') + hint('Add to the same file to make bare codex --oss use Zorvane.'))
    + folded('Keep the key out of the file',
      copyRow(CODEX_ENV_KEY_LINE, 'codex-env-key', 'Copy line') + hint('Replaces the http_headers block; export the key before launching. CLI only — Desktop opened from the Dock won\'t see it.'))
    + `<h5>Codex Desktop — same config file</h5>${hint('Nothing extra to set. Save the file, then quit and reopen Codex Desktop.')}`
    + hint('Verified against real codex runs — CLI and Desktop.');
}

function hermesPanel(names, vadud1) {
  let model;
  if (!names) {
    model = hint('Add a model below first, then this panel will show its real native id — the one the Default Model field needs, not the claude-* alias.');
  } else {
    model = `<label class="field-label">Default Model</label>${copyRow(names.hermesModel, 'hermes-model', 'Copy native model id')}`
      + hint('Use this native id — a claude-* alias won\'t work here.')
      + (vadud1 ? hint('Zorvane\'s Vadud1 switchboard id — pick which real model it points to from the Vadud1 card on the Overview tab, no restart needed here.') : '');
  }
  return hint('Real Hermes Agent desktop app (not a config file): <b>Settings → Providers → Custom Endpoints → Add Endpoint</b>. Fill in the fields below, click Test, then Save.')
    + `<label class="field-label">Endpoint URL</label>${copyRow(`${GATEWAY_ENDPOINT}/v1`, 'hermes-endpoint', 'Copy endpoint URL')}`
    + `<p class="hint warn-hint">${iconHtml('triangle-alert')}Fill in the API Key field — do not leave it blank. Hermes marks this "Optional," but Zorvane requires it; an empty key connects but reports a confusing "advertised no models" error instead of a clear auth failure.</p>`
    + `<label class="field-label">API Key</label><div class="copy-row"><input type="text" readonly value="${escapeHtml(maskedKey())}" aria-label="API key">${revealButton()}${copyButton('key', 'Copy gateway API key')}</div>`
    + hint('Leave Discover models checked — Hermes calls /v1/models to populate its own model picker from Zorvane\'s real catalog.')
    + model;
}

const VADUD1_SNIPPET_HINT = 'Default model: <b>vadud1</b> — Zorvane\'s switchboard native id; pick which real model it points to from the Vadud1 card on the Overview tab, no restart needed here.';

function openCodePanel(names, vadud1) {
  const desktop = `<h5>OpenCode Desktop — Settings → Providers → Custom provider</h5>`
    + copyRow('zorvane', 'opencode-desktop-providerid', 'Copy Provider ID') + hint('Provider ID')
    + copyRow('Zorvane', 'opencode-desktop-displayname', 'Copy display name') + hint('Display name')
    + copyRow(`${GATEWAY_ENDPOINT}/v1`, 'opencode-desktop-baseurl', 'Copy base URL') + hint('Base URL')
    + `<div class="copy-row"><input type="text" readonly value="${escapeHtml(maskedKey())}" aria-label="API key">${revealButton()}${copyButton('key', 'Copy gateway API key')}</div>`
    + hint('API key — required (Zorvane rejects an unauthenticated request even though OpenCode Desktop\'s own field says "optional"). After connecting, Zorvane\'s onboarded models show up automatically (auto-discovery via /v1/models) — no separate model list step needed.');
  const cli = !names
    ? emptyNote('No model onboarded yet — add one below, then this snippet is ready to copy.')
    : snippetBlock(openCodeEntry(GATEWAY_ENDPOINT, maskedKey(), names.nativeId, names.imageInput), 'opencode-snippet')
      + (vadud1 ? hint(VADUD1_SNIPPET_HINT) : '')
      + hint('Tested with the opencode CLI.')
      + hint(`Set the key up via ${chip('opencode auth login')} instead? That's stored separately by OpenCode and won't update after a Zorvane reinstall or key rotation — the apiKey already in the snippet above avoids this.`);
  return `${desktop}<h5>OpenCode CLI — config file</h5>${cli}`;
}

function piPanel(names, vadud1) {
  if (!names) return emptyNote('No model onboarded yet — add one below, then this snippet is ready to copy.');
  return snippetBlock(piConfig(GATEWAY_ENDPOINT, maskedKey(), names.nativeId, names.imageInput), 'pi-snippet')
    + (vadud1 ? hint(VADUD1_SNIPPET_HINT) : '')
    + hint(`Merge this into (or create) ${chip('~/.pi/agent/models.json')}, per Pi's own <a href="${PI_DOCS_URL}" target="_blank" rel="noopener">documented custom-provider schema</a>. Not yet tested with a real Pi session.`);
}

function othersPanel(names, vadud1) {
  if (!names) return emptyNote('No model onboarded yet — add one below, then these snippets are ready to copy.');
  const defaultHint = vadud1
    ? 'Zorvane\'s switchboard alias/native id — pick which real model it points to from the Vadud1 card on the Overview tab, no restart needed here.'
    : 'The first currently-onboarded model.';
  return `<h5>Claude / Anthropic API-shaped tools</h5>`
    + snippetBlock(anthropicSnippet(GATEWAY_ENDPOINT, maskedKey(), names.claudeAlias), 'others-claude-snippet', 'Copy')
    + hint(`For any tool built on Anthropic's own SDK/API shape — hits /v1/messages. ${defaultHint}`)
    + `<h5>OpenAI API-shaped tools</h5>`
    + snippetBlock(openAiSnippet(GATEWAY_ENDPOINT, maskedKey(), names.nativeId), 'others-openai-snippet', 'Copy')
    + hint('For any tool built on the OpenAI SDK/Chat Completions shape — hits /v1/chat/completions.');
}

const GW_PANELS = {
  desktop: () => desktopPanel(), code: codePanel, codex: codexPanel, opencode: openCodePanel, pi: piPanel,
  hermes: hermesPanel, others: othersPanel,
};

function notServingBox() {
  if (gatewayWillServe()) return '';
  const text = onboardedModelCount() === 0
    ? '<b>No model is onboarded yet.</b> These settings are correct, but the gateway has nothing to serve — a client pointed at it now will fail on every request. Set up a model in <b>Local Models</b> below first.'
    : '<b>No model is loaded.</b> Your models are set up and these settings are correct, but nothing is running. Load one in <b>Local Models</b> below, or pick a Route 1 target so requests start it on demand.';
  return `<div class="warn-box" role="status">${iconHtml('triangle-alert')}<span>${text}</span></div>`;
}

function gwSetUpState() {
  return `${vadud1HasAnyCatalogEntry()}:${onboardedModelCount()}`;
}

// Redraws the panel when the set-up models it counts have changed since it was drawn.
function renderGwPanelOnSetUpChange() {
  if (gwSetUpState() !== gwDrawnSetUpState) renderGwPanel();
}

function renderGwPanel() {
  const panel = document.getElementById('gw-panel');
  if (!panel) return;
  gwDrawnSetUpState = gwSetUpState();
  const vadud1 = vadud1HasAnyCatalogEntry();
  const names = currentNames();
  let html = notServingBox() + GW_PANELS[gwActiveClient](names, vadud1);
  if (['code', 'codex', 'others'].includes(gwActiveClient)) html += hint(REKEY_HINT);
  panel.innerHTML = html;
  panel.setAttribute('aria-labelledby', `gw-tab-${gwActiveClient}`);
}

// ------------------------------------------------------------------------------------------------ copies

// The text a copy button puts on the clipboard, computed from the current state: {text, toast, needsKey,
// needsModel}.
function gwCopyText(copyId) {
  const key = GATEWAY_KEY;
  const names = currentNames() || {};
  const modelText = (build, toast) => ({ text: build(), toast, needsKey: true, needsModel: true });
  const table = {
    'cc-launch': () => modelText(() => claudeCodeCommand(GATEWAY_ENDPOINT, key, names.claudeAlias), 'Copied the launch command.'),
    'codex-snippet': () => modelText(() => codexConfig(GATEWAY_ENDPOINT, key, names.nativeId), 'Copied the config snippet.'),
    'opencode-snippet': () => modelText(() => openCodeEntry(GATEWAY_ENDPOINT, key, names.nativeId, names.imageInput), 'Copied the config snippet.'),
    'pi-snippet': () => modelText(() => piConfig(GATEWAY_ENDPOINT, key, names.nativeId, names.imageInput), 'Copied the config snippet.'),
    'others-claude-snippet': () => modelText(() => anthropicSnippet(GATEWAY_ENDPOINT, key, names.claudeAlias), 'Copied the config snippet.'),
    'others-openai-snippet': () => modelText(() => openAiSnippet(GATEWAY_ENDPOINT, key, names.nativeId), 'Copied the config snippet.'),
    'hermes-model': () => ({ text: names.hermesModel, toast: 'Copied the native model id.', needsModel: true }),
    endpoint: () => ({ text: GATEWAY_ENDPOINT }),
    key: () => ({ text: key, needsKey: true }),
    'hermes-endpoint': () => ({ text: `${GATEWAY_ENDPOINT}/v1` }),
    'opencode-desktop-baseurl': () => ({ text: `${GATEWAY_ENDPOINT}/v1` }),
    modellist: () => ({ text: JSON.stringify(buildClaudeDesktopModelList(), null, 2) }),
    'desktop-header': () => ({ text: 'X-Zorvane-Client: claude-desktop' }),
    'opencode-desktop-providerid': () => ({ text: 'zorvane' }),
    'opencode-desktop-displayname': () => ({ text: 'Zorvane' }),
    'codex-oss-cmd': () => ({ text: codexOssCommand(names.nativeId || 'vadud1') }),
    'codex-oss-provider': () => ({ text: CODEX_OSS_PROVIDER_LINE }),
    'codex-env-key': () => ({ text: CODEX_ENV_KEY_LINE }),
  };
  for (const os of Object.keys(DESKTOP_LAUNCH)) table[`desktop-launch-${os}`] = () => ({ text: DESKTOP_LAUNCH[os].command });
  const entry = table[copyId];
  return entry ? entry() : null;
}

async function onGwCopy(copyId) {
  const names = currentNames();
  const spec = gwCopyText(copyId);
  if (!spec) return;
  if ((spec.needsKey && !GATEWAY_KEY) || (spec.needsModel && !names)) {
    showToast(STILL_LOADING, 'warn');
    return;
  }
  await copyText(spec.text);
  showToast(escapeHtml(spec.toast || 'Copied.'), 'route');
}

async function onGwRotate(btn) {
  const ok = window.confirm('Rotate the Gateway key?\n\nThis invalidates the current key immediately — every already-configured client (Claude Desktop, Claude Code, Codex, etc.) will need the new key pasted in before it can reach Zorvane again.');
  if (!ok) return;
  btn.disabled = true;
  try {
    const reply = await rotateKey('/api/gateway/key/rotate');
    if (!reply.ok || !reply.body || typeof reply.body.key !== 'string') {
      const body = reply.body;
      const reason = (body?.error && typeof body.error === 'object' && body.error.message) || (typeof body?.error === 'string' && body.error) || `rotate failed (${reply.status})`;
      showToast(`Couldn't rotate the key: ${escapeHtml(reason)}`, 'warn');
      btn.disabled = false;
      return;
    }
    gwKeyRevealed = true;
    renderGwPanel();
    showToast('Gateway key rotated — the old key no longer works. Update every client with the new one shown above.', 'warn');
  } catch (e) {
    showToast(`Couldn't rotate the key: ${escapeHtml(e.message)}`, 'warn');
    btn.disabled = false;
  }
}

async function onGwDownload() {
  if (!GATEWAY_KEY) {
    showToast(STILL_LOADING, 'warn');
    return;
  }
  try {
    const reply = await authedSend('POST', '/api/export/save-file', {
      suggested_name: 'zorvane-claude-desktop-config.json',
      contents: buildClaudeDesktopFullConfig(GATEWAY_KEY),
    });
    if (!reply.ok) {
      const error = reply.body?.error;
      const reason = (error && typeof error === 'object' && error.message) || (typeof error === 'string' && error) || `Save failed (${reply.status})`;
      showToast(`Couldn't save the file: ${escapeHtml(reason)}`, 'warn');
    } else if (reply.body?.saved) {
      showToast(`Saved ${escapeHtml(reply.body.path)}`, 'route');
    }
  } catch (e) {
    showToast(`Couldn't save the file: ${escapeHtml(e.message)}`, 'warn');
  }
}

function onGwPanelClick(event) {
  const btn = event.target.closest('button');
  if (!btn) return;
  if (btn.hasAttribute('data-gw-reveal')) {
    gwKeyRevealed = !gwKeyRevealed;
    renderGwPanel();
  } else if (btn.hasAttribute('data-gw-rotate')) {
    onGwRotate(btn);
  } else if (btn.dataset.download === 'desktop-full-json') {
    onGwDownload();
  } else if (btn.dataset.copy) {
    onGwCopy(btn.dataset.copy);
  }
}

function activateGwTab(tab) {
  gwActiveClient = tab.dataset.client;
  for (const t of document.querySelectorAll('#gw-tabs [role="tab"]')) {
    const active = t === tab;
    t.classList.toggle('active', active);
    if (active) t.setAttribute('aria-selected', 'true');
    else t.removeAttribute('aria-selected');
  }
  renderGwPanel();
}

// ------------------------------------------------------------------------------------------ pause status

function renderGatewayPaused(paused) {
  const pill = document.getElementById('gateway-status');
  const toggle = document.getElementById('gateway-pause-toggle');
  pill.className = `status-pill ${paused ? 'warn' : 'good'}`;
  pill.innerHTML = paused ? `${iconHtml('pause')}paused` : `${iconHtml('circle', 'filled')}running`;
  toggle.textContent = paused ? 'Resume' : 'Pause';
  const badge = document.getElementById('ov-live-badge');
  if (badge) {
    badge.classList.toggle('warn', paused);
    document.getElementById('ov-live-badge-text').textContent = paused ? 'Paused' : 'Live';
  }
}

async function refreshGatewayStatus() {
  try {
    const res = await fetch('/api/gateway/status');
    if (!res.ok) return;
    const body = await res.json();
    renderGatewayPaused(!!body.paused);
    if (typeof body.version === 'string') setRunningVersion(body.version);
  } catch {
    // A failed poll changes nothing.
  }
}

async function onPauseToggle(event) {
  const btn = event.currentTarget;
  btn.disabled = true;
  const paused = document.getElementById('gateway-status').classList.contains('warn');
  try {
    const reply = await authedSend('POST', paused ? '/api/gateway/resume' : '/api/gateway/pause');
    if (reply.ok) {
      await refreshGatewayStatus();
      if (paused) showToast('Gateway resumed.');
      else showToast('Gateway paused — inference requests will be refused until resumed.', 'warn');
    } else {
      showToast(`Couldn't change gateway state: HTTP ${reply.status}`, 'warn');
    }
  } catch (e) {
    showToast(`Couldn't change gateway state: ${escapeHtml(e.message)}`, 'warn');
  }
  btn.disabled = false;
}

function onGatewayHelpJump() {
  openSection('block-help');
  scrollToElement(document.getElementById(HELP_ENTRIES[gwActiveClient]) || document.getElementById('block-help'));
}

function wireGatewayView() {
  document.getElementById('gateway-addr').textContent = GATEWAY_ENDPOINT;
  rovingTabs(document.getElementById('gw-tabs'), activateGwTab);
  document.getElementById('gw-panel').addEventListener('click', onGwPanelClick);
  document.getElementById('gateway-pause-toggle').addEventListener('click', onPauseToggle);
  document.getElementById('gateway-help-jump').addEventListener('click', onGatewayHelpJump);
}

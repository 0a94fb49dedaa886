// The page against a mock of the gateway's routes, for the states a Linux gateway cannot produce on cue: the
// Vadud1 switch's refusals, Apple-silicon and MLX rows, a reduced-context load, in-flight responses of a
// disabled model, and engine errors that carry markup.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { eventually, launchBrowser, repliesTakenIn, SCREENS, screenshotsOnBothScreens, scrollIntoMain, shownToasts } from './browser.mjs';
import { MOCK_KEY, baseRoutes, capability, catalogRow, closeOpenMocks, open, startMockGateway } from './mock_api.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); await closeOpenMocks(); });

const DONE = { step: 'done', error: null, bytes_downloaded: 0, bytes_total: 0 };

// A mock gateway and a loaded page; `routes` are added over the base routes.
async function scenario(base, routes = {}, pageOptions = {}) {
  const mock = await startMockGateway({ ...baseRoutes(base), ...routes });
  const page = await browser.newPage(pageOptions);
  await page.goto(`${mock.origin}/`);
  await eventually(() => page.locator('#local-catalog-rows .model-row').count(), { what: 'rows' });
  return { mock, page, async close() { await page.close(); await mock.close(); } };
}

// --------------------------------------------------------------------------------------------------- Vadud1

const twoModels = () => ({
  llama: [catalogRow('a', { display_name: 'Alpha 9B' }), catalogRow('b', { display_name: 'Beta 9B' })],
  capabilities: { 'llama:a': capability(), 'llama:b': capability() },
  provision: { 'llama:a': DONE, 'llama:b': DONE },
});
const vadud1Status = (over = {}) => ({
  active_claude_alias: 'claude-a', busy: false, disabled: false, display_name: 'Alpha 9B', engine: 'llama_cpp',
  last_switch_error: null, owned_by_vadud1: true, running: true, stale: false, ...over,
});

async function chooseInPicker(page, alias) {
  await page.click('#vadud1-picker-trigger');
  await page.click(`[id="vadud1-opt-${alias}"]`);
}

const dotTitle = (page) => page.getAttribute('#vadud1-status-dot', 'title');

test('Vadud1: a switch is accepted, shown pending, then idle; choosing the running pick sends nothing', async () => {
  let status = vadud1Status();
  const s = await scenario(twoModels(), {
    'GET /api/vadud1/status': () => [200, status],
    'POST /api/vadud1/switch': () => [202, { status: 'switching' }],
  });
  const { page, mock } = s;
  await eventually(async () => (await page.textContent('#vadud1-picker-value')) === 'Alpha 9B · GGUF', { what: 'the pick' });
  assert.equal(await dotTitle(page), 'Idle — ready');
  assert.ok(await page.locator('[id="llama-row-a"] [data-role="vadud1-indicator"]').isVisible());
  await chooseInPicker(page, 'claude-a');
  assert.equal(mock.calls.filter((c) => c.path === '/api/vadud1/switch').length, 0);

  status = vadud1Status({ active_claude_alias: null, running: false, display_name: null });
  await chooseInPicker(page, 'claude-b');
  await eventually(async () => (await page.getAttribute('#vadud1-card', 'data-state')) === 'loading', { what: 'loading' });
  assert.deepEqual(mock.calls.find((c) => c.path === '/api/vadud1/switch').body, { target_claude_alias: 'claude-b', force: false });
  assert.equal(await page.textContent('#vadud1-announce'), 'Starting claude-b for claude-vadud1…');
  assert.ok(await page.locator('#vadud1-picker-trigger').isDisabled());
  await eventually(async () => /^Starting…( \(\d+s\))?$/.test(await dotTitle(page)), { timeout: 8000, what: 'the pending dot' });
  status = vadud1Status({ active_claude_alias: 'claude-b', display_name: 'Beta 9B' });
  await eventually(async () => (await dotTitle(page)) === 'Idle — ready', { timeout: 8000, what: 'idle on b' });
  assert.equal(await page.textContent('#vadud1-picker-value'), 'Beta 9B · GGUF');
  assert.ok(await page.locator('[id="llama-row-b"] [data-role="vadud1-indicator"]').isVisible());
  assert.ok(await page.locator('[id="llama-row-a"] [data-role="vadud1-indicator"]').isHidden());
  await s.close();
});

test('Vadud1: refusals and errors restore the previous pick with their texts', async () => {
  // The replies to the next switches; the last one stands for any further request (a dropped connection may be
  // retried by the browser).
  let replies = [];
  // A status poll redraws the card from the gateway's status, so the refused state lasts until the next poll: while
  // `statusHeld` is set, status replies wait for it.
  let statusHeld = null;
  const s = await scenario(twoModels(), {
    'GET /api/vadud1/status': async () => {
      await statusHeld?.promise;
      return [200, vadud1Status()];
    },
    'POST /api/vadud1/switch': (call) => (replies.length > 1 ? replies.shift() : replies[0])(call),
  });
  const { page, mock } = s;
  await eventually(async () => (await dotTitle(page)) === 'Idle — ready', { what: 'idle' });
  // Already serving as the pick: nothing to show but the next status.
  replies = [() => [200, { status: 'already_active' }]];
  const statusPolls = () => mock.calls.filter((c) => c.path === '/api/vadud1/status').length;
  const polled = statusPolls();
  const quiet = (await shownToasts(page)).length;
  await chooseInPicker(page, 'claude-b');
  await eventually(() => statusPolls() > polled, { what: 'the status refresh' });
  assert.equal((await shownToasts(page)).length, quiet);
  assert.equal(await page.getAttribute('#vadud1-card', 'data-state'), 'idle');

  const cases = [
    [() => [409, { type: 'error', error: { type: 'vadud1_switch_in_progress', message: 'Another Vadud1 switch is already in progress — try again in a moment.' } }],
      'A Vadud1 switch is already in progress — try again in a moment.'],
    [() => [404, { type: 'error', error: { type: 'not_found_error', message: "'claude-b' isn't a known onboarded model." } }],
      "Couldn't switch claude-vadud1: 'claude-b' isn't a known onboarded model."],
    [() => [500, {}], "Couldn't switch claude-vadud1: HTTP 500"],
    [() => ['drop'], "Couldn't switch claude-vadud1: Failed to fetch"],
    [() => [409, { type: 'error', error: { type: 'vadud1_foreign_model_resident', message: "'Gamma' is already loaded and this engine can only run one model at a time. Stop it from the Local Models panel first." } }],
      "Couldn't switch claude-vadud1: 'Gamma' is already loaded and this engine can only run one model at a time. Stop it from the Local Models panel first."],
  ];
  statusHeld = {};
  statusHeld.promise = new Promise((resolve) => { statusHeld.release = resolve; });
  await eventually(() => mock.callsTo('/api/vadud1/status').every((c) => c.answered), { what: 'no status reply on its way' });
  for (const [reply, toast] of cases) {
    replies = [reply];
    await chooseInPicker(page, 'claude-b');
    await eventually(async () => (await shownToasts(page)).includes(toast), { what: toast });
    assert.equal(await page.textContent('#vadud1-picker-value'), 'Alpha 9B · GGUF', toast);
  }
  assert.equal(await page.getAttribute('#vadud1-card', 'data-state'), 'refused');
  assert.equal(await page.textContent('#vadud1-error-text'), "'Gamma' is already loaded and this engine can only run one model at a time. Stop it from the Local Models panel first.");
  statusHeld.release();
  statusHeld = null;

  // A busy pick asks first: "Wait" keeps it silently, "Switch anyway" repeats the request with force.
  const busy = () => [409, { type: 'error', error: { type: 'vadud1_confirmation_required', message: '…', busy_model: { claude_alias: 'claude-a', engine: 'llama_cpp' } } }];
  replies = [busy];
  const before = (await shownToasts(page)).length;
  await chooseInPicker(page, 'claude-b');
  const dialog = page.locator('[role="alertdialog"]');
  await dialog.waitFor();
  assert.equal(await dialog.locator('h3').textContent(), "Switch claude-vadud1 while it's busy?");
  assert.equal(await dialog.locator('.modal-message').textContent(), 'claude-a is still generating a response right now. Switching claude-vadud1 to a different model may cut that off.');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Wait');
  await dialog.getByRole('button', { name: 'Wait' }).click();
  assert.equal((await shownToasts(page)).length, before);
  assert.equal(await page.textContent('#vadud1-picker-value'), 'Alpha 9B · GGUF');
  replies = [busy, () => [202, {}]];
  await chooseInPicker(page, 'claude-b');
  await dialog.getByRole('button', { name: 'Switch anyway' }).click();
  await eventually(() => mock.calls.filter((c) => c.path === '/api/vadud1/switch').at(-1).body.force === true, { what: 'the forced switch' });
  await s.close();
});

test('Vadud1: a switch that fails on the gateway shows its error; keyboard moves stop at the ends', async () => {
  let status = vadud1Status();
  const s = await scenario(twoModels(), {
    'GET /api/vadud1/status': () => [200, status],
    'POST /api/vadud1/switch': () => [202, {}],
  });
  const { page } = s;
  await eventually(async () => (await dotTitle(page)) === 'Idle — ready', { what: 'idle' });
  await eventually(() => page.locator('#vadud1-picker-panel [role="option"]').count(), { what: 'the picker options' });
  await page.focus('#vadud1-picker-trigger');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.getAttribute('#vadud1-picker-trigger', 'aria-activedescendant'), 'vadud1-opt-claude-a');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.getAttribute('#vadud1-picker-trigger', 'aria-activedescendant'), 'vadud1-opt-claude-b');
  await page.keyboard.press('Escape');
  assert.equal(await page.getAttribute('#vadud1-picker', 'data-open'), 'false');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('End');
  status = vadud1Status({ active_claude_alias: null, running: false, last_switch_error: 'not enough memory' });
  await page.keyboard.press('Enter');
  await eventually(async () => (await dotTitle(page)) === 'Switch failed', { timeout: 8000, what: 'the failure' });
  assert.equal(await page.textContent('#vadud1-error-text'), "Couldn't switch: not enough memory");
  assert.equal(await page.textContent('#vadud1-announce'), 'claude-vadud1 switch failed: not enough memory');
  await s.close();
});

// ----------------------------------------------------------------------------------------- machine and rows

test('Apple silicon: MLX is recommended, its set-up steps and repair show; elsewhere its rows are hidden', async () => {
  const mlx = [catalogRow('m1', { display_name: 'Qwen3.5 9B MLX' }), catalogRow('m2', { display_name: 'Gemma 3 4B MLX', family: 'gemma' })];
  const apple = await scenario({
    llama: [catalogRow('g1')], mlx,
    capabilities: { 'llama:g1': capability(), 'mlx:m1': capability({ apple_silicon: true }), 'mlx:m2': capability({ apple_silicon: true }) },
    provision: {
      'mlx:m1': { step: 'installing_packages', error: null, bytes_downloaded: 0, bytes_total: 0 },
      'mlx:m2': { ...DONE, venv_drift: { drifted: true, installed: '0.3.1', expected: '0.3.4' } },
    },
  });
  let page = apple.page;
  assert.match(await page.textContent('#engine-recommendation-note'), /^MLX is the recommended engine on Apple Silicon — fastest here\./);
  await page.click('#local-tab-catalog');
  const m1 = page.locator('[id="mlx-row-m1"]');
  await eventually(async () => (await m1.locator('[data-role="status-pill"]').textContent()) === 'setting up…', { what: 'setting up' });
  assert.deepEqual(await m1.locator('li[data-step]').evaluateAll((els) => els.map((e) => e.className)),
    ['done', 'done', 'done', 'active', '', '', '']);
  const repair = page.locator('[id="mlx-row-m2"] [data-role="setup-btn"]');
  await eventually(async () => (await repair.textContent()) === 'Repair', { what: 'repair' });
  assert.equal(await repair.getAttribute('title'), "This model's Python environment is on mlx-vlm 0.3.1; Zorvane now ships 0.3.4. Repair rebuilds it and keeps the downloaded weights.");
  assert.equal(await page.textContent('[id="mlx-row-m2"] [data-role="venv-drift-note"]'), 'Environment on mlx-vlm 0.3.1 → 0.3.4 available');
  // An MLX model set up and no RIZE Viraro one: the discovery banner, until dismissed.
  await page.locator('#discovery-banner').waitFor();
  await page.click('[data-role="discovery-banner-dismiss"]');
  assert.equal(await page.evaluate(() => localStorage.getItem('zorvane-discovery-banner-llama-recommended-dismissed')), '1');
  await page.reload();
  await eventually(() => page.locator('#local-catalog-rows .model-row').count(), { what: 'rows again' });
  await page.waitForTimeout(300);
  assert.equal(await page.locator('#discovery-banner').count(), 0);
  await apple.close();

  const linux = await scenario({
    llama: [catalogRow('g1')], mlx,
    capabilities: { 'llama:g1': capability(), 'mlx:m1': capability({ apple_silicon: false }), 'mlx:m2': capability({ apple_silicon: false }) },
  });
  page = linux.page;
  await page.click('#local-tab-catalog');
  assert.equal(await page.textContent('#local-mlx-hidden-note'), "2 MLX model(s) hidden — MLX requires Apple Silicon, which this machine doesn't have.");
  assert.equal(await page.locator('[data-engine="mlx"]').count(), 0);
  assert.match(await page.textContent('#engine-recommendation-note'), /^RIZE Viraro is the recommended engine — stable under sustained load/);
  await linux.close();
});

test('a partial download reads incomplete; a blocked model loads at a checked smaller context', async () => {
  const big = catalogRow('big', { display_name: 'Big 27B', params_string: '27B', context_length: 65536, kv_bytes_per_token: 100000 });
  let started = null;
  const s = await scenario({
    llama: [big, catalogRow('part')],
    capabilities: { 'llama:big': capability({ meets_requirements: false, hard_blocked: true, required_ram_bytes: 30e9, warning: 'Needs 30 GB.' }), 'llama:part': capability() },
    provision: { 'llama:big': DONE, 'llama:part': { step: 'idle', error: null, bytes_downloaded: 2e9, bytes_total: 5e9 } },
  }, {
    'GET /api/llama/capability': open((call) => (call.query.context_override
      ? [200, capability({ required_ram_bytes: 12e9 })]
      : [200, call.query.model_id === 'big' ? capability({ meets_requirements: false, hard_blocked: true, required_ram_bytes: 30e9, warning: 'Needs 30 GB.' }) : capability()])),
    'POST /api/llama/server/start': (call) => { started = call.query; return [202, { started: true }]; },
  });
  const { page } = s;
  await page.click('#local-tab-catalog');
  const part = page.locator('[id="llama-row-part"]');
  await eventually(async () => (await part.locator('[data-role="status-pill"]').textContent()) === 'incomplete', { what: 'incomplete' });
  assert.equal(await part.locator('[data-role="server-status-text"]').textContent(), 'Download incomplete — 2.0 GB of 5.0 GB on disk. Set up resumes it.');
  const row = page.locator('[id="llama-row-big"]');
  assert.match(await row.getAttribute('class'), /is-rescuable/);
  const load = row.locator('[data-role="load-btn"]');
  await eventually(() => load.isVisible(), { what: 'Load' });
  assert.ok(await load.isDisabled());
  assert.equal(await load.getAttribute('title'), 'Needs 30 GB.');
  await row.locator('[data-role="context-select"]').selectOption('32768');
  await eventually(async () => (await row.locator('[data-role="context-override-result"]').textContent()) === 'At 32768 tokens: needs ~12.0 GB — fits this machine.', { what: 'the check' });
  assert.ok(await load.isEnabled());
  await load.click();
  await eventually(() => started, { what: 'the start' });
  assert.deepEqual(started, { model_id: 'big', context_override: '32768' });
  await eventually(async () => (await shownToasts(page)).includes('Loading at a reduced context of 32768 tokens…'), { what: 'the toast' });
  await s.close();
});

test('an engine error with markup is shown as text, once per distinct error', async () => {
  const error = '<img src=x onerror="window.__zvInjected=1"><b>bad</b> weights';
  const s = await scenario({
    llama: [catalogRow('x', { display_name: 'X 9B' })], capabilities: { 'llama:x': capability() }, provision: { 'llama:x': DONE },
    servers: { llama: [{ model_id: 'x', state: 'failed', error, pinned: false }], mlx: [] },
  });
  const { page, mock } = s;
  const toast = `Couldn't load X 9B: ${error}`;
  await eventually(async () => (await shownToasts(page)).includes(toast), { what: 'the load error' });
  const polls = () => mock.calls.filter((c) => c.path === '/api/llama/server/status/all').length;
  const seen = polls();
  await eventually(() => polls() >= seen + 1, { timeout: 8000, what: 'another poll' });
  assert.equal((await shownToasts(page)).filter((t) => t === toast).length, 1);
  assert.equal(await page.evaluate(() => window.__zvInjected), undefined);
  assert.equal(await page.locator('#toast-dock img').count(), 0);
  await s.close();
});

test('toasts: identical ones collapse, a fourth pushes out the oldest', async () => {
  const s = await scenario({ llama: [catalogRow('x')], capabilities: { 'llama:x': capability() } });
  const { page } = s;
  await page.evaluate(() => { showToast('same', 'warn'); showToast('same', 'warn'); });
  assert.equal(await page.locator('#toast-dock .toast-item').count(), 1);
  await page.evaluate(() => { showToast('one'); showToast('two'); showToast('three'); });
  assert.deepEqual(await page.$$eval('#toast-dock .toast-item', (els) => els.map((e) => e.textContent)), ['three', 'two', 'one']);
  await s.close();
});

// ------------------------------------------------------------------------------------------------- Manage

test('Manage: disabling a model with responses in flight offers to abort them; a save that could not persist warns', async () => {
  const row = catalogRow('a', { display_name: 'Alpha 9B' });
  let disabled = false;
  const s = await scenario({
    llama: [row], capabilities: { 'llama:a': capability() }, provision: { 'llama:a': DONE },
  }, {
    'GET /api/llama/catalog': () => [200, { models: [{ ...row, disabled }] }],
    'GET /api/llama/tuning/model': () => [200, { override: {}, effective: { llama_ubatch_size: 1536, llama_flash_attn: 'on', llama_mlock: true, llama_spec_type: 'draft-mtp,ngram-map-k4v', llama_slot_save: false }, enum_values: { llama_flash_attn: ['on', 'off', 'auto'], llama_spec_type: ['none', 'draft-mtp', 'ngram-map-k4v'] }, numeric_bounds: { llama_ubatch_size: { min: 1, max: 8192 } }, mitigations: { 27148: { engaged: false } } }],
    'POST /api/models/claude-a/disable': () => { disabled = true; return [200, { activeStreams: 2 }]; },
    'POST /api/models/claude-a/abort-streams': () => [200, { abortedStreams: 2 }],
    'POST /api/llama/tuning/model': (call) => [200, { ...call.body, warning: "applied, but couldn't persist to disk: disk full" }],
  });
  const { page, mock } = s;
  await page.locator('[id="llama-row-a"] [data-role="manage-btn"]').click();
  const modal = page.locator('.model-modal');
  await modal.waitFor();
  assert.match(await modal.textContent(), /Not running — this will load it first/);
  assert.ok(await modal.locator('[data-role="modal-pin-toggle"]').isDisabled());
  await modal.locator('[data-role="modal-enabled-toggle"]').click();
  const abort = page.locator('[role="alertdialog"]');
  await abort.waitFor();
  assert.equal(await abort.locator('h3').textContent(), 'Responses still in flight');
  assert.equal(await abort.locator('.modal-message').textContent(), 'This model has 2 responses still in flight (streaming or not). Wait for them to finish, or abort now?');
  await abort.getByRole('button', { name: 'Abort' }).click();
  await eventually(async () => (await shownToasts(page)).includes('Aborted 2 in-flight responses for claude-a.'), { what: 'the abort toast' });
  assert.ok(await page.locator('[id="llama-row-a"] [data-role="disabled-badge"]').isVisible());

  await modal.locator('[data-tab="tuning"]').click();
  assert.equal(await modal.locator('#tuning-f-llama_slot_save').count(), 0);
  assert.equal(await modal.locator('#tuning-f-llama_spec_type').inputValue(), 'draft-mtp,ngram-map-k4v');
  assert.match(await modal.locator('[data-for="tuning-f-llama_spec_type"]').getAttribute('title'), /^Stacks multiple techniques together: draft-mtp \+ ngram-map-k4v\./);
  await modal.locator('#tuning-f-llama_spec_type').selectOption('none');
  assert.equal(await modal.locator('[data-for="tuning-f-llama_spec_type"]').getAttribute('title'), 'No speculation — the engine writes one word at a time.');
  await modal.locator('#tuning-f-llama_mlock').click();
  await modal.locator('#tuning-f-llama_ubatch_size').fill('');
  await modal.locator('[data-role="tuning-save"]').click();
  await eventually(async () => (await shownToasts(page)).includes("Tuning applied, but applied, but couldn't persist to disk: disk full"), { what: 'the warning' });
  assert.deepEqual(mock.calls.find((c) => c.method === 'POST' && c.path === '/api/llama/tuning/model').body,
    { llama_flash_attn: 'on', llama_mlock: false, llama_spec_type: 'none', llama_ubatch_size: 0 });
  assert.equal(mock.calls.find((c) => c.path === '/api/models/claude-a/disable').headers.authorization, `Bearer ${MOCK_KEY}`);
  await s.close();
});

// ------------------------------------------------------------------------------------------ first look

test('the Gateway panel is drawn again when the set-up states arrive: a set-up model is not "nothing onboarded"', async () => {
  // The set-up states are held back until the panel has been drawn with the key, as on a slow first load.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const s = await scenario({
    llama: [catalogRow('a', { display_name: 'Alpha 9B' })], capabilities: { 'llama:a': capability() },
  }, {
    'GET /api/llama/provision/status': async () => { await held; return [200, DONE]; },
  });
  const { page } = s;
  const box = page.locator('#gw-panel .warn-box');
  await eventually(async () => (await page.locator('#gw-panel input[aria-label="Gateway API key"]').inputValue()) !== 'Loading…', { what: 'the key' });
  assert.match(await box.textContent(), /^No model is onboarded yet\./);
  release();
  await eventually(async () => /^No model is loaded\./.test(await box.textContent()), { what: 'the not-loaded box' });
  assert.equal(await page.getAttribute('#gw-tabs [aria-selected="true"]', 'data-client'), 'desktop', 'no tab was clicked');
  await screenshotsOnBothScreens(page, 'first-look-gateway', () => scrollIntoMain(page.locator('#block-gateway')));
  await s.close();
});

test('a failed load stays on its row until the next Load, and the same failure again is told again', async () => {
  const error = 'not enough memory to load the model (needs 7.0 GB, 2.1 GB free)';
  const servers = { llama: [], mlx: [] };
  let starts = 0;
  const s = await scenario({
    llama: [catalogRow('a', { display_name: 'Alpha 9B' })], capabilities: { 'llama:a': capability() }, provision: { 'llama:a': DONE }, servers,
  }, {
    'GET /api/llama/server/status/all': () => [200, servers.llama],
    'POST /api/llama/server/start': () => {
      starts += 1;
      servers.llama = [{ model_id: 'a', state: 'failed', error, pinned: false }];
      return [202, { started: true }];
    },
  });
  const { page, mock } = s;
  const row = page.locator('[id="llama-row-a"]');
  const note = row.locator('[data-role="server-progress"]');
  const load = row.locator('[data-role="load-btn"]');
  const toast = `Couldn't load Alpha 9B: ${error}`;
  const toasted = async () => (await shownToasts(page)).filter((t) => t === toast).length;
  await eventually(() => load.isVisible(), { what: 'Load' });
  await load.click();
  await eventually(async () => (await toasted()) === 1, { what: 'the failure toast' });
  await eventually(() => note.isVisible(), { what: 'the failure on the row' });
  assert.equal(await row.locator('[data-role="server-status-text"]').textContent(), `Last load failed: ${error}`);
  assert.ok(await load.isVisible());
  // Still there after the next status polls, long after the toast has gone.
  const polls = mock.callsTo('/api/llama/server/status/all').length;
  await eventually(() => mock.callsTo('/api/llama/server/status/all').filter((c) => c.answered).length >= polls + 1, { timeout: 15000, what: 'the next poll' });
  await eventually(async () => (await page.locator('#toast-dock .toast-item').count()) === 0, { timeout: 15000, what: 'the toast gone' });
  assert.ok(await note.isVisible());
  await screenshotsOnBothScreens(page, 'failed-load-row', () => scrollIntoMain(row));
  await load.click();
  await eventually(() => starts === 2, { what: 'the second start' });
  await eventually(async () => (await toasted()) === 2, { what: 'the same failure told again' });
  assert.ok(await note.isVisible());
  await s.close();
});

// A Stop whose answer carries a note (what it could not end, a Load's package install) shows the note in place of the
// plain confirmation.
test('a Stop that could not end everything says what in its toast', async () => {
  const note = "Stopping Qwen3.5 9B MLX can't end the dflash-mlx install its Load was waiting for <b>— it runs to its end</b>";
  const servers = { llama: [], mlx: [{ model_id: 'm1', state: 'running', error: null, pinned: false }] };
  const s = await scenario({
    mlx: [catalogRow('m1', { display_name: 'Qwen3.5 9B MLX' })], capabilities: { 'mlx:m1': capability({ apple_silicon: true }) },
    provision: { 'mlx:m1': DONE }, servers,
  }, {
    'POST /api/mlx/server/stop': () => { servers.mlx = []; return [200, { note, stopped: true }]; },
  });
  const { page } = s;
  const stop = page.locator('[id="mlx-row-m1"] [data-role="stop-btn"]');
  await eventually(() => stop.isVisible(), { what: 'the Stop button' });
  await stop.click();
  await eventually(async () => (await shownToasts(page)).includes(note), { what: 'the note' });
  assert.ok(!(await shownToasts(page)).includes('Model stopped.'));
  await s.close();
});

test('a model that crashed while its running list was asked for is not taken as running', async () => {
  const crash = 'the local RIZE Viraro stopped unexpectedly (the process exited on its own) — check Activity Monitor for a real crash (e.g. out of memory), then try Load again';
  const listed = [{ model_id: 'a', claude_alias: 'claude-a', name: 'Alpha 9B', codex_alias: null, disabled: false, reasoning_effort_override: null, context_length: 32768, vision: false }];
  const servers = { llama: [{ model_id: 'a', state: 'running', error: null, pinned: false }], mlx: [] };
  // The engine's list keeps the crashed instance; its replies are held until the crash has been drawn.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const s = await scenario({
    llama: [catalogRow('a', { display_name: 'Alpha 9B' })], capabilities: { 'llama:a': capability() }, provision: { 'llama:a': DONE }, servers,
  }, {
    'GET /api/llama/server/status/all': () => [200, servers.llama],
    'GET /api/llama/models': async () => { await held; return [200, { models: listed }]; },
  });
  const { page, mock } = s;
  const row = page.locator('[id="llama-row-a"]');
  await eventually(() => mock.callsTo('/api/llama/models').length > 0, { what: 'the running list asked for' });
  servers.llama = [{ model_id: 'a', state: 'failed', error: crash, pinned: false }];
  await eventually(async () => (await row.locator('[data-role="server-status-text"]').textContent()) === `Last load failed: ${crash}`,
    { timeout: 15000, what: 'the crash on the row' });
  release();
  await eventually(() => mock.callsTo('/api/llama/models').every((c) => c.answered), { what: 'the lists answered' });
  await repliesTakenIn(page);
  assert.ok(await row.locator('[data-role="load-btn"]').isVisible());
  assert.ok(await row.locator('[data-role="alias-line"]').isHidden(), 'the crashed model shows its alias line');
  assert.ok(await row.locator('[data-role="effort-control"]').isHidden());
  assert.match(await page.locator('#gw-panel .warn-box').textContent(), /^No model is loaded\./);
  await s.close();
});

test('Manage shows a running calibration\'s progress and that client requests wait for it', async () => {
  const running = [{ model_id: 'a', claude_alias: 'claude-a', name: 'Alpha 9B', codex_alias: null, disabled: false, reasoning_effort_override: null, context_length: 32768, vision: false }];
  const calibrating = { status: { step: 'running', error: null, cancelling: false, progress: { completed_points: 1, total_points: 4, current_target_tokens: 8000 } }, record: null, stale_reason: null, advisory: null, last_failure: null };
  let calibration = calibrating;
  const s = await scenario({
    llama: [catalogRow('a', { display_name: 'Alpha 9B' })], capabilities: { 'llama:a': capability() }, provision: { 'llama:a': DONE },
    servers: { llama: [{ model_id: 'a', state: 'running', error: null, pinned: false }], mlx: [] }, running: { llama: running, mlx: [] },
  }, {
    'GET /api/llama/calibration': () => [200, calibration],
    'GET /api/llama/tuning/model': () => [200, { override: {}, effective: {}, enum_values: {}, numeric_bounds: {}, mitigations: {} }],
  });
  const { page } = s;
  const row = page.locator('[id="llama-row-a"]');
  const waits = 'Client requests to this model wait until the calibration ends.';
  await eventually(async () => (await row.locator('[data-role="calibration-summary-text"]').textContent()).endsWith(waits), { what: 'the row\'s calibration line' });
  await row.locator('[data-role="manage-btn"]').click();
  const modal = page.locator('.model-modal');
  await modal.waitFor();
  const progress = modal.locator('[data-role="modal-calibration-progress"]');
  await eventually(() => progress.isVisible(), { what: 'the progress in the dialog' });
  assert.equal(await modal.locator('[data-role="modal-calibrate-btn"]').textContent(), 'Stop calibration');
  assert.equal(await progress.locator('[data-role="modal-calibration-bar-label"]').textContent(), '1 / 4 points');
  const text = await progress.locator('[data-role="modal-calibration-text"]').textContent();
  assert.ok(text.startsWith('Probing point 2 of 4 (~8,000 tokens)'), text);
  assert.ok(text.endsWith(waits), text);
  assert.equal(await progress.getAttribute('role'), 'status');
  await screenshotsOnBothScreens(page, 'manage-calibrating', () => progress.evaluate((el) => el.scrollIntoView({ block: 'end' })));
  calibration = { ...calibrating, status: { step: 'idle', error: null, cancelling: false, progress: null } };
  await eventually(() => progress.isHidden(), { timeout: 15000, what: 'the progress gone once the run ended' });
  assert.equal(await modal.locator('[data-role="modal-calibrate-btn"]').textContent(), 'Calibrate');
  await s.close();
});

test('a phone shows the gateway address whole, the context choice uncut and the text most of the width', async () => {
  const big = catalogRow('big', { display_name: 'Big 27B', params_string: '27B', context_length: 262144, kv_bytes_per_token: 100000 });
  const s = await scenario({
    llama: [big], capabilities: { 'llama:big': capability({ meets_requirements: false, hard_blocked: true, required_ram_bytes: 30e9, warning: 'Needs 30 GB.' }) },
    provision: { 'llama:big': DONE },
  });
  const { page } = s;
  const row = page.locator('[id="llama-row-big"]');
  const select = row.locator('[data-role="context-select"]');
  await eventually(() => select.isVisible(), { what: 'the context choice' });
  for (const screen of SCREENS) {
    await page.setViewportSize({ width: screen.width, height: screen.height });
    const address = await page.$eval('#gateway-addr', (el) => ({ text: el.textContent, scroll: el.scrollWidth, client: el.clientWidth }));
    assert.equal(address.text, s.mock.origin);
    assert.ok(address.scroll <= address.client, `${screen.name}: the address is cut (${address.scroll} > ${address.client})`);
    // The width the select takes for its longest option, against the width it is given.
    const widths = await select.evaluate((el) => {
      const given = el.getBoundingClientRect().width;
      const style = el.getAttribute('style');
      el.style.maxWidth = 'none';
      const wanted = el.getBoundingClientRect().width;
      if (style == null) el.removeAttribute('style'); else el.setAttribute('style', style);
      return { given, wanted };
    });
    assert.ok(widths.given >= widths.wanted, `${screen.name}: the context choice is cut (${widths.given} < ${widths.wanted})`);
    if (screen.name === 'phone') {
      const text = await row.locator('[data-role="sub-line"]').evaluate((el) => el.getBoundingClientRect().width);
      assert.ok(text >= screen.width * 0.7, `${screen.width} px wide: ${text} px for a row's text`);
    }
  }
  await screenshotsOnBothScreens(page, 'phone-gateway-header', () => scrollIntoMain(page.locator('#block-gateway')));
  await screenshotsOnBothScreens(page, 'phone-context-choice', () => scrollIntoMain(row));
  await s.close();
});
